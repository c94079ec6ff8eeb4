// RPTree<T>: a random-projection tree over a 2-D point set.
//
// Every internal node draws a random direction from the tree's own generator (one per internal node,
// in pre-order) and splits its rows at the median of their projections onto it; `split` is that
// median projection. The generator is seeded from the caller's seed and kept, so the same points,
// options and seed give the same tree. Nodes are numbered in pre-order; the tree is built once and
// never changed.
//
// Search bounds (working units): a query goes to the left child when its projection x is at most
// `split`; the near bound is 0 and the far bound (x − split)², which approximate search uses to
// order its frontier. child_lower_bound is 0, so the exact searches, which judge the far child by
// it, visit every node: the squared gap is a bound of the Euclidean working distance only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "projection/random_projection.hpp"
#include "random/generator.hpp"
#include "spatial/spatial_tree.hpp"
#include "spatial/trees/node_tree.hpp"
#include "spatial/trees/point_store.hpp"

namespace marrowdale::spatial {

using projection::ProjectionDirection;
using projection::ProjectionType;

struct RPNode {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t left;   // kNoChild in a leaf
  std::uint64_t right;  // kNoChild in a leaf
  ProjectionDirection direction;  // Empty in a leaf
  double split = 0.0;             // 0 in a leaf
};

// The build options of a random-projection tree.
struct RPTreeOptions {
  std::size_t leaf_size = 20;
  DistanceMetric metric = DistanceMetric::Euclidean;
  ProjectionType projection = ProjectionType::gaussian();
  std::uint64_t seed = 0;
};

// The decoded fields of a random-projection tree.
template <class T>
struct RPTreeParts {
  PointStoreParts<T> points;
  std::vector<RPNode> nodes;
  std::size_t leaf_size = 0;
  ProjectionType projection;
  Generator::State rng{};
};

template <class T>
class RPTree : public NodeTree<T, RPNode> {
  using Base = NodeTree<T, RPNode>;
  using Base::leaf_size_;
  using Base::nodes_;

 public:
  using value_type = T;
  using Options = RPTreeOptions;
  static constexpr DistanceUnit kUnit = DistanceUnit::Working;

  // Builds the tree; stops for input that is not 2-D, a zero leaf size, a NaN projection among the
  // rows of a split node, or a sparse projection over rows without columns (refusal_of tells).
  static RPTree build(NdArray<T> data, const RPTreeOptions& options);
  static RPTree from_parts(RPTreeParts<T> parts);

  // Why a build of n_points rows of `dim` columns under these options cannot draw its directions,
  // or nothing when it can (checked before any work by the callers that raise a Python error).
  static std::optional<std::string> refusal_of(std::size_t n_points, std::size_t dim, const RPTreeOptions& options);

  // ---- traversal contract ----

  template <class D>
  Plan<T> plan_traversal(D, std::size_t node, const T* q) const {
    const RPNode& n = nodes_[node];
    if (n.left == kNoChild) panic("plan_traversal called on a leaf");
    const double x = n.direction.project(std::span<const T>(q, this->dim_));
    // Equal goes left; NaN goes right.
    const bool left_near = x <= n.split;
    const double gap = x - n.split;
    const T far_bound = static_cast<T>(gap * gap);
    if (left_near) return {static_cast<std::size_t>(n.left), T(0), static_cast<std::size_t>(n.right), far_bound};
    return {static_cast<std::size_t>(n.right), T(0), static_cast<std::size_t>(n.left), far_bound};
  }

  template <class D>
  T child_lower_bound(D, std::size_t, const T*) const noexcept {
    return T(0);
  }

  // ---- structure ----
  const ProjectionType& projection_type() const noexcept { return projection_; }
  const Generator& rng() const noexcept { return rng_; }

 private:
  RPTree(NdArray<T> data, const RPTreeOptions& options);
  explicit RPTree(RPTreeParts<T>&& parts);
  std::size_t build_recursive(std::size_t start, std::size_t end);
  void check_nodes() const;
  // Checks that every internal node's direction has unit length and that its children lie on
  // their sides of its split along it.
  void check_splits() const;

  ProjectionType projection_;
  Generator rng_;
};

extern template class RPTree<double>;
extern template class RPTree<float>;

}  // namespace marrowdale::spatial
