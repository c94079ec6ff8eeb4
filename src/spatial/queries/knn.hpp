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
// A NaN distance (a point with a NaN coordinate) ranks after every number: in the heap it sits
// on top while any is held and any number displaces it, and it sorts last, so NaN points are
// reported only when fewer than k points have a numeric distance. While a NaN is on top the k-th
// distance that bounds and scans are compared with is +inf: any child may still hold a number.
//
// Leaves are scanned against the k-th distance once k points are held, so a point that is already
// farther part way through its sum is not measured to the end. A k-d walk whose bounds seldom rule
// anything out measures small subtrees whole, without testing their children (query_knn_recursive).
//
// Query rows are used in the index's unit space: under Cosine a query row is scaled to unit length
// first (a zero row stays zero), as the index's own rows are, so reported distances are 1 - cos.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "array/ndarray.hpp"
#include "spatial/queries/leaf_scan.hpp"
#include "spatial/queries/query_rows.hpp"
#include "spatial/queries/search_heap.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

namespace detail {

// A subtree of at most this many points may be measured in one pass (see search_whole).
inline constexpr std::size_t kWholeSubtreePoints = 512;
// Only points of at least this many columns are measured whole: in fewer, the bounds rule out most
// of what is far, and a walk without them would only measure more.
inline constexpr std::size_t kWholeMinDim = 16;
// A query measures small subtrees whole once it has judged at least this many far children and
// fewer than one in kSeldomPruned of them were ruled out.
inline constexpr std::size_t kPruneTestsJudged = 16;
inline constexpr std::size_t kSeldomPruned = 16;

// The candidates of one k-nearest query.
template <class T>
using KnnHeap = NanLastMaxHeap<Neighbor<T>>;

// A point enters while fewer than k are held, or replaces the top when strictly nearer (a NaN
// top: when it is a number).
template <class T>
[[gnu::always_inline]] inline void offer(KnnHeap<T>& heap, std::size_t k, T dist, std::uint64_t row) {
  if (heap.size() < k) {
    heap.push({row, dist});
  } else if (heap.ranks_below_top(dist)) {
    heap.replace_top({row, dist});
  }
}

// The k-th distance of a full heap as bounds are compared with it: +inf while a NaN is on top,
// since every numeric distance, +inf included, would still displace it.
template <class T>
[[gnu::always_inline]] inline T kth_bound(const KnnHeap<T>& heap) noexcept {
  const T top = heap.top().distance;
  return top == top ? top : std::numeric_limits<T>::infinity();
}

// What a query has seen of its far-child tests, which decides whether it measures small subtrees
// whole (only for points of kWholeMinDim columns or more).
struct PruneTally {
  bool may_measure_whole;
  std::size_t far_judged = 0;  // far children judged with a full heap
  std::size_t far_pruned = 0;  // of which ruled out
};

template <class Tree, class D>
void search_whole(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q,
                  KnnHeap<typename Tree::value_type>& heap, std::size_t k);

// The depth-first walk from `node`.
//
// Pruning only ever saves work: a child whose bound exceeds the k-th distance holds no point that
// could enter, since a point's distance is never below its box bound (every rounded operation of
// the two ordered sums is monotone). So a walk that searches such a child anyway offers the heap the
// same points in the same order, plus points that are all turned away, and finds the same answer.
// Where the bounds seldom rule anything out (many dimensions, few points per unit of volume), the
// k-d walk stops testing inside small subtrees and measures each one whole instead (search_whole).
template <class Tree, class D>
void query_knn_recursive(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q,
                         KnnHeap<typename Tree::value_type>& heap, std::size_t k, PruneTally& tally) {
  using T = typename Tree::value_type;
  if (!tree.is_leaf(node)) {
    if constexpr (OrdersChildrenLazily<Tree, D>) {
      // Small subtrees go whole once k points are held and this query's far tests have seldom ruled
      // anything out.
      if (tally.may_measure_whole && tree.node_end(node) - tree.node_start(node) <= kWholeSubtreePoints &&
          heap.size() >= k && tally.far_judged >= kPruneTestsJudged &&
          tally.far_pruned * kSeldomPruned < tally.far_judged) {
        search_whole(tree, d, node, q, heap, k);
        return;
      }
      // The same decisions as below, with each child's box bound computed only when the heap is full
      // (it is not needed before), and the far one only when its split plane does not already rule it
      // out: a cheap bound that never exceeds the box bound skips only what the box bound would.
      const ChildOrder order = tree.order_children(node, q);
      fetch_leaf(tree, order.far);
      if (heap.size() < k || tree.child_bound_within(d, order.near, q, kth_bound(heap))) {
        query_knn_recursive(tree, d, order.near, q, heap, k, tally);
      }
      if (heap.size() < k) {
        query_knn_recursive(tree, d, order.far, q, heap, k, tally);
        return;
      }
      const T kth = kth_bound(heap);
      const bool far_within =
          !(tree.far_plane_bound(d, node, q) > kth) && tree.child_bound_within(d, order.far, q, kth);
      if (tally.may_measure_whole) {
        ++tally.far_judged;
        tally.far_pruned += far_within ? 0 : 1;
      }
      if (far_within) query_knn_recursive(tree, d, order.far, q, heap, k, tally);
      return;
    }
    const Plan<T> plan = tree.plan_traversal(d, node, q);
    if (heap.size() < k || plan.near_bound <= kth_bound(heap)) {
      query_knn_recursive(tree, d, plan.near, q, heap, k, tally);
    }
    // The far child is judged by the k-th distance as it stands after the near child: a value read
    // before, while the heap was still filling, can be below the final k-th distance and would
    // prune true neighbours.
    const T far_bound = far_child_bound(tree, d, plan, q);
    if (heap.size() < k || far_bound <= kth_bound(heap)) {
      query_knn_recursive(tree, d, plan.far, q, heap, k, tally);
    }
    return;
  }
  // Once k points are held only a strictly nearer one can enter, so a point already farther than
  // the k-th distance need not be measured to the end (a NaN k-th distance stops no point early).
  const auto kth_once_full = [&] { return heap.size() < k ? std::numeric_limits<T>::infinity() : heap.top().distance; };
  scan_leaf_within(tree, d, node, q, kth_once_full, [&](T dist, std::uint64_t row) { offer(heap, k, dist, row); });
}

// Offers the measured points under `node` (dist[p - base] for tree position p) leaf by leaf, near
// child first, every leaf taken.
template <class Tree>
void offer_in_walk_order(const Tree& tree, std::size_t node, const typename Tree::value_type* q,
                         const typename Tree::value_type* dist, std::size_t base,
                         KnnHeap<typename Tree::value_type>& heap, std::size_t k) {
  if (tree.is_leaf(node)) {
    const auto& indices = tree.indices();
    for (std::size_t i = tree.node_start(node); i < tree.node_end(node); ++i) offer(heap, k, dist[i - base], indices[i]);
    return;
  }
  const ChildOrder order = tree.order_children(node, q);
  offer_in_walk_order(tree, order.near, q, dist, base, heap, k);
  offer_in_walk_order(tree, order.far, q, dist, base, heap, k);
}

// Searches every leaf under `node` (at most kWholeSubtreePoints points; k are held): the points are
// measured in tree-position order, one contiguous run of rows read at full speed, against the k-th
// distance as it stands now (it can only fall while they are offered, so a point above it could
// never enter), and then offered in the walk's own order, which decides ties. A point given up
// early is kept as +inf, which a full heap turns away like the point itself (a NaN top gives up
// no point early). When none ranks below the top there is nothing to offer.
template <class Tree, class D>
[[gnu::noinline]] void search_whole(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q,
                                    KnnHeap<typename Tree::value_type>& heap, std::size_t k) {
  using T = typename Tree::value_type;
  const std::size_t start = tree.node_start(node);
  const std::size_t end = tree.node_end(node);
  std::array<T, kWholeSubtreePoints> dist;
  std::fill(dist.begin(), dist.begin() + (end - start), std::numeric_limits<T>::infinity());
  const T limit = heap.top().distance;
  bool any_below = false;
  scan_positions_within(tree, d, start, end, q, [limit] { return limit; }, [&](T x, std::size_t i) {
    dist[i - start] = x;
    any_below = any_below || KnnHeap<T>::ranks_below(x, limit);
  });
  if (any_below) offer_in_walk_order(tree, node, q, dist.data(), start, heap, k);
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
    auto heap = detail::KnnHeap<T>::over(out, slots);
    detail::PruneTally tally{tree.dim() >= detail::kWholeMinDim};
    detail::query_knn_recursive(tree, d, 0, row.get(), heap, k, tally);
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
