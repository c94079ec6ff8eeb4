// VPTree<T>: a vantage-point tree over a 2-D point set; every distance is the metric distance
// (square root of the working distance under Euclidean and Cosine, the working distance otherwise).
//
// An internal node moves its vantage point (chosen by the selection rule) to its first position and
// splits the other rows at the median of their distances to it: the vantage point and the nearer
// half go left, the farther half right, and the median is the node's `radius`. Every node also keeps
// the mean of its rows (`center`) and the largest distance from it (`bounding_radius`), which bound
// a query's distance to the node's rows, lowered by what rounding in T may cost (RoundedGap,
// common.hpp); the near child is chosen by the distance to the vantage point alone. Nodes are
// numbered in pre-order; the tree is built once and never changed.
//
// Selection: First takes the node's first row; Random one drawn row; Variance the best-spread of
// `sample_size` drawn rows. Random and Variance seed a generator from the clock at every node, so
// two builds over the same points generally differ.
//
// Layout for searches as in the other trees: small nodes in one array, the centres in one flat array
// (node i's at centers[i·dim]), Owned points in tree order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "spatial/spatial_tree.hpp"
#include "spatial/trees/node_tree.hpp"
#include "spatial/trees/point_store.hpp"

namespace marrowdale::spatial {

template <class T>
struct VPNode {
  std::uint64_t start;  // an internal node's vantage point stands here
  std::uint64_t end;
  std::uint64_t left;   // kNoChild in a leaf
  std::uint64_t right;  // kNoChild in a leaf
  T radius;             // the split distance; 0 in a leaf
  T bounding_radius;
};

// The build options of a vantage-point tree.
struct VPTreeOptions {
  std::size_t leaf_size = 20;
  DistanceMetric metric = DistanceMetric::Euclidean;
  VantagePointSelection selection{VantagePointSelection::Kind::Variance, kVarianceSampleSize};
};

// The decoded fields of a vantage-point tree.
template <class T>
struct VPTreeParts {
  PointStoreParts<T> points;
  std::vector<VPNode<T>> nodes;
  std::vector<T> centers;
  std::size_t leaf_size = 0;
  VantagePointSelection selection;
};

template <class T>
class VPTree : public NodeTree<T, VPNode<T>> {
  using Base = NodeTree<T, VPNode<T>>;
  using Base::leaf_size_;
  using Base::nodes_;

 public:
  using value_type = T;
  using Options = VPTreeOptions;
  static constexpr DistanceUnit kUnit = DistanceUnit::Metric;
  static constexpr bool kPlanBoundsAreChildBounds = true;

  // Builds the tree; stops for input that is not 2-D or a zero leaf size. NaN distances stop
  // nothing: they order after every number.
  static VPTree build(NdArray<T> data, const VPTreeOptions& options);
  static VPTree build(NdArray<T> data, std::size_t leaf_size, DistanceMetric metric,
                      VantagePointSelection selection) {
    return build(std::move(data), VPTreeOptions{leaf_size, metric, selection});
  }
  static VPTree from_parts(VPTreeParts<T> parts);

  // ---- traversal contract ----

  template <class D>
  Plan<T> plan_traversal(D d, std::size_t node, const T* q) const {
    const VPNode<T>& n = nodes_[node];
    if (n.left == kNoChild) panic("plan_traversal called on a leaf");
    // Equal or NaN goes right.
    const bool left_near = d.metric(q, this->get_point(n.start), this->dim_) < n.radius;
    const std::size_t near = left_near ? n.left : n.right;
    const std::size_t far = left_near ? n.right : n.left;
    return {near, child_lower_bound(d, near, q), far, child_lower_bound(d, far, q)};
  }

  // maxNum(distance to the child's centre − its bounding radius, 0), lowered by what rounding in T
  // may cost (RoundedGap), so that no row's distance as a leaf computes it lies below it; a distance
  // whose working sum overflowed counts as that of the largest finite sum.
  template <class D>
  T child_lower_bound(D d, std::size_t child, const T* q) const {
    const T to_centre = d.metric_from_reduced(overflow_as_largest(d.reduced(q, center(child), this->dim_)));
    return gap_.below(d, to_centre, nodes_[child].bounding_radius);
  }

  // ---- structure ----
  const std::vector<T>& centers() const noexcept { return centers_; }
  const T* center(std::size_t node) const noexcept { return centers_.data() + node * this->dim_; }
  const VantagePointSelection& selection() const noexcept { return selection_; }

 private:
  VPTree(NdArray<T> data, const VPTreeOptions& options);
  explicit VPTree(VPTreeParts<T>&& parts);
  struct Scratch;
  template <class D>
  std::size_t build_recursive(D d, std::size_t start, std::size_t end, Scratch& scratch);
  template <class D>
  std::size_t vantage_position(D d, std::size_t start, std::size_t end) const;
  void check_nodes() const;
  // Checks that every node's ball (centre and bounding radius) holds each point under it.
  void check_distances() const;

  std::vector<T> centers_;
  VantagePointSelection selection_;
  // The rounding allowance of the bounds, for rows of dim columns (derived, never saved).
  RoundedGap<T> gap_;
};

extern template class VPTree<double>;
extern template class VPTree<float>;

}  // namespace marrowdale::spatial
