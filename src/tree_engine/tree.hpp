// A fitted decision or isolation tree and the questions it answers about rows of features: the
// value of the leaf a row reaches, the row's isolation path length, and its anomaly score.
//
// Nodes are kept in pre-order (root 0; a split's left child follows it directly, its right child
// after the whole left subtree) as small structs in one contiguous array, since prediction visits one
// node per level for millions of rows. A leaf is stored as a node that leads back to itself whatever
// the row holds (threshold NaN, right child = itself), so several rows can walk one tree in lockstep
// without a branch per node kind; what a leaf answers (value, training samples, depth) sits in a
// parallel array that is read once per row.
//
// A row goes left when its tested value is <= the threshold; a NaN value goes right.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "array/owned_vec.hpp"
#include "projection/random_projection.hpp"
#include "tree_engine/config.hpp"

namespace marrowdale::tree_engine {

enum class NodeKind : std::uint8_t { Leaf = 0, Axis = 1, Projection = 2 };

// What a walk reads at every node.
struct TreeNode {
  double threshold;    // Split: the threshold; Leaf: NaN
  std::uint64_t test;  // Axis: the feature; Projection: index into Tree::directions; Leaf: 0
  std::uint64_t right; // Split: index of the right child; Leaf: its own index
};

// What a leaf answers.
struct LeafInfo {
  double value;             // predicted class index, mean label, or 0 (anomaly detection)
  std::uint64_t n_samples;  // training samples that reached the leaf
  std::uint64_t depth;      // splits between the root and the leaf
  double path_length;       // c(n_samples) + depth, the isolation path length of the rows it holds
};

// The result of walking one row.
struct TreeWalk {
  double value;
  std::uint64_t leaf_samples;
  std::uint64_t depth;
};

// c(n): the average path length of an unsuccessful search in a binary search tree of n keys, the
// normaliser of isolation depths (0 below 2, 1 at 2).
double average_path_length(std::uint64_t n) noexcept;

class Tree {
 public:
  std::vector<TreeNode> nodes;
  std::vector<NodeKind> kinds;     // per node
  std::vector<LeafInfo> leaves;    // per node; meaningful at leaves only
  std::vector<projection::ProjectionDirection> directions;
  std::uint64_t n_features = 0;
  std::uint64_t max_depth_reached = 0;
  std::uint64_t n_training_samples = 0;
  TaskType task_type = TaskType::Classification;

  std::size_t n_nodes() const noexcept { return nodes.size(); }
  bool has_projection_splits() const noexcept { return !directions.empty(); }

  // `row` holds at least n_features values.
  TreeWalk predict_single(std::span<const double> row) const;

  // One value per row for rows [0, n_rows) of `data` (rows of n_features values, row-major). Stops
  // with an index-out-of-range failure when `data` is too short for n_rows rows.
  OwnedVec<double> predict_values(std::span<const double> data, std::size_t n_rows) const;
  // c(leaf samples) + depth per row.
  OwnedVec<double> predict_path_lengths(std::span<const double> data, std::size_t n_rows) const;
  // 2^(-(c(leaf samples) + depth) / c(n_training_samples)) per row; 0.5 when fewer than two
  // training samples.
  OwnedVec<double> predict_anomaly_scores(std::span<const double> data, std::size_t n_rows) const;

  // Walks rows [begin, end) of `data` (already checked to hold them) and calls
  // sink(row, leaf node index) for each, in row order.
  template <class Sink>
  void for_each_leaf(const double* data, std::size_t begin, std::size_t end, Sink&& sink) const;

 private:
  std::uint64_t leaf_of_row(const double* row) const;
  template <class Sink>
  void lockstep_axis_walk(const double* data, std::size_t begin, std::size_t end, Sink& sink) const;
};

// Stops with an index-out-of-range failure unless `data` holds n_rows rows of n_features values.
void check_prediction_rows(std::span<const double> data, std::size_t n_rows, std::uint64_t n_features);

// ---- template bodies ----

template <class Sink>
void Tree::lockstep_axis_walk(const double* data, std::size_t begin, std::size_t end, Sink& sink) const {
  // Several rows walk the tree side by side, so that their independent node loads overlap instead of
  // each waiting for the last; a row at a leaf keeps stepping onto the same leaf.
  constexpr std::size_t kLanes = 8;
  const TreeNode* node = nodes.data();
  const std::size_t stride = n_features;
  std::size_t r = begin;
  for (; r + kLanes <= end; r += kLanes) {
    std::uint64_t at[kLanes] = {};
    const double* rows[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) rows[l] = data + (r + l) * stride;
    bool moved = true;
    while (moved) {
      moved = false;
      for (std::size_t l = 0; l < kLanes; ++l) {
        const TreeNode& n = node[at[l]];
        // Selected with a mask rather than a branch: the direction is a coin toss for the predictor.
        const std::uint64_t right_mask = std::uint64_t{0} - static_cast<std::uint64_t>(!(rows[l][n.test] <= n.threshold));
        const std::uint64_t left = at[l] + 1;
        const std::uint64_t next = left ^ ((left ^ n.right) & right_mask);
        moved |= next != at[l];
        at[l] = next;
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) sink(r + l, at[l]);
  }
  for (; r < end; ++r) sink(r, leaf_of_row(data + r * stride));
}

template <class Sink>
void Tree::for_each_leaf(const double* data, std::size_t begin, std::size_t end, Sink&& sink) const {
  if (kinds.size() == 1 || has_projection_splits()) {
    for (std::size_t r = begin; r < end; ++r) sink(r, leaf_of_row(data + r * n_features));
    return;
  }
  lockstep_axis_walk(data, begin, end, sink);
}

}  // namespace marrowdale::tree_engine
