// Settings of decision trees and tree ensembles: the task, split criterion and split geometry
// enumerations, the per-tree `TreeConfig`, the per-ensemble `EnsembleConfig`, how a TreeConfig is
// resolved from the optional settings a caller passes, and the preset configurations.
//
// The configurations are plain values: everything built from one (a tree builder, a fitted ensemble, an
// EnsembleConfig) holds a copy, so later changes to the source reach nothing built before them.
// Nothing here is validated: zero counts, a max_features above the feature count or a criterion
// that does not suit the task are stored as given, and growth says what they mean.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "projection/random_projection.hpp"

namespace marrowdale::tree_engine {

using projection::ProjectionType;

enum class TaskType : std::uint8_t { Classification = 0, Regression = 1, AnomalyDetection = 2 };
enum class SplitCriterion : std::uint8_t { Gini = 0, Entropy = 1, Mse = 2, Random = 3 };
enum class SplitGeometry : std::uint8_t { Axis = 0, RandomProjection = 1 };

// "Classification", "Gini", "Axis", ...: the variant's name as the textual forms print it.
std::string_view display_text(TaskType task) noexcept;
std::string_view display_text(SplitCriterion criterion) noexcept;
std::string_view display_text(SplitGeometry geometry) noexcept;

struct TreeConfig {
  TaskType task_type = TaskType::Classification;
  std::uint64_t n_classes = 2;
  std::optional<std::uint64_t> max_depth;     // none: no depth limit
  std::uint64_t min_samples_split = 2;
  std::uint64_t min_samples_leaf = 1;
  std::optional<std::uint64_t> max_features;  // none: every feature (a single tree)
  SplitCriterion criterion = SplitCriterion::Gini;
  std::uint64_t seed = 0;
  SplitGeometry split_geometry = SplitGeometry::Axis;
  std::optional<ProjectionType> projection_type;  // none: Gaussian directions when projecting

  // Presets: every field set, seed 0, axis splits.
  static TreeConfig classification(std::uint64_t n_classes) noexcept;
  static TreeConfig regression() noexcept;
  // An isolation tree whose depth limit is ceil(log2(max_samples)) (0 for max_samples 0 or 1).
  static TreeConfig isolation(std::uint64_t max_samples) noexcept;
};

// The optional settings of a TreeConfig as a caller passes them; `resolve` fills in the defaults
// that follow from the task and the geometry.
struct TreeSettings {
  TaskType task_type = TaskType::Classification;
  std::uint64_t n_classes = 2;
  std::optional<std::uint64_t> max_depth;
  std::uint64_t min_samples_split = 2;
  std::uint64_t min_samples_leaf = 1;
  std::optional<std::uint64_t> max_features;
  std::optional<SplitCriterion> criterion;       // none: Gini, Mse or Random by task
  std::uint64_t seed = 0;
  std::optional<SplitGeometry> split_geometry;   // none: Axis
  std::optional<std::string_view> projection_type;  // "sparse" (exactly) or anything else: Gaussian
  std::optional<double> projection_density;       // the sparse density; 0.3 when none

  TreeConfig resolve() const noexcept;
};

struct EnsembleConfig {
  std::uint64_t n_trees = 0;
  TreeConfig tree_config;
  bool bootstrap = true;
  std::optional<std::uint64_t> max_samples;  // rows per tree (capped at the row count)
  std::uint64_t seed = 42;                   // tree i grows from seed + i, wrapping

  static EnsembleConfig random_forest_classifier(std::uint64_t n_trees, std::uint64_t n_classes) noexcept;
  static EnsembleConfig random_forest_regressor(std::uint64_t n_trees) noexcept;
  static EnsembleConfig isolation_forest(std::uint64_t n_trees, std::uint64_t max_samples) noexcept;
};

}  // namespace marrowdale::tree_engine
