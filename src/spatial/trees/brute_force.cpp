// Brute-force index construction.
#include "spatial/trees/brute_force.hpp"

#include <numeric>

namespace marrowdale::spatial {

template <class T>
BruteForce<T>::BruteForce(PointSet<T> points, DistanceMetric metric)
    : data_(std::move(points.data)), n_points_(points.n_points), dim_(points.dim), metric_(metric) {}

template <class T>
BruteForce<T> BruteForce<T>::build(NdArray<T> data, DistanceMetric metric) {
  BruteForce index(prepare_points(std::move(data), metric), metric);
  index.indices_.resize(index.n_points_);
  std::iota(index.indices_.begin(), index.indices_.end(), std::uint64_t{0});
  index.base_ = index.data_.as_slice_unchecked().data();
  return index;
}

template class BruteForce<double>;
template class BruteForce<float>;

}  // namespace marrowdale::spatial
