// Preparing an index's points: shape check, contiguity, unit rows under Cosine, tree order.
#include "spatial/trees/point_set.hpp"

#include <cstring>

namespace marrowdale::spatial {

// Takes the array over and returns it with its row and column counts; a strided view is made
// contiguous, and under Cosine storage that is not Owned is copied too, so the in-place scaling
// below writes to the copy rather than to the storage it came in.
template <class T>
PointSet<T> prepare_points(NdArray<T> data, DistanceMetric metric) {
  if (data.ndim() != 2) panic("Expected 2D array (n_points, dim)");
  const std::size_t n = data.dims()[0];
  const std::size_t dim = data.dims()[1];
  const bool cosine = metric == DistanceMetric::Cosine;
  if (data.storage().is_strided() || (cosine && !data.storage().is_owned())) data = data.to_contiguous();
  if (cosine) {
    std::span<T> all = data.as_mut_slice();
    for (std::size_t i = 0; i < n; ++i) {
      T* row = all.data() + i * dim;
      normalize_into(std::span<const T>(row, dim), row);  // element-wise: reads x before writing it
    }
  }
  return PointSet<T>{std::move(data), n, dim};
}

// Gathers input row indices[p] into row p of a fresh buffer, so indices must hold n_points
// entries, each below n_points; with indices {2, 0, 1}, new row 0 is old row 2 and new row 1 is
// old row 0.
template <class T>
bool reorder_rows(PointSet<T>& points, const std::vector<std::uint64_t>& indices) {
  if (!points.data.storage().is_owned()) return false;
  const std::size_t dim = points.dim;
  const T* src = points.data.as_slice_unchecked().data();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(checked_mul(points.n_points, dim));
  constexpr std::size_t kAhead = 16;  // a gather through indices: fetch rows ahead of use
  for (std::size_t p = 0; p < points.n_points; ++p) {
    if (p + kAhead < points.n_points) __builtin_prefetch(src + indices[p + kAhead] * dim);
    // With no columns there is nothing to copy.
    if (dim) std::memcpy(out.data() + p * dim, src + indices[p] * dim, dim * sizeof(T));
  }
  // The old buffer is replaced only after the gather, since src reads it until the last row.
  points.data = NdArray<T>::from_vec(Shape::d2(points.n_points, dim), std::move(out));
  return true;
}

template PointSet<double> prepare_points(NdArray<double>, DistanceMetric);
template PointSet<float> prepare_points(NdArray<float>, DistanceMetric);
template bool reorder_rows(PointSet<double>&, const std::vector<std::uint64_t>&);
template bool reorder_rows(PointSet<float>&, const std::vector<std::uint64_t>&);

}  // namespace marrowdale::spatial
