// Matrix products, outer products and diagonals.
//
// The matrix product keeps every output element's sum in increasing inner index, yet runs in
// i-t-j order: for a row i, each inner step t adds a(i, t)·b(t, j) to all outputs of the row at
// once, a contiguous pass over row t of b that vectorises across output columns.
#include "linalg/basic.hpp"

#include <algorithm>

namespace marrowdale::linalg {

namespace {

template <class T>
void assert_equal(std::size_t left, std::size_t right, const char* message) {
  if (left != right) panic(str_cat(message, " (left: ", left, ", right: ", right, ")"));
}

template <class T>
T dot(const T* x, const T* y, std::size_t n) {
  T sum = T(-0.0);
  for (std::size_t t = 0; t < n; ++t) sum = sum + x[t] * y[t];
  return sum;
}

// out[0..p) = row a[0..n) times the n x p matrix b (row-major).
template <class T>
void row_times_matrix(const T* a, const T* b, std::size_t n, std::size_t p, T* out) {
  std::fill(out, out + p, T(-0.0));
  for (std::size_t t = 0; t < n; ++t) {
    const T x = a[t];
    const T* brow = b + t * p;
    for (std::size_t j = 0; j < p; ++j) out[j] = out[j] + x * brow[j];
  }
}

}  // namespace

template <class T>
NdArray<T> matmul(const NdArray<T>& a, const NdArray<T>& b) {
  const std::size_t da = a.ndim(), db = b.ndim();
  if (da < 1 || da > 2 || db < 1 || db > 2) panic("matmul requires 1D or 2D arrays");
  const ContiguousElements<T> ea = a.as_contiguous_slice();
  const ContiguousElements<T> eb = b.as_contiguous_slice();
  const T* pa = ea.values.data();
  const T* pb = eb.values.data();
  if (da == 1 && db == 1) {
    assert_equal<T>(a.dims()[0], b.dims()[0], "Vectors must have same length");
    OwnedVec<T> out = OwnedVec<T>::uninitialized(1);
    out[0] = dot(pa, pb, a.dims()[0]);
    return NdArray<T>::from_vec(Shape::d1(1), std::move(out));
  }
  if (da == 1) {
    const std::size_t m = a.dims()[0], n = b.dims()[1];
    assert_equal<T>(m, b.dims()[0], "Inner dimensions must match");
    OwnedVec<T> out = OwnedVec<T>::uninitialized(n);
    row_times_matrix(pa, pb, m, n, out.data());
    return NdArray<T>::from_vec(Shape::d1(n), std::move(out));
  }
  const std::size_t m = a.dims()[0], n = a.dims()[1];
  if (db == 1) {
    assert_equal<T>(n, b.dims()[0], "Inner dimensions must match");
    OwnedVec<T> out = OwnedVec<T>::uninitialized(m);
    for (std::size_t i = 0; i < m; ++i) out[i] = dot(pa + i * n, pb, n);
    return NdArray<T>::from_vec(Shape::d1(m), std::move(out));
  }
  if (n != b.dims()[0]) panic(str_cat("Inner dimensions must match: ", n, " vs ", b.dims()[0]));
  const std::size_t p = b.dims()[1];
  OwnedVec<T> out = OwnedVec<T>::uninitialized(checked_mul(m, p));
  for (std::size_t i = 0; i < m; ++i) row_times_matrix(pa + i * n, pb, n, p, out.data() + i * p);
  return NdArray<T>::from_vec(Shape::d2(m, p), std::move(out));
}

template <class T>
NdArray<T> outer(const NdArray<T>& a, const NdArray<T>& b) {
  if (a.ndim() != 1) panic(str_cat("First input must be 1D (left: ", a.ndim(), ", right: 1)"));
  if (b.ndim() != 1) panic(str_cat("Second input must be 1D (left: ", b.ndim(), ", right: 1)"));
  const ContiguousElements<T> ea = a.as_contiguous_slice();
  const ContiguousElements<T> eb = b.as_contiguous_slice();
  const std::size_t m = ea.values.size(), n = eb.values.size();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(checked_mul(m, n));
  for (std::size_t i = 0; i < m; ++i) {
    const T x = ea.values[i];
    for (std::size_t j = 0; j < n; ++j) out[i * n + j] = x * eb.values[j];
  }
  return NdArray<T>::from_vec(Shape::d2(m, n), std::move(out));
}

template <class T>
NdArray<T> diagonal(const NdArray<T>& a, std::int64_t k) {
  if (a.ndim() != 2) panic(str_cat("Input must be 2D (left: ", a.ndim(), ", right: 2)"));
  const std::size_t rows = a.dims()[0], cols = a.dims()[1];
  // |k| in unsigned arithmetic: -k overflows for the most negative k.
  const std::uint64_t magnitude = k < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(k) : static_cast<std::uint64_t>(k);
  const std::uint64_t r0 = k < 0 ? magnitude : 0;
  const std::uint64_t c0 = k < 0 ? 0 : magnitude;
  if (r0 >= rows || c0 >= cols) return NdArray<T>::from_vec(Shape::d1(0), OwnedVec<T>());
  const std::size_t len = std::min(cols - c0, rows - r0);
  OwnedVec<T> out = OwnedVec<T>::uninitialized(len);
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t idx[2] = {r0 + i, c0 + i};
    out[i] = *a.get(idx);
  }
  return NdArray<T>::from_vec(Shape::d1(len), std::move(out));
}

template NdArray<double> matmul(const NdArray<double>&, const NdArray<double>&);
template NdArray<float> matmul(const NdArray<float>&, const NdArray<float>&);
template NdArray<double> outer(const NdArray<double>&, const NdArray<double>&);
template NdArray<float> outer(const NdArray<float>&, const NdArray<float>&);
template NdArray<double> diagonal(const NdArray<double>&, std::int64_t);
template NdArray<float> diagonal(const NdArray<float>&, std::int64_t);

}  // namespace marrowdale::linalg
