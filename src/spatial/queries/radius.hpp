// Fixed-radius search over the traversal contract, for one query row and for a batch.
//
// The radius becomes one threshold per call in the index's unit (radius_threshold); a depth-first
// walk visits a child when its bound (child_lower_bound for the far child) does not exceed the
// threshold and hands every point whose
// distance does not exceed it to the row's sink, with that distance as compared (no conversion),
// in walk order. Under Cosine the query row is scaled to unit length first (see knn.hpp).
#pragma once

#include <span>
#include <vector>

#include "spatial/queries/leaf_scan.hpp"
#include "spatial/queries/query_rows.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

namespace detail {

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
  scan_leaf(tree, d, node, q, [&](T dist, std::uint64_t row) {
    if (dist <= threshold) sink(row, dist);
  });
}

}  // namespace detail

// Calls sink(input row, distance) for every point within `radius` of the row q, in walk order.
template <SpatialTree Tree, class Sink>
void query_radius_into(const Tree& tree, const typename Tree::value_type* q, typename Tree::value_type radius,
                       Sink&& sink) {
  using T = typename Tree::value_type;
  const T threshold = radius_threshold<Tree>(tree.metric(), radius);
  const QueryRow<T> row(q, tree.dim(), tree.metric());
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
