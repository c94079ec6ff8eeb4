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
// Leaves are scanned against the k-th distance once k points are held, so a point that is already
// farther part way through its sum is not measured to the end. A k-d walk whose bounds seldom rule
// anything out measures small subtrees whole, without testing their children (KnnWalk).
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

// A subtree of at most this many points may be measured in one pass (see KnnWalk::search_whole).
inline constexpr std::size_t kWholeSubtreePoints = 512;
// A query measures small subtrees whole once it has judged at least this many far children and
// fewer than one in kSeldomPruned of them were ruled out.
inline constexpr std::size_t kPruneTestsJudged = 16;
inline constexpr std::size_t kSeldomPruned = 16;

// One query's walk: the candidate heap and what enters it.
//
// Pruning only ever saves work: a child whose bound exceeds the k-th distance holds no point that
// could enter, since a point's distance is never below its box bound (every rounded operation of
// the two ordered sums is monotone). So a walk that searches such a child anyway offers the heap the
// same points in the same order, plus points that are all turned away, and finds the same answer.
// Where the bounds seldom rule anything out (many dimensions, few points per unit of volume), the
// walk stops testing inside small subtrees and measures each one whole instead.
template <class Tree, class D>
struct KnnWalk {
  using T = typename Tree::value_type;
  const Tree& tree;
  D d;
  const T* q;
  MaxHeap<Neighbor<T>>& heap;
  std::size_t k;
  // Far children judged with a full heap, and how many of them were ruled out.
  std::size_t far_judged = 0;
  std::size_t far_pruned = 0;

  bool full() const noexcept { return heap.size() >= k; }
  // Above this no point can enter: the k-th distance once k points are held.
  T entry_limit() const noexcept { return full() ? heap.top().distance : std::numeric_limits<T>::infinity(); }

  // A point enters while fewer than k are held, or replaces the top when strictly nearer.
  [[gnu::always_inline]] void offer(T dist, std::uint64_t row) {
    if (heap.size() < k) {
      heap.push({row, dist});
    } else if (dist < heap.top().distance) {
      heap.pop();
      heap.push({row, dist});
    }
  }

  void search(std::size_t node) {
    if (tree.is_leaf(node)) {
      // Once k points are held only a strictly nearer one can enter, so a point already farther
      // than the k-th distance need not be measured to the end.
      scan_leaf_within(tree, d, node, q, [this] { return entry_limit(); },
                       [this](T dist, std::uint64_t row) { offer(dist, row); });
      return;
    }
    if constexpr (OrdersChildrenLazily<Tree, D>) {
      if (worth_measuring_whole(node)) {
        search_whole(node);
        return;
      }
      // The same decisions as below, with each child's box bound computed only when the heap is full
      // (it is not needed before), and the far one only when its split plane does not already rule it
      // out: a cheap bound that never exceeds the box bound skips only what the box bound would.
      const ChildOrder order = tree.order_children(node, q);
      fetch_leaf(tree, order.far);
      if (!full() || tree.child_bound_within(d, order.near, q, heap.top().distance)) search(order.near);
      if (!full()) {
        search(order.far);
        return;
      }
      const T kth = heap.top().distance;
      ++far_judged;
      if (!(tree.far_plane_bound(d, node, q) > kth) && tree.child_bound_within(d, order.far, q, kth)) {
        search(order.far);
      } else {
        ++far_pruned;
      }
      return;
    }
    const Plan<T> plan = tree.plan_traversal(d, node, q);
    const T kth = heap.size() == 0 ? std::numeric_limits<T>::infinity() : heap.top().distance;
    if (!full() || plan.near_bound <= kth) search(plan.near);
    // The far child is judged by the k-th distance as it stands after the near child: a value read
    // before, while the heap was still filling, can be below the final k-th distance and would
    // prune true neighbours.
    const T far_bound = far_child_bound(tree, d, plan, q);
    if (!full() || far_bound <= heap.top().distance) search(plan.far);
  }

  // Whether to search the internal node's subtree without testing its children: it is small, k
  // points are held, and so far this query's tests have seldom ruled a far child out.
  bool worth_measuring_whole(std::size_t node) const noexcept {
    return tree.node_end(node) - tree.node_start(node) <= kWholeSubtreePoints && full() &&
           far_judged >= kPruneTestsJudged && far_pruned * kSeldomPruned < far_judged;
  }

  // Searches every leaf under `node`: the points are measured in tree-position order, one
  // contiguous run of rows read at full speed, against the k-th distance as it stands now (it can
  // only fall while they are offered, so a point above it could never enter), and then offered in
  // the walk's own order, which decides ties. A point given up early is kept as +inf, which a full
  // heap turns away like the point itself. When none lies below the limit there is nothing to offer.
  [[gnu::noinline]] void search_whole(std::size_t node) {
    const std::size_t start = tree.node_start(node);
    const std::size_t end = tree.node_end(node);
    std::array<T, kWholeSubtreePoints> dist;
    std::fill(dist.begin(), dist.begin() + (end - start), std::numeric_limits<T>::infinity());
    const T limit = heap.top().distance;
    bool any_below = false;
    scan_positions_within(tree, d, start, end, q, [limit] { return limit; }, [&](T x, std::size_t i) {
      dist[i - start] = x;
      any_below = any_below || x < limit;
    });
    if (any_below) offer_in_walk_order(node, dist.data(), start);
  }

  // Offers the measured points under `node` (dist[p - base] for tree position p) leaf by leaf, near
  // child first, every leaf taken.
  void offer_in_walk_order(std::size_t node, const T* dist, std::size_t base) {
    if (tree.is_leaf(node)) {
      const auto& indices = tree.indices();
      for (std::size_t i = tree.node_start(node); i < tree.node_end(node); ++i) offer(dist[i - base], indices[i]);
      return;
    }
    const ChildOrder order = tree.order_children(node, q);
    offer_in_walk_order(order.near, dist, base);
    offer_in_walk_order(order.far, dist, base);
  }
};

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
    detail::KnnWalk<Tree, decltype(d)>{tree, d, row.get(), heap, k}.search(0);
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
