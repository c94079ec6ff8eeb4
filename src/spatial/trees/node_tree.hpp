// NodeTree<T, Node>: the point store plus a pre-order list of binary nodes and the leaf size, which
// the k-d, ball, vantage-point and random-projection trees share. Every node covers the tree
// positions [start, end) and names its children (kNoChild in a leaf), so the structural half of the
// traversal contract reads the same fields in every tree and is written here once; each tree adds
// its own node fields, its bounds and its traversal order.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "spatial/spatial_tree.hpp"
#include "spatial/trees/point_store.hpp"

namespace marrowdale::spatial {

template <class T, class Node>
class NodeTree : public PointStore<T> {
 public:
  std::size_t node_start(std::size_t node) const noexcept { return nodes_[node].start; }
  std::size_t node_end(std::size_t node) const noexcept { return nodes_[node].end; }
  bool is_leaf(std::size_t node) const noexcept { return nodes_[node].left == kNoChild; }
  std::size_t leaf_size() const noexcept { return leaf_size_; }

  // The nodes in pre-order (for inspection and saving).
  const std::vector<Node>& nodes() const noexcept { return nodes_; }

 protected:
  // Before a build: the points and the leaf size; the build fills the nodes.
  NodeTree(NdArray<T> data, DistanceMetric metric, std::size_t leaf_size)
      : PointStore<T>(std::move(data), metric), leaf_size_(leaf_size) {}
  // From decoded fields, which the tree's from_parts checks afterwards.
  NodeTree(PointStoreParts<T>&& points, std::vector<Node>&& nodes, std::size_t leaf_size)
      : PointStore<T>(std::move(points)), nodes_(std::move(nodes)), leaf_size_(leaf_size) {}

  std::vector<Node> nodes_;
  std::size_t leaf_size_ = 0;
};

}  // namespace marrowdale::spatial
