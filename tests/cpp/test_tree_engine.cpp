// Tree-ensemble core behaviour that Python cannot observe: how the projection type of a TreeConfig
// is resolved from the text and density a caller passes, the sample rows an ensemble draws for a
// tree, trees grown from explicit sample lists with repeats or rows out of range, and the label and
// target checks that the core makes itself behind the Python ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "random/generator.hpp"
#include "tree_engine/builder.hpp"
#include "tree_engine/config.hpp"
#include "tree_engine/ensemble.hpp"

namespace marrowdale::tree_engine {
namespace {

using Kind = ProjectionType::Kind;

struct ProjectionCase {
  std::optional<SplitGeometry> geometry;
  std::optional<std::string_view> text;
  std::optional<double> density;
  std::optional<Kind> kind;  // none: no projection type
  double expected_density;
};

TEST(TreeSettings, ProjectionTypeFollowsTheGeometryAndTheExactWord) {
  const SplitGeometry rp = SplitGeometry::RandomProjection;
  const std::vector<ProjectionCase> cases = {
      {std::nullopt, "sparse", 0.05, std::nullopt, 0.0},
      {SplitGeometry::Axis, "sparse", 0.05, std::nullopt, 0.0},
      {rp, "sparse", std::nullopt, Kind::Sparse, 0.3},
      {rp, "sparse", 0.05, Kind::Sparse, 0.05},
      {rp, "sparse", 7.0, Kind::Sparse, 7.0},
      {rp, "Sparse", 0.05, Kind::Gaussian, 0.0},
      {rp, " sparse", 0.05, Kind::Gaussian, 0.0},
      {rp, "gaussian", 0.05, Kind::Gaussian, 0.0},
      {rp, "", std::nullopt, Kind::Gaussian, 0.0},
      {rp, std::nullopt, 0.5, Kind::Gaussian, 0.0},
  };
  for (const ProjectionCase& c : cases) {
    TreeSettings settings;
    settings.split_geometry = c.geometry;
    settings.projection_type = c.text;
    settings.projection_density = c.density;
    const TreeConfig config = settings.resolve();
    ASSERT_EQ(config.projection_type.has_value(), c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(config.projection_type->kind, *c.kind);
      EXPECT_EQ(config.projection_type->density, c.expected_density);
    }
  }
}

TEST(EnsembleSampling, BootstrapShuffleAndAllRows) {
  Generator g = Generator::from_seed(5);
  std::vector<std::uint64_t> expected(4);
  for (auto& r : expected) r = g.next_u64() % 10;
  EXPECT_EQ(draw_sample_rows(5, true, 4, 10), expected);

  // Partial Fisher-Yates over [0, n) on a full list, compared with the sparse form used for it.
  g = Generator::from_seed(9);
  std::vector<std::uint64_t> rows(1000);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  for (std::size_t j = 0; j < 7; ++j) {
    const std::uint64_t s = j + g.next_u64() % (rows.size() - j);
    std::swap(rows[j], rows[s]);
  }
  rows.resize(7);
  EXPECT_EQ(draw_sample_rows(9, false, 7, 1000), rows);

  EXPECT_EQ(draw_sample_rows(9, false, 3, 3), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(draw_sample_rows(9, true, 0, 0).empty());
}

TEST(TreeBuilder, RepeatedRowsCountOncePerRepeat) {
  const std::vector<double> x = {1.0, 2.0, 3.0};
  const std::vector<double> y = {0.0, 1.0, 1.0};
  TreeConfig config = TreeConfig::classification(2);
  config.max_depth = 0;
  const TrainingData data(config, x, y, 3, 1, false);
  TreeBuilder builder(config, data, Generator::from_seed(0));
  const Tree tree = builder.build_with_indices({0, 0, 0, 1});
  ASSERT_EQ(tree.n_nodes(), 1u);
  EXPECT_EQ(tree.leaves[0].value, 0.0);
  EXPECT_EQ(tree.leaves[0].n_samples, 4u);
  EXPECT_EQ(tree.n_training_samples, 4u);
}

TEST(TreeBuilder, RowsBeyondTheSamplesStop) {
  const std::vector<double> x = {1.0, 2.0};
  const std::vector<double> y = {0.0, 1.0};
  const TreeConfig config = TreeConfig::regression();
  const TrainingData data(config, x, y, 2, 1, false);
  TreeBuilder builder(config, data, Generator::from_seed(0));
  EXPECT_THROW(builder.build_with_indices({0, 2}), Panic);
  EXPECT_THROW(TrainingData(config, x, y, 3, 1, false), Panic);
  EXPECT_THROW(TrainingData(config, x, y, std::uint64_t{1} << 32, std::uint64_t{1} << 32, false), Panic);
}

// Invariants of grown trees over random data with ties and NaN, for every search: pre-order layout,
// leaves that lead to themselves, and walks that agree between the single-row and batch forms.
void check_tree(const Tree& tree, std::span<const double> rows, std::size_t n_rows) {
  const std::size_t n_nodes = tree.n_nodes();
  ASSERT_EQ(tree.kinds.size(), n_nodes);
  ASSERT_EQ(tree.leaves.size(), n_nodes);
  for (std::size_t p = 0; p < n_nodes; ++p) {
    if (tree.kinds[p] == NodeKind::Leaf) {
      EXPECT_EQ(tree.nodes[p].right, p);
      EXPECT_TRUE(std::isnan(tree.nodes[p].threshold));
    } else {
      EXPECT_GT(tree.nodes[p].right, p + 1);
      EXPECT_LT(tree.nodes[p].right, n_nodes);
    }
  }
  const OwnedVec<double> values = tree.predict_values(rows, n_rows);
  const OwnedVec<double> lengths = tree.predict_path_lengths(rows, n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const TreeWalk walk = tree.predict_single(rows.subspan(r * tree.n_features, tree.n_features));
    EXPECT_EQ(values[r], walk.value);
    EXPECT_EQ(lengths[r], average_path_length(walk.leaf_samples) + static_cast<double>(walk.depth));
    EXPECT_LE(walk.depth, tree.max_depth_reached);
  }
}

TEST(TreeBuilder, GrownTreesKeepTheirLayoutForEverySearch) {
  constexpr std::size_t n = 300;
  constexpr std::size_t d = 4;
  Generator g = Generator::from_seed(1);
  std::vector<double> x(n * d);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n * d; ++i) {
    const std::uint64_t r = g.next_u64();
    x[i] = r % 17 == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(r % 9);
  }
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(g.next_u64() % 3);
  std::vector<TreeConfig> configs = {TreeConfig::classification(3), TreeConfig::regression(), TreeConfig::isolation(64)};
  TreeConfig entropy = TreeConfig::classification(3);
  entropy.criterion = SplitCriterion::Entropy;
  entropy.min_samples_leaf = 0;
  configs.push_back(entropy);
  TreeConfig random = TreeConfig::regression();
  random.criterion = SplitCriterion::Random;
  configs.push_back(random);
  for (ProjectionType type : {ProjectionType::gaussian(), ProjectionType::sparse(0.5)}) {
    TreeConfig oblique = TreeConfig::classification(3);
    oblique.split_geometry = SplitGeometry::RandomProjection;
    oblique.projection_type = type;
    configs.push_back(oblique);
  }
  for (const TreeConfig& config : configs) {
    const TrainingData data(config, x, y, n, d, false);
    TreeBuilder builder(config, data, Generator::from_seed(7));
    std::vector<std::uint64_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = (i * 7) % n;
    const Tree tree = builder.build_with_indices(rows);
    EXPECT_GT(tree.n_nodes(), 1u);
    check_tree(tree, x, n);
  }
  EnsembleConfig forest = EnsembleConfig::random_forest_classifier(5, 3);
  const Ensemble ensemble = Ensemble::fit(forest, x, y, n, d);
  for (const Tree& tree : ensemble.trees()) check_tree(tree, x, n);
  EXPECT_EQ(ensemble.predict(x, n).size(), n);
}

TEST(EnsembleFit, ZeroTreesAreRefusedInTheCore) {
  EnsembleConfig config = EnsembleConfig::random_forest_regressor(0);
  const std::vector<double> x = {1.0};
  EXPECT_THROW(Ensemble::fit(config, x, x, 1, 1), Panic);
}

// The Python classes refuse these targets with ValueError before calling the core; the core stops on
// them too, for a tree and an ensemble alike, naming the first such row below n_samples.
TEST(TrainingData, NonFiniteRegressionTargetsAreRefusedInTheCore) {
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(non_finite_target(std::vector<double>{1.0, -inf, nan, 2.0}, 4),
            std::optional<std::string>("labels[1] is -inf: regression targets must be finite"));
  EXPECT_EQ(non_finite_target(std::vector<double>{1.0, 2.0, inf}, 2), std::nullopt);
  const std::vector<double> y = {1.0, 2.0, nan, 4.0};
  const TreeConfig regression = TreeConfig::regression();
  EXPECT_THROW(TrainingData(regression, x, y, 4, 1, false), Panic);
  EXPECT_THROW(Ensemble::fit(EnsembleConfig::random_forest_regressor(2), x, y, 4, 1), Panic);
  EXPECT_NO_THROW(TrainingData(regression, x, y, 2, 1, false));
  EXPECT_NO_THROW(TrainingData(TreeConfig::classification(2), x, std::vector<double>{0.0, nan, 1.0, 0.0}, 4, 1, false));
}

// Every label is checked before any tree grows, also when no tree draws the bad row.
TEST(EnsembleFit, EveryLabelIsCheckedBeforeGrowing) {
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
  EnsembleConfig config = EnsembleConfig::random_forest_classifier(2, 2);
  config.max_samples = 0;
  try {
    Ensemble::fit(config, x, std::vector<double>{0.0, 1.0, 0.0, 5.0}, 4, 1);
    ADD_FAILURE() << "no stop";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "index out of range: class index 5 of sample row 3 for 2 classes");
  }
  EXPECT_THROW(Ensemble::fit(config, x, std::vector<double>{0.0, 1.0}, 4, 1), Panic);
}

}  // namespace
}  // namespace marrowdale::tree_engine
