// Multi-probe randomised approximate k-nearest search over the traversal contract.
//
// Up to n_probes probes share one candidate heap (capacity max(k, n_candidates)) and one visited
// bit per input row, so no point is scored twice. The first probe is greedy: near child first, far
// children by their bounds, and it records every internal node it expands with its far child and
// that child's bound. Probe i (1 .. n_probes - 1) puts back the recorded far children of the first
// w_i trail entries and restarts at entry w_i; wherever it meets a far child that passes the gate
// it keeps the child's bound with probability 1 / (1 + exp(-bound / c_i)) and otherwise promotes it
// to bound 0, level with the near children. The temperature c_i = median far bound x i / n_probes
// grows and w_i = count x (n_probes - i) / n_probes shrinks from probe to probe. A probe ends early
// once it stops improving: t = 0.7 t + J per leaf (J = 0.3 when the leaf improved the candidates)
// falls below its threshold with k candidates held and three leaves seen.
//
// Bounds and keys as in the best-first search: the gate judges a child by its bound, while the
// frontier's order, the promotion probability and the temperature use its key (see Plan).
//
// Probe i draws from a generator seeded from i + 1, so a query's answer depends only on the query,
// the index and the arguments. The finish step is the best-first search's.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/interrupt.hpp"
#include "random/generator.hpp"
#include "spatial/queries/best_first.hpp"

namespace marrowdale::spatial {

// An internal node expanded by the first probe, its far child for the query, the far child's key
// (which orders the frontier and sets the temperatures) and its bound (which decides whether it is
// put back; see Plan).
template <class T>
struct BranchPoint {
  std::size_t node;
  std::size_t far;
  T far_bound;
  T far_floor = far_bound;
};

namespace detail {

// One bit per input row: the points already scored by this query.
class VisitedRows {
 public:
  explicit VisitedRows(std::size_t n) : words_((n + 63) / 64, 0) {}
  // Marks the row; returns whether it was marked before.
  bool test_and_mark(std::uint64_t row) noexcept {
    std::uint64_t& word = words_[row / 64];
    const std::uint64_t bit = std::uint64_t{1} << (row % 64);
    const bool seen = (word & bit) != 0;
    word |= bit;
    return seen;
  }

 private:
  std::vector<std::uint64_t> words_;
};

// How a probe starts: from the root, recording its branch points (trail != nullptr), or from the
// first probe's trail, putting back the far children of its first `restart` entries.
template <class T>
struct ProbeStart {
  std::vector<BranchPoint<T>>* trail = nullptr;
  const std::vector<BranchPoint<T>>* branches = nullptr;
  std::size_t restart = 0;
};

template <class Tree, class D>
void stochastic_probe(const Tree& tree, D d, const typename Tree::value_type* q, std::size_t k, std::size_t capacity,
                      Generator& generator, CandidateHeap<typename Tree::value_type>& candidates,
                      VisitedRows& visited, typename Tree::value_type temperature, double stop_below,
                      const ProbeStart<typename Tree::value_type>& start) {
  using T = typename Tree::value_type;
  constexpr T kInf = std::numeric_limits<T>::infinity();
  T gate = candidates.size() < capacity ? kInf : candidates.top().distance;
  MinHeap<FrontierEntry<T>> frontier(16);
  FrontierStop<Tree> stop;
  if (start.branches == nullptr) {
    frontier.push({T(0), 0});
  } else {
    const auto& branches = *start.branches;
    const std::size_t count = branches.size();
    for (std::size_t j = 0; j < std::min(count, start.restart); ++j) {
      // Not beyond the gate: with a NaN candidate on top (gate NaN) any branch may still improve.
      if (!(branches[j].far_floor > gate)) {
        stop.note(branches[j].far_bound, branches[j].far_floor);
        frontier.push({branches[j].far_bound, branches[j].far});
      }
    }
    if (start.restart < count) frontier.push({T(0), branches[start.restart].node});
  }
  const auto& indices = tree.indices();
  const std::size_t dim = tree.dim();
  std::size_t leaves = 0;
  double t = 1.0;
  while (frontier.size() > 0) {
    const FrontierEntry<T> entry = frontier.top();
    frontier.pop();
    if (passed_over(tree, d, q, entry, gate)) {
      if (stop.least_bound_after(entry.key) > gate) return;
      continue;
    }
    if (!tree.is_leaf(entry.node)) {
      const Plan<T> plan = tree.plan_traversal(d, entry.node, q);
      // A NaN bound (a query holding a NaN, whose distances are then NaN too) bounds nothing: the
      // far child is taken as possibly at distance 0, so that no probe passes over it (nor do the
      // best-first and exact searches), and k points are found whenever the index holds k. Where
      // keys are not the bounds, neither is ever NaN (see Plan).
      T fb = plan.far_key;
      T fb_floor = plan.far_bound;
      if constexpr (plan_keys_are_bounds<Tree>()) {
        if (std::isnan(fb)) fb = fb_floor = T(0);
      }
      if (start.trail) start.trail->push_back({entry.node, plan.far, fb, fb_floor});
      frontier.push({T(0), plan.near});
      if (fb_floor > gate) continue;
      if (temperature == T(0)) {
        stop.note(fb, fb_floor);
        frontier.push({fb, plan.far});
      } else {
        const double p = 1.0 / (std::exp(-static_cast<double>(fb) / static_cast<double>(temperature)) + 1.0);
        const double u = generator.next_f64();
        if (u < p) stop.note(fb, fb_floor);
        frontier.push({u < p ? fb : T(0), plan.far});
      }
      continue;
    }
    double gain = 0.0;
    const std::size_t end = tree.node_end(entry.node);
    for (std::size_t pos = tree.node_start(entry.node); pos < end; ++pos) {
      const std::uint64_t row = indices[pos];
      if (visited.test_and_mark(row)) continue;
      const T dist = unit_distance<Tree>(d, q, tree.get_point(pos), dim);
      if (candidates.size() < capacity) {
        candidates.push({row, dist});
        gain = 0.3;
        if (candidates.size() == capacity) gate = candidates.top().distance;
      } else if (displaces_top(dist, gate)) {
        candidates.pop();
        candidates.push({row, dist});
        gain = 0.3;
        gate = candidates.top().distance;
      }
    }
    ++leaves;
    t = 0.7 * t + gain;
    if (candidates.size() >= k && leaves >= 3 && t < stop_below) return;
  }
}

// The median of the recorded far bounds, 0 for an empty trail. The probes record no NaN bound;
// NaN would be ordered last.
template <class T>
double median_far_bound(const std::vector<BranchPoint<T>>& trail) {
  if (trail.empty()) return 0.0;
  std::vector<double> bounds(trail.size());
  for (std::size_t i = 0; i < trail.size(); ++i) bounds[i] = static_cast<double>(trail[i].far_bound);
  std::stable_sort(bounds.begin(), bounds.end(), ascending_nan_last<double>);
  return bounds[bounds.size() / 2];
}

template <class Tree, class D>
NeighborList<typename Tree::value_type> multi_probe(const Tree& tree, D d, const typename Tree::value_type* q,
                                                    std::size_t k, std::size_t capacity, std::size_t n_probes) {
  using T = typename Tree::value_type;
  auto candidates = candidate_heap<T>(capacity, tree.n_points());
  VisitedRows visited(tree.n_points());
  std::vector<BranchPoint<T>> trail;
  Generator unused = Generator::from_seed(0);  // the first probe has temperature 0: it never draws
  stochastic_probe(tree, d, q, k, capacity, unused, candidates, visited, T(0), 0.15, ProbeStart<T>{&trail});
  const double median = median_far_bound(trail);
  if (n_probes > 1 && !trail.empty()) {
    const std::size_t count = trail.size();
    for (std::size_t i = 1; i < n_probes; ++i) {
      interruption_point();  // n_probes may be huge
      Generator generator = Generator::from_seed(static_cast<std::uint64_t>(i) + 1);
      const T temperature = static_cast<T>(median * (static_cast<double>(i) / static_cast<double>(n_probes)));
      // count x (n_probes - i) / n_probes without overflow.
      const auto restart = static_cast<std::size_t>(static_cast<unsigned __int128>(count) * (n_probes - i) / n_probes);
      stochastic_probe(tree, d, q, k, capacity, generator, candidates, visited, temperature, 0.075,
                       ProbeStart<T>{nullptr, &trail, restart});
    }
  }
  return finish_candidates<Tree>(d, candidates, k);
}

}  // namespace detail

// Approximately the k nearest points to the row q by up to n_probes probes (see above).
template <SpatialTree Tree>
NeighborList<typename Tree::value_type> query_ann_stochastic(const Tree& tree, const typename Tree::value_type* q,
                                                             std::size_t k, std::size_t n_candidates,
                                                             std::size_t n_probes) {
  using T = typename Tree::value_type;
  if (k == 0 || tree.n_points() == 0) return {};
  const QueryRow<T> row(q, tree.dim(), tree.metric());
  return with_metric(tree.metric(), [&](auto d) {
    return detail::multi_probe(tree, d, row.get(), k, ann_capacity(k, n_candidates), n_probes);
  });
}

}  // namespace marrowdale::spatial
