// PointStore<T>: the prepared points that every index holds, and the steps that prepare them.
//
// An index is a PointStore plus its own nodes and extras: the store owns the points (`data`), the
// permutation `indices` from tree position to input row, the counts, the metric and whether the
// rows were rewritten in tree order; it answers `get_point` and the read-only accessors of the
// traversal contract for every index alike.
//
// Preparing (the constructor): the input must be 2-D ("Expected 2D array (n_points, dim)"); a view
// is made contiguous; under Cosine non-Owned storage is copied and every row scaled to unit length
// (zero rows stay zero). A build then permutes `indices` and calls `reorder_rows`: Owned data is
// rewritten in tree order so that a leaf's rows are contiguous; External/Buffer data (the caller's
// memory, read in place) keeps the input order and is read through `indices`.
//
// Sizes: every count an index derives from `dim` (boxes, centres, per-node values) goes through
// `values_for`, which refuses with SizeError (a ValueError in Python) what does not fit in size_t
// instead of wrapping: a dimension is the caller's number, possibly near 2^64 when there are no rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "array/ndarray.hpp"
#include "spatial/common.hpp"

namespace marrowdale::spatial {

// The decoded fields of the store, as a saved index lists them; each index's parts add its own.
template <class T>
struct PointStoreParts {
  std::vector<std::uint64_t> indices;
  NdArray<T> data;
  DistanceMetric metric = DistanceMetric::Euclidean;
  bool data_is_reordered = false;
};

template <class T>
class PointStore {
 public:
  using value_type = T;

  // The point at a tree position.
  const T* get_point(std::size_t position) const noexcept {
    return stored_row(data_is_reordered_ ? position : indices_[position]);
  }

  const std::vector<std::uint64_t>& indices() const noexcept { return indices_; }
  const NdArray<T>& data() const noexcept { return data_; }
  std::size_t n_points() const noexcept { return n_points_; }
  std::size_t dim() const noexcept { return dim_; }
  DistanceMetric metric() const noexcept { return metric_; }
  bool data_is_reordered() const noexcept { return data_is_reordered_; }

  // Row s of `data` as stored (tree order when reordered, input order otherwise).
  const T* stored_row(std::size_t s) const noexcept { return base_ + s * dim_; }

  // count × dim, refused with SizeError when so many values of T could not be held in memory.
  std::size_t values_for(std::size_t count) const;

  // For every input row, the row of `data` that holds it (the inverse of `indices` when the data
  // was reordered, the identity otherwise).
  std::vector<std::uint64_t> stored_rows_of_input() const;
  // All points as float64 rows in input-row order, [n_points, dim].
  NdArray<double> input_rows_f64() const;
  // All points as stored (in T, scaled under Cosine) but in input-row order, [n_points, dim].
  NdArray<T> input_rows() const;
  // The named input rows, in the order given, as float64 rows [rows.size(), dim]; every row must
  // be below n_points (checked first, nothing is copied otherwise).
  NdArray<double> input_rows_f64(std::span<const std::int64_t> rows) const;

 protected:
  // Prepares the points as described above; `indices` is the identity until a build permutes it.
  PointStore(NdArray<T> data, DistanceMetric metric);
  // Decoded fields, taken as they are (check_parts first).
  explicit PointStore(PointStoreParts<T>&& parts);

  PointStore(PointStore&& other) noexcept = default;
  PointStore& operator=(PointStore&& other) noexcept = default;
  ~PointStore() = default;

  // Rewrites Owned data so that row p holds input row indices[p] (data_is_reordered becomes true);
  // External and Buffer storage are left in the input order.
  void reorder_rows();

  // Checks of decoded fields shared by every index: 2-D data with contiguous storage and `indices` a
  // permutation of its rows (or, when `identity` is asked, 0, 1, 2, ...).
  static void check_parts(const PointStoreParts<T>& parts, bool identity);

  std::vector<std::uint64_t> indices_;
  NdArray<T> data_;
  const T* base_ = nullptr;  // the contiguous elements of data_
  std::size_t n_points_ = 0;
  std::size_t dim_ = 0;
  DistanceMetric metric_ = DistanceMetric::Euclidean;
  bool data_is_reordered_ = false;

 private:
  void refresh_base() { base_ = data_.as_slice_unchecked().data(); }
};

extern template class PointStore<double>;
extern template class PointStore<float>;

// What a build copies or writes before its first node, made in runs with an interruption point
// between two runs: an input of millions of rows is hundreds of megabytes, whose copying (and first
// touch) takes a noticeable part of a second.
//
// An owned row-major copy of `data`, as NdArray::to_contiguous makes it (data that is not 2-D, or
// a strided view, is copied by to_contiguous itself).
template <class T>
NdArray<T> copy_in_runs(const NdArray<T>& data);
// The identity permutation 0, 1, ..., n - 1.
std::vector<std::uint64_t> identity_in_runs(std::size_t n);

extern template NdArray<double> copy_in_runs(const NdArray<double>&);
extern template NdArray<float> copy_in_runs(const NdArray<float>&);

// Stops unless each of the n rows (dim values each, contiguous) is what Cosine's scaling leaves: a
// row of unit length, its squared sum (summed as the scaling sums it) within a few rounding steps
// per column of 1; a row whose squared sum is 0 (kept as it was); or a row holding a NaN (scaled
// from one holding a NaN or an infinity). `what` names the rows in the message.
template <class T>
void check_unit_rows(const char* what, const T* rows, std::size_t n, std::size_t dim);

extern template void check_unit_rows(const char*, const double*, std::size_t, std::size_t);
extern template void check_unit_rows(const char*, const float*, std::size_t, std::size_t);

}  // namespace marrowdale::spatial
