// Exact k-nearest-neighbour search over the traversal contract, for one query row and for a batch.
//
// A depth-first branch and bound: at an internal node the near child is searched first when the
// heap is not full or its bound does not exceed the k-th distance; the far child when the heap is
// still not full or its bound (child_lower_bound) does not exceed the k-th distance as it stands
// after the near child, which keeps the search exact. At a leaf a point enters while fewer than k
// are held, or replaces the top when strictly closer. Comparisons are ordered (false with NaN).
// The candidates live in one max-heap built in the caller's result slots, which are then sorted in
// place: ascending, distances converted to the reported unit (reported_distance).
//
// Query rows are used in the index's unit space: under Cosine a query row is scaled to unit length
// first (a zero row stays zero), as the index's own rows are, so reported distances are 1 - cos.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "array/ndarray.hpp"
#include "spatial/queries/leaf_scan.hpp"
#include "spatial/queries/query_rows.hpp"
#include "spatial/queries/search_heap.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

namespace detail {

template <class T>
T heap_kth(const MaxHeap<Neighbor<T>>& heap) {
  return heap.size() == 0 ? std::numeric_limits<T>::infinity() : heap.top().distance;
}

template <class Tree, class D>
void query_knn_recursive(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q,
                         MaxHeap<Neighbor<typename Tree::value_type>>& heap, std::size_t k) {
  using T = typename Tree::value_type;
  if (!tree.is_leaf(node)) {
    if constexpr (OrdersChildrenLazily<Tree, D>) {
      // The same decisions as below, with each child's box bound computed only when the heap is full
      // (it is not needed before), and the far one only when its split plane does not already rule it
      // out: a cheap bound that never exceeds the box bound skips only what the box bound would.
      const ChildOrder order = tree.order_children(node, q);
      fetch_leaf(tree, order.far);
      if (heap.size() < k || tree.child_bound_within(d, order.near, q, heap_kth(heap))) {
        query_knn_recursive(tree, d, order.near, q, heap, k);
      }
      if (heap.size() < k) {
        query_knn_recursive(tree, d, order.far, q, heap, k);
      } else {
        const T kth = heap.top().distance;
        if (!(tree.far_plane_bound(d, node, q) > kth) && tree.child_bound_within(d, order.far, q, kth)) {
          query_knn_recursive(tree, d, order.far, q, heap, k);
        }
      }
      return;
    }
    const Plan<T> plan = tree.plan_traversal(d, node, q);
    const T kth = heap.size() == 0 ? std::numeric_limits<T>::infinity() : heap.top().distance;
    if (heap.size() < k || plan.near_bound <= kth) query_knn_recursive(tree, d, plan.near, q, heap, k);
    // The far child is judged by the k-th distance as it stands after the near child: a value read
    // before, while the heap was still filling, can be below the final k-th distance and would
    // prune true neighbours.
    const T far_bound = far_child_bound(tree, d, plan, q);
    if (heap.size() < k || far_bound <= heap.top().distance) query_knn_recursive(tree, d, plan.far, q, heap, k);
    return;
  }
  scan_leaf(tree, d, node, q, [&](T dist, std::uint64_t row) {
    if (heap.size() < k) {
      heap.push({row, dist});
    } else if (dist < heap.top().distance) {
      heap.pop();
      heap.push({row, dist});
    }
  });
}

}  // namespace detail

// The number of neighbours a k-nearest query of the tree can find: min(k, n_points). It sizes a
// query's slots (the row stride of a batch).
template <SpatialTree Tree>
std::size_t knn_row_slots(const Tree& tree, std::size_t k) noexcept {
  return std::min(k, tree.n_points());
}

// Writes the k nearest points to the row q (the index's dim values) into out[0, m), ascending by
// reported distance, and returns m; out has room for knn_row_slots(tree, k) neighbours.
template <SpatialTree Tree>
std::size_t query_knn_into(const Tree& tree, const typename Tree::value_type* q, std::size_t k,
                           Neighbor<typename Tree::value_type>* out) {
  using T = typename Tree::value_type;
  const std::size_t slots = knn_row_slots(tree, k);
  if (slots == 0) return 0;
  const QueryRow<T> row(q, tree.dim(), tree.metric());
  return with_metric(tree.metric(), [&](auto d) {
    auto heap = MaxHeap<Neighbor<T>>::over(out, slots);
    detail::query_knn_recursive(tree, d, 0, row.get(), heap, k);
    heap.sort_in_place();
    const std::size_t m = heap.size();
    for (std::size_t i = 0; i < m; ++i) out[i].distance = reported_distance<Tree>(d, out[i].distance);
    return m;
  });
}

// The same answer as a list of its own.
template <SpatialTree Tree>
NeighborList<typename Tree::value_type> query_knn(const Tree& tree, const typename Tree::value_type* q,
                                                   std::size_t k) {
  NeighborList<typename Tree::value_type> out(knn_row_slots(tree, k));
  out.resize(query_knn_into(tree, q, k, out.data()));
  return out;
}

// The answer slots of a k-nearest batch of n rows, laid out as the module's results: row i's
// neighbours at [i·s, i·s + counts[i]) of `rows` (input rows) and `distances` (reported distances
// widened to float64), s = knn_row_slots(tree, k).
struct KnnBatchSlots {
  std::span<std::int64_t> rows;
  std::span<double> distances;
  std::span<std::size_t> counts;
};

// Every row searches in a heap on its own stack (for k up to 64; a larger k allocates one per row),
// then writes its answer into its slots.
template <SpatialTree Tree>
void query_knn_batch_into(const Tree& tree, const NdArray<typename Tree::value_type>& queries, std::size_t k,
                          const KnnBatchSlots& slots) {
  using T = typename Tree::value_type;
  check_query_matrix(tree, queries);
  const std::size_t n = queries.dims()[0];
  const std::size_t stride = knn_row_slots(tree, k);
  const std::size_t total = checked_mul(n, stride);
  if (slots.counts.size() != n || slots.rows.size() != total || slots.distances.size() != total) {
    panic(str_cat("k-nearest batch of ", n, " rows given ", slots.rows.size(), " slots and ", slots.counts.size(),
                  " counts"));
  }
  for_each_query_row(queries, tree.dim(), [&](std::size_t i, const T* row) {
    std::array<Neighbor<T>, 64> small;
    std::vector<Neighbor<T>> large;
    Neighbor<T>* heap = stride <= small.size() ? small.data() : (large.resize(stride), large.data());
    const std::size_t m = query_knn_into(tree, row, k, heap);
    const std::size_t at = i * stride;
    for (std::size_t j = 0; j < m; ++j) {
      slots.rows[at + j] = static_cast<std::int64_t>(heap[j].row);
      slots.distances[at + j] = static_cast<double>(heap[j].distance);
    }
    slots.counts[i] = m;
  });
}

// The same answers as one list per query row.
template <SpatialTree Tree>
std::vector<NeighborList<typename Tree::value_type>> query_knn_batch(
    const Tree& tree, const NdArray<typename Tree::value_type>& queries, std::size_t k) {
  using T = typename Tree::value_type;
  check_query_matrix(tree, queries);
  const std::size_t n = queries.dims()[0];
  std::vector<NeighborList<T>> lists(n);
  for_each_query_row(queries, tree.dim(), [&](std::size_t i, const T* row) { lists[i] = query_knn(tree, row, k); });
  return lists;
}

}  // namespace marrowdale::spatial
