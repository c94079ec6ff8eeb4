// Growing one decision or isolation tree from float64 samples.
//
// `TrainingData` is what every tree of a fit reads: the row-major samples, the labels, each label's
// class index, and the samples once more in the layout in which split searches gather one feature
// for many rows (feature-major for decision trees). It is prepared once per fit and shared
// read-only by every builder, on every worker.
//
// `TreeBuilder` grows one tree from a list of sample rows (repeats allowed). Nodes are made in
// pre-order: a node, then its whole left subtree, then its right subtree; every random draw
// happens in that order, so two builds from the same config, data, rows and generator state give the
// same tree. Growth keeps its pending right subtrees on an explicit stack rather than recursing, so a
// tree as deep as it has samples (a chain) needs no native stack depth. The node's samples are one
// range of a single order buffer, divided stably into left then right.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "array/owned_vec.hpp"
#include "random/generator.hpp"
#include "tree_engine/config.hpp"
#include "tree_engine/tree.hpp"

namespace marrowdale {

// Class index of a label: truncated toward zero into an unsigned 64-bit value, saturating (negative
// values and NaN give 0), so 1.2 and 1.9 are one class and so are -3.0 and 0.0.
std::uint64_t class_index(double label) noexcept;

class TrainingData {
 public:
  // Stops with an index-out-of-range failure when `x` holds fewer than n_samples × n_features values
  // (or the product overflows).
  TrainingData(const TreeConfig& config, std::span<const double> x, std::span<const double> y, std::uint64_t n_samples,
               std::uint64_t n_features);
  TrainingData(const TrainingData&) = delete;
  TrainingData& operator=(const TrainingData&) = delete;

  std::span<const double> x() const noexcept { return x_; }
  std::span<const double> y() const noexcept { return y_; }
  std::uint64_t n_samples() const noexcept { return n_samples_; }
  std::uint64_t n_features() const noexcept { return n_features_; }
  const double* row(std::uint64_t r) const noexcept { return x_.data() + r * n_features_; }
  // Feature f of sample row r, from the gathering layout.
  double feature(std::uint64_t r, std::uint64_t f) const noexcept {
    return gather_base_[r * row_step_ + f * feature_step_];
  }
  // Class index of the label of row r (r below labels_read()).
  std::uint64_t class_of(std::uint64_t r) const noexcept { return classes_[r]; }
  // Number of rows whose label exists: min(n_samples, labels).
  std::uint64_t labels_read() const noexcept { return labelled_rows_; }

 private:
  std::span<const double> x_;
  std::span<const double> y_;
  std::uint64_t n_samples_;
  std::uint64_t n_features_;
  std::uint64_t labelled_rows_ = 0;
  OwnedVec<double> columns_;          // feature-major copy, when searches gather by feature
  const double* gather_base_ = nullptr;
  std::size_t row_step_ = 0;
  std::size_t feature_step_ = 0;
  std::vector<std::uint64_t> classes_;  // classification only
};

class TreeBuilder {
 public:
  TreeBuilder(const TreeConfig& config, const TrainingData& data, Generator rng);

  // Grows a tree over the given sample rows, in their order. Stops with an index-out-of-range failure
  // for a row at or beyond n_samples, a row without a label (classification, regression), a class
  // index of n_classes or more, and for max_features set with no features.
  Tree build_with_indices(std::vector<std::uint64_t> indices);

 private:
  struct SplitChoice {
    NodeKind kind;
    std::uint64_t feature;  // Axis
    double threshold;
    ProjectionDirection direction;  // Projection
  };
  // A node's sample rows sorted by a tested value: the order-preserving key of the value, then the
  // position in the node (which makes any sort stable).
  struct SortItem {
    std::uint64_t key;
    std::uint64_t position;
  };
  struct SweepBest {
    bool found = false;
    double gain = 0.0;
    double threshold = 0.0;
  };

  void check_rows(std::span<const std::uint64_t> rows) const;
  void grow(Tree& tree);
  std::optional<SplitChoice> find_split(std::size_t begin, std::size_t end);
  std::optional<SplitChoice> best_axis_split(std::size_t begin, std::size_t end);
  std::optional<SplitChoice> random_threshold_split(std::size_t begin, std::size_t end);
  std::optional<SplitChoice> projection_split(std::size_t begin, std::size_t end);
  // Fills candidates_ with the first k entries of a partially shuffled feature list.
  void shuffle_candidate_features();
  // Sorts items_[0, n) and sweeps the positions between consecutive values.
  SweepBest sort_and_sweep(std::size_t begin, std::size_t n, double parent);
  SweepBest sweep_classification(std::size_t begin, std::size_t n, double parent);
  SweepBest sweep_regression(std::size_t begin, std::size_t n, double parent);
  double node_impurity(std::size_t begin, std::size_t end);
  double class_impurity(const std::uint64_t* counts, std::uint64_t total) const;
  LeafInfo make_leaf(std::size_t begin, std::size_t end, std::uint64_t depth);
  // Divides order_[begin, end) stably by tested_[i] <= threshold; returns the end of the left part.
  std::size_t divide(std::size_t begin, std::size_t end, double threshold);
  double tested_value(const SplitChoice& split, std::uint64_t row) const;

  const TreeConfig& config_;
  const TrainingData& data_;
  Generator rng_;
  std::uint64_t n_candidate_features_ = 0;  // k
  bool entropy_ = false;

  std::vector<std::uint64_t> order_;    // the sample rows; each node owns a range of it
  std::vector<std::uint64_t> scratch_;  // right part while dividing
  std::vector<double> tested_;          // tested value per sample of the node being divided
  std::vector<SortItem> items_;
  std::vector<std::uint64_t> features_;
  std::vector<std::uint64_t> counts_left_, counts_right_, counts_node_;
};

}  // namespace marrowdale
