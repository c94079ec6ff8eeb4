// KDTree<T>: a binary tree of axis-aligned boxes over a 2-D point set.
//
// Every node covers a contiguous range of tree positions and stores the bounding box of its rows;
// an internal node splits its range at the median of its rows along the column of widest spread
// (linear-time selection), the left child over [start, mid), the right over [mid, end), mid =
// start + n/2. Nodes are numbered in pre-order. The tree is built once and never changed, so any
// number of searches read it concurrently.
//
// Layout for searches: node records are small and contiguous; the boxes of all nodes live in one
// flat array (node i's minima at boxes[2·i·dim], maxima right after); Owned points are stored in
// tree order, so a leaf's rows are one contiguous run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "spatial/spatial_tree.hpp"
#include "spatial/trees/point_store.hpp"

namespace marrowdale::spatial {

template <class T>
struct KDNode {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t left;   // kNoChild in a leaf
  std::uint64_t right;  // kNoChild in a leaf
  std::uint64_t axis;
  T split;
};

// The build options of a k-d tree.
struct KDTreeOptions {
  std::size_t leaf_size = 20;
  DistanceMetric metric = DistanceMetric::Euclidean;
};

// The decoded fields of a k-d tree: the store's, its nodes, their boxes (flat: node i's minima at
// boxes[2·i·dim], its maxima right after) and the leaf size.
template <class T>
struct KDTreeParts {
  PointStoreParts<T> points;
  std::vector<KDNode<T>> nodes;
  std::vector<T> boxes;
  std::size_t leaf_size = 0;
};

template <class T>
class KDTree : public PointStore<T> {
 public:
  using value_type = T;
  using Options = KDTreeOptions;
  static constexpr DistanceUnit kUnit = DistanceUnit::Working;
  // plan_traversal's bounds are child_lower_bound's values (searches may reuse them).
  static constexpr bool kPlanBoundsAreChildBounds = true;

  // Builds the tree; stops for input that is not 2-D, a zero leaf size, or a NaN on a split column.
  static KDTree build(NdArray<T> data, const KDTreeOptions& options);
  static KDTree build(NdArray<T> data, std::size_t leaf_size, DistanceMetric metric) {
    return build(std::move(data), KDTreeOptions{leaf_size, metric});
  }
  // Rebuilds a tree from decoded fields; stops unless they hold every invariant of a built tree.
  static KDTree from_parts(KDTreeParts<T> parts);

  // ---- traversal contract (get_point and the point accessors come from the store) ----
  std::size_t node_start(std::size_t node) const noexcept { return nodes_[node].start; }
  std::size_t node_end(std::size_t node) const noexcept { return nodes_[node].end; }
  bool is_leaf(std::size_t node) const noexcept { return nodes_[node].left == kNoChild; }
  std::size_t leaf_size() const noexcept { return leaf_size_; }

  template <class D>
  Plan<T> plan_traversal(D d, std::size_t node, const T* q) const {
    const KDNode<T>& n = nodes_[node];
    if (n.left == kNoChild) panic("plan_traversal called on a leaf");
    // Equal or NaN goes right.
    const bool left_near = q[n.axis] < n.split;
    const std::size_t near = left_near ? n.left : n.right;
    const std::size_t far = left_near ? n.right : n.left;
    return {near, child_lower_bound(d, near, q), far, child_lower_bound(d, far, q)};
  }

  // The working distance from q to the nearest point of the child's box (0 inside it).
  template <class D>
  T child_lower_bound(D, std::size_t child, const T* q) const noexcept {
    const T* lo = box_min(child);
    const T* hi = box_max(child);
    T s = D::template start<T>();
    for (std::size_t j = 0; j < this->dim_; ++j) {
      // minNum(maxNum(q, lo), hi) written as comparisons, which compile to min/max instructions
      // rather than library calls. Same bound bit for bit: only a NaN q[j] is treated otherwise (it
      // stays NaN instead of becoming lo or hi), and then p - q[j] is NaN either way.
      T p = q[j];
      p = p < lo[j] ? lo[j] : p;
      p = p > hi[j] ? hi[j] : p;
      s = D::add(s, p - q[j]);
    }
    return s;
  }

  // ---- structure (for inspection and saving) ----
  const std::vector<KDNode<T>>& nodes() const noexcept { return nodes_; }
  const std::vector<T>& boxes() const noexcept { return boxes_; }
  const T* box_min(std::size_t node) const noexcept { return boxes_.data() + 2 * node * this->dim_; }
  const T* box_max(std::size_t node) const noexcept { return boxes_.data() + (2 * node + 1) * this->dim_; }

 private:
  KDTree(NdArray<T> data, const KDTreeOptions& options);
  KDTree(KDTreeParts<T>&& parts);
  std::size_t build_recursive(std::size_t start, std::size_t end, std::vector<std::pair<T, std::uint64_t>>& scratch);
  void check_nodes() const;

  std::vector<KDNode<T>> nodes_;
  std::vector<T> boxes_;
  std::size_t box_values_ = 0;  // 2 × dim, checked once: the values of one node's box
  std::size_t leaf_size_ = 0;
};

extern template class KDTree<double>;
extern template class KDTree<float>;

}  // namespace marrowdale::spatial
