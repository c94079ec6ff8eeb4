// BruteForce<T>: the exhaustive index: the prepared points and one leaf over all of them, so every
// search compares the query with every point. It offers the traversal contract like the trees
// (its only node is a leaf, so plan_traversal and child_lower_bound never run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "spatial/spatial_tree.hpp"
#include "spatial/trees/point_store.hpp"

namespace marrowdale::spatial {

struct BFNode {
  std::uint64_t start;
  std::uint64_t end;
};

// The build options of a brute-force index.
struct BruteForceOptions {
  DistanceMetric metric = DistanceMetric::Euclidean;
};

// The decoded fields of a brute-force index: the store's, its one node and its leaf size.
template <class T>
struct BruteForceParts {
  PointStoreParts<T> points;
  std::vector<BFNode> nodes;
  std::size_t leaf_size = 0;
};

template <class T>
class BruteForce : public PointStore<T> {
 public:
  using value_type = T;
  using Options = BruteForceOptions;
  static constexpr DistanceUnit kUnit = DistanceUnit::Working;

  // Stops for input that is not 2-D. The points stay in the input order (also the tree order).
  static BruteForce build(NdArray<T> data, const BruteForceOptions& options);
  static BruteForce build(NdArray<T> data, DistanceMetric metric) {
    return build(std::move(data), BruteForceOptions{metric});
  }
  // Rebuilds an index from decoded fields; stops unless they are those a build makes: one node
  // {0, n_points}, identity indices, leaf_size n_points, rows in tree order.
  static BruteForce from_parts(BruteForceParts<T> parts);

  std::size_t node_start(std::size_t) const noexcept { return 0; }
  std::size_t node_end(std::size_t) const noexcept { return this->n_points_; }
  bool is_leaf(std::size_t) const noexcept { return true; }
  template <class D>
  Plan<T> plan_traversal(D, std::size_t, const T*) const {
    panic("plan_traversal called on a leaf");
  }
  template <class D>
  T child_lower_bound(D, std::size_t, const T*) const {
    panic("child_lower_bound called on an index without internal nodes");
  }
  std::size_t leaf_size() const noexcept { return this->n_points_; }
  std::vector<BFNode> nodes() const { return {BFNode{0, this->n_points_}}; }

 private:
  explicit BruteForce(NdArray<T> data, DistanceMetric metric);
  explicit BruteForce(BruteForceParts<T>&& parts);
};

extern template class BruteForce<double>;
extern template class BruteForce<float>;

}  // namespace marrowdale::spatial
