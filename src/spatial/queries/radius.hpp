// Fixed-radius search over the traversal contract, for one query row and for a batch.
//
// The radius becomes one threshold per call in the index's unit (radius_threshold); a depth-first
// walk visits a child when its bound (child_lower_bound for the far child) does not exceed the
// threshold and hands every point whose
// distance does not exceed it to the row's sink, with that distance as compared (no conversion),
// in walk order. Under Cosine the query row is scaled to unit length first (see knn.hpp).
//
// A Euclidean radius above the square root of the element type's largest value (about 1.3e154 in
// float64, 1.8e19 in float32) squares to +inf, and so does every squared distance beyond that
// range: compared as they stand, every such point would count as a hit, however far (and under the
// vantage-point tree's metric unit, whose distance is the root of that sum, none would). There,
// and only there, a point whose distance is +inf is decided by its true distance (the root of its
// squared differences, summed at a scale where they cannot overflow) and is still reported at the
// distance compared, +inf. Nodes are not pruned on that path (an infinite bound is
// never above the threshold), so no point is passed over; ordinary radii take the plain leaf test.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "spatial/queries/leaf_scan.hpp"
#include "spatial/queries/query_rows.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

namespace detail {

// Whether rows a and b (dim values each) lie within `radius` (finite) of each other by their true
// Euclidean distance, for a pair whose squared distance overflows: the differences are scaled by
// the power of two that brings the largest to [1, 2), so their squares sum to at most 4 dim.
template <class T>
bool within_true_distance(const T* a, const T* b, std::size_t dim, T radius) {
  T largest = T(0);
  for (std::size_t j = 0; j < dim; ++j) {
    const T m = std::fabs(a[j] - b[j]);
    largest = m > largest ? m : largest;
  }
  // A difference that itself overflows is beyond every finite radius (and a NaN one leaves no
  // squared distance of +inf to decide).
  if (!(largest < std::numeric_limits<T>::infinity()) || largest == T(0)) return false;
  const int shift = -std::ilogb(largest);
  T s = T(0);
  for (std::size_t j = 0; j < dim; ++j) {
    const T v = std::scalbn(a[j] - b[j], shift);
    s = s + v * v;
  }
  return std::scalbn(std::sqrt(s), -shift) <= radius;
}

// The sink of a search whose Euclidean radius squares to +inf: hands on a point whose squared
// distance is +inf only when its true distance is within the radius.
template <class T, class Sink>
struct TrueDistanceSink {
  Sink& sink;
  const T* q;
  std::size_t dim;
  T radius;
};

template <class T>
struct IsTrueDistanceSink : std::false_type {};
template <class T, class Sink>
struct IsTrueDistanceSink<TrueDistanceSink<T, Sink>> : std::true_type {};

template <class Tree, class D, class Sink>
void query_radius_recursive(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q,
                            typename Tree::value_type threshold, Sink& sink) {
  using T = typename Tree::value_type;
  if (!tree.is_leaf(node)) {
    if constexpr (OrdersChildrenLazily<Tree, D>) {
      // The far child's split plane is checked before its box (see the k-nearest search).
      const ChildOrder order = tree.order_children(node, q);
      fetch_leaf(tree, order.far);
      if (tree.child_bound_within(d, order.near, q, threshold)) {
        query_radius_recursive(tree, d, order.near, q, threshold, sink);
      }
      if (!(tree.far_plane_bound(d, node, q) > threshold) && tree.child_bound_within(d, order.far, q, threshold)) {
        query_radius_recursive(tree, d, order.far, q, threshold, sink);
      }
      return;
    }
    const Plan<T> plan = tree.plan_traversal(d, node, q);
    if (plan.near_bound <= threshold) query_radius_recursive(tree, d, plan.near, q, threshold, sink);
    if (far_child_bound(tree, d, plan, q) <= threshold) query_radius_recursive(tree, d, plan.far, q, threshold, sink);
    return;
  }
  if constexpr (IsTrueDistanceSink<Sink>::value) {
    const auto& indices = tree.indices();
    scan_positions_within(tree, d, tree.node_start(node), tree.node_end(node), q, NoLimit{}, [&](T dist, std::size_t i) {
      if (!(dist <= threshold)) return;
      if (dist == std::numeric_limits<T>::infinity() &&
          !within_true_distance(sink.q, tree.get_point(i), sink.dim, sink.radius)) {
        return;
      }
      sink.sink(indices[i], dist);
    });
  } else {
    scan_leaf(tree, d, node, q, [&](T dist, std::uint64_t row) {
      if (dist <= threshold) sink(row, dist);
    });
  }
}

// The points within a Euclidean radius that squares to +inf (see above), handed to the sink in
// walk order. Out of line and cold: the path is rare, and the ordinary search's code is compiled
// as without it.
template <class Tree, class Sink>
[[gnu::cold, gnu::noinline]] void query_radius_beyond_range_into(const Tree& tree, const typename Tree::value_type* q,
                                                                 typename Tree::value_type radius, Sink& sink) {
  using T = typename Tree::value_type;
  // A negative radius counts as its magnitude, as its square does. Only a Euclidean radius is
  // squared, so only Euclidean searches come here.
  TrueDistanceSink<T, Sink> checked{sink, q, tree.dim(), std::fabs(radius)};
  query_radius_recursive(tree, Distance<DistanceMetric::Euclidean>{}, 0, q, std::numeric_limits<T>::infinity(),
                         checked);
}

}  // namespace detail

// Calls sink(input row, distance) for every point within `radius` of the row q, in walk order.
template <SpatialTree Tree, class Sink>
void query_radius_into(const Tree& tree, const typename Tree::value_type* q, typename Tree::value_type radius,
                       Sink&& sink) {
  using T = typename Tree::value_type;
  const T threshold = radius_threshold<Tree>(tree.metric(), radius);
  const QueryRow<T> row(q, tree.dim(), tree.metric());
  // A working unit compares the radius squared (a negative one too); the vantage-point tree's metric
  // unit compares the radius itself, whose Euclidean distances are infinite at the same rows.
  const bool squares_beyond_range = tree.metric() == DistanceMetric::Euclidean && std::isfinite(radius) &&
                                    std::isinf(radius * radius) &&
                                    (Tree::kUnit == DistanceUnit::Working || radius > T(0));
  if (squares_beyond_range) [[unlikely]] {
    detail::query_radius_beyond_range_into(tree, row.get(), radius, sink);
    return;
  }
  with_metric(tree.metric(),
              [&](auto d) { detail::query_radius_recursive(tree, d, 0, row.get(), threshold, sink); });
}

template <SpatialTree Tree>
NeighborList<typename Tree::value_type> query_radius(const Tree& tree, const typename Tree::value_type* q,
                                                      typename Tree::value_type radius) {
  NeighborList<typename Tree::value_type> out;
  query_radius_into(tree, q, radius, [&](std::uint64_t row, auto dist) { out.push_back({row, dist}); });
  return out;
}

// A batch: rows[i] becomes query row i's list (one list per query row). A row's list is built
// apart and then moved in, so that running a row again (as a process forked in the middle of the
// batch does for rows it lost) replaces the list, whatever state the first run left it in.
template <SpatialTree Tree>
void query_radius_batch_into(const Tree& tree, const NdArray<typename Tree::value_type>& queries,
                             typename Tree::value_type radius, std::span<NeighborList<typename Tree::value_type>> rows) {
  using T = typename Tree::value_type;
  check_query_matrix(tree, queries);
  if (rows.size() != queries.dims()[0]) {
    panic(str_cat("radius batch of ", queries.dims()[0], " rows given ", rows.size(), " row lists"));
  }
  for_each_query_row(queries, tree.dim(),
                     [&](std::size_t i, const T* row) { rows[i] = query_radius(tree, row, radius); });
}

template <SpatialTree Tree>
std::vector<NeighborList<typename Tree::value_type>> query_radius_batch(
    const Tree& tree, const NdArray<typename Tree::value_type>& queries, typename Tree::value_type radius) {
  check_query_matrix(tree, queries);
  std::vector<NeighborList<typename Tree::value_type>> rows(queries.dims()[0]);
  query_radius_batch_into(tree, queries, radius, std::span<NeighborList<typename Tree::value_type>>(rows));
  return rows;
}

}  // namespace marrowdale::spatial
