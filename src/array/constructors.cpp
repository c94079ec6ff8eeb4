// Constructors (full, ones, eye, from_diag, column_stack) and copying selections (take,
// boolean_mask).
#include "array/constructors.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/panic.hpp"

namespace marrowdale {

// magnitude and the side arithmetic in from_diag turn int64 offsets into size_t through uint64,
// which is exact only when both are 64 bits wide.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "diagonal offsets are measured in size_t");

namespace {

// |k| without the overflow of -k at INT64_MIN.
std::size_t magnitude(std::int64_t k) noexcept {
  const auto u = static_cast<std::uint64_t>(k);
  // Unsigned negation is modular, so k = INT64_MIN yields 2^63 instead of overflowing; for k = -3,
  // u is 2^64 - 3 and 0 - u gives 3.
  return k < 0 ? std::size_t{0} - u : u;
}

// Row and column of the first element of diagonal k.
struct DiagonalStart {
  std::size_t row;
  std::size_t col;
};

DiagonalStart diagonal_start(std::int64_t k) noexcept {
  const std::size_t offset = magnitude(k);
  // A diagonal below the main one starts at (|k|, 0), one above it at (0, k). Example: k = -2
  // gives (2, 0), k = 3 gives (0, 3).
  return {k < 0 ? offset : 0, k > 0 ? offset : 0};
}

}  // namespace

NdArray<double> full(Shape shape, double value) { return NdArray<double>::filled(std::move(shape), value); }

NdArray<double> ones(Shape shape) { return NdArray<double>::filled(std::move(shape), 1.0); }

template <class T>
NdArray<T> eye(std::size_t n, std::optional<std::size_t> m_given, std::int64_t k) {
  const std::size_t m = m_given.value_or(n);
  NdArray<T> a = NdArray<T>::zeros(Shape::d2(n, m));
  const DiagonalStart start = diagonal_start(k);
  // A diagonal that starts outside the array (any far offset, INT64_MIN included) has no element.
  if (start.row < n && start.col < m) {
    T* out = a.as_mut_slice().data();
    // Each step moves one row down and one column right, so the diagonal ends at whichever edge
    // comes first. Example: n = 3, m = 5, k = 1 starts at (0, 1) and has min(3, 4) = 3 elements.
    const std::size_t count = std::min(n - start.row, m - start.col);
    for (std::size_t t = 0; t < count; ++t) out[(start.row + t) * m + start.col + t] = T(1);
  }
  return a;
}

template <class T>
NdArray<T> from_diag(const NdArray<T>& v, std::int64_t k) {
  if (v.ndim() != 1) panic("Input must be 1D");
  const std::size_t len = v.dims()[0];
  std::size_t side;
  // The side len + |k| is checked for wrapping before it sizes the allocation.
  if (__builtin_add_overflow(len, magnitude(k), &side)) {
    throw SizeError(str_cat("array is too big: a diagonal of ", len, " elements at offset ", k,
                            " needs a side that overflows"));
  }
  NdArray<T> a = NdArray<T>::zeros(Shape::d2(side, side));  // SizeError when side * side overflows
  // An empty v gives a |k| by |k| array of zeros with nothing to place.
  if (len == 0) return a;
  const DiagonalStart start = diagonal_start(k);
  // Element t of v goes to row start.row + t, column start.col + t, which is flat offset t * (side
  // + 1) past the first diagonal cell. Example: len 2, k = -1 gives side 3, start (1, 0), and flat
  // offsets 3 and 7.
  T* out = a.as_mut_slice().data() + start.row * side + start.col;
  std::size_t t = 0;
  for_each_element(v, [&](T x) { out[t++ * (side + 1)] = x; });
  return a;
}

NdArray<double> column_stack(std::span<const NdArray<double>> arrays) {
  if (arrays.empty()) panic("Need at least one array");
  for (const NdArray<double>& a : arrays) {
    if (a.ndim() != 1 && a.ndim() != 2) panic("column_stack only supports 1D and 2D arrays");
  }
  // The first input sets the row count, and every other input must match it; a 1-D input counts
  // its only dimension as rows.
  const std::size_t rows = arrays[0].dims()[0];
  std::size_t cols = 0;
  for (const NdArray<double>& a : arrays) {
    if (a.dims()[0] != rows) panic("All arrays must have the same number of rows");
    if (__builtin_add_overflow(cols, a.ndim() == 1 ? std::size_t{1} : a.dims()[1], &cols)) {
      throw SizeError("array is too big: the column count of column_stack overflows");
    }
  }
  Shape shape = Shape::d2(rows, cols);
  OwnedVec<double> out = OwnedVec<double>::uninitialized(shape.size());

  // Each operand read in place through its strides: element (r, c) at base[r * row_step + c * col_step].
  struct Operand {
    const double* base;
    std::size_t row_step;
    std::size_t col_step;
    std::size_t cols;
  };
  std::vector<Operand> operands;
  operands.reserve(arrays.size());
  for (const NdArray<double>& a : arrays) {
    const bool matrix = a.ndim() == 2;
    // A 1-D input becomes a single column, with col_step 0 and cols 1, and its only stride steps
    // between rows.
    operands.push_back({a.storage().raw().base, a.strides()[0], matrix ? a.strides()[1] : 0,
                        matrix ? a.dims()[1] : 1});
  }
  double* w = out.data();
  if (cols == 0) return NdArray<double>::from_vec(std::move(shape), std::move(out));  // no row holds anything
  // The output is filled row by row: each row writes every operand's columns back to back, so w
  // walks out contiguously.
  for (std::size_t r = 0; r < rows; ++r) {
    for (const Operand& op : operands) {
      const double* row = op.base + r * op.row_step;
      for (std::size_t c = 0; c < op.cols; ++c) *w++ = row[c * op.col_step];
    }
  }
  return NdArray<double>::from_vec(std::move(shape), std::move(out));
}

template <class T>
NdArray<T> take(const NdArray<T>& a, std::span<const std::size_t> indices) {
  // Only strided views are gathered into a copy, so indices address row-major logical order for
  // any storage.
  const ContiguousElements<T> src = a.as_contiguous_slice();
  const std::size_t n = src.values.size();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(indices.size());
  for (std::size_t t = 0; t < indices.size(); ++t) {
    const std::size_t i = indices[t];
    if (i >= n) panic(str_cat("take: index ", i, " is out of range for an array of ", n, " elements"));
    out[t] = src.values[i];
  }
  return NdArray<T>::from_vec(Shape::d1(indices.size()), std::move(out));
}

template <class T>
NdArray<T> boolean_mask(const NdArray<T>& a, std::span<const bool> mask) {
  const std::size_t first = a.ndim() == 0 ? 0 : a.dims()[0];
  if (mask.size() != first) {
    panic(str_cat("Boolean mask length ", mask.size(), " must match first dimension ", first));
  }
  // The result has one block per true entry, also when the blocks are empty (a (3, 0) array
  // masked with [true, false, true] gives shape (2, 0)).
  const std::size_t count = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
  // block is the element count of one axis-0 slice, for example 6 for shape (4, 2, 3). It is 1 for
  // a non-empty 1-D array and 0 when there are no rows.
  const std::size_t block = first == 0 ? 0 : a.size() / first;
  // A 0-d or 1-D input gives a 1-D result of length count.
  std::vector<std::size_t> dims{count};
  if (a.ndim() > 1) {
    dims.assign(a.dims().begin(), a.dims().end());
    dims[0] = count;
  }
  OwnedVec<T> out = OwnedVec<T>::uninitialized(count * block);  // at most a.size()
  if (block != 0 && count != 0) {
    const ContiguousElements<T> src = a.as_contiguous_slice();
    T* w = out.data();
    if (block == 1) {
      // Single elements: write each one and advance past it when selected, without a branch.
      // The walk stops at the last selected element, so no write lands past the result.
      std::size_t n = 0;
      // Example: mask [true, false, true] writes src[0] to w[0], then src[1] to w[1] without
      // advancing, then src[2] over w[1], and stops with n = 2.
      for (std::size_t i = 0; n < count; ++i) {
        w[n] = src.values[i];
        n += mask[i] ? 1 : 0;
      }
    } else {
      for (std::size_t i = 0; i < first; ++i) {
        if (!mask[i]) continue;
        // In row-major order each selected block is a contiguous run of block elements, so it is
        // copied whole.
        std::memcpy(w, src.values.data() + i * block, block * sizeof(T));
        w += block;
      }
    }
  }
  return NdArray<T>::from_vec(Shape(std::move(dims)), std::move(out));
}

// These explicit instantiations match the extern declarations in the header, because the template
// bodies exist only in this file.
template NdArray<double> eye<double>(std::size_t, std::optional<std::size_t>, std::int64_t);
template NdArray<float> eye<float>(std::size_t, std::optional<std::size_t>, std::int64_t);
template NdArray<std::int64_t> eye<std::int64_t>(std::size_t, std::optional<std::size_t>, std::int64_t);
template NdArray<double> from_diag<double>(const NdArray<double>&, std::int64_t);
template NdArray<float> from_diag<float>(const NdArray<float>&, std::int64_t);
template NdArray<double> take<double>(const NdArray<double>&, std::span<const std::size_t>);
template NdArray<float> take<float>(const NdArray<float>&, std::span<const std::size_t>);
template NdArray<std::int64_t> take<std::int64_t>(const NdArray<std::int64_t>&, std::span<const std::size_t>);
template NdArray<double> boolean_mask<double>(const NdArray<double>&, std::span<const bool>);
template NdArray<float> boolean_mask<float>(const NdArray<float>&, std::span<const bool>);
template NdArray<std::int64_t> boolean_mask<std::int64_t>(const NdArray<std::int64_t>&, std::span<const bool>);

}  // namespace marrowdale
