// Best-first approximate k-nearest search over the traversal contract, and what it shares with the
// multi-probe search: the frontier and candidate heaps, the candidate rule and the finish step.
//
// Nodes wait in a frontier ordered by the lower bound of their distance to the query (plan_traversal's
// keys, in the index's unit: see Plan); the node with the least key is expanded next and every point
// of every leaf reached is scored. Up to max(k, n_candidates) candidates are kept in a max-heap; the
// walk ends when at least k are held and the next bound exceeds the worst kept distance (for an index
// whose keys are not its bounds, once no waiting entry's bound can be within it: FrontierStop; an
// entry whose own bound exceeds it is passed over), or when the frontier runs dry. There is no budget on the nodes visited: with bounds that are true lower bounds
// the answer is exact.
//
// Finish: the candidates in their heap order, distances converted to the reported unit, sorted
// ascending by a stable sort that orders NaN after every number, truncated to k.
//
// Query rows are used in the index's unit space (under Cosine scaled to unit length first).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "spatial/queries/leaf_scan.hpp"
#include "spatial/queries/query_rows.hpp"
#include "spatial/queries/search_heap.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

// A node waiting in a search frontier: the key that orders the frontier and the lower bound of its
// points' distances to the query that decides whether it is passed over. The bound is the key
// itself unless the index orders by keys of its own (see Plan); only then does an entry hold it,
// so that the frontier of every other index stays as compact as it was.
template <class T, bool kOwnBound = false>
struct FrontierEntry {
  T key;
  std::size_t node;
  T bound() const noexcept { return key; }
};
template <class T>
struct FrontierEntry<T, true> {
  T key;
  std::size_t node;
  T own_bound = key;
  T bound() const noexcept { return own_bound; }
};

// The frontier entry of a tree's approximate searches.
template <class Tree>
using FrontierEntryOf = FrontierEntry<typename Tree::value_type, !plan_keys_are_bounds<Tree>()>;

// The entry of a node with its key and bound (the bound left out where the keys are the bounds).
template <class Tree, class T = typename Tree::value_type>
FrontierEntryOf<Tree> frontier_entry(T key, std::size_t node, T bound) noexcept {
  if constexpr (plan_keys_are_bounds<Tree>()) return {key, node};
  else return {key, node, bound};
}

// What lets a walk whose frontier comes out in key order stop at the first entry that it passes
// over, also where bounds lie below keys (see Plan): the most by which a bound pushed so far lies
// below its key, kept doubled so that the rounded difference cannot understate it. Every entry
// still waiting when one comes out has at least that one's key, hence a bound of at least that key
// less this most; once that value is passed over, so is every waiting entry. Where keys are the
// bounds it is the key itself.
template <class Tree>
class FrontierStop {
  using T = typename Tree::value_type;

 public:
  void note(const FrontierEntryOf<Tree>& e) noexcept {
    if constexpr (!plan_keys_are_bounds<Tree>()) {
      const T lowered = (e.key - e.bound()) * T(2);
      if (!(lowered <= most_)) most_ = lowered;  // a NaN makes every later test fail: no early stop
    }
  }
  // The least bound that an entry still waiting can have once an entry of this key came out.
  T least_bound_after(T key) const noexcept {
    if constexpr (plan_keys_are_bounds<Tree>()) return key;
    else return key - most_;
  }

 private:
  T most_ = T(0);
};

// The number of candidates an approximate search keeps: max(k, n_candidates).
inline std::size_t ann_capacity(std::size_t k, std::size_t n_candidates) noexcept {
  return std::max(k, n_candidates);
}

// Ascending with NaN after every number: a strict weak order, so a sort never fails on NaN.
template <class T>
bool ascending_nan_last(T a, T b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Whether a point at `dist` takes the place of the farthest candidate, at `top`. The candidates rank
// a NaN distance above every number, so any number displaces a NaN on top; between numbers only a
// strictly nearer one does.
template <class T>
bool displaces_top(T dist, T top) noexcept {
  return dist < top || (std::isnan(top) && !std::isnan(dist));
}

namespace detail {

// The approximate searches' candidates: a max-heap on distance in which NaN ranks above every
// number, as in the exact search, so that a NaN point never freezes the candidates (with NaN merely
// equal to every key a pop could lift it to the root, where no distance is less than it).
template <class T>
using CandidateHeap = NanLastMaxHeap<Neighbor<T>>;

// A candidate heap: room for what a search usually holds up front, growing as candidates arrive
// (never past the index's points, however many candidates were asked for).
template <class T>
CandidateHeap<T> candidate_heap(std::size_t capacity, std::size_t n_points) {
  return CandidateHeap<T>(std::min({capacity, n_points, std::size_t{256}}));
}

// The finish step: reported distances, stable ascending order (NaN last), the first k.
template <class Tree, class D>
NeighborList<typename Tree::value_type> finish_candidates(D d, CandidateHeap<typename Tree::value_type>& heap,
                                                          std::size_t k) {
  using T = typename Tree::value_type;
  const auto entries = heap.entries();
  NeighborList<T> out(entries.begin(), entries.end());
  for (Neighbor<T>& n : out) n.distance = reported_distance<Tree>(d, n.distance);
  std::stable_sort(out.begin(), out.end(),
                   [](const Neighbor<T>& a, const Neighbor<T>& b) { return ascending_nan_last(a.distance, b.distance); });
  if (out.size() > k) out.resize(k);
  return out;
}

template <class Tree, class D>
NeighborList<typename Tree::value_type> best_first(const Tree& tree, D d, const typename Tree::value_type* q,
                                                   std::size_t k, std::size_t capacity) {
  using T = typename Tree::value_type;
  MinHeap<FrontierEntryOf<Tree>> frontier(16);
  auto candidates = candidate_heap<T>(capacity, tree.n_points());
  // Whether a node of this bound can be passed over: k candidates held, all nearer than it.
  const auto done = [&](T bound) { return candidates.size() >= k && bound > candidates.top().distance; };
  FrontierStop<Tree> stop;
  frontier.push({T(0), 0});
  while (frontier.size() > 0) {
    const FrontierEntryOf<Tree> entry = frontier.top();
    frontier.pop();
    if (done(entry.bound())) {
      if (done(stop.least_bound_after(entry.key))) break;
      continue;
    }
    if (!tree.is_leaf(entry.node)) {
      const Plan<T> plan = tree.plan_traversal(d, entry.node, q);
      const auto near = frontier_entry<Tree>(plan.near_key, plan.near, plan.near_bound);
      const auto far = frontier_entry<Tree>(plan.far_key, plan.far, plan.far_bound);
      stop.note(near);
      stop.note(far);
      frontier.push(near);
      frontier.push(far);
      continue;
    }
    scan_leaf(tree, d, entry.node, q, [&](T dist, std::uint64_t row) {
      if (candidates.size() < capacity) {
        candidates.push({row, dist});
      } else if (displaces_top(dist, candidates.top().distance)) {
        candidates.pop();
        candidates.push({row, dist});
      }
    });
    if (done(stop.least_bound_after(entry.key))) break;
  }
  return finish_candidates<Tree>(d, candidates, k);
}

}  // namespace detail

// Approximately the k nearest points to the row q (the index's dim values), ascending by reported
// distance; all points when the index has fewer than k.
template <SpatialTree Tree>
NeighborList<typename Tree::value_type> query_ann(const Tree& tree, const typename Tree::value_type* q, std::size_t k,
                                                  std::size_t n_candidates) {
  using T = typename Tree::value_type;
  if (k == 0 || tree.n_points() == 0) return {};
  const QueryRow<T> row(q, tree.dim(), tree.metric());
  return with_metric(tree.metric(), [&](auto d) {
    return detail::best_first(tree, d, row.get(), k, ann_capacity(k, n_candidates));
  });
}

}  // namespace marrowdale::spatial
