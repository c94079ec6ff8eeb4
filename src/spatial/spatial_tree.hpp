// The traversal contract through which every search walks an index, and the neighbour list.
//
// Searches (k-nearest, radius, and later approximate search and density) are written once as
// templates over a tree type that offers, resolved at compile time (no virtual call per node):
//
//   using value_type = T;                                   float or double
//   const T* get_point(std::size_t position) const;         the point at a tree position
//   std::size_t node_start(node), node_end(node);           the node's positions [start, end)
//   bool is_leaf(node);
//   Plan<T> plan_traversal(Distance d, node, const T* q);   internal nodes only: near child first
//   T child_lower_bound(Distance d, node, const T* q);      a bound of q's distance to a child
//   indices(), dim(), n_points(), leaf_size(), metric(), data_is_reordered()
//
// Node 0 is the root over positions [0, n_points). Bounds are in the index's comparison unit (the
// working distance for the k-d and brute-force indexes). `Distance` is the compile-time metric of
// common.hpp, chosen once per query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "spatial/common.hpp"

namespace marrowdale::spatial {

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

template <class T>
struct Plan {
  std::size_t near;
  T near_bound;
  std::size_t far;
  T far_bound;
};

}  // namespace marrowdale::spatial
