// Least-squares solvers over the QR decomposition, float64 only.
//
// Like the decompositions, they report bad input as an error value (decomposition.hpp); the stops
// that remain are those of the operations they build on (the broadcasting product that scales a
// weighted problem, the shape check that pairs weights with rows).
#pragma once

#include "array/ndarray.hpp"
#include "linalg/decomposition.hpp"

namespace marrowdale::linalg {

// The x minimising |a·x - b| for an m x n matrix a of full column rank, through a = Q·R: Qᵀ·b,
// then back substitution from the last row up. A 1-D b of length m gives x of shape [n]; a 2-D b
// of shape [m, p] gives [n, p], solved column by column.
// Errors, checked in this order: "Matrix must be 2D for least squares", "b must be 1D or 2D",
// "Dimension mismatch: A and b must have same number of rows", "Matrix must have at least as many
// rows as columns for least squares" (m < n with at least one right-hand side: the system is
// underdetermined),
// "Matrix is rank deficient" (a diagonal entry of R below 1e-14 in absolute value; NaN passes).
Expected<NdArray<double>> least_squares(const NdArray<double>& a, const NdArray<double>& b);

// Least squares with row i of a and of b scaled by sqrt(weights(i)); a weight of 0 drops its row.
// A 1-D operand is scaled element by element, any other through a [m, 1] column of the roots with
// the broadcasting product. Errors: "Weights must be 1D", "Matrix must be 2D for least squares"
// (also for a 0-d a, which has no rows to weight), "Weights must be non-negative" (the first weight
// below 0; NaN and -0.0 pass), then those of least_squares. A weight count other than a's row count
// stops with "Storage length {} doesn't match shape size {}".
Expected<NdArray<double>> weighted_least_squares(const NdArray<double>& a, const NdArray<double>& b,
                                                 const NdArray<double>& weights);

}  // namespace marrowdale::linalg
