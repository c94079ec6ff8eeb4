// BruteForce<T>: the exhaustive index: the prepared points and one leaf over all of them, so every
// search compares the query with every point. It offers the traversal contract like the trees
// (its only node is a leaf, so plan_traversal and child_lower_bound never run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "spatial/spatial_tree.hpp"
#include "spatial/trees/point_set.hpp"

namespace marrowdale::spatial {

struct BFNode {
  std::uint64_t start;
  std::uint64_t end;
};

template <class T>
class BruteForce {
 public:
  using value_type = T;

  // Stops for input that is not 2-D. The points stay in the input order (also the tree order).
  static BruteForce build(NdArray<T> data, DistanceMetric metric);

  const T* get_point(std::size_t position) const noexcept { return base_ + position * dim_; }
  std::size_t node_start(std::size_t) const noexcept { return 0; }
  std::size_t node_end(std::size_t) const noexcept { return n_points_; }
  bool is_leaf(std::size_t) const noexcept { return true; }
  template <class D>
  Plan<T> plan_traversal(D, std::size_t, const T*) const {
    panic("plan_traversal called on a leaf");
  }
  template <class D>
  T child_lower_bound(D, std::size_t, const T*) const {
    panic("child_lower_bound called on an index without internal nodes");
  }

  const std::vector<std::uint64_t>& indices() const noexcept { return indices_; }
  const NdArray<T>& data() const noexcept { return data_; }
  std::size_t n_points() const noexcept { return n_points_; }
  std::size_t dim() const noexcept { return dim_; }
  std::size_t leaf_size() const noexcept { return n_points_; }
  DistanceMetric metric() const noexcept { return metric_; }
  bool data_is_reordered() const noexcept { return true; }
  std::vector<BFNode> nodes() const { return {BFNode{0, n_points_}}; }

 private:
  BruteForce(PointSet<T> points, DistanceMetric metric);

  std::vector<std::uint64_t> indices_;
  NdArray<T> data_;
  const T* base_ = nullptr;
  std::size_t n_points_ = 0;
  std::size_t dim_ = 0;
  DistanceMetric metric_ = DistanceMetric::Euclidean;
};

extern template class BruteForce<double>;
extern template class BruteForce<float>;

}  // namespace marrowdale::spatial
