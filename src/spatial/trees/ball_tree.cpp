// Ball tree construction, and its rebuilding from decoded fields.
#include "spatial/trees/ball_tree.hpp"

#include <algorithm>
#include <cmath>

#include "spatial/trees/node_checks.hpp"

namespace marrowdale::spatial {

// Per-build temporaries, sized once: the second mean, the rows a and b, the direction, the keys.
template <class T>
struct BallTree<T>::Scratch {
  std::vector<T> mean, a, b, dir;
  std::vector<std::pair<T, std::uint64_t>> pairs;
};

template <class T>
BallTree<T>::BallTree(NdArray<T> data, const BallTreeOptions& options)
    : PointStore<T>(std::move(data), options.metric), leaf_size_(options.leaf_size) {}

template <class T>
BallTree<T>::BallTree(BallTreeParts<T>&& parts)
    : PointStore<T>(std::move(parts.points)),
      nodes_(std::move(parts.nodes)),
      centers_(std::move(parts.centers)),
      leaf_size_(parts.leaf_size) {}

template <class T>
BallTree<T> BallTree<T>::build(NdArray<T> data, const BallTreeOptions& options) {
  if (options.leaf_size == 0) panic("leaf_size must be at least 1");
  BallTree tree(std::move(data), options);
  const std::size_t dim = tree.dim_;
  tree.values_for(1);
  const std::size_t expected_nodes = tree.n_points_ / std::max<std::size_t>(1, options.leaf_size / 2) * 2 + 1;
  tree.nodes_.reserve(expected_nodes);
  tree.centers_.reserve(checked_mul(expected_nodes, dim));
  Scratch scratch{std::vector<T>(dim), std::vector<T>(dim), std::vector<T>(dim), std::vector<T>(dim),
                  std::vector<std::pair<T, std::uint64_t>>(tree.n_points_)};
  with_metric(options.metric, [&](auto d) { tree.build_recursive(d, 0, tree.n_points_, scratch); });
  tree.reorder_rows();
  return tree;
}

template <class T>
template <class D>
std::size_t BallTree<T>::build_recursive(D d, std::size_t start, std::size_t end, Scratch& scratch) {
  const std::size_t dim = this->dim_;
  std::vector<std::uint64_t>& indices = this->indices_;
  const std::size_t n = end - start;
  const T count = static_cast<T>(n);
  const std::size_t k = nodes_.size();

  // Centre: the rows summed in position order, then divided by n (0/0 = NaN for no rows).
  centers_.resize(centers_.size() + dim, T(0));
  T* c = centers_.data() + k * dim;
  for (std::size_t p = start; p < end; ++p) {
    const T* row = this->stored_row(indices[p]);
    for (std::size_t j = 0; j < dim; ++j) c[j] = c[j] + row[j];
  }
  for (std::size_t j = 0; j < dim; ++j) c[j] = c[j] / count;

  // Radius: the largest output distance to the centre; a NaN distance never enters the maximum.
  T largest = T(0);
  for (std::size_t p = start; p < end; ++p) {
    const T dist = d.output(d.reduced(this->stored_row(indices[p]), c, dim));
    if (dist > largest) largest = dist;
  }
  nodes_.push_back(BallNode<T>{start, end, kNoChild, kNoChild, largest * static_cast<T>(1.00000001)});
  if (n <= leaf_size_) return k;

  // The split line runs through a, the row furthest from the second mean (each row divided by n
  // before it is added), and b, the row furthest from a.
  T* mean = scratch.mean.data();
  std::fill(mean, mean + dim, T(0));
  for (std::size_t p = start; p < end; ++p) {
    const T* row = this->stored_row(indices[p]);
    for (std::size_t j = 0; j < dim; ++j) mean[j] = mean[j] + row[j] / count;
  }
  const std::size_t a_pos = furthest_from(d, mean, start, end);
  const T* a_row = this->stored_row(indices[a_pos]);
  std::copy(a_row, a_row + dim, scratch.a.begin());
  const std::size_t b_pos = furthest_from(d, scratch.a.data(), start, end);
  const T* b_row = this->stored_row(indices[b_pos]);
  std::copy(b_row, b_row + dim, scratch.b.begin());
  T* dir = scratch.dir.data();
  for (std::size_t j = 0; j < dim; ++j) dir[j] = scratch.b[j] - scratch.a[j];

  auto* pairs = scratch.pairs.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t row_id = indices[start + i];
    const T* row = this->stored_row(row_id);
    T key = T(0);
    for (std::size_t j = 0; j < dim; ++j) key = key + row[j] * dir[j];
    // A NaN key has no place in the order (and would make the selection's comparison undefined).
    if (std::isnan(key)) panic(str_cat("unordered comparison: NaN split key of input row ", row_id, " in a ball node"));
    pairs[i] = {key, row_id};
  }
  const std::size_t half = n / 2;
  std::nth_element(pairs, pairs + half, pairs + n, [](const auto& x, const auto& y) { return x.first < y.first; });
  for (std::size_t i = 0; i < n; ++i) indices[start + i] = pairs[i].second;

  const std::size_t mid = start + half;
  const std::size_t left = build_recursive(d, start, mid, scratch);
  const std::size_t right = build_recursive(d, mid, end, scratch);
  nodes_[k].left = left;
  nodes_[k].right = right;
  return k;
}

// The position in [start, end) whose row is furthest from `point` in working distance; the last of
// equal maxima wins. A NaN distance cannot be ordered and stops the build.
template <class T>
template <class D>
std::size_t BallTree<T>::furthest_from(D d, const T* point, std::size_t start, std::size_t end) const {
  if (start >= end) panic("missing value: the furthest row of an empty range");
  const std::size_t dim = this->dim_;
  const std::vector<std::uint64_t>& indices = this->indices_;
  std::size_t best = start;
  T best_dist = d.reduced(point, this->stored_row(indices[start]), dim);
  if (std::isnan(best_dist)) panic("unordered comparison: NaN distance while choosing a ball node's split line");
  for (std::size_t p = start + 1; p < end; ++p) {
    const T dist = d.reduced(point, this->stored_row(indices[p]), dim);
    if (std::isnan(dist)) panic("unordered comparison: NaN distance while choosing a ball node's split line");
    if (!(best_dist > dist)) {
      best = p;
      best_dist = dist;
    }
  }
  return best;
}

template <class T>
BallTree<T> BallTree<T>::from_parts(BallTreeParts<T> parts) {
  if (parts.leaf_size == 0) panic("leaf_size must be at least 1");
  PointStore<T>::check_parts(parts.points, false);
  BallTree tree(std::move(parts));
  tree.check_nodes();
  return tree;
}

template <class T>
void BallTree<T>::check_nodes() const {
  if (centers_.size() != checked_mul(nodes_.size(), this->values_for(1))) {
    panic(str_cat("ball tree centres hold ", centers_.size(), " values for ", nodes_.size(), " nodes of ", this->dim_,
                  " columns"));
  }
  check_preorder_nodes(
      "ball tree", nodes_, this->n_points_, leaf_size_, [](std::size_t s, std::size_t e) { return s + (e - s) / 2; },
      [](const BallNode<T>&) {});
}

template class BallTree<double>;
template class BallTree<float>;
static_assert(SpatialTree<BallTree<double>> && SpatialTree<BallTree<float>>);

}  // namespace marrowdale::spatial
