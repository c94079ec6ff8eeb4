// Broadcasting kernels: one loop per operation and element type, the operation inlined, walking the
// broadcast shape one run of the last axis at a time. Inside a run each operand either advances by
// one element or repeats one element, so the four inner loops are plain vectorisable passes.
#include "ops/arithmetic.hpp"

#include "array/broadcast.hpp"

namespace marrowdale::ops {

namespace {

// Steps act only as flags: a nonzero step walks that operand one element at a time, a zero step
// repeats its first element for the whole run.
template <class T, class Op>
void run(const T* a, std::size_t step_a, const T* b, std::size_t step_b, T* out, std::size_t len, Op op) {
  if (step_a && step_b) {
    for (std::size_t j = 0; j < len; ++j) out[j] = op(a[j], b[j]);
  } else if (step_a) {
    const T y = b[0];
    for (std::size_t j = 0; j < len; ++j) out[j] = op(a[j], y);
  } else if (step_b) {
    const T x = a[0];
    for (std::size_t j = 0; j < len; ++j) out[j] = op(x, b[j]);
  } else {
    // Both operands repeat, so op runs once and its value fills the run; for a [2, 1] plus [1, 1]
    // broadcast, each row of out gets a single sum.
    const T v = op(a[0], b[0]);
    for (std::size_t j = 0; j < len; ++j) out[j] = v;
  }
}

template <class T, class Op>
NdArray<T> broadcast_into_new(const NdArray<T>& a, const NdArray<T>& b, Op op) {
  const auto out_shape = Shape::broadcast(a.shape(), b.shape());
  if (!out_shape) panic("Shapes are not broadcast-compatible");
  const ContiguousElements<T> ea = a.as_contiguous_slice();
  const ContiguousElements<T> eb = b.as_contiguous_slice();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(out_shape->size());
  const T* pa = ea.values.data();
  const T* pb = eb.values.data();
  T* po = out.data();
  // Equal shapes give both contiguous slices the same row-major order, so the whole array is one
  // run with no broadcast walk.
  if (a.shape() == b.shape()) {
    run(pa, 1, pb, 1, po, out.size(), op);
  } else {
    // Offsets ia, ib and io place each run of the last axis; sa and sb tell run whether that
    // operand advances or repeats.
    for_each_broadcast_row(a.shape(), b.shape(), *out_shape,
                           [&](std::size_t ia, std::size_t sa, std::size_t ib, std::size_t sb, std::size_t io,
                               std::size_t len) { run(pa + ia, sa, pb + ib, sb, po + io, len, op); });
  }
  return NdArray<T>::from_vec(*out_shape, std::move(out));
}

}  // namespace

template <class T, class Op>
NdArray<T> binary_op_copy(const NdArray<T>& a, const NdArray<T>& b, Op op) {
  return broadcast_into_new(a, b, op);
}

template <class Op>
NdArray<double> binary_op_inplace(NdArray<double> a, const NdArray<double>& b, Op op) {
  // With different shapes a is not updated: the result is a new array of the broadcast shape.
  if (a.shape() != b.shape()) return broadcast_into_new(a, b, op);
  const ContiguousElements<double> eb = b.as_contiguous_slice();
  if (!a.storage().is_owned()) panic("binary_op_inplace: a must be owned");
  const std::span<double> data = a.as_mut_slice();
  // Output aliases a at the same index, and each element is read before it is written, so the
  // in-place pass gives the same values as a copy.
  run(data.data(), 1, eb.values.data(), 1, data.data(), data.size(), op);
  return a;
}

// The template bodies live only in this file, so just these forms link; int64 has no Div because
// Div refuses integer types at compile time.
template NdArray<double> binary_op_copy(const NdArray<double>&, const NdArray<double>&, ops::Add);
template NdArray<double> binary_op_copy(const NdArray<double>&, const NdArray<double>&, ops::Sub);
template NdArray<double> binary_op_copy(const NdArray<double>&, const NdArray<double>&, ops::Mul);
template NdArray<double> binary_op_copy(const NdArray<double>&, const NdArray<double>&, ops::Div);
template NdArray<std::int64_t> binary_op_copy(const NdArray<std::int64_t>&, const NdArray<std::int64_t>&, ops::Add);
template NdArray<std::int64_t> binary_op_copy(const NdArray<std::int64_t>&, const NdArray<std::int64_t>&, ops::Sub);
template NdArray<std::int64_t> binary_op_copy(const NdArray<std::int64_t>&, const NdArray<std::int64_t>&, ops::Mul);

template NdArray<double> binary_op_inplace(NdArray<double>, const NdArray<double>&, ops::Add);
template NdArray<double> binary_op_inplace(NdArray<double>, const NdArray<double>&, ops::Sub);
template NdArray<double> binary_op_inplace(NdArray<double>, const NdArray<double>&, ops::Mul);
template NdArray<double> binary_op_inplace(NdArray<double>, const NdArray<double>&, ops::Div);

}  // namespace marrowdale::ops
