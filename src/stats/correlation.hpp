// Ranks and the correlations of two vectors.
#pragma once

#include "array/ndarray.hpp"

namespace marrowdale::stats {

// The 1-based rank of every element of a 1-D array, position for position; tied elements (equal
// by `==`, so -0.0 ties with +0.0) share the mean of their positions. The ranking order is that of
// the order statistics (stats.hpp): a stable sort with NaN after every number; NaN equals nothing,
// so each NaN has a rank of its own, NaNs ranked in their original order after all numbers. Stops
// with "Array must be 1d (left: <ndim>, right: 1)" for any other number of dimensions.
NdArray<double> ranks(const NdArray<double>& a);

// The Pearson correlation of the receiver x and y: sxy / (sqrt(syy) × sqrt(sxx)) over the deviations
// from the means (sums left to right, the means from -0.0, the three accumulators from +0.0). 0.0
// when either vector has no spread (a constant vector, one element, two empty vectors); NaN input
// gives NaN. Stops with "Arrays must have same length (left: <x count>, right: <y count>)", then
// with "Array must be 1d (...)" for x and then for y.
double pearson(const NdArray<double>& x, const NdArray<double>& y);

// pearson() of the ranks of x and the ranks of y (each ranked first, so a dimension error of x or
// y comes before a length mismatch).
double spearman(const NdArray<double>& x, const NdArray<double>& y);

}  // namespace marrowdale::stats
