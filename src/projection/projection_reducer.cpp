// ProjectionReducer: fitting and rebuilding.
#include "projection/projection_reducer.hpp"

#include "base/panic.hpp"

namespace marrowdale::projection {

// Instantiated below for double and float data only; those two element types are the only ones
// that link.
template <class T>
std::pair<ProjectionReducer, NdArray<double>> ProjectionReducer::fit_transform(const NdArray<T>& data,
                                                                               std::size_t output_dim,
                                                                               const ProjectionType& type,
                                                                               Generator& generator) {
  // The column count is read before anything is drawn, so data without one leaves the generator as
  // it was.
  if (data.ndim() < 2) {
    panic(str_cat("index out of range: projection data needs a second dimension, got an array of ", data.ndim(),
                  " dimension", data.ndim() == 1 ? "" : "s"));
  }
  // The column count comes from dims()[1]. RandomProjection::create then draws input_dim *
  // output_dim standard normals from `generator`, or stops for a Sparse type before drawing
  // anything.
  ProjectionReducer reducer(RandomProjection::create(data.dims()[1], output_dim, type, generator));
  // The matrix was built from this data's own column count, so the input_dim mismatch stop cannot
  // fire here. A stop for data of more than two dimensions comes only after the matrix has been
  // drawn, so the generator has already advanced.
  NdArray<double> projected = reducer.transform(data);
  // RandomProjection declares only move operations, which removes its copy constructor, so the
  // reducer has to be moved into the pair.
  return {std::move(reducer), std::move(projected)};
}

std::variant<ProjectionReducer, std::string> ProjectionReducer::from_parts(std::uint64_t input_dim,
                                                                           std::uint64_t output_dim,
                                                                           const ProjectionType& type,
                                                                           NdArray<double> matrix) {
  auto projection = RandomProjection::from_parts(input_dim, output_dim, type, std::move(matrix));
  // A refusal returns the reason string as the string alternative. The matrix has already been
  // moved into RandomProjection::from_parts and is not given back.
  if (auto* error = std::get_if<std::string>(&projection)) return std::move(*error);
  // std::get on the moved variant moves the projection out instead of copying it.
  return ProjectionReducer(std::get<RandomProjection>(std::move(projection)));
}

template std::pair<ProjectionReducer, NdArray<double>> ProjectionReducer::fit_transform(const NdArray<double>&,
                                                                                        std::size_t,
                                                                                        const ProjectionType&,
                                                                                        Generator&);
template std::pair<ProjectionReducer, NdArray<double>> ProjectionReducer::fit_transform(const NdArray<float>&,
                                                                                        std::size_t,
                                                                                        const ProjectionType&,
                                                                                        Generator&);

}  // namespace marrowdale::projection
