// K-d tree construction.
#include "spatial/trees/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace marrowdale::spatial {

template <class T>
KDTree<T>::KDTree(PointSet<T> points, std::size_t leaf_size, DistanceMetric metric)
    : data_(std::move(points.data)),
      n_points_(points.n_points),
      dim_(points.dim),
      leaf_size_(leaf_size),
      metric_(metric) {}

template <class T>
KDTree<T> KDTree<T>::build(NdArray<T> data, std::size_t leaf_size, DistanceMetric metric) {
  if (leaf_size == 0) panic("leaf_size must be at least 1");
  KDTree tree(prepare_points(std::move(data), metric), leaf_size, metric);
  tree.base_ = tree.data_.as_slice_unchecked().data();
  tree.indices_.resize(tree.n_points_);
  std::iota(tree.indices_.begin(), tree.indices_.end(), std::uint64_t{0});
  // About 2n / leaf_size nodes; reserving avoids regrowth during the recursion.
  const std::size_t expected_nodes = tree.n_points_ / std::max<std::size_t>(1, leaf_size / 2) * 2 + 1;
  tree.nodes_.reserve(expected_nodes);
  tree.boxes_.reserve(expected_nodes * 2 * tree.dim_);
  std::vector<std::pair<T, std::uint64_t>> scratch(tree.n_points_);
  tree.build_recursive(0, tree.n_points_, scratch);
  PointSet<T> points{std::move(tree.data_), tree.n_points_, tree.dim_};
  tree.data_is_reordered_ = reorder_rows(points, tree.indices_);
  tree.data_ = std::move(points.data);
  tree.base_ = tree.data_.as_slice_unchecked().data();
  return tree;
}

template <class T>
std::size_t KDTree<T>::build_recursive(std::size_t start, std::size_t end,
                                       std::vector<std::pair<T, std::uint64_t>>& scratch) {
  const std::size_t n = end - start;
  const std::size_t k = nodes_.size();
  // Bounding box; strict tests keep NaN coordinates out of it.
  boxes_.resize(boxes_.size() + 2 * dim_);
  T* lo = boxes_.data() + 2 * k * dim_;
  T* hi = lo + dim_;
  std::fill(lo, lo + dim_, std::numeric_limits<T>::infinity());
  std::fill(hi, hi + dim_, -std::numeric_limits<T>::infinity());
  constexpr std::size_t kAhead = 16;  // rows are gathered through indices_: fetch ahead of use
  for (std::size_t p = start; p < end; ++p) {
    if (p + kAhead < end) __builtin_prefetch(input_row(indices_[p + kAhead]));
    const T* row = input_row(indices_[p]);
    for (std::size_t j = 0; j < dim_; ++j) {
      const T x = row[j];
      if (x > hi[j]) hi[j] = x;
      if (x < lo[j]) lo[j] = x;
    }
  }
  // Column of widest spread; the first wins among equals, 0 when none spreads.
  T best = T(0);
  std::size_t axis = 0;
  for (std::size_t j = 0; j < dim_; ++j) {
    const T spread = hi[j] - lo[j];
    if (spread > best) {
      best = spread;
      axis = j;
    }
  }
  nodes_.push_back(KDNode<T>{start, end, kNoChild, kNoChild, axis, T(0)});
  if (n <= leaf_size_) return k;

  // Median selection on the split column (keys carry their positions).
  if (dim_ == 0) panic("index out of range: a k-d node of rows without columns has no split coordinate");
  auto* pairs = scratch.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(input_row(indices_[start + i + kAhead]) + axis);
    const std::uint64_t row = indices_[start + i];
    const T key = input_row(row)[axis];
    if (std::isnan(key)) panic("unordered comparison: NaN coordinate on the split column of a k-d node");
    pairs[i] = {key, row};
  }
  const std::size_t half = n / 2;
  std::nth_element(pairs, pairs + half, pairs + n,
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) indices_[start + i] = pairs[i].second;
  nodes_[k].split = pairs[half].first;

  const std::size_t mid = start + half;
  const std::size_t left = build_recursive(start, mid, scratch);
  const std::size_t right = build_recursive(mid, end, scratch);
  nodes_[k].left = left;
  nodes_[k].right = right;
  return k;
}

template class KDTree<double>;
template class KDTree<float>;

}  // namespace marrowdale::spatial
