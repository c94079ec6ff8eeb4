// Dense decompositions of float64 matrices: QR by Householder reflections, the eigen-decomposition by
// unshifted QR iteration, and the Cholesky factor.
//
// Bad input is reported as an error value holding one fixed message (the Python layer raises it as
// ValueError); a broken precondition that no error value covers stops with a Panic, as everywhere in
// the core. Inputs are only read and may be views; every result is a new Owned row-major array.
//
// Arithmetic: each product and each sum is rounded on its own, and sums add their terms one at a
// time in increasing index order. The norms of QR start from -0.0, every other sum from +0.0.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "array/ndarray.hpp"
#include "base/interrupt.hpp"

namespace marrowdale::linalg {

// The error value of a decomposition or solver: a fixed message with static storage.
struct LinalgError {
  const char* message;
};

// Either a result or a LinalgError.
template <class T>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(LinalgError error) : v_(std::in_place_index<1>, error) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // The result; only when ok().
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // The message; only when !ok().
  const char* error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, LinalgError> v_;
};

struct QrResult {
  NdArray<double> q;  // [m, m], orthogonal
  NdArray<double> r;  // [m, n], zero below the diagonal
};

struct EigResult {
  NdArray<double> values;   // [n], by descending absolute value
  NdArray<double> vectors;  // [n, n], column k belongs to values(k)
};

// Householder QR of an m x n matrix, Q·R = a. A column whose remaining norm is below 1e-14 is left
// as it is; otherwise the reflection gives its diagonal entry the sign opposite to its leading entry
// (a leading NaN counts as negative, -0.0 as positive).
// Error: "QR decomposition requires a 2D matrix".
Expected<QrResult> qr(const NdArray<double>& a);

// qr(a) with only the first min(columns, m) columns of Q in the result, each entry exactly as qr
// gives it; for callers that read no other column (the work is that of the full Q but for storing).
Expected<QrResult> qr_leading_columns(const NdArray<double>& a, std::size_t columns);

// Unshifted QR iteration: A <- R·Q and V <- V·Q at most max_iter times, stopping once the root sum
// of squares of A's off-diagonal entries falls below tol. Returns A's diagonal ordered by descending
// absolute value (ties keep their index order) and the matching columns of V. Non-convergence is not
// reported: the last iterate is returned. A NaN among the values of a matrix of two or more rows
// stops with a Panic (there is no order to give them).
// `interrupt` is checked before every iteration (see InterruptCheck): max_iter may be huge.
// Errors: "Eigendecomposition requires a 2D matrix", "Eigendecomposition requires a square matrix".
Expected<EigResult> eig_with_params(const NdArray<double>& a, std::uint64_t max_iter, double tol,
                                    InterruptCheck interrupt = nullptr);

// The values of eig_with_params(a, 1000, 1e-10).
Expected<NdArray<double>> eigvals(const NdArray<double>& a);

// The lower-triangular L with L·Lᵀ = a. Reads only the lower triangle and the diagonal of a.
// Errors: "Cholesky decomposition requires a 2D matrix", "Cholesky decomposition requires a square
// matrix", "Matrix is not positive definite" (a pivot that is 0 or negative; a NaN pivot passes).
Expected<NdArray<double>> cholesky(const NdArray<double>& a);

}  // namespace marrowdale::linalg
