// Matrix products, outer products and diagonals of float64 and float32 arrays.
//
// Arithmetic stays in the element type; every product and every sum is rounded on its own (the
// build forbids contraction into fused multiply-add), and each sum of products starts from -0.0
// and adds its terms in increasing index order, so an empty sum is -0.0. Operands may be views;
// they give the same results as their contiguous copies.
#pragma once

#include <cstdint>

#include "array/ndarray.hpp"

namespace marrowdale::linalg {

// [n]·[n] -> [1]; [m]·[m, n] -> [n]; [m, n]·[n] -> [m]; [m, n]·[n, p] -> [m, p].
template <class T>
NdArray<T> matmul(const NdArray<T>& a, const NdArray<T>& b);

// [m] x [n] -> [m, n], element (i, j) = a(i)·b(j).
template <class T>
NdArray<T> outer(const NdArray<T>& a, const NdArray<T>& b);

// Diagonal k of a matrix (k > 0 above the main diagonal, k < 0 below); empty when out of range.
template <class T>
NdArray<T> diagonal(const NdArray<T>& a, std::int64_t k);

extern template NdArray<double> matmul(const NdArray<double>&, const NdArray<double>&);
extern template NdArray<float> matmul(const NdArray<float>&, const NdArray<float>&);
extern template NdArray<double> outer(const NdArray<double>&, const NdArray<double>&);
extern template NdArray<float> outer(const NdArray<float>&, const NdArray<float>&);
extern template NdArray<double> diagonal(const NdArray<double>&, std::int64_t);
extern template NdArray<float> diagonal(const NdArray<float>&, std::int64_t);

}  // namespace marrowdale::linalg
