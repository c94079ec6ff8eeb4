// ProjectionReducer: reduces a data matrix to fewer columns by one fixed random projection.
//
// A reducer is made from data (fit_transform, which also returns the projected data) or rebuilt
// from stored fields (from_parts); it never changes afterwards and may be read from several threads.
// Data is float64 or float32 (widened to float64 before it is multiplied); the result is float64.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "projection/random_projection.hpp"

namespace marrowdale::projection {

class ProjectionReducer {
 public:
  explicit ProjectionReducer(RandomProjection projection) noexcept : projection_(std::move(projection)) {}

  // Builds a reducer for the columns of `data` (shape[1]) with RandomProjection::create and applies
  // it to `data`. Stops with an index-out-of-range panic for data of fewer than two dimensions
  // (before any draw), with the "not implemented" panic of RandomProjection::create for a Sparse
  // type, and with "matmul requires 1D or 2D arrays" for data of more than two dimensions.
  template <class T>
  static std::pair<ProjectionReducer, NdArray<double>> fit_transform(const NdArray<T>& data, std::size_t output_dim,
                                                                     const ProjectionType& type,
                                                                     Generator& generator);

  // A reducer rebuilt from stored fields, or the reason they do not form one (RandomProjection::
  // from_parts).
  static std::variant<ProjectionReducer, std::string> from_parts(std::uint64_t input_dim, std::uint64_t output_dim,
                                                                 const ProjectionType& type,
                                                                 NdArray<double> matrix);

  // data [n, input_dim] times the matrix, [n, output_dim] (RandomProjection::transform, with its stops).
  template <class T>
  NdArray<double> transform(const NdArray<T>& data) const {
    return projection_.transform(data);
  }

  const RandomProjection& projection() const noexcept { return projection_; }
  std::size_t input_dim() const noexcept { return projection_.input_dim(); }
  std::size_t output_dim() const noexcept { return projection_.output_dim(); }

 private:
  RandomProjection projection_;
};

extern template std::pair<ProjectionReducer, NdArray<double>> ProjectionReducer::fit_transform(
    const NdArray<double>&, std::size_t, const ProjectionType&, Generator&);
extern template std::pair<ProjectionReducer, NdArray<double>> ProjectionReducer::fit_transform(
    const NdArray<float>&, std::size_t, const ProjectionType&, Generator&);

}  // namespace marrowdale::projection
