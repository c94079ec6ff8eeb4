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
#include <string>
#include <vector>

#include "array/owned_vec.hpp"
#include "random/generator.hpp"
#include "tree_engine/config.hpp"
#include "tree_engine/tree.hpp"

namespace marrowdale::tree_engine {

// Class index of a label: truncated toward zero into an unsigned 64-bit value, saturating (negative
// values and NaN give 0), so 1.2 and 1.9 are one class and so are -3.0 and 0.0.
std::uint64_t class_index(double label) noexcept;

// Why the first regression target among rows [0, min(n_samples, y.size())) that is NaN or infinite
// is refused ("labels[3] is nan: regression targets must be finite"); empty when all are finite. A
// single such target makes every variance and mean it enters NaN or infinite, and growth would end
// at once in a root leaf predicting it. Labels past n_samples are never read and are not looked at.
std::optional<std::string> non_finite_target(std::span<const double> y, std::uint64_t n_samples);

class TrainingData {
 public:
  // Stops with an index-out-of-range failure when `x` holds fewer than n_samples × n_features values
  // (or the product overflows), and for regression with the message of `non_finite_target` when a
  // target is NaN or infinite. `parallel`: rank the features on the worker pool.
  TrainingData(const TreeConfig& config, std::span<const double> x, std::span<const double> y, std::uint64_t n_samples,
               std::uint64_t n_features, bool parallel);
  TrainingData(const TrainingData&) = delete;
  TrainingData& operator=(const TrainingData&) = delete;

  std::span<const double> x() const noexcept { return x_; }
  std::span<const double> y() const noexcept { return y_; }
  std::uint64_t n_samples() const noexcept { return n_samples_; }
  std::uint64_t n_features() const noexcept { return n_features_; }
  const double* row(std::uint64_t r) const noexcept { return x_.data() + r * n_features_; }
  double feature(std::uint64_t r, std::uint64_t f) const noexcept { return x_[r * n_features_ + f]; }
  // Class index of the label of row r (r below labels_read()).
  std::uint64_t class_of(std::uint64_t r) const noexcept { return classes_[r]; }
  // Number of rows whose label exists: min(n_samples, labels).
  std::uint64_t labels_read() const noexcept { return labelled_rows_; }

  // Feature ranks: rank(r, f) orders the values of feature f as the values do (equal values share a
  // rank, NaN ranks last), and ranked_value(f, k) is the value of rank k. Decision trees sort a node
  // by rank: 32-bit ranks pack with the node position into one 64-bit sort key.
  bool has_ranks() const noexcept { return !ranks_.empty(); }
  std::uint32_t rank(std::uint64_t r, std::uint64_t f) const noexcept { return ranks_[f * n_samples_ + r]; }
  double ranked_value(std::uint64_t f, std::uint32_t k) const noexcept { return ranked_values_[value_offsets_[f] + k]; }
  unsigned rank_bits() const noexcept { return rank_bits_; }

 private:
  void rank_features(bool parallel);

  std::span<const double> x_;
  std::span<const double> y_;
  std::uint64_t n_samples_;
  std::uint64_t n_features_;
  std::uint64_t labelled_rows_ = 0;
  std::vector<std::uint64_t> classes_;  // classification only
  std::vector<std::uint32_t> ranks_;    // feature-major
  std::vector<double> ranked_values_;   // feature f's distinct values from value_offsets_[f]
  std::vector<std::size_t> value_offsets_;
  unsigned rank_bits_ = 0;
};

// Stops with an index-out-of-range failure, naming the first offending row in the order given, for a
// row at or beyond n_samples, a row without a label (classification, regression) and a row whose
// class index is n_classes or more (classification).
void check_sample_rows(const TreeConfig& config, const TrainingData& data, std::span<const std::uint64_t> rows);
// The same check over every row 0, 1, ..., n_samples − 1 in this order, the rows a single tree grows
// from: it stops exactly when, and with the message with which, growing that tree would stop.
void check_every_row(const TreeConfig& config, const TrainingData& data);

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
    projection::ProjectionDirection direction;  // Projection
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

  void grow(Tree& tree);
  std::optional<SplitChoice> find_split(std::size_t begin, std::size_t end);
  std::optional<SplitChoice> best_axis_split(std::size_t begin, std::size_t end);
  std::optional<SplitChoice> random_threshold_split(std::size_t begin, std::size_t end);
  std::optional<SplitChoice> projection_split(std::size_t begin, std::size_t end);
  // Shuffles the first min(k, n_features) entries of a fresh feature list [0, n_features).
  void shuffle_candidate_features();
  // The labels (or class indices) of the node's samples, by position in the node.
  void gather_node_labels(std::size_t begin, std::size_t end);
  // Sorts the node's tested values and sweeps the positions between consecutive values for the
  // first position with the largest impurity decrease. Ranked: packed_ holds (rank << 32 | position)
  // of feature f; otherwise items_ holds (key, position).
  SweepBest sweep_ranked(std::size_t n, double parent, std::uint64_t f);
  SweepBest sweep_keyed(std::size_t n, double parent);
  template <class ValueAt, class PositionAt, class Tied>
  SweepBest sweep(std::size_t n, double parent, ValueAt value_at, PositionAt position_at, Tied tied);
  template <class ValueAt, class PositionAt, class Tied>
  SweepBest sweep_classification(std::size_t n, double parent, ValueAt value_at, PositionAt position_at, Tied tied);
  template <class ValueAt, class PositionAt, class Tied>
  SweepBest sweep_regression(std::size_t n, double parent, ValueAt value_at, PositionAt position_at, Tied tied);
  double node_impurity(std::size_t begin, std::size_t end);
  LeafInfo make_leaf(std::size_t begin, std::size_t end, std::uint64_t depth);
  // The stopping rules checked before any search: too few samples, the depth limit, a pure or empty
  // classification node.
  bool stops_before_search(std::size_t begin, std::size_t end, std::uint64_t depth) const;
  // Divides order_[begin, end) stably by tested value <= threshold into left then right, setting
  // `middle` to the end of the left part; false (nothing moved) when a side is empty or holds fewer
  // than min_samples_leaf samples.
  bool divide(std::size_t begin, std::size_t end, const SplitChoice& split, std::size_t& middle);
  double tested_value(const SplitChoice& split, std::uint64_t row) const;

  const TreeConfig& config_;
  const TrainingData& data_;
  Generator rng_;
  std::uint64_t n_candidate_features_ = 0;  // k
  bool entropy_ = false;
  bool ranked_ = false;  // axis searches sort feature ranks

  std::vector<std::uint64_t> order_;    // the sample rows; each node owns a range of it
  std::vector<std::uint64_t> scratch_;  // right part while dividing
  std::vector<double> tested_;          // tested value per sample of the node being divided
  std::vector<SortItem> items_;
  std::vector<std::uint64_t> packed_, packed_scratch_;
  std::vector<std::size_t> radix_counts_;
  std::vector<std::uint64_t> node_classes_;  // by position in the node being searched
  std::vector<double> node_labels_;
  std::vector<std::uint64_t> features_;
  std::vector<std::uint64_t> counts_left_, counts_right_, counts_node_;
};

}  // namespace marrowdale::tree_engine
