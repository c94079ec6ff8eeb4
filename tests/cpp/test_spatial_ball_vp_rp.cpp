// Ball, vantage-point and random-projection tree construction: the worked node layouts, the split
// and radius rules, the generator use of the random-projection tree, the traversal contract's near
// child and bounds, and the checks of decoded node lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#include "projection/random_projection.hpp"
#include "spatial_testing.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using spatial::BallTree;
using spatial::BallTreeParts;
using spatial::DistanceMetric;
using spatial::kNoChild;
using spatial::RPTree;
using spatial::RPTreeParts;
using spatial::VantagePointSelection;
using spatial::VPTree;
using spatial::VPTreeParts;
using Rows = std::vector<std::uint64_t>;
using Euclid = spatial::Distance<DistanceMetric::Euclidean>;
using CosineD = spatial::Distance<DistanceMetric::Cosine>;

template <class T>
class BallTreeTest : public ::testing::Test {};
TYPED_TEST_SUITE(BallTreeTest, FloatTypes);
template <class T>
class VPTreeTest : public ::testing::Test {};
TYPED_TEST_SUITE(VPTreeTest, FloatTypes);
template <class T>
class RPTreeTest : public ::testing::Test {};
TYPED_TEST_SUITE(RPTreeTest, FloatTypes);

constexpr VantagePointSelection kFirst{VantagePointSelection::Kind::First, 0};

template <class Tree>
Rows positions_of(const Tree& tree, std::size_t start, std::size_t end) {
  return Rows(tree.indices().begin() + static_cast<std::ptrdiff_t>(start),
              tree.indices().begin() + static_cast<std::ptrdiff_t>(end));
}

Rows sorted(Rows r) {
  std::sort(r.begin(), r.end());
  return r;
}

template <class T>
std::vector<T> center_of(const T* c, std::size_t dim) {
  return std::vector<T>(c, c + dim);
}

// ---- ball tree ----

// The scales at which the bound tests put their rows: 1, a tiny one in the normal range, and one
// below it (powers of two, so that the rows' values stay exact).
template <class T>
std::vector<T> tiny_scales() {
  if constexpr (std::is_same_v<T, double>) return {T(1), std::ldexp(T(1), -1000), std::ldexp(T(1), -1060)};
  else return {T(1), std::ldexp(T(1), -120), std::ldexp(T(1), -140)};
}

// Rows 0, 1, 2, 3, 10, 11, 12, 13 (times the scale) on a line and a query at 20: each child of the
// root has a row at its centre's distance less its radius from the query, so its bound must come
// out at most that row's distance, and (under Manhattan and Chebyshev, where nothing is squared)
// short of it only by the rounding allowance: a hundred units in the last place and 1e-7 for the
// ball tree's grown radius, relative, and a few units of denorm_min, at every scale.
template <class Tree, class D>
void expect_tight_child_bounds(const Tree& tree, D d, typename Tree::value_type scale) {
  using T = typename Tree::value_type;
  const std::vector<T> q{T(20) * scale};
  const auto& root = tree.nodes()[0];
  ASSERT_NE(root.left, kNoChild);
  for (const std::size_t child : {root.left, root.right}) {
    const auto& n = tree.nodes()[child];
    T nearest = std::numeric_limits<T>::infinity();
    for (std::size_t p = n.start; p < n.end; ++p) {
      nearest = std::min(nearest, d.reduced(q.data(), tree.get_point(p), 1));
    }
    const T bound = tree.child_lower_bound(d, child, q.data());
    EXPECT_LE(bound, nearest) << "scale " << scale << ", child " << child;
    const T allowance = T(100) * std::numeric_limits<T>::epsilon() + T(1e-7);
    EXPECT_GE(bound, nearest * (T(1) - allowance) - T(4) * std::numeric_limits<T>::denorm_min())
        << "scale " << scale << ", child " << child;
  }
}

template <class T>
std::vector<T> line_rows(T scale) {
  std::vector<T> rows;
  for (const int x : {0, 1, 2, 3, 10, 11, 12, 13}) rows.push_back(T(x) * scale);
  return rows;
}

template <class T>
BallTreeParts<T> parts_of(const BallTree<T>& tree) {
  return {{tree.indices(), tree.data().clone(), tree.metric(), tree.data_is_reordered()},
          tree.nodes(),
          tree.centers(),
          tree.leaf_size()};
}

TYPED_TEST(BallTreeTest, FourPointsOnALine) {
  using T = TypeParam;
  // Rows 0 and 3 are equally far from the mean: the later one, row 3, is a; b is row 0; the keys
  // along b - a = (-3, 0) are 0, -3, -6, -9, so rows 3 and 2 go left, rows 1 and 0 right.
  const auto tree = BallTree<T>::build(matrix<T>(4, 2, {0, 0, 1, 0, 2, 0, 3, 0}), 2, DistanceMetric::Euclidean);
  const auto& nodes = tree.nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(center_of(tree.center(0), 2), (std::vector<T>{T(1.5), T(0)}));
  EXPECT_EQ(nodes[0].radius, T(1.5) * static_cast<T>(1.00000001));
  if constexpr (std::is_same_v<T, double>) EXPECT_EQ(nodes[0].radius, 1.5 * 1.00000001);
  else EXPECT_EQ(nodes[0].radius, 1.5f);  // the factor rounds to 1 in float32
  EXPECT_EQ(nodes[0].left, 1u);
  EXPECT_EQ(nodes[0].right, 2u);
  EXPECT_EQ(sorted(positions_of(tree, 0, 2)), (Rows{2, 3}));
  EXPECT_EQ(positions_of(tree, 2, 4), (Rows{1, 0}));
  EXPECT_EQ(center_of(tree.center(2), 2), (std::vector<T>{T(0.5), T(0)}));
}

TYPED_TEST(BallTreeTest, OddCountsGiveTheRightChildTheExtraRowAndEqualRowsStillSplit) {
  using T = TypeParam;
  const auto five = BallTree<T>::build(matrix_of<T>(5, 2, random_values<T>(5, 2, 1)), 3, DistanceMetric::Manhattan);
  ASSERT_EQ(five.nodes().size(), 3u);
  EXPECT_EQ(five.nodes()[1].end, 2u);
  EXPECT_EQ(five.nodes()[2].start, 2u);
  const auto equal = BallTree<T>::build(matrix<T>(6, 1, {4, 4, 4, 4, 4, 4}), 1, DistanceMetric::Chebyshev);
  EXPECT_EQ(equal.nodes()[0].radius, T(0));
  EXPECT_EQ(equal.nodes()[1].end, 3u);
  EXPECT_NO_THROW(BallTree<T>::from_parts(parts_of(equal)));
}

TYPED_TEST(BallTreeTest, EmptyAndSingleLeafTrees) {
  using T = TypeParam;
  const auto empty = BallTree<T>::build(NdArray<T>::zeros(Shape{0, 2}), 20, DistanceMetric::Euclidean);
  ASSERT_EQ(empty.nodes().size(), 1u);
  EXPECT_EQ(empty.nodes()[0].radius, T(0));
  EXPECT_TRUE(std::isnan(empty.center(0)[0]) && std::isnan(empty.center(0)[1]));
  const auto leaf = BallTree<T>::build(matrix<T>(3, 1, {0, 2, 4}), 3, DistanceMetric::Euclidean);
  ASSERT_EQ(leaf.nodes().size(), 1u);
  EXPECT_EQ(leaf.center(0)[0], T(2));
  EXPECT_THROW(BallTree<T>::build(matrix<T>(3, 1, {0, 2, 4}), 0, DistanceMetric::Euclidean), Panic);
}

TYPED_TEST(BallTreeTest, EveryRowLiesWithinItsNodesRadius) {
  using T = TypeParam;
  for (DistanceMetric metric : kAllMetrics) {
    const auto tree = BallTree<T>::build(matrix_of<T>(300, 3, random_values<T>(300, 3, 2, -1, 1)), 4, metric);
    EXPECT_NO_THROW(BallTree<T>::from_parts(parts_of(tree)));  // the structural invariants
    for (std::size_t k = 0; k < tree.nodes().size(); ++k) {
      const auto& node = tree.nodes()[k];
      for (std::size_t p = node.start; p < node.end; ++p) {
        const std::span<const T> row(tree.get_point(p), 3), c(tree.center(k), 3);
        EXPECT_LE(spatial::output_distance(metric, spatial::reduced_distance<T>(metric, row, c)), node.radius);
      }
    }
  }
}

TYPED_TEST(BallTreeTest, NaNInASplitNodeStops) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  for (DistanceMetric metric : kAllMetrics) {
    EXPECT_THROW(BallTree<T>::build(matrix<T>(4, 2, {0, 0, 1, nan, 2, 0, 3, 0}), 1, metric), Panic);
  }
  EXPECT_NO_THROW(BallTree<T>::build(matrix<T>(4, 2, {0, 0, 1, nan, 2, 0, 3, 0}), 4, DistanceMetric::Euclidean));
}

TYPED_TEST(BallTreeTest, NearChildAndBounds) {
  using T = TypeParam;
  // Bounds come out a few units in the last place below the plain formula, which leaves room for
  // the rounding of the distances they stand for (RoundedGap), and never above it.
  const spatial::RoundedGap<T> gap(1);
  const auto just_below = [](T bound, T want) {
    return bound < want && bound > want * (T(1) - T(100) * std::numeric_limits<T>::epsilon());
  };
  // Radius 1 at distance 3 under Euclidean: (3 - 1)^2 = 4.
  EXPECT_PRED2(just_below, BallTree<T>::ball_bound(Euclid{}, T(9), T(1), gap), T(4));
  EXPECT_EQ(BallTree<T>::ball_bound(Euclid{}, T(0.25), T(1), gap), T(0));
  // Cosine: a radius of 0.25 (half a squared chord) reaches a chord of sqrt(0.5) from the centre,
  // so a centre at squared chord 1.5 bounds the rows by (sqrt(1.5) - sqrt(0.5))^2, not 1.5/2 - 0.25.
  const T want = (std::sqrt(T(1.5)) - std::sqrt(T(0.5))) * (std::sqrt(T(1.5)) - std::sqrt(T(0.5)));
  EXPECT_PRED2(just_below, BallTree<T>::ball_bound(CosineD{}, T(1.5), T(0.25), gap), want);
  EXPECT_PRED2(just_below, BallTree<T>::ball_bound(spatial::Distance<DistanceMetric::Manhattan>{}, T(5), T(2), gap),
               T(3));
  EXPECT_EQ(BallTree<T>::ball_bound(Euclid{}, std::numeric_limits<T>::quiet_NaN(), T(1), gap), T(0));
  EXPECT_EQ(BallTree<T>::ball_bound(Euclid{}, T(9), std::numeric_limits<T>::infinity(), gap), T(0));
  // A query at a ball of radius 0 (identical rows) is bounded by 0 there.
  EXPECT_EQ(BallTree<T>::ball_bound(Euclid{}, T(0), T(0), gap), T(0));
  // Equally far from both centres: the left child is near.
  const auto tree = BallTree<T>::build(matrix<T>(4, 1, {-2, -1, 1, 2}), 2, DistanceMetric::Euclidean);
  // Queries on the heap: a one-element array on the stack, read over the tree's run-time width,
  // looks to the optimiser like a read past its end.
  const std::vector<T> q{T(0)};
  const auto plan = tree.plan_traversal(Euclid{}, 0, q.data());
  EXPECT_EQ(plan.near, 1u);
  EXPECT_EQ(plan.near_bound, tree.child_lower_bound(Euclid{}, 1, q.data()));
  EXPECT_EQ(plan.far_bound, tree.child_lower_bound(Euclid{}, 2, q.data()));
  const std::vector<T> nan_q{std::numeric_limits<T>::quiet_NaN()};
  EXPECT_EQ(tree.plan_traversal(Euclid{}, 0, nan_q.data()).near, 2u);
  EXPECT_THROW(tree.plan_traversal(Euclid{}, 1, q.data()), Panic);
}

TYPED_TEST(BallTreeTest, BoundsAtATinyScale) {
  using T = TypeParam;
  using Manhattan = spatial::Distance<DistanceMetric::Manhattan>;
  using Chebyshev = spatial::Distance<DistanceMetric::Chebyshev>;
  const spatial::RoundedGap<T> gap(3);
  const T dm = std::numeric_limits<T>::denorm_min();
  const auto just_below = [](T bound, T want) {
    return bound < want && bound > want * (T(1) - T(100) * std::numeric_limits<T>::epsilon());
  };
  // Below the floor that sums of squares need (about 6e-161 in float64, 1e-21 in float32) a
  // Euclidean gap is 0; under Manhattan and Chebyshev the same gap stays just below s - R.
  const T small = std::is_same_v<T, double> ? std::ldexp(T(1), -540) : std::ldexp(T(1), -80);
  EXPECT_EQ(gap.below(Euclid{}, T(3) * small, small), T(0));
  EXPECT_EQ(gap.below(CosineD{}, T(3) * small, small), T(0));
  EXPECT_PRED2(just_below, gap.below(Manhattan{}, T(3) * small, small), T(2) * small);
  EXPECT_PRED2(just_below, gap.below(Chebyshev{}, T(3) * small, small), T(2) * small);
  // Below the normal range the products give s and R back whole; what comes off is a few units.
  const T subnormal = gap.below(Manhattan{}, T(5000) * dm, T(2000) * dm);
  EXPECT_LT(subnormal, T(3000) * dm);
  EXPECT_GE(subnormal, T(2990) * dm);
  EXPECT_EQ(gap.below(Chebyshev{}, dm, T(0)), T(0));
  EXPECT_EQ(gap.below(Chebyshev{}, T(7) * dm, T(7) * dm), T(0));
  // Columns so many that the factors mean nothing: every gap is 0, under every fold.
  const spatial::RoundedGap<T> none(std::size_t{1} << 60);
  EXPECT_EQ(none.below(Manhattan{}, T(5), T(1)), T(0));
  EXPECT_EQ(none.below(Euclid{}, T(5), T(1)), T(0));
  // The trees' own bounds, at every scale.
  for (const T scale : tiny_scales<T>()) {
    for (const DistanceMetric metric : {DistanceMetric::Manhattan, DistanceMetric::Chebyshev}) {
      const auto tree = BallTree<T>::build(matrix_of<T>(8, 1, line_rows(scale)), 2, metric);
      spatial::with_metric(metric, [&](auto d) {
        if constexpr (!decltype(d)::kSumOfSquares) expect_tight_child_bounds(tree, d, scale);
      });
    }
  }
}

// The approximate searches keep only a frontier entry's key and find its bound again, by
// child_lower_bound, only where the key alone cannot decide (passed_over): that needs every plan
// bound to be the child's bound and to lie in [0, key], as it does when the rounding allowance
// only ever lowers the plain gap. Checked at every internal node over data and queries of
// ordinary, huge and tiny magnitude, ties, infinite and NaN coordinates.
TYPED_TEST(BallTreeTest, PlanBoundsAreChildBoundsBetweenZeroAndTheirKeys) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity();
  const double largest = static_cast<double>(std::numeric_limits<T>::max());
  const double least = static_cast<double>(std::numeric_limits<T>::min());
  constexpr std::size_t kDim = 3;
  std::vector<std::vector<T>> datasets;
  for (const double scale : {1.0, largest / 4, least * 64}) {
    datasets.push_back(random_values<T>(150, kDim, 5, -scale, scale));
  }
  datasets.push_back(grid_values<T>(150, kDim, 6, 3));
  std::vector<std::vector<T>> queries;
  for (const double scale : {0.5, 3.0, largest / 2, least * 16}) {
    const std::vector<T> qs = random_values<T>(4, kDim, 7, -scale, scale);
    for (std::size_t i = 0; i < 4; ++i) queries.emplace_back(qs.begin() + i * kDim, qs.begin() + (i + 1) * kDim);
  }
  queries.push_back({inf, T(0), T(1)});
  queries.push_back({-inf, inf, T(0)});
  queries.push_back({std::numeric_limits<T>::quiet_NaN(), T(0), T(0)});
  queries.push_back({T(0), T(0), T(0)});
  const auto within = [](T bound, T key) { return T(0) <= bound && bound <= key; };
  for (DistanceMetric metric : kAllMetrics) {
    for (const std::vector<T>& data : datasets) {
      const auto tree = BallTree<T>::build(matrix_of<T>(150, kDim, data), 4, metric);
      std::vector<std::vector<T>> rows = queries;
      rows.emplace_back(data.begin(), data.begin() + kDim);  // on a row of the tree
      spatial::with_metric(metric, [&](auto d) {
        for (std::vector<T> q : rows) {
          if (metric == DistanceMetric::Cosine) q = spatial::normalize(std::span<const T>(q));
          for (std::size_t node = 0; node < tree.nodes().size(); ++node) {
            if (tree.is_leaf(node)) continue;
            const auto plan = tree.plan_traversal(d, node, q.data());
            EXPECT_PRED2(within, plan.near_bound, plan.near_key) << "node " << node;
            EXPECT_PRED2(within, plan.far_bound, plan.far_key) << "node " << node;
            EXPECT_EQ(plan.near_bound, tree.child_lower_bound(d, plan.near, q.data()));
            EXPECT_EQ(plan.far_bound, tree.child_lower_bound(d, plan.far, q.data()));
          }
        }
      });
    }
  }
}

TYPED_TEST(BallTreeTest, DecodedNodeListsAreChecked) {
  using T = TypeParam;
  const auto tree = BallTree<T>::build(matrix_of<T>(12, 2, random_values<T>(12, 2, 3)), 2, DistanceMetric::Euclidean);
  const std::vector<std::pair<const char*, std::function<void(BallTreeParts<T>&)>>> breaks{
      {"leaf size 0", [](auto& p) { p.leaf_size = 0; }},
      {"a child beyond the nodes", [](auto& p) { p.nodes[0].right = p.nodes.size() + 5; }},
      {"a range that is not the split's", [](auto& p) { p.nodes[1].end += 1; }},
      {"centres of another size", [](auto& p) { p.centers.pop_back(); }},
      {"a repeated row", [](auto& p) { p.points.indices[1] = p.points.indices[0]; }},
      {"no nodes", [](auto& p) { p.nodes.clear(); }},
  };
  for (const auto& [what, change] : breaks) {
    BallTreeParts<T> parts = parts_of(tree);
    change(parts);
    EXPECT_THROW(BallTree<T>::from_parts(std::move(parts)), Panic) << what;
  }
}

// ---- vantage-point tree ----

template <class T>
VPTreeParts<T> parts_of(const VPTree<T>& tree) {
  return {{tree.indices(), tree.data().clone(), tree.metric(), tree.data_is_reordered()},
          tree.nodes(),
          tree.centers(),
          tree.leaf_size(),
          tree.selection()};
}

TYPED_TEST(VPTreeTest, FirstSelectionLayouts) {
  using T = TypeParam;
  // Five rows on a line, vantage row 0: the other rows at 3, 1, 4, 2; with an even count of them the
  // radius is the mean of the two middle distances, (2 + 3) / 2, and the rows split 3 | 2.
  const auto tree = VPTree<T>::build(matrix<T>(5, 1, {0, 3, 1, 4, 2}), 1, DistanceMetric::Euclidean, kFirst);
  const auto& nodes = tree.nodes();
  EXPECT_EQ(tree.indices()[0], 0u);
  EXPECT_EQ(nodes[0].radius, T(2.5));
  EXPECT_EQ(nodes[nodes[0].left].end, 3u);  // 3 | 2
  EXPECT_EQ(sorted(positions_of(tree, 1, 3)), (Rows{2, 4}));
  EXPECT_EQ(sorted(positions_of(tree, 3, 5)), (Rows{1, 3}));
  EXPECT_EQ(center_of(tree.center(0), 1), std::vector<T>{T(2)});
  EXPECT_EQ(nodes[0].bounding_radius, T(2));
  // The left child keeps its parent's vantage point at its first position.
  EXPECT_EQ(nodes[nodes[0].left].start, 0u);
  // Three rows: 2 | 1, radius the mean of the two distances; two rows: 1 | 1, their distance.
  const auto three = VPTree<T>::build(matrix<T>(3, 1, {0, 1, 3}), 1, DistanceMetric::Manhattan, kFirst);
  EXPECT_EQ(three.nodes()[0].radius, T(2));
  EXPECT_EQ(three.nodes()[1].end, 2u);
  const auto two = VPTree<T>::build(matrix<T>(2, 1, {0, 3}), 1, DistanceMetric::Chebyshev, kFirst);
  EXPECT_EQ(two.nodes()[0].radius, T(3));
  EXPECT_EQ(two.nodes()[1].end, 1u);
  EXPECT_EQ(two.nodes()[1].radius, T(0));  // a leaf
  EXPECT_NO_THROW(VPTree<T>::from_parts(parts_of(tree)));
}

TYPED_TEST(VPTreeTest, CosineMeasuresTheChord) {
  using T = TypeParam;
  const auto tree = VPTree<T>::build(matrix<T>(3, 2, {2, 0, 0, 5, -1, 0}), 1, DistanceMetric::Cosine, kFirst);
  // from (1, 0): (0, 1) at sqrt 2, (-1, 0) at 2; two others -> mean
  EXPECT_NEAR(tree.nodes()[0].radius, (std::sqrt(T(2)) + T(2)) / 2, 1e-6);
}

TYPED_TEST(VPTreeTest, EverySelectionKeepsTheInvariants) {
  using T = TypeParam;
  const std::vector<T> input = random_values<T>(200, 2, 4);
  for (VantagePointSelection rule : {kFirst, VantagePointSelection{VantagePointSelection::Kind::Random, 0},
                                     VantagePointSelection{VantagePointSelection::Kind::Variance, 10},
                                     VantagePointSelection{VantagePointSelection::Kind::Variance, 0},
                                     VantagePointSelection{VantagePointSelection::Kind::Variance, 1000}}) {
    const auto tree = VPTree<T>::build(matrix_of<T>(200, 2, input), 3, DistanceMetric::Euclidean, rule);
    EXPECT_NO_THROW(VPTree<T>::from_parts(parts_of(tree)));
    for (std::size_t k = 0; k < tree.nodes().size(); ++k) {
      const auto& node = tree.nodes()[k];
      const T* c = tree.center(k);
      for (std::size_t p = node.start; p < node.end; ++p) {
        EXPECT_LE(Euclid::metric(tree.get_point(p), c, 2), node.bounding_radius);
      }
      // Only under First does a node's vantage point stay at its first position: the left child's
      // own selection moves another row there.
      if (node.left == kNoChild || rule.kind != VantagePointSelection::Kind::First) continue;
      const T* v = tree.get_point(node.start);
      const auto& left = tree.nodes()[node.left];
      for (std::size_t p = node.start + 1; p < left.end; ++p) EXPECT_LE(Euclid::metric(tree.get_point(p), v, 2), node.radius);
      for (std::size_t p = left.end; p < node.end; ++p) EXPECT_GE(Euclid::metric(tree.get_point(p), v, 2), node.radius);
    }
  }
  // Variance with sample size 0 picks the first position, as First does.
  const auto zero = VPTree<T>::build(matrix_of<T>(200, 2, input), 3, DistanceMetric::Euclidean,
                                     VantagePointSelection{VantagePointSelection::Kind::Variance, 0});
  const auto first = VPTree<T>::build(matrix_of<T>(200, 2, input), 3, DistanceMetric::Euclidean, kFirst);
  EXPECT_EQ(zero.indices(), first.indices());
}

TYPED_TEST(VPTreeTest, NaNDistancesStopNothing) {
  using T = TypeParam;
  std::vector<T> input = random_values<T>(64, 2, 5);
  for (std::size_t i = 0; i < 64; i += 5) input[i * 2] = std::numeric_limits<T>::quiet_NaN();
  for (DistanceMetric metric : kAllMetrics) {
    const auto tree = VPTree<T>::build(matrix_of<T>(64, 2, input), 1, metric, kFirst);
    EXPECT_NO_THROW(VPTree<T>::from_parts(parts_of(tree)));
  }
}

TYPED_TEST(VPTreeTest, EmptyTreeAndNearChild) {
  using T = TypeParam;
  const auto empty = VPTree<T>::build(NdArray<T>::zeros(Shape{0, 2}), 20, DistanceMetric::Euclidean, kFirst);
  ASSERT_EQ(empty.nodes().size(), 1u);
  EXPECT_EQ(empty.nodes()[0].bounding_radius, T(0));
  EXPECT_TRUE(std::isnan(empty.center(0)[0]));
  EXPECT_THROW(VPTree<T>::build(matrix<T>(2, 1, {0, 1}), 0, DistanceMetric::Euclidean, kFirst), Panic);
  // A query exactly at the split distance from the vantage point goes right.
  const auto tree = VPTree<T>::build(matrix<T>(3, 1, {0, 1, 3}), 1, DistanceMetric::Euclidean, kFirst);
  const std::vector<T> at{T(2)};  // on the heap, as the ball tree's queries above
  const std::vector<T> inside{T(1.5)};
  EXPECT_EQ(tree.plan_traversal(Euclid{}, 0, at.data()).near, tree.nodes()[0].right);
  EXPECT_EQ(tree.plan_traversal(Euclid{}, 0, inside.data()).near, tree.nodes()[0].left);
}

TYPED_TEST(VPTreeTest, BoundsAtATinyScale) {
  using T = TypeParam;
  for (const T scale : tiny_scales<T>()) {
    for (const DistanceMetric metric : {DistanceMetric::Manhattan, DistanceMetric::Chebyshev}) {
      const auto tree = VPTree<T>::build(matrix_of<T>(8, 1, line_rows(scale)), 2, metric, kFirst);
      spatial::with_metric(metric, [&](auto d) {
        if constexpr (!decltype(d)::kSumOfSquares) expect_tight_child_bounds(tree, d, scale);
      });
    }
  }
}

// ---- random-projection tree ----

template <class T>
RPTree<T> rp_build(NdArray<T> data, std::size_t leaf_size, std::uint64_t seed,
                   projection::ProjectionType type = projection::ProjectionType::gaussian(),
                   DistanceMetric metric = DistanceMetric::Euclidean) {
  return RPTree<T>::build(std::move(data), spatial::RPTreeOptions{leaf_size, metric, type, seed});
}

template <class T>
RPTreeParts<T> parts_of(const RPTree<T>& tree) {
  return {{tree.indices(), tree.data().clone(), tree.metric(), tree.data_is_reordered()},
          tree.nodes(),
          tree.leaf_size(),
          tree.projection_type(),
          tree.rng().state()};
}

TYPED_TEST(RPTreeTest, OneDirectionPerInternalNodeInPreOrderFromTheKeptGenerator) {
  using T = TypeParam;
  for (auto type : {projection::ProjectionType::gaussian(), projection::ProjectionType::sparse(0.5)}) {
    const auto tree = rp_build(matrix_of<T>(100, 4, random_values<T>(100, 4, 6)), 5, 42, type);
    Generator g = Generator::from_seed(42);
    for (const auto& node : tree.nodes()) {
      if (node.left == kNoChild) {
        EXPECT_EQ(node.direction.kind(), projection::ProjectionDirection::Kind::Empty);
        EXPECT_EQ(node.split, 0.0);
        continue;
      }
      EXPECT_EQ(node.direction, projection::RandomProjection::generate_direction(4, type, g));
    }
    EXPECT_EQ(tree.rng().state(), g.state());
    const auto again = rp_build(matrix_of<T>(100, 4, random_values<T>(100, 4, 6)), 5, 42, type);
    EXPECT_EQ(again.indices(), tree.indices());
    EXPECT_NO_THROW(RPTree<T>::from_parts(parts_of(tree)));
  }
}

TYPED_TEST(RPTreeTest, SplitsAtTheMedianProjection) {
  using T = TypeParam;
  const auto tree = rp_build(matrix_of<T>(150, 3, random_values<T>(150, 3, 7)), 4, 1);
  for (const auto& node : tree.nodes()) {
    if (node.left == kNoChild) continue;
    const auto& left = tree.nodes()[node.left];
    const std::size_t n = node.end - node.start;
    EXPECT_EQ(left.end, n < 2 ? node.start + 1 : node.start + n / 2);
    for (std::size_t p = node.start; p < node.end; ++p) {
      const double x = node.direction.project(std::span<const T>(tree.get_point(p), 3));
      if (p < left.end) EXPECT_LE(x, node.split);
      else EXPECT_GE(x, node.split);
    }
  }
}

TYPED_TEST(RPTreeTest, SmallLayouts) {
  using T = TypeParam;
  // At most leaf_size rows: one leaf, nothing drawn.
  const auto leaf = rp_build(matrix<T>(3, 2, {0, 0, 1, 1, 2, 2}), 3, 9);
  ASSERT_EQ(leaf.nodes().size(), 1u);
  EXPECT_EQ(leaf.rng().state(), Generator::from_seed(9).state());
  const auto none = rp_build(NdArray<T>::zeros(Shape{0, 2}), 1, 9);
  EXPECT_EQ(none.nodes().size(), 1u);
  // Two rows: the greater projection at position 1, the split its projection.
  const auto two = rp_build(matrix<T>(2, 2, {0, 0, 1, 1}), 1, 9);
  ASSERT_EQ(two.nodes().size(), 3u);
  const auto& root = two.nodes()[0];
  const double x0 = root.direction.project(std::span<const T>(two.get_point(0), 2));
  const double x1 = root.direction.project(std::span<const T>(two.get_point(1), 2));
  EXPECT_LE(x0, x1);
  EXPECT_EQ(root.split, x1);
  EXPECT_EQ(two.nodes()[1].end, 1u);
  // Three rows: the smallest key alone on the left.
  const auto three = rp_build(matrix<T>(3, 1, {5, 1, 3}), 1, 9);
  EXPECT_EQ(three.nodes()[1].end, 1u);
  EXPECT_EQ(three.nodes()[1].left, kNoChild);
  // A query projecting exactly on the split goes left with bounds 0 and 0.
  const T q[] = {two.get_point(1)[0], two.get_point(1)[1]};
  const auto plan = two.plan_traversal(Euclid{}, 0, q);
  EXPECT_EQ(plan.near, 1u);
  EXPECT_EQ(plan.near_bound, T(0));
  EXPECT_EQ(plan.far_bound, T(0));
  EXPECT_EQ(two.child_lower_bound(Euclid{}, 2, q), T(0));
}

TYPED_TEST(RPTreeTest, RefusedBuilds) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  EXPECT_THROW(rp_build(matrix<T>(3, 1, {0, nan, 1}), 1, 0), Panic);
  EXPECT_THROW(rp_build(matrix<T>(3, 1, {0, 2, 1}), 0, 0), Panic);
  EXPECT_THROW(rp_build(NdArray<T>::zeros(Shape{3, 0}), 1, 0, projection::ProjectionType::sparse(1.0)), Panic);
  EXPECT_NO_THROW(rp_build(NdArray<T>::zeros(Shape{3, 0}), 3, 0, projection::ProjectionType::sparse(1.0)));
  EXPECT_TRUE(RPTree<T>::refusal_of(3, 0, {1, DistanceMetric::Euclidean, projection::ProjectionType::sparse(1.0), 0}));
  EXPECT_FALSE(RPTree<T>::refusal_of(3, 0, {1, DistanceMetric::Euclidean, projection::ProjectionType::gaussian(), 0}));
}

TYPED_TEST(RPTreeTest, DecodedNodeListsAreChecked) {
  using T = TypeParam;
  const auto tree = rp_build(matrix_of<T>(12, 2, random_values<T>(12, 2, 8)), 2, 3,
                             projection::ProjectionType::sparse(1.0));
  const std::vector<std::pair<const char*, std::function<void(RPTreeParts<T>&)>>> breaks{
      {"leaf size 0", [](auto& p) { p.leaf_size = 0; }},
      {"a sparse component beyond the columns",
       [](auto& p) {
         auto sparse = p.nodes[0].direction.sparse();
         sparse.indices[0] = 7;
         p.nodes[0].direction = projection::ProjectionDirection(sparse);
       }},
      {"a leaf with a direction", [](auto& p) { p.nodes.back().direction = p.nodes[0].direction; }},
      {"the all-zero generator state", [](auto& p) { p.rng = {0, 0, 0, 0}; }},
      {"a range that is not the split's", [](auto& p) { p.nodes[1].end += 1; }},
  };
  for (const auto& [what, change] : breaks) {
    RPTreeParts<T> parts = parts_of(tree);
    change(parts);
    EXPECT_THROW(RPTree<T>::from_parts(std::move(parts)), Panic) << what;
  }
}

}  // namespace
}  // namespace marrowdale
