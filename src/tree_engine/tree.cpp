// Walking a fitted tree: leaf values, path lengths and single-tree anomaly scores.
#include "tree_engine/tree.hpp"

#include <cmath>

#include "base/panic.hpp"

namespace marrowdale::tree_engine {

// Computes c(n) = 2H(n-1) - 2(n-1)/n with H(n-1) approximated by ln(n-1) plus the constant; for n
// = 256, h is about 6.118 and c about 12.237 - 1.992 = 10.245.
double average_path_length(std::uint64_t n) noexcept {
  if (n < 2) return 0.0;
  if (n == 2) return 1.0;
  const double f = static_cast<double>(n);
  // The ten-digit constant itself, not Euler-Mascheroni to full precision.
  const double h = std::log(f - 1.0) + 0.5772156649;
  return (h + h) - ((f - 1.0) + (f - 1.0)) / f;
}

void check_prediction_rows(std::span<const double> data, std::size_t n_rows, std::uint64_t n_features) {
  std::size_t needed;
  // The product is checked for overflow first, so a huge row count cannot wrap to a small value
  // and pass the length test.
  if (__builtin_mul_overflow(n_rows, n_features, &needed) || needed > data.size()) {
    panic(str_cat("index out of range: ", n_rows, " rows of ", n_features, " features need more than the ",
                  data.size(), " values given"));
  }
}

// Scalar walk with no bounds check of its own, since callers have already checked the row; left
// children sit at at + 1 in pre-order, and a NaN fails <= and goes right.
std::uint64_t Tree::leaf_of_row(const double* row) const {
  std::uint64_t at = 0;
  while (kinds[at] != NodeKind::Leaf) {
    const TreeNode& n = nodes[at];
    const double v = kinds[at] == NodeKind::Axis ? row[n.test]
                                                 : directions[n.test].project(std::span<const double>(row, n_features));
    at = v <= n.threshold ? at + 1 : n.right;
  }
  return at;
}

TreeWalk Tree::predict_single(std::span<const double> row) const {
  // This entry point checks its own row, since it does not go through check_prediction_rows.
  if (row.size() < n_features) {
    panic(str_cat("index out of range: a row of ", row.size(), " values for a tree of ", n_features, " features"));
  }
  std::uint64_t depth = 0;
  std::uint64_t at = 0;
  while (kinds[at] != NodeKind::Leaf) {
    const TreeNode& n = nodes[at];
    const double v = kinds[at] == NodeKind::Axis ? row[n.test] : directions[n.test].project(row.first(n_features));
    at = v <= n.threshold ? at + 1 : n.right;
    // Depth counts the splits passed on the way to the leaf.
    ++depth;
  }
  return {leaves[at].value, leaves[at].n_samples, depth};
}

OwnedVec<double> Tree::predict_values(std::span<const double> data, std::size_t n_rows) const {
  check_prediction_rows(data, n_rows, n_features);
  OwnedVec<double> out = OwnedVec<double>::uninitialized(n_rows);
  for_each_leaf(data.data(), 0, n_rows, [&](std::size_t r, std::uint64_t leaf) { out[r] = leaves[leaf].value; });
  return out;
}

OwnedVec<double> Tree::predict_path_lengths(std::span<const double> data, std::size_t n_rows) const {
  check_prediction_rows(data, n_rows, n_features);
  OwnedVec<double> out = OwnedVec<double>::uninitialized(n_rows);
  for_each_leaf(data.data(), 0, n_rows, [&](std::size_t r, std::uint64_t leaf) {
    out[r] = leaves[leaf].path_length;
  });
  return out;
}

OwnedVec<double> Tree::predict_anomaly_scores(std::span<const double> data, std::size_t n_rows) const {
  check_prediction_rows(data, n_rows, n_features);
  OwnedVec<double> out = OwnedVec<double>::uninitialized(n_rows);
  // With fewer than two training samples the normaliser is 0, so the lambda returns 0.5 before
  // dividing by it.
  const double normaliser = average_path_length(n_training_samples);
  for_each_leaf(data.data(), 0, n_rows, [&](std::size_t r, std::uint64_t leaf) {
    if (n_training_samples < 2) {
      out[r] = 0.5;
      return;
    }
    // A path length equal to the normaliser scores 2^-1 = 0.5; shorter paths score closer to 1,
    // longer ones closer to 0.
    out[r] = std::pow(2.0, -leaves[leaf].path_length / normaliser);
  });
  return out;
}

}  // namespace marrowdale::tree_engine
