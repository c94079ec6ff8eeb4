// Reductions and order statistics over all elements of an array (there is no axis argument).
//
// Every function reads the elements in row-major logical order, so a view gives exactly the result
// of the contiguous array holding the same elements, and never changes its input.
//
// Sums add one element at a time, left to right, in float64, starting from -0.0 (an empty sum is
// -0.0); float32 elements are widened one at a time. No pairwise or compensated summation: the
// results match that order bit for bit, which also means that a sum is one chain of dependent
// additions and runs at the latency of the adder, not at memory speed.
//
// Order statistics (median, quantile, quantiles) take the element at a position of the sorted copy:
// the elements sorted ascending by a stable sort under the order where NaN comes after every number
// (NaNs among themselves in their original order) and -0.0 and +0.0 are equal (so they, too, keep
// their original order). For data without NaN that is the stable sort by `<`. The implementation
// selects the positions it needs instead of sorting everything, and reproduces the stable order
// wherever equal elements can differ in their bits (the two zeros, NaN payloads).
#pragma once

#include <cstdint>
#include <span>

#include "array/ndarray.hpp"

namespace marrowdale::stats {

// ---- reductions of float64 and float32 arrays ----

// Sum from -0.0, left to right, in float64.
template <class T>
double sum(const NdArray<T>& a);

// sum / n; NaN for an array without elements.
template <class T>
double mean(const NdArray<T>& a);

// Population variance: (sum of (x - mean)²) / n, in float64; NaN for an array without elements.
template <class T>
double var(const NdArray<T>& a);

// The smallest (largest) element in the element type: a fold from +inf (-inf) that passes over NaN
// and counts -0.0 below +0.0. An array without elements, or with NaNs only, gives the starting
// value.
template <class T>
T minimum(const NdArray<T>& a);
template <class T>
T maximum(const NdArray<T>& a);

// Whether some element (every element) differs from 0.0; NaN counts as non-zero, both zeros as
// zero. Stops reading at the first element that decides the answer.
template <class T>
bool any(const NdArray<T>& a);
template <class T>
bool all(const NdArray<T>& a);

// ---- order statistics of float64 arrays ----

// The middle element of the sorted copy, or the mean ((lo + hi) × 0.5) of the two middle ones for
// an even count; NaN for an array without elements.
double median(const NdArray<double>& a);

// Linear interpolation at position q·(n - 1) of the sorted copy: with lo = floor and hi = ceil of
// the position and f = position - lo, (1 - f)·s[lo] + f·s[hi] (or s[lo] when lo = hi). Stops with
// "Quantile must be between 0 and 1" unless 0 <= q <= 1 (NaN included), before anything else;
// NaN for an array without elements.
double quantile(const NdArray<double>& a, double q);

// quantile() for every level in qs, in the order given, as a 1-D array [qs.size()]. Every level is
// checked before any work; an array without elements gives NaNs.
NdArray<double> quantiles(const NdArray<double>& a, std::span<const double> qs);

// The most frequent element by exact `==`, the first met among equally frequent ones (so -0.0 and
// +0.0 count as one value and the first met is returned; NaN equals nothing, and an array of NaNs
// gives its first element). Quadratic in the element count. Stops with "mode() called on empty
// array" for an array without elements.
template <class T>
T mode(const NdArray<T>& a);

extern template double sum(const NdArray<double>&);
extern template double sum(const NdArray<float>&);
extern template double mean(const NdArray<double>&);
extern template double mean(const NdArray<float>&);
extern template double var(const NdArray<double>&);
extern template double var(const NdArray<float>&);
extern template double minimum(const NdArray<double>&);
extern template float minimum(const NdArray<float>&);
extern template double maximum(const NdArray<double>&);
extern template float maximum(const NdArray<float>&);
extern template bool any(const NdArray<double>&);
extern template bool any(const NdArray<float>&);
extern template bool all(const NdArray<double>&);
extern template bool all(const NdArray<float>&);
extern template double mode(const NdArray<double>&);
extern template std::int64_t mode(const NdArray<std::int64_t>&);

}  // namespace marrowdale::stats
