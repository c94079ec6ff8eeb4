// Preparing an index's points, their tree order, and reading them back by input row.
#include "spatial/trees/point_store.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>

#include "base/runs.hpp"

namespace marrowdale::spatial {

namespace {

// Same preparation as prepare_points, but the metric decides through scales_rows_to_unit_length
// whether rows are scaled, and copies and scaling go through runs(0, n) in row ranges.
template <class T>
NdArray<T> prepared(NdArray<T> data, DistanceMetric metric) {
  if (data.ndim() != 2) panic("Expected 2D array (n_points, dim)");
  const std::size_t n = data.dims()[0];
  const std::size_t dim = data.dims()[1];
  const bool unit_rows = scales_rows_to_unit_length(metric);
  if (data.storage().is_strided() || (unit_rows && !data.storage().is_owned())) data = copy_in_runs(data);
  if (unit_rows && dim != 0) {  // rows of no columns have nothing to scale: no pass over them
    std::span<T> all = data.as_mut_slice();
    for (const auto [from, to] : runs(0, n)) {
      for (std::size_t i = from; i < to; ++i) {
        T* row = all.data() + i * dim;
        normalize_into(std::span<const T>(row, dim), row);  // element-wise: reads x before writing it
      }
    }
  }
  return data;
}

}  // namespace

// Starts from the prepared data in input order: indices_ is the identity, and refresh_base runs
// last because it reads the data_ set above.
template <class T>
PointStore<T>::PointStore(NdArray<T> data, DistanceMetric metric)
    : data_(prepared(std::move(data), metric)), metric_(metric) {
  n_points_ = data_.dims()[0];
  dim_ = data_.dims()[1];
  indices_ = identity_in_runs(n_points_);
  refresh_base();
}

// n_points_ and dim_ read data_ after it has been moved in, which relies on data_ being declared
// before them; the parts are checked separately by check_parts.
template <class T>
PointStore<T>::PointStore(PointStoreParts<T>&& parts)
    : indices_(std::move(parts.indices)),
      data_(std::move(parts.data)),
      n_points_(data_.dims()[0]),
      dim_(data_.dims()[1]),
      metric_(parts.metric),
      data_is_reordered_(parts.data_is_reordered) {
  refresh_base();
}

// Throws SizeError rather than panicking when count × dim wraps or passes PTRDIFF_MAX / sizeof(T);
// for float that limit is a quarter of PTRDIFF_MAX values.
template <class T>
std::size_t PointStore<T>::values_for(std::size_t count) const {
  // The largest element count a vector of T can hold: its byte size must fit in ptrdiff_t.
  constexpr std::size_t kMaxValues = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T);
  std::size_t total;
  if (__builtin_mul_overflow(count, dim_, &total) || total > kMaxValues) {
    throw SizeError(str_cat("too many columns for a spatial index: ", count, " x ", dim_,
                            " values do not fit in memory"));
  }
  return total;
}

// Rewrites Owned data in tree order (row p becomes input row indices_[p]); other storage keeps the
// input order and is left untouched. refresh_base must follow, since base_ still points into the
// old buffer.
template <class T>
void PointStore<T>::reorder_rows() {
  if (!data_.storage().is_owned()) return;
  const T* src = base_;
  OwnedVec<T> out = OwnedVec<T>::uninitialized(values_for(n_points_));
  constexpr std::size_t kAhead = 16;  // a gather through indices: fetch rows ahead of use
  for (const auto [from, to] : runs(0, n_points_)) {
    for (std::size_t p = from; p < to; ++p) {
      // Each row is fetched through indices_, so the row needed 16 steps later is requested now.
      if (p + kAhead < n_points_) __builtin_prefetch(src + indices_[p + kAhead] * dim_);
      if (dim_) std::memcpy(out.data() + p * dim_, src + indices_[p] * dim_, dim_ * sizeof(T));
    }
  }
  data_ = NdArray<T>::from_vec(Shape::d2(n_points_, dim_), std::move(out));
  data_is_reordered_ = true;
  refresh_base();
}

// Inverts indices_: stored[input row] = tree position. With indices_ {2, 0, 1} it gives stored {1,
// 2, 0}; unreordered data is stored in input order, so the identity is returned.
template <class T>
std::vector<std::uint64_t> PointStore<T>::stored_rows_of_input() const {
  std::vector<std::uint64_t> stored(n_points_);
  if (!data_is_reordered_) {
    std::iota(stored.begin(), stored.end(), std::uint64_t{0});
    return stored;
  }
  for (std::size_t p = 0; p < n_points_; ++p) stored[static_cast<std::size_t>(indices_[p])] = p;
  return stored;
}

namespace {

template <class T>
void copy_row_f64(const T* from, double* to, std::size_t dim) {
  for (std::size_t c = 0; c < dim; ++c) to[c] = static_cast<double>(from[c]);
}

}  // namespace

// Scatters each stored row s to its input row (indices_[s] when reordered), converting to double,
// so the result is in input order whatever the storage order.
template <class T>
NdArray<double> PointStore<T>::input_rows_f64() const {
  OwnedVec<double> out = OwnedVec<double>::uninitialized(values_for(n_points_));
  for (std::size_t s = 0; s < n_points_; ++s) {
    const std::size_t row = data_is_reordered_ ? static_cast<std::size_t>(indices_[s]) : s;
    copy_row_f64(stored_row(s), out.data() + row * dim_, dim_);
  }
  return NdArray<double>::from_vec(Shape::d2(n_points_, dim_), std::move(out));
}

// The same scatter as input_rows_f64, copying rows in T without conversion.
template <class T>
NdArray<T> PointStore<T>::input_rows() const {
  OwnedVec<T> out = OwnedVec<T>::uninitialized(values_for(n_points_));
  for (std::size_t s = 0; s < n_points_; ++s) {
    const std::size_t row = data_is_reordered_ ? static_cast<std::size_t>(indices_[s]) : s;
    if (dim_) std::memcpy(out.data() + row * dim_, stored_row(s), dim_ * sizeof(T));
  }
  return NdArray<T>::from_vec(Shape::d2(n_points_, dim_), std::move(out));
}

// Every row is checked before anything is allocated; a negative row becomes a huge unsigned value
// and is refused. The inverse permutation is built once for all requested rows.
template <class T>
NdArray<double> PointStore<T>::input_rows_f64(std::span<const std::int64_t> rows) const {
  for (std::int64_t r : rows) {
    if (static_cast<std::uint64_t>(r) >= n_points_) {
      panic(str_cat("index out of range: input row ", r, " of ", n_points_, " points"));
    }
  }
  const std::vector<std::uint64_t> stored = data_is_reordered_ ? stored_rows_of_input() : std::vector<std::uint64_t>{};
  OwnedVec<double> out = OwnedVec<double>::uninitialized(values_for(rows.size()));
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const auto row = static_cast<std::size_t>(rows[j]);
    copy_row_f64(stored_row(data_is_reordered_ ? stored[row] : row), out.data() + j * dim_, dim_);
  }
  return NdArray<double>::from_vec(Shape::d2(rows.size(), dim_), std::move(out));
}

// In identity mode every entry must equal its position; otherwise each entry must be in range and
// not seen before, so {1, 1} fails at entry 1.
template <class T>
void PointStore<T>::check_parts(const PointStoreParts<T>& parts, bool identity) {
  const NdArray<T>& data = parts.data;
  if (data.ndim() != 2) panic("Expected 2D array (n_points, dim)");
  if (data.storage().is_strided()) panic("index data must be contiguous");
  const std::size_t n_points = data.dims()[0];
  const std::vector<std::uint64_t>& indices = parts.indices;
  if (indices.size() != n_points) {
    panic(str_cat("index permutation holds ", indices.size(), " entries for ", n_points, " points"));
  }
  std::vector<bool> seen(n_points, false);
  for (std::size_t p = 0; p < n_points; ++p) {
    const std::uint64_t row = indices[p];
    // The range test comes before seen[row], so an out-of-range entry is never used as an index.
    if (identity ? row != p : (row >= n_points || seen[row])) {
      panic(str_cat("index permutation is not ", identity ? "the identity" : "a permutation", ": entry ", p,
                    " is ", row));
    }
    seen[row] = true;
  }
}

template class PointStore<double>;
template class PointStore<float>;

// Input that is not 2-D or is strided falls back to to_contiguous; otherwise the contiguous rows
// are copied one run of rows at a time.
template <class T>
NdArray<T> copy_in_runs(const NdArray<T>& data) {
  if (data.ndim() != 2 || data.storage().is_strided()) return data.to_contiguous();
  const std::size_t rows = data.dims()[0];
  const std::size_t dim = data.dims()[1];
  const T* from = data.as_slice_unchecked().data();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(data.size());
  if (dim != 0) {
    for (const auto [first, last] : runs(0, rows)) {
      std::memcpy(out.data() + first * dim, from + first * dim, (last - first) * dim * sizeof(T));
    }
  }
  return NdArray<T>::from_vec(Shape::d2(rows, dim), std::move(out));
}

// Grows the vector run by run and fills each new stretch with its own positions, giving 0, 1, …,
// n-1.
std::vector<std::uint64_t> identity_in_runs(std::size_t n) {
  std::vector<std::uint64_t> order;
  order.reserve(n);
  for (const auto [from, to] : runs(0, n)) {
    order.resize(to);
    std::iota(order.begin() + static_cast<std::ptrdiff_t>(from), order.end(), std::uint64_t{from});
  }
  return order;
}

template NdArray<double> copy_in_runs(const NdArray<double>&);
template NdArray<float> copy_in_runs(const NdArray<float>&);

// Scaling divides every value by the rounded root of a rounded sum, so each scaled value is off by
// about (dim / 2 + 2) rounding steps and their squared sum, summed again, by about dim + 2 steps
// of eps: twice that leaves room for the rows of every build and still refuses a row that is off
// by more than its rounding.
template <class T>
void check_unit_rows(const char* what, const T* rows, std::size_t n, std::size_t dim) {
  if (dim == 0) return;  // rows of no columns are rows of zeros
  // For dim 3 in double this allows 2·5 = 10 eps of error in the squared sum.
  const T tolerance = T(2) * (static_cast<T>(dim) + T(2)) * std::numeric_limits<T>::epsilon();
  for (std::size_t i = 0; i < n; ++i) {
    const T* row = rows + i * dim;
    // -0.0 is the exact additive identity, so the first term passes through unchanged.
    T s = T(-0.0);
    for (std::size_t j = 0; j < dim; ++j) s = s + row[j] * row[j];
    // A NaN sum passes: the scaling turns a row holding a NaN or an infinity into one holding NaN.
    if (s != T(0) && std::fabs(s - T(1)) > tolerance) {
      panic(str_cat(what, " stored row ", i, " is neither of unit length nor zero under Cosine"));
    }
  }
}

template void check_unit_rows(const char*, const double*, std::size_t, std::size_t);
template void check_unit_rows(const char*, const float*, std::size_t, std::size_t);

}  // namespace marrowdale::spatial
