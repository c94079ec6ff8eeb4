// PointSet<T>: the prepared points that every index holds, and the steps that prepare them.
//
// An index takes its input NdArray over. prepare_points checks it is 2-D ("Expected 2D array
// (n_points, dim)"), makes a view contiguous, and under Cosine copies non-Owned storage and scales
// every row to unit length (zero rows stay zero). Owned data is later rewritten in tree order
// (reorder_rows) so that a leaf's rows are contiguous; External/Buffer data (the caller's memory,
// read in place) keeps the input order and is read through `indices`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "array/ndarray.hpp"
#include "spatial/common.hpp"

namespace marrowdale::spatial {

template <class T>
struct PointSet {
  NdArray<T> data;
  std::size_t n_points = 0;
  std::size_t dim = 0;
};

template <class T>
PointSet<T> prepare_points(NdArray<T> data, DistanceMetric metric);

// Rewrites Owned data so that row p holds input row indices[p]; returns whether it did (false for
// External and Buffer storage, which is left in the input order).
template <class T>
bool reorder_rows(PointSet<T>& points, const std::vector<std::uint64_t>& indices);

extern template PointSet<double> prepare_points(NdArray<double>, DistanceMetric);
extern template PointSet<float> prepare_points(NdArray<float>, DistanceMetric);
extern template bool reorder_rows(PointSet<double>&, const std::vector<std::uint64_t>&);
extern template bool reorder_rows(PointSet<float>&, const std::vector<std::uint64_t>&);

}  // namespace marrowdale::spatial
