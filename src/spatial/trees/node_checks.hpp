// The structural check of a decoded node list, shared by the binary trees' from_parts.
//
// A saved tree comes back from bytes that anyone could have written, so before a search trusts its
// node list the list must be the pre-order of the tree that a build over n_points rows makes: the
// root over [0, n_points); a node with more than leaf_size points is split at the index's own
// middle into its left child (the next node) and its right child (the node after the left
// subtree); every other node is a leaf. Walked with an explicit stack, so a hostile list can
// neither recurse deeply nor point outside itself. Each tree then tests its nodes' geometry against
// the points under them (check_each_node runs those tests, on the pool for large trees).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/panic.hpp"
#include "parallel/pool.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

// `mid(start, end)` is where the index splits a node over [start, end) (start < mid < end);
// `check_split(index, node)` checks an internal node's own fields (it may panic).
template <class Node, class Mid, class CheckSplit>
void check_preorder_nodes(const char* what, const std::vector<Node>& nodes, std::size_t n_points,
                          std::size_t leaf_size, Mid mid, CheckSplit check_split) {
  if (leaf_size == 0) panic("leaf_size must be at least 1");
  struct Expected {
    std::size_t node, start, end;
  };
  std::vector<Expected> stack{{0, 0, n_points}};
  std::size_t next = 0;
  while (!stack.empty()) {
    const Expected e = stack.back();
    stack.pop_back();
    if (e.node != next || e.node >= nodes.size()) panic(str_cat(what, " nodes are not in pre-order at node ", e.node));
    ++next;
    const Node& n = nodes[e.node];
    if (n.start != e.start || n.end != e.end) {
      panic(str_cat(what, " node ", e.node, " covers [", n.start, ", ", n.end, "), expected [", e.start, ", ", e.end,
                    ")"));
    }
    if (e.end - e.start <= leaf_size) {
      if (n.left != kNoChild || n.right != kNoChild) panic(str_cat(what, " node ", e.node, " must be a leaf"));
      continue;
    }
    if (n.left != e.node + 1 || n.right == kNoChild || n.right <= n.left) {
      panic(str_cat(what, " node ", e.node, " has invalid children"));
    }
    check_split(e.node, n);
    const std::size_t m = mid(e.start, e.end);
    stack.push_back({static_cast<std::size_t>(n.right), m, e.end});
    stack.push_back({static_cast<std::size_t>(n.left), e.start, m});
  }
  if (next != nodes.size()) panic(str_cat(what, " lists ", nodes.size(), " nodes, its structure ", next));
}

// Trees of at least this many points test their nodes' geometry on the worker pool.
inline constexpr std::size_t kParallelCheckPoints = std::size_t{1} << 15;

// check(k) for every node k below `nodes`, for a tree of n_points points; each node tests the
// points under it, so a large tree's nodes are tested side by side. A refusal is that of the lowest
// failing node, as a run in node order would report it.
template <class Check>
void check_each_node(std::size_t nodes, std::size_t n_points, Check&& check) {
  if (n_points < kParallelCheckPoints) {
    for (std::size_t k = 0; k < nodes; ++k) check(k);
    return;
  }
  parallel::parallel_for(nodes, check);
}

}  // namespace marrowdale::spatial
