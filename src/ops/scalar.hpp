// Arithmetic of an array with a scalar, in three forms:
//   scalar_op_copy(a, v, op)   new array, x op v for every element x (the scalar on the right)
//   scalar_op_left(v, a, op)   new array, v op x (the scalar on the left)
//   scalar_op_inplace(a, v, op) the array taken by value, updated in place (Owned storage only)
// Each form is one loop per operation and element type, the operation inlined. The named forms
// (scalar_add_left, add, ...) are the float64 operations that the operators use.
#pragma once

#include "array/map.hpp"
#include "ops/binary.hpp"

namespace marrowdale::ops {

template <class T, class Op>
NdArray<T> scalar_op_copy(const NdArray<T>& a, T value, Op op) {
  return map(a, [value, op](T x) { return op(x, value); });
}

template <class T, class Op>
NdArray<T> scalar_op_left(T value, const NdArray<T>& a, Op op) {
  return map(a, [value, op](T x) { return op(value, x); });
}

template <class T, class Op>
NdArray<T> scalar_op_inplace(NdArray<T> a, T value, Op op) {
  return update_in_place(std::move(a), [value, op](T x) { return op(x, value); },
                         "scalar_op_inplace: arr must be owned");
}

inline NdArray<double> scalar_add_left(double v, const NdArray<double>& a) { return scalar_op_left(v, a, ops::Add{}); }
inline NdArray<double> scalar_sub_left(double v, const NdArray<double>& a) { return scalar_op_left(v, a, ops::Sub{}); }
inline NdArray<double> scalar_mul_left(double v, const NdArray<double>& a) { return scalar_op_left(v, a, ops::Mul{}); }
inline NdArray<double> scalar_div_left(double v, const NdArray<double>& a) { return scalar_op_left(v, a, ops::Div{}); }

inline NdArray<double> add(NdArray<double> a, double v) { return scalar_op_inplace(std::move(a), v, ops::Add{}); }
inline NdArray<double> sub(NdArray<double> a, double v) { return scalar_op_inplace(std::move(a), v, ops::Sub{}); }
inline NdArray<double> mul(NdArray<double> a, double v) { return scalar_op_inplace(std::move(a), v, ops::Mul{}); }
inline NdArray<double> div(NdArray<double> a, double v) { return scalar_op_inplace(std::move(a), v, ops::Div{}); }

}  // namespace marrowdale::ops
