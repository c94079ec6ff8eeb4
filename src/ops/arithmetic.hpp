// Element-wise arithmetic of two arrays under NumPy's broadcasting rule.
//   binary_op_copy(a, b, op)     new array of the broadcast shape, op(a element, b element)
//   binary_op_inplace(a, b, op)  float64: a taken by value and updated in place when the shapes are
//                                equal, otherwise a new array of the broadcast shape
// Views are made contiguous once; Owned, External and Buffer operands are read in place. Both stop
// with "Shapes are not broadcast-compatible" for shapes the rule refuses.
// Forms: float64 add/sub/mul/div, int64 add/sub/mul (wrapping).
#pragma once

#include <cstdint>
#include <type_traits>

#include "array/ndarray.hpp"
#include "ops/binary.hpp"

namespace marrowdale::ops {

template <class T, class Op>
NdArray<T> binary_op_copy(const NdArray<T>& a, const NdArray<T>& b, Op op);

template <class Op>
NdArray<double> binary_op_inplace(NdArray<double> a, const NdArray<double>& b, Op op);

// Pairs the i-th elements of a and b (row-major order, shapes not compared) into an array of a's
// shape holding op(x, y). The caller has checked that both hold the same number of elements.
template <class T, class U, class Op>
auto paired_op(const NdArray<T>& a, const NdArray<U>& b, Op op) -> NdArray<std::invoke_result_t<Op&, T, U>> {
  using R = std::invoke_result_t<Op&, T, U>;
  const ContiguousElements<T> ea = a.as_contiguous_slice();
  const ContiguousElements<U> eb = b.as_contiguous_slice();
  const std::size_t n = ea.values.size();
  OwnedVec<R> out = OwnedVec<R>::uninitialized(n);
  const T* pa = ea.values.data();
  const U* pb = eb.values.data();
  R* po = out.data();
  for (std::size_t i = 0; i < n; ++i) po[i] = op(pa[i], pb[i]);
  return NdArray<R>::from_vec(a.shape(), std::move(out));
}

}  // namespace marrowdale::ops
