// Random-projection tree construction, and its rebuilding from decoded fields.
#include "spatial/trees/rp_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "spatial/trees/node_checks.hpp"

namespace marrowdale::spatial {

using projection::RandomProjection;

template <class T>
RPTree<T>::RPTree(NdArray<T> data, const RPTreeOptions& options)
    : Base(std::move(data), options.metric, options.leaf_size),
      projection_(options.projection),
      rng_(Generator::from_seed(options.seed)) {}

template <class T>
RPTree<T>::RPTree(RPTreeParts<T>&& parts)
    : Base(std::move(parts.points), std::move(parts.nodes), parts.leaf_size),
      projection_(parts.projection),
      rng_(Generator::from_state(parts.rng)) {}

template <class T>
std::optional<std::string> RPTree<T>::refusal_of(std::size_t n_points, std::size_t dim,
                                                 const RPTreeOptions& options) {
  if (options.leaf_size == 0) return std::string("leaf_size must be at least 1");
  // Only a split draws a direction: a tree that is one leaf draws nothing.
  if (n_points <= options.leaf_size) return std::nullopt;
  return RandomProjection::direction_refusal(dim, options.projection);
}

template <class T>
RPTree<T> RPTree<T>::build(NdArray<T> data, const RPTreeOptions& options) {
  if (options.leaf_size == 0) panic("leaf_size must be at least 1");
  RPTree tree(std::move(data), options);
  if (auto refusal = refusal_of(tree.n_points_, tree.dim_, options)) panic(std::move(*refusal));
  const std::size_t expected_nodes = tree.n_points_ / std::max<std::size_t>(1, options.leaf_size / 2) * 2 + 1;
  tree.nodes_.reserve(expected_nodes);
  tree.build_recursive(0, tree.n_points_);
  tree.reorder_rows();
  return tree;
}

template <class T>
std::size_t RPTree<T>::build_recursive(std::size_t start, std::size_t end) {
  const std::size_t k = nodes_.size();
  nodes_.push_back(RPNode{start, end, kNoChild, kNoChild, ProjectionDirection(), 0.0});
  if (end - start <= leaf_size_) return k;
  // Rows are still in input order during the build (base_ with indices).
  projection::NodeSplit s = RandomProjection::rp_split(this->base_, std::span<std::uint64_t>(this->indices_), start,
                                                       end, this->dim_, projection_, rng_);
  nodes_[k].direction = std::move(s.direction);
  nodes_[k].split = s.split;
  const std::size_t left = build_recursive(start, s.mid);
  const std::size_t right = build_recursive(s.mid, end);
  nodes_[k].left = left;
  nodes_[k].right = right;
  return k;
}

template <class T>
RPTree<T> RPTree<T>::from_parts(RPTreeParts<T> parts) {
  if (parts.leaf_size == 0) panic("leaf_size must be at least 1");
  PointStore<T>::check_parts(parts.points, false);
  RPTree tree(std::move(parts));
  tree.check_nodes();
  if (tree.metric_ == DistanceMetric::Cosine) {
    check_unit_rows("random-projection tree", tree.base_, tree.n_points_, tree.dim_);
  }
  tree.check_splits();
  return tree;
}

// Besides the structure, an internal node's direction must project a row of `dim` values without
// reading past it (a sparse component below dim), and a leaf's is Empty.
template <class T>
void RPTree<T>::check_nodes() const {
  const std::size_t dim = this->dim_;
  for (const RPNode& n : nodes_) {
    const auto kind = n.direction.kind();
    if (n.left == kNoChild) {
      if (kind != ProjectionDirection::Kind::Empty) panic("a random-projection leaf has no direction");
    } else if (kind == ProjectionDirection::Kind::Sparse) {
      for (std::uint64_t at : n.direction.sparse().indices) {
        if (at >= dim) panic(str_cat("index out of range: sparse direction component ", at, " of ", dim, " columns"));
      }
    }
  }
  check_preorder_nodes(
      "random-projection tree", nodes_, this->n_points_, leaf_size_,
      [](std::size_t s, std::size_t e) { return e - s < 2 ? s + 1 : s + (e - s) / 2; }, [](std::size_t, const RPNode&) {});
}

namespace {

// A drawn direction is divided by its norm, so its squared sum is 1 within a few rounding steps per
// component (the tolerance of check_unit_rows); one of no components (rows without columns) is
// empty. An Empty direction projects every row and query to 0, so the side test alone decides.
bool unit_direction(const ProjectionDirection& direction) {
  using Kind = ProjectionDirection::Kind;
  if (direction.kind() == Kind::Empty) return true;
  const std::vector<double>& values =
      direction.kind() == Kind::Dense ? direction.dense().values : direction.sparse().values;
  double s = 0.0;
  for (const double v : values) s = s + v * v;
  const double tolerance = 2.0 * (static_cast<double>(values.size()) + 2.0) * std::numeric_limits<double>::epsilon();
  return values.empty() || std::fabs(s - 1.0) <= tolerance;
}

}  // namespace

// The far bound (x - split)^2 of a query's projection x holds only for a unit direction with the far
// child's rows beyond the split. The build places the rows whose projection (the same float64 sum)
// is at most the split on the left and at least it on the right, and refuses NaN projections, so
// the tests below pass for each built tree. Each point is tested against every node above it.
template <class T>
void RPTree<T>::check_splits() const {
  const std::size_t dim = this->dim_;
  check_each_node(nodes_.size(), this->n_points_, [&](std::size_t k) {
    const RPNode& n = nodes_[k];
    if (n.left == kNoChild) return;
    if (!unit_direction(n.direction)) panic(str_cat("random-projection tree node ", k, " direction is not of unit length"));
    const std::size_t mid = nodes_[n.left].end;
    for (std::size_t p = n.start; p < n.end; ++p) {
      const double x = n.direction.project(std::span<const T>(this->get_point(p), dim));
      if (p < mid ? !(x <= n.split) : !(x >= n.split)) {
        panic(str_cat("random-projection tree node ", k, " has the point at position ", p,
                      " on the wrong side of its split"));
      }
    }
  });
}

template class RPTree<double>;
template class RPTree<float>;
static_assert(SpatialTree<RPTree<double>> && SpatialTree<RPTree<float>>);

}  // namespace marrowdale::spatial
