// Vantage-point tree construction, and its rebuilding from decoded fields.
#include "spatial/trees/vp_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/interrupt.hpp"
#include "base/runs.hpp"
#include "random/generator.hpp"
#include "spatial/trees/node_checks.hpp"

namespace marrowdale::spatial {

namespace {

// Ascending distance with NaN after every number: a strict weak order, so the selection stays
// defined when a distance is NaN; on NaN-free distances it is the plain less-than.
template <class T>
bool nan_last_less(T a, T b) noexcept {
  return a < b || (!std::isnan(a) && std::isnan(b));
}

}  // namespace

template <class T>
struct VPTree<T>::Scratch {
  std::vector<T> vantage;
  std::vector<std::pair<T, std::uint64_t>> pairs;  // (distance, input row)
};

template <class T>
VPTree<T>::VPTree(NdArray<T> data, const VPTreeOptions& options)
    : Base(std::move(data), options.metric, options.leaf_size), selection_(options.selection), gap_(this->dim_) {}

template <class T>
VPTree<T>::VPTree(VPTreeParts<T>&& parts)
    : Base(std::move(parts.points), std::move(parts.nodes), parts.leaf_size),
      centers_(std::move(parts.centers)),
      selection_(parts.selection),
      gap_(this->dim_) {}

template <class T>
VPTree<T> VPTree<T>::build(NdArray<T> data, const VPTreeOptions& options) {
  if (options.leaf_size == 0) panic("leaf_size must be at least 1");
  VPTree tree(std::move(data), options);
  const std::size_t dim = tree.dim_;
  tree.values_for(1);
  const std::size_t expected_nodes = tree.n_points_ / std::max<std::size_t>(1, options.leaf_size / 2) * 2 + 1;
  tree.nodes_.reserve(expected_nodes);
  tree.centers_.reserve(checked_mul(expected_nodes, dim));
  Scratch scratch{std::vector<T>(dim), std::vector<std::pair<T, std::uint64_t>>(tree.n_points_)};
  with_metric(options.metric, [&](auto d) { tree.build_recursive(d, 0, tree.n_points_, scratch); });
  tree.reorder_rows();
  return tree;
}

template <class T>
template <class D>
std::size_t VPTree<T>::build_recursive(D d, std::size_t start, std::size_t end, Scratch& scratch) {
  interruption_point();
  const std::size_t dim = this->dim_;
  std::vector<std::uint64_t>& indices = this->indices_;
  const std::size_t n = end - start;
  const std::size_t k = nodes_.size();

  // Centre: the rows summed in position order, then divided by n. Every pass over the node's rows
  // runs in interruptible runs (the root's cover every row).
  centers_.resize(centers_.size() + dim, T(0));
  T* c = centers_.data() + k * dim;
  for (const auto [from, to] : runs(start, end)) {
    for (std::size_t p = from; p < to; ++p) {
      const T* row = this->stored_row(indices[p]);
      for (std::size_t j = 0; j < dim; ++j) c[j] = c[j] + row[j];
    }
  }
  const T count = static_cast<T>(n);
  for (std::size_t j = 0; j < dim; ++j) c[j] = c[j] / count;
  // Bounding radius: the largest distance from the centre, NaN distances skipped.
  T bounding = T(0);
  for (const auto [from, to] : runs(start, end)) {
    for (std::size_t p = from; p < to; ++p) {
      const T dist = d.metric(this->stored_row(indices[p]), c, dim);
      if (dist > bounding) bounding = dist;
    }
  }
  nodes_.push_back(VPNode<T>{start, end, kNoChild, kNoChild, T(0), bounding});
  if (n <= leaf_size_) return k;

  const std::size_t v = vantage_position(d, start, end);
  std::swap(indices[start], indices[v]);
  const T* vantage_row = this->stored_row(indices[start]);
  std::copy(vantage_row, vantage_row + dim, scratch.vantage.begin());

  // The other rows by their distance to the vantage point, partially ordered at rank J.
  const std::size_t others = n - 1;
  auto* pairs = scratch.pairs.data();
  for (const auto [from, to] : runs(0, others)) {
    for (std::size_t i = from; i < to; ++i) {
      const std::uint64_t row = indices[start + 1 + i];
      pairs[i] = {d.metric(this->stored_row(row), scratch.vantage.data(), dim), row};
    }
  }
  const std::size_t J = others / 2;
  std::nth_element(pairs, pairs + J, pairs + others,
                   [](const auto& a, const auto& b) { return nan_last_less(a.first, b.first); });
  // The median: the middle distance, or the mean of the two middle ones (the lower one being the
  // largest before rank J, NaN skipped).
  T radius = pairs[J].first;
  if (others % 2 == 0) {
    T lower = -std::numeric_limits<T>::infinity();
    for (std::size_t i = 0; i < J; ++i) {
      if (pairs[i].first > lower) lower = pairs[i].first;
    }
    radius = (lower + pairs[J].first) * T(0.5);
  }
  for (std::size_t i = 0; i < others; ++i) indices[start + 1 + i] = pairs[i].second;
  nodes_[k].radius = radius;

  const std::size_t mid = start + 1 + J;
  const std::size_t left = build_recursive(d, start, mid, scratch);
  const std::size_t right = build_recursive(d, mid, end, scratch);
  nodes_[k].left = left;
  nodes_[k].right = right;
  return k;
}

template <class T>
template <class D>
std::size_t VPTree<T>::vantage_position(D d, std::size_t start, std::size_t end) const {
  using Kind = VantagePointSelection::Kind;
  const std::uint64_t n = end - start;
  switch (selection_.kind) {
    case Kind::First:
      return start;
    case Kind::Random: {
      Generator g = Generator::from_clock();
      return start + static_cast<std::size_t>(g.next_u64() % n);
    }
    case Kind::Variance:
      break;
  }
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, selection_.sample_size));
  if (m == 0) return start;
  Generator g = Generator::from_clock();
  std::vector<std::size_t> drawn(m);
  for (std::size_t i = 0; i < m; ++i) drawn[i] = start + static_cast<std::size_t>(g.next_u64() % n);
  const std::size_t dim = this->dim_;
  const std::vector<std::uint64_t>& indices = this->indices_;
  auto score = [&](std::size_t c) {
    const T* row_c = this->stored_row(indices[c]);
    T s = T(0);
    for (std::size_t other : drawn) {
      const T dist = d.metric(this->stored_row(indices[other]), row_c, dim);
      s = s + dist * dist;
    }
    return s;
  };
  // The later draw wins unless the current choice scores strictly more.
  std::size_t best = drawn[0];
  T best_score = score(best);
  for (std::size_t i = 1; i < m; ++i) {
    const T s = score(drawn[i]);
    if (!(best_score > s)) {
      best = drawn[i];
      best_score = s;
    }
  }
  return best;
}

template <class T>
VPTree<T> VPTree<T>::from_parts(VPTreeParts<T> parts) {
  if (parts.leaf_size == 0) panic("leaf_size must be at least 1");
  PointStore<T>::check_parts(parts.points, false);
  VPTree tree(std::move(parts));
  tree.check_nodes();
  if (scales_rows_to_unit_length(tree.metric_)) {
    check_unit_rows("vantage-point tree", tree.base_, tree.n_points_, tree.dim_);
  }
  tree.check_distances();
  return tree;
}

template <class T>
void VPTree<T>::check_nodes() const {
  if (centers_.size() != checked_mul(nodes_.size(), this->values_for(1))) {
    panic(str_cat("vantage-point tree centres hold ", centers_.size(), " values for ", nodes_.size(), " nodes of ",
                  this->dim_, " columns"));
  }
  check_preorder_nodes(
      "vantage-point tree", nodes_, this->n_points_, leaf_size_,
      [](std::size_t s, std::size_t e) { return s + 1 + (e - s - 1) / 2; }, [](std::size_t, const VPNode<T>&) {});
}

// The bound of a child is its distance from the query to its centre less its bounding radius, which
// is the build's largest distance from the centre (NaN ones skipped), measured as here: no row
// under a node may be farther, and each built tree passes. Each point is tested against every node
// above it. (An internal node's radius only orders its children for a query; the point that stood
// at its first position when the radius was measured may since have been moved within its left
// child by that child's own choice of vantage point, so the radius is not tested against it.)
template <class T>
void VPTree<T>::check_distances() const {
  const std::size_t dim = this->dim_;
  with_metric(this->metric_, [&](auto d) {
    check_each_node(nodes_.size(), this->n_points_, [&](std::size_t k) {
      const VPNode<T>& n = nodes_[k];
      const T* c = center(k);
      for (std::size_t p = n.start; p < n.end; ++p) {
        if (d.metric(this->get_point(p), c, dim) > n.bounding_radius) {
          panic(str_cat("vantage-point tree node ", k, " does not hold the point at position ", p,
                        " within its bounding radius"));
        }
      }
    });
  });
}

template class VPTree<double>;
template class VPTree<float>;
static_assert(SpatialTree<VPTree<double>> && SpatialTree<VPTree<float>>);

}  // namespace marrowdale::spatial
