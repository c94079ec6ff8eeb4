// Exact k-nearest-neighbour search over the traversal contract, for one query row and for a batch.
//
// A depth-first branch and bound: at an internal node the near child is searched first when the
// heap is not full or its bound does not exceed the k-th distance; the far child when the heap is
// still not full or its bound (child_lower_bound) does not exceed the k-th distance as it stands
// after the near child, which keeps the search exact. At a leaf a point enters while fewer than k are held, or replaces
// the top when strictly closer. Comparisons are ordered (false with NaN). The candidates live in
// one max-heap whose array becomes the answer: ascending, distances converted to the reported
// unit (output distance for the k-d and brute-force indexes).
//
// Query rows are used in the index's unit space: under Cosine a query row is scaled to unit length
// first (a zero row stays zero), as the index's own rows are, so reported distances are 1 - cos.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "array/ndarray.hpp"
#include "parallel/pool.hpp"
#include "spatial/queries/search_heap.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

// A query row as the search sees it: the caller's values, or their unit-length copy under Cosine.
// Rows of up to 64 values are scaled on the stack.
template <class T>
class QueryRow {
 public:
  QueryRow(const T* q, std::size_t dim, DistanceMetric metric) : values_(q) {
    if (metric != DistanceMetric::Cosine) return;
    T* out = dim <= small_.size() ? small_.data() : (large_.resize(dim), large_.data());
    normalize_into(std::span<const T>(q, dim), out);
    values_ = out;
  }
  QueryRow(const QueryRow&) = delete;
  QueryRow& operator=(const QueryRow&) = delete;
  const T* get() const noexcept { return values_; }

 private:
  const T* values_;
  std::array<T, 64> small_;
  std::vector<T> large_;
};

namespace detail {

// The far child's bound as child_lower_bound gives it. An index whose plan_traversal already
// computed exactly that value says so with `kPlanBoundsAreChildBounds`, and it is reused.
template <class Tree, class D>
typename Tree::value_type far_child_bound(const Tree& tree, D d, const Plan<typename Tree::value_type>& plan,
                                          const typename Tree::value_type* q) {
  if constexpr (requires { Tree::kPlanBoundsAreChildBounds; }) {
    if constexpr (Tree::kPlanBoundsAreChildBounds) return plan.far_bound;
  }
  return tree.child_lower_bound(d, plan.far, q);
}

template <class T>
struct Candidate {
  T key;
  std::uint64_t row;
};

template <class Tree, class D>
void query_knn_recursive(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q,
                         MaxHeap<Candidate<typename Tree::value_type>>& heap, std::size_t k) {
  using T = typename Tree::value_type;
  if (!tree.is_leaf(node)) {
    const Plan<T> plan = tree.plan_traversal(d, node, q);
    const T kth = heap.size() == 0 ? std::numeric_limits<T>::infinity() : heap.top().key;
    if (heap.size() < k || plan.near_bound <= kth) query_knn_recursive(tree, d, plan.near, q, heap, k);
    // The far child is judged by the k-th distance as it stands after the near child: a value read
    // before, while the heap was still filling, can be below the final k-th distance and would
    // prune true neighbours.
    const T far_bound = far_child_bound(tree, d, plan, q);
    if (heap.size() < k || far_bound <= heap.top().key) query_knn_recursive(tree, d, plan.far, q, heap, k);
    return;
  }
  const std::size_t dim = tree.dim();
  const auto& indices = tree.indices();
  const std::size_t end = tree.node_end(node);
  for (std::size_t i = tree.node_start(node); i < end; ++i) {
    const T dist = d.reduced(q, tree.get_point(i), dim);
    if (heap.size() < k) {
      heap.push({dist, indices[i]});
    } else if (dist < heap.top().key) {
      heap.pop();
      heap.push({dist, indices[i]});
    }
  }
}

}  // namespace detail

// The k nearest points to the row q (the index's dim values), ascending by reported distance.
template <class Tree>
NeighborList<typename Tree::value_type> query_knn(const Tree& tree, const typename Tree::value_type* q,
                                                   std::size_t k) {
  using T = typename Tree::value_type;
  if (k == 0 || tree.n_points() == 0) return {};
  const QueryRow<T> row(q, tree.dim(), tree.metric());
  return with_metric(tree.metric(), [&](auto d) {
    MaxHeap<detail::Candidate<T>> heap(std::min(k, tree.n_points()));
    detail::query_knn_recursive(tree, d, 0, row.get(), heap, k);
    const std::vector<detail::Candidate<T>> sorted = std::move(heap).sort_ascending();
    NeighborList<T> out(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) out[i] = {sorted[i].row, d.output(sorted[i].key)};
    return out;
  });
}

// Checks of every batch: a 2-D query matrix whose column count is the index's dimension.
template <class Tree, class T>
void check_query_matrix(const Tree& tree, const NdArray<T>& queries) {
  if (queries.ndim() != 2) panic("Expected 2D array (n_queries, dim)");
  if (queries.dims()[1] != tree.dim()) {
    panic(str_cat("Query dimension must match tree dimension (left: ", queries.dims()[1], ", right: ", tree.dim(), ")"));
  }
}

// Runs row_work(row pointer) for every row of the query matrix, on the calling thread below the
// parallel threshold and on the worker pool from it; answers in row order.
template <class T, class Result, class RowWork>
std::vector<Result> for_each_query_row(const NdArray<T>& queries, std::size_t dim, RowWork&& row_work) {
  const ContiguousElements<T> elements = queries.as_contiguous_slice();
  const std::size_t n = queries.dims()[0];
  std::vector<Result> results(n);
  const T* base = elements.values.data();
  if (n < parallel::kParallelThreshold) {
    for (std::size_t i = 0; i < n; ++i) results[i] = row_work(base + i * dim);
  } else {
    parallel::parallel_for(n, [&](std::size_t i) { results[i] = row_work(base + i * dim); });
  }
  return results;
}

template <class Tree>
std::vector<NeighborList<typename Tree::value_type>> query_knn_batch(
    const Tree& tree, const NdArray<typename Tree::value_type>& queries, std::size_t k) {
  using T = typename Tree::value_type;
  check_query_matrix(tree, queries);
  return for_each_query_row<T, NeighborList<T>>(queries, tree.dim(),
                                                [&](const T* row) { return query_knn(tree, row, k); });
}

}  // namespace marrowdale::spatial
