// The traversal contract through which every search walks an index, its distance units, and the
// neighbour list.
//
// Searches (k-nearest, radius, and later approximate search and density) are written once as
// templates over a tree type that satisfies `SpatialTree`, resolved at compile time (no virtual
// call per node); each index checks the concept with a static_assert beside its definition:
//
//   using value_type = T;                                    float or double
//   static constexpr DistanceUnit kUnit;                     the unit of its bounds and distances
//   const T* get_point(std::size_t position) const;          the point at a tree position
//   std::size_t node_start(node), node_end(node);            the node's positions [start, end)
//   bool is_leaf(node);
//   Plan<T> plan_traversal(Distance d, node, const T* q);    internal nodes only: near child first
//   T child_lower_bound(Distance d, node, const T* q);       a bound of q's distance to a child
//   indices(), dim(), n_points(), leaf_size(), metric(), data_is_reordered()
//
// (The indexes also share data() through their point store; searches read points only through
// get_point.)
//
// Node 0 is the root over positions [0, n_points). `Distance` is the compile-time metric of
// common.hpp, chosen once per query.
//
// Units. An index compares distances in one unit, its `kUnit`:
//   Working  the working distance (`reduced_distance`): the k-d, ball, random-projection and
//            brute-force indexes;
//   Metric   the metric distance (`metric_distance`): the vantage-point tree.
// Every bound the contract returns is in that unit. A child bound (child_lower_bound, and the plan
// bounds of an index whose plan bounds are its child bounds) never exceeds the distance of any
// point under the child as a leaf computes it in T, rounding included, so that pruning by it is
// exact at the threshold itself. A search never spells out a formula: it asks
// `unit_distance` for a point's distance, `reported_distance` for what a k-nearest or approximate
// answer reports (the output distance of a working unit; a metric distance as it is) and
// `radius_threshold` for the value a radius is compared in (radius² for a Euclidean working unit).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "array/ndarray.hpp"
#include "spatial/common.hpp"

namespace marrowdale::spatial {

enum class DistanceUnit : std::uint8_t { Working = 0, Metric = 1 };

// One neighbour: the input row of the point and its distance.
template <class T>
struct Neighbor {
  std::uint64_t row;
  T distance;
};

template <class T>
using NeighborList = std::vector<Neighbor<T>>;

// Marks an absent child.
inline constexpr std::uint64_t kNoChild = std::numeric_limits<std::uint64_t>::max();

// The bounds are true lower bounds of the distances under each child as a leaf computes them: the
// exact searches prune by them, and the approximate searches judge a frontier entry by them. The
// keys order an approximate search's frontier; they are the bounds themselves unless the index
// lowers its bounds below a plain formula to allow for rounding (see RoundedGap, common.hpp), and
// says so with `kPlanKeysAreBounds = false`: then the keys are the plain formula's values, so
// that the order in which the frontier is walked does not depend on the allowance. Such an index's
// bounds are child_lower_bound's values (`kPlanBoundsAreChildBounds`), and each lies in [0, key]
// (neither is NaN): a frontier then holds the keys alone and finds a bound again only where the
// key cannot decide (passed_over, queries/best_first.hpp).
template <class T>
struct Plan {
  std::size_t near;
  T near_bound;
  std::size_t far;
  T far_bound;
  T near_key = near_bound;
  T far_key = far_bound;
};

// Whether the tree's plan keys are its bounds (see Plan).
template <class Tree>
constexpr bool plan_keys_are_bounds() noexcept {
  if constexpr (requires { Tree::kPlanKeysAreBounds; }) return Tree::kPlanKeysAreBounds;
  else return true;
}

template <class Tree>
concept SpatialTree = requires(const Tree& tree, std::size_t node, const typename Tree::value_type* q,
                               Distance<DistanceMetric::Euclidean> d) {
  typename Tree::value_type;
  requires std::same_as<std::remove_cv_t<decltype(Tree::kUnit)>, DistanceUnit>;
  { tree.get_point(node) } -> std::same_as<const typename Tree::value_type*>;
  { tree.node_start(node) } -> std::convertible_to<std::size_t>;
  { tree.node_end(node) } -> std::convertible_to<std::size_t>;
  { tree.is_leaf(node) } -> std::same_as<bool>;
  { tree.plan_traversal(d, node, q) } -> std::same_as<Plan<typename Tree::value_type>>;
  { tree.child_lower_bound(d, node, q) } -> std::same_as<typename Tree::value_type>;
  { tree.indices() } -> std::same_as<const std::vector<std::uint64_t>&>;
  { tree.dim() } -> std::convertible_to<std::size_t>;
  { tree.n_points() } -> std::convertible_to<std::size_t>;
  { tree.leaf_size() } -> std::convertible_to<std::size_t>;
  { tree.metric() } -> std::same_as<DistanceMetric>;
  { tree.data_is_reordered() } -> std::same_as<bool>;
};

// The two children of an internal node in the order a search visits them.
struct ChildOrder {
  std::size_t near;
  std::size_t far;
};

// An index that can order a node's children without computing their bounds, give a cheap bound of
// the far child that never exceeds child_lower_bound(far), and answer child_lower_bound(c, q) <=
// limit (child_bound_within) exactly as that comparison would: searches then compute bounds only
// when they can decide something. Its near and far children are those of plan_traversal.
template <class Tree, class D>
concept OrdersChildrenLazily = requires(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q) {
  { tree.order_children(node, q) } -> std::same_as<ChildOrder>;
  { tree.far_plane_bound(d, node, q) } -> std::same_as<typename Tree::value_type>;
  { tree.child_bound_within(d, node, q, typename Tree::value_type{}) } -> std::same_as<bool>;
};

// The distance of rows a and b (n values each) in the tree's unit.
template <SpatialTree Tree, class D, class T = typename Tree::value_type>
T unit_distance(D d, const T* a, const T* b, std::size_t n) {
  if constexpr (Tree::kUnit == DistanceUnit::Working) return d.reduced(a, b, n);
  else return d.metric(a, b, n);
}

// A distance in the tree's unit as k-nearest and approximate answers report it.
template <SpatialTree Tree, class D, class T = typename Tree::value_type>
T reported_distance(D d, T distance) {
  if constexpr (Tree::kUnit == DistanceUnit::Working) return d.output(distance);
  else return distance;
}

// The value in the tree's unit that a radius search compares distances with: in a working unit the
// square of a radius whose output is a square root; any other radius as it is.
template <SpatialTree Tree, class T = typename Tree::value_type>
T radius_threshold(DistanceMetric metric, T radius) {
  if constexpr (Tree::kUnit == DistanceUnit::Working) {
    const bool squared = with_metric(metric, [](auto d) { return decltype(d)::kOutput == OutputForm::SquareRoot; });
    if (squared) return radius * radius;
  }
  return radius;
}

namespace detail {

// The far child's bound as child_lower_bound gives it: the exact searches judge the far child by
// it (a plan's far bound may serve only to order an approximate search, as the random-projection
// tree's squared gap does). An index whose plan_traversal already computed exactly that value says
// so with `kPlanBoundsAreChildBounds`, and it is reused.
template <class Tree, class D>
typename Tree::value_type far_child_bound(const Tree& tree, D d, const Plan<typename Tree::value_type>& plan,
                                          const typename Tree::value_type* q) {
  if constexpr (requires { Tree::kPlanBoundsAreChildBounds; }) {
    if constexpr (Tree::kPlanBoundsAreChildBounds) return plan.far_bound;
  }
  return tree.child_lower_bound(d, plan.far, q);
}

}  // namespace detail

}  // namespace marrowdale::spatial
