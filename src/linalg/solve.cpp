// Ordinary and weighted least squares.
#include "linalg/solve.hpp"

#include <cmath>
#include <vector>

#include "ops/arithmetic.hpp"

namespace marrowdale::linalg {

namespace {

constexpr double kRankThreshold = 1e-14;

}  // namespace

Expected<NdArray<double>> least_squares(const NdArray<double>& a, const NdArray<double>& b) {
  if (a.ndim() != 2) return LinalgError{"Matrix must be 2D for least squares"};
  if (b.ndim() != 1 && b.ndim() != 2) return LinalgError{"b must be 1D or 2D"};
  const std::size_t m = a.dims()[0], n = a.dims()[1];
  if (b.dims()[0] != m) return LinalgError{"Dimension mismatch: A and b must have same number of rows"};
  const bool vector_b = b.ndim() == 1;
  const std::size_t p = vector_b ? 1 : b.dims()[1];  // right-hand sides
  // Without a right-hand side there is nothing to substitute: x is [n, 0], whatever a holds.
  if (p == 0) return NdArray<double>::zeros(Shape::d2(n, 0));
  // Back substitution starts at row n-1 of Qᵀ·b, which has only m rows.
  if (m < n) return LinalgError{"Matrix must have at least as many rows as columns for least squares"};

  // Only the first n columns of Q enter the solution.
  Expected<QrResult> factors = qr_leading_columns(a, n);
  if (!factors) return LinalgError{factors.error()};
  const double* q = factors.value().q.as_slice_unchecked().data();
  const double* r = factors.value().r.as_slice_unchecked().data();
  const ContiguousElements<double> rhs = b.as_contiguous_slice();
  const double* pb = rhs.values.data();

  // The first n rows of c = Qᵀ·b: c(i, j) = sum over t ascending of Q(t, i)·b(t, j), from +0.0.
  // Running t outermost keeps that order for every element and walks rows of Q and b.
  std::vector<double> c(checked_mul(n, p), 0.0);
  for (std::size_t t = 0; t < m; ++t) {
    const double* qrow = q + t * n;
    const double* brow = pb + t * p;
    for (std::size_t i = 0; i < n; ++i) {
      const double qti = qrow[i];
      double* crow = c.data() + i * p;
      for (std::size_t j = 0; j < p; ++j) crow[j] = crow[j] + qti * brow[j];
    }
  }

  // Back substitution. Every right-hand side meets every diagonal entry of R, so the rank check can
  // come first; the columns of x are then solved side by side, each x(i, j) subtracting its terms
  // for t = i+1 .. n-1 in increasing order.
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(r[i * n + i]) < kRankThreshold) return LinalgError{"Matrix is rank deficient"};
  }
  OwnedVec<double> x = OwnedVec<double>::uninitialized(checked_mul(n, p));
  std::vector<double> s(p);
  for (std::size_t i = n; i-- > 0;) {
    const double* crow = c.data() + i * p;
    for (std::size_t j = 0; j < p; ++j) s[j] = crow[j];
    for (std::size_t t = i + 1; t < n; ++t) {
      const double rit = r[i * n + t];
      const double* xrow = x.data() + t * p;
      for (std::size_t j = 0; j < p; ++j) s[j] = s[j] - xrow[j] * rit;
    }
    const double pivot = r[i * n + i];
    double* xrow = x.data() + i * p;
    for (std::size_t j = 0; j < p; ++j) xrow[j] = s[j] / pivot;
  }
  if (vector_b) return NdArray<double>::from_vec(Shape::d1(n), std::move(x));
  return NdArray<double>::from_vec(Shape::d2(n, p), std::move(x));
}

Expected<NdArray<double>> weighted_least_squares(const NdArray<double>& a, const NdArray<double>& b,
                                                 const NdArray<double>& weights) {
  if (weights.ndim() != 1) return LinalgError{"Weights must be 1D"};
  if (a.ndim() == 0) return LinalgError{"Matrix must be 2D for least squares"};
  const std::size_t m = a.dims()[0];

  const ContiguousElements<double> w = weights.as_contiguous_slice();
  const std::size_t count = w.values.size();
  OwnedVec<double> roots = OwnedVec<double>::uninitialized(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (w.values[i] < 0.0) return LinalgError{"Weights must be non-negative"};
    roots[i] = std::sqrt(w.values[i]);  // sqrt(-0.0) is -0.0, sqrt(NaN) NaN
  }
  OwnedVec<double> copy = roots.clone();
  // Stops unless there is one weight per row of a.
  const NdArray<double> column = NdArray<double>::from_vec(Shape::d2(m, 1), std::move(roots));
  const NdArray<double> flat = NdArray<double>::from_vec(Shape::d1(m), std::move(copy));

  const auto scaled = [&](const NdArray<double>& x) {
    return ops::binary_op_copy(x, x.ndim() == 1 ? flat : column, ops::Mul{});
  };
  const NdArray<double> sa = scaled(a);
  const NdArray<double> sb = scaled(b);
  return least_squares(sa, sb);
}

}  // namespace marrowdale::linalg
