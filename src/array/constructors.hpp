// Array constructors beyond the basic ones of NdArray (full, ones, eye, from_diag, column_stack) and
// the two selections that copy parts of an array into a new one (take, boolean_mask).
//
// Every result is a new Owned array with row-major strides; inputs are never modified and may be
// views, which are read in row-major logical order. Broken preconditions stop with a Panic; an
// element count that cannot be represented throws SizeError.
//
// Element types: full and ones are float64 (other types use NdArray::filled); eye serves all three
// types; from_diag float64 and float32; column_stack float64; take and boolean_mask all three.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "array/ndarray.hpp"

namespace marrowdale {

// Every element `value`.
NdArray<double> full(Shape shape, double value);
// Every element 1.0.
NdArray<double> ones(Shape shape);

// The (n, m) array (m defaults to n) of zeros with ones on diagonal k: k = 0 the main diagonal,
// k > 0 above it, k < 0 below it. A diagonal that lies outside the array leaves it all zeros.
template <class T>
NdArray<T> eye(std::size_t n, std::optional<std::size_t> m, std::int64_t k);

// The square array of side len(v) + |k| of zeros with v's elements, in order, on diagonal k.
// Stops with "Input must be 1D" unless v is 1-D; SizeError when the side or the element count
// cannot be represented.
template <class T>
NdArray<T> from_diag(const NdArray<T>& v, std::int64_t k);

// The 2-D array whose columns are, in the order given, each 1-D input as one column and the
// columns of each 2-D input. Stops for an empty list, an input of another ndim, or inputs whose
// row counts (dims[0]) differ.
NdArray<double> column_stack(std::span<const NdArray<double>> arrays);

// The 1-D array of the elements at the given flat (row-major) positions, in the order given.
// Stops when a position is not below the element count.
template <class T>
NdArray<T> take(const NdArray<T>& a, std::span<const std::size_t> indices);

// The axis-0 blocks of `a` whose mask entry is true, in order: shape (number of true entries,
// dims[1..]) for ndim >= 2, (number of true entries) otherwise. Stops unless the mask length equals
// dims[0] (0 for a 0-d array).
template <class T>
NdArray<T> boolean_mask(const NdArray<T>& a, std::span<const bool> mask);

extern template NdArray<double> eye<double>(std::size_t, std::optional<std::size_t>, std::int64_t);
extern template NdArray<float> eye<float>(std::size_t, std::optional<std::size_t>, std::int64_t);
extern template NdArray<std::int64_t> eye<std::int64_t>(std::size_t, std::optional<std::size_t>, std::int64_t);
extern template NdArray<double> from_diag<double>(const NdArray<double>&, std::int64_t);
extern template NdArray<float> from_diag<float>(const NdArray<float>&, std::int64_t);
extern template NdArray<double> take<double>(const NdArray<double>&, std::span<const std::size_t>);
extern template NdArray<float> take<float>(const NdArray<float>&, std::span<const std::size_t>);
extern template NdArray<std::int64_t> take<std::int64_t>(const NdArray<std::int64_t>&, std::span<const std::size_t>);
extern template NdArray<double> boolean_mask<double>(const NdArray<double>&, std::span<const bool>);
extern template NdArray<float> boolean_mask<float>(const NdArray<float>&, std::span<const bool>);
extern template NdArray<std::int64_t> boolean_mask<std::int64_t>(const NdArray<std::int64_t>&, std::span<const bool>);

}  // namespace marrowdale
