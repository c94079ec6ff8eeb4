// K-d tree construction, and its rebuilding from decoded fields.
#include "spatial/trees/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "spatial/trees/node_checks.hpp"

namespace marrowdale::spatial {

template <class T>
KDTree<T>::KDTree(NdArray<T> data, const KDTreeOptions& options)
    : PointStore<T>(std::move(data), options.metric), leaf_size_(options.leaf_size) {
  box_values_ = this->values_for(2);
}

template <class T>
KDTree<T>::KDTree(KDTreeParts<T>&& parts)
    : PointStore<T>(std::move(parts.points)),
      nodes_(std::move(parts.nodes)),
      boxes_(std::move(parts.boxes)),
      leaf_size_(parts.leaf_size) {
  box_values_ = this->values_for(2);
}

template <class T>
KDTree<T> KDTree<T>::build(NdArray<T> data, const KDTreeOptions& options) {
  if (options.leaf_size == 0) panic("leaf_size must be at least 1");
  KDTree tree(std::move(data), options);
  // About 2n / leaf_size nodes; reserving avoids regrowth during the recursion.
  const std::size_t expected_nodes = tree.n_points_ / std::max<std::size_t>(1, options.leaf_size / 2) * 2 + 1;
  tree.nodes_.reserve(expected_nodes);
  tree.boxes_.reserve(checked_mul(expected_nodes, tree.box_values_));
  std::vector<std::pair<T, std::uint64_t>> scratch(tree.n_points_);
  tree.build_recursive(0, tree.n_points_, scratch);
  tree.reorder_rows();
  return tree;
}

template <class T>
std::size_t KDTree<T>::build_recursive(std::size_t start, std::size_t end,
                                       std::vector<std::pair<T, std::uint64_t>>& scratch) {
  const std::size_t dim = this->dim_;
  std::vector<std::uint64_t>& indices = this->indices_;
  const std::size_t n = end - start;
  const std::size_t k = nodes_.size();
  // Bounding box; strict tests keep NaN coordinates out of it. Rows are still in input order here.
  boxes_.resize(boxes_.size() + box_values_);
  T* lo = boxes_.data() + k * box_values_;
  T* hi = lo + dim;
  std::fill(lo, lo + dim, std::numeric_limits<T>::infinity());
  std::fill(hi, hi + dim, -std::numeric_limits<T>::infinity());
  constexpr std::size_t kAhead = 16;  // rows are gathered through indices: fetch ahead of use
  for (std::size_t p = start; p < end; ++p) {
    if (p + kAhead < end) __builtin_prefetch(this->stored_row(indices[p + kAhead]));
    const T* row = this->stored_row(indices[p]);
    for (std::size_t j = 0; j < dim; ++j) {
      const T x = row[j];
      if (x > hi[j]) hi[j] = x;
      if (x < lo[j]) lo[j] = x;
    }
  }
  // Column of widest spread; the first wins among equals, 0 when none spreads.
  T best = T(0);
  std::size_t axis = 0;
  for (std::size_t j = 0; j < dim; ++j) {
    const T spread = hi[j] - lo[j];
    if (spread > best) {
      best = spread;
      axis = j;
    }
  }
  nodes_.push_back(KDNode<T>{start, end, kNoChild, kNoChild, axis, T(0)});
  if (n <= leaf_size_) return k;

  // Median selection on the split column (keys carry their positions).
  if (dim == 0) panic("index out of range: a k-d node of rows without columns has no split coordinate");
  auto* pairs = scratch.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(this->stored_row(indices[start + i + kAhead]) + axis);
    const std::uint64_t row = indices[start + i];
    const T key = this->stored_row(row)[axis];
    if (std::isnan(key)) panic("unordered comparison: NaN coordinate on the split column of a k-d node");
    pairs[i] = {key, row};
  }
  const std::size_t half = n / 2;
  std::nth_element(pairs, pairs + half, pairs + n,
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) indices[start + i] = pairs[i].second;
  nodes_[k].split = pairs[half].first;

  const std::size_t mid = start + half;
  const std::size_t left = build_recursive(start, mid, scratch);
  const std::size_t right = build_recursive(mid, end, scratch);
  nodes_[k].left = left;
  nodes_[k].right = right;
  return k;
}

template <class T>
KDTree<T> KDTree<T>::from_parts(KDTreeParts<T> parts) {
  if (parts.leaf_size == 0) panic("leaf_size must be at least 1");
  PointStore<T>::check_parts(parts.points, false);
  KDTree tree(std::move(parts));
  tree.check_nodes();
  return tree;
}

// The node list must be the pre-order of the tree that a build makes (node_checks.hpp), each node
// split at start + n/2 on a column that exists, with one box per node.
template <class T>
void KDTree<T>::check_nodes() const {
  const std::size_t dim = this->dim_;
  if (boxes_.size() != checked_mul(nodes_.size(), box_values_)) {
    panic(str_cat("k-d tree boxes hold ", boxes_.size(), " values for ", nodes_.size(), " nodes of ", dim,
                  " columns"));
  }
  check_preorder_nodes(
      "k-d tree", nodes_, this->n_points_, leaf_size_, [](std::size_t s, std::size_t e) { return s + (e - s) / 2; },
      [dim](std::size_t index, const KDNode<T>& n) {
        if (n.axis >= dim) panic(str_cat("k-d tree node ", index, " splits on column ", n.axis, " of ", dim));
      });
}

template class KDTree<double>;
template class KDTree<float>;
static_assert(SpatialTree<KDTree<double>> && SpatialTree<KDTree<float>>);

}  // namespace marrowdale::spatial
