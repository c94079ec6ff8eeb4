// Display texts, resolution of tree settings and the preset configurations.
#include "tree_engine/config.hpp"

#include <cmath>

namespace marrowdale::tree_engine {

// Each enumerator maps to its own name; a value outside the listed enumerators falls past the
// switch to the trailing return.
std::string_view display_text(TaskType task) noexcept {
  switch (task) {
    case TaskType::Classification: return "Classification";
    case TaskType::Regression: return "Regression";
    case TaskType::AnomalyDetection: return "AnomalyDetection";
  }
  return "";
}

std::string_view display_text(SplitCriterion criterion) noexcept {
  switch (criterion) {
    case SplitCriterion::Gini: return "Gini";
    case SplitCriterion::Entropy: return "Entropy";
    case SplitCriterion::Mse: return "Mse";
    case SplitCriterion::Random: return "Random";
  }
  return "";
}

std::string_view display_text(SplitGeometry geometry) noexcept {
  switch (geometry) {
    case SplitGeometry::Axis: return "Axis";
    case SplitGeometry::RandomProjection: return "RandomProjection";
  }
  return "";
}

namespace {

// Gives the criterion a task gets when the caller names none; a task value outside the three
// enumerators falls back to Gini.
SplitCriterion default_criterion(TaskType task) noexcept {
  switch (task) {
    case TaskType::Classification: return SplitCriterion::Gini;
    case TaskType::Regression: return SplitCriterion::Mse;
    case TaskType::AnomalyDetection: return SplitCriterion::Random;
  }
  return SplitCriterion::Gini;
}

// ceil(log2(max_samples)) in double precision; log2(0) is -inf, which counts as 0.
std::uint64_t isolation_depth(std::uint64_t max_samples) noexcept {
  // For example, 256 samples give depth 8, and 300 give depth 9 (log2 is about 8.23, rounded up);
  // 1 gives 0.
  const double depth = std::ceil(std::log2(static_cast<double>(max_samples)));
  return depth > 0.0 ? static_cast<std::uint64_t>(depth) : 0;
}

}  // namespace

// Fields with no default to decide are copied unchanged; only the criterion, the geometry and the
// projection type are worked out here.
TreeConfig TreeSettings::resolve() const noexcept {
  TreeConfig config;
  config.task_type = task_type;
  config.n_classes = n_classes;
  config.max_depth = max_depth;
  config.min_samples_split = min_samples_split;
  config.min_samples_leaf = min_samples_leaf;
  config.max_features = max_features;
  // A criterion the caller names is kept even if it does not suit the task, such as Mse for
  // classification.
  config.criterion = criterion.value_or(default_criterion(task_type));
  config.seed = seed;
  config.split_geometry = split_geometry.value_or(SplitGeometry::Axis);
  // Under axis geometry projection_type stays empty, so any projection text or density the caller
  // passed is dropped.
  if (config.split_geometry == SplitGeometry::RandomProjection) {
    // Only the exact word selects sparse directions; any other text means Gaussian.
    if (projection_type && *projection_type == "sparse") {
      // The 0.3 default density is read only on this sparse path.
      config.projection_type = ProjectionType::sparse(projection_density.value_or(0.3));
    } else {
      config.projection_type = ProjectionType::gaussian();
    }
  }
  return config;
}

// Fields not set here keep the TreeConfig defaults: no depth limit, split at 2, leaf of 1, all
// features, seed 0, axis geometry.
TreeConfig TreeConfig::classification(std::uint64_t n_classes) noexcept {
  TreeConfig config;
  config.task_type = TaskType::Classification;
  config.n_classes = n_classes;
  config.criterion = SplitCriterion::Gini;
  return config;
}

TreeConfig TreeConfig::regression() noexcept {
  TreeConfig config;
  config.task_type = TaskType::Regression;
  config.n_classes = 0;
  config.criterion = SplitCriterion::Mse;
  return config;
}

TreeConfig TreeConfig::isolation(std::uint64_t max_samples) noexcept {
  TreeConfig config;
  config.task_type = TaskType::AnomalyDetection;
  config.n_classes = 0;
  config.max_depth = isolation_depth(max_samples);
  // Each split considers a single feature.
  config.max_features = 1;
  config.criterion = SplitCriterion::Random;
  return config;
}

EnsembleConfig EnsembleConfig::random_forest_classifier(std::uint64_t n_trees, std::uint64_t n_classes) noexcept {
  // Fields in order: tree count, tree settings, bootstrap on, no max_samples (each tree draws as
  // many rows as the data has), seed 42.
  return EnsembleConfig{n_trees, TreeConfig::classification(n_classes), true, std::nullopt, 42};
}

EnsembleConfig EnsembleConfig::random_forest_regressor(std::uint64_t n_trees) noexcept {
  return EnsembleConfig{n_trees, TreeConfig::regression(), true, std::nullopt, 42};
}

EnsembleConfig EnsembleConfig::isolation_forest(std::uint64_t n_trees, std::uint64_t max_samples) noexcept {
  // Rows are drawn without replacement, and max_samples sets both the rows per tree and, through
  // isolation, the depth limit.
  return EnsembleConfig{n_trees, TreeConfig::isolation(max_samples), false, max_samples, 42};
}

}  // namespace marrowdale::tree_engine
