// Best-first approximate k-nearest search over the traversal contract, and what it shares with the
// multi-probe search: the frontier and candidate heaps, the candidate rule and the finish step.
//
// Nodes wait in a frontier ordered by the lower bound of their distance to the query (plan_traversal's
// keys, in the index's unit: see Plan); the node with the least key is expanded next and every point
// of every leaf reached is scored. Up to max(k, n_candidates) candidates are kept in a max-heap; the
// walk ends when at least k are held and the next bound exceeds the worst kept distance (for an index
// whose keys are not its bounds, once no waiting entry's bound can be within it: FrontierStop; an
// entry whose own bound exceeds it is passed over), or when the frontier runs dry. There is no
// budget on the nodes visited: with bounds that are true lower bounds the answer is exact.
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

// A node waiting in a search frontier with the key that orders the frontier (see Plan).
template <class T>
struct FrontierEntry {
  T key;
  std::size_t node;
};

// Whether a waiting entry is passed over at `limit`: whether the lower bound of its points'
// distances to the query exceeds it. The bound is the key itself unless the index orders by keys of
// its own (see Plan); even then an entry holds only its key, so that every index's frontier stays as
// compact as it was, and the bound is found again when the key alone cannot decide. Every such
// bound lies in [0, key] (Plan), so a key within the limit keeps its entry, and a key of 0 has a
// bound of 0: the entries a search pushes at key 0 (the root, a restart, a near or promoted child)
// were judged at 0 as well. Any other entry's bound is the plan's bound for its node, which is
// child_lower_bound's value (kPlanBoundsAreChildBounds): the same arithmetic on the same query and
// node, so the very value the plan gave. It costs one distance to a centre, only for an entry
// whose key is beyond the limit, which in a walk ordered by keys comes about once, at its end.
template <class Tree, class D, class T = typename Tree::value_type>
bool passed_over(const Tree& tree, D d, const T* q, const FrontierEntry<T>& e, T limit) {
  if constexpr (plan_keys_are_bounds<Tree>()) {
    return e.key > limit;
  } else {
    static_assert(Tree::kPlanBoundsAreChildBounds, "an index whose keys are not its bounds gives child bounds");
    if (!(e.key > limit)) return false;
    return e.key == T(0) || tree.child_lower_bound(d, e.node, q) > limit;
  }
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
  // An entry pushed with this key and bound.
  void note(T key, [[maybe_unused]] T bound) noexcept {
    if constexpr (!plan_keys_are_bounds<Tree>()) {
      const T lowered = (key - bound) * T(2);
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
  MinHeap<FrontierEntry<T>> frontier(16);
  auto candidates = candidate_heap<T>(capacity, tree.n_points());
  // Whether a node of this bound can be passed over: k candidates held, all nearer than it.
  const auto done = [&](T bound) { return candidates.size() >= k && bound > candidates.top().distance; };
  FrontierStop<Tree> stop;
  frontier.push({T(0), 0});
  while (frontier.size() > 0) {
    const FrontierEntry<T> entry = frontier.top();
    frontier.pop();
    if (candidates.size() >= k && passed_over(tree, d, q, entry, candidates.top().distance)) {
      if (done(stop.least_bound_after(entry.key))) break;
      continue;
    }
    if (!tree.is_leaf(entry.node)) {
      const Plan<T> plan = tree.plan_traversal(d, entry.node, q);
      stop.note(plan.near_key, plan.near_bound);
      stop.note(plan.far_key, plan.far_bound);
      frontier.push({plan.near_key, plan.near});
      frontier.push({plan.far_key, plan.far});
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
