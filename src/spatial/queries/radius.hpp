// Fixed-radius search over the traversal contract, for one query row and for a batch.
//
// The radius becomes one threshold per call in the index's comparison unit (radius² under
// Euclidean for the working-distance indexes, the radius itself otherwise); a depth-first walk
// visits a child when its bound does not exceed the threshold and appends every point whose
// distance does not exceed it, with that distance as compared (no conversion), in walk order.
// Under Cosine the query row is scaled to unit length first (see knn.hpp).
#pragma once

#include "spatial/queries/knn.hpp"

namespace marrowdale::spatial {

namespace detail {

template <class Tree, class D>
void query_radius_recursive(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q,
                            typename Tree::value_type threshold, NeighborList<typename Tree::value_type>& out) {
  using T = typename Tree::value_type;
  if (!tree.is_leaf(node)) {
    const Plan<T> plan = tree.plan_traversal(d, node, q);
    if (plan.near_bound <= threshold) query_radius_recursive(tree, d, plan.near, q, threshold, out);
    if (plan.far_bound <= threshold) query_radius_recursive(tree, d, plan.far, q, threshold, out);
    return;
  }
  const std::size_t dim = tree.dim();
  const auto& indices = tree.indices();
  const std::size_t end = tree.node_end(node);
  for (std::size_t i = tree.node_start(node); i < end; ++i) {
    const T dist = d.reduced(q, tree.get_point(i), dim);
    if (dist <= threshold) out.push_back({indices[i], dist});
  }
}

}  // namespace detail

template <class Tree>
NeighborList<typename Tree::value_type> query_radius(const Tree& tree, const typename Tree::value_type* q,
                                                      typename Tree::value_type radius) {
  using T = typename Tree::value_type;
  const T threshold = tree.metric() == DistanceMetric::Euclidean ? radius * radius : radius;
  const QueryRow<T> row(q, tree.dim(), tree.metric());
  NeighborList<T> out;
  with_metric(tree.metric(), [&](auto d) { detail::query_radius_recursive(tree, d, 0, row.get(), threshold, out); });
  return out;
}

template <class Tree>
std::vector<NeighborList<typename Tree::value_type>> query_radius_batch(
    const Tree& tree, const NdArray<typename Tree::value_type>& queries, typename Tree::value_type radius) {
  using T = typename Tree::value_type;
  check_query_matrix(tree, queries);
  return for_each_query_row<T, NeighborList<T>>(queries, tree.dim(),
                                                [&](const T* row) { return query_radius(tree, row, radius); });
}

}  // namespace marrowdale::spatial
