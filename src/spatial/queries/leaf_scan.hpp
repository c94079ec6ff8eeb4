// The leaf scan shared by the searches: every point of a leaf with its distance in the index's unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

// Calls visit(distance, input row) for the points of leaf `node` in tree-position order.
template <SpatialTree Tree, class D, class Visit>
void scan_leaf(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q, Visit&& visit) {
  const std::size_t dim = tree.dim();
  const auto& indices = tree.indices();
  const std::size_t end = tree.node_end(node);
  for (std::size_t i = tree.node_start(node); i < end; ++i) {
    visit(unit_distance<Tree>(d, q, tree.get_point(i), dim), indices[i]);
  }
}

}  // namespace marrowdale::spatial
