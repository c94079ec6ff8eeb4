// Saved forms of the numeric array and of the random generator (see array_records.hpp).
#include "persistence/array_records.hpp"

#include "base/panic.hpp"

namespace marrowdale::persistence {

template <class T>
void write_ndarray(Encoder& e, const NdArray<T>& a) {
  // Elements in row-major order: borrowed when contiguous, gathered for a view; the strides
  // written are the row-major ones, which every contiguous array holds anyway.
  const ContiguousElements<T> elements = a.as_contiguous_slice();
  const std::vector<std::size_t> strides = a.shape().strides_row_major();
  write_record(e, NdArrayView<T>{ShapeView{a.dims()}, strides, elements.values});
}

// Reads the raw record and checks it before any array is built, so a forged record fails with
// DecodeError rather than giving an array whose storage disagrees with its shape.
template <class T>
NdArray<T> read_ndarray_record(Decoder& d) {
  NdArrayRecord<T> r;
  read_record(d, r);
  Shape shape(std::move(r.shape.dims));
  // The element count is the product of the lengths, starting from 1: shape [2, 3, 4] gives 24, an
  // empty shape gives 1 and any zero length gives 0; a product that overflows std::size_t is
  // refused.
  std::size_t count = 1;
  for (const std::size_t n : shape.dims) {
    if (__builtin_mul_overflow(count, n, &count)) {
      throw DecodeError("NdArray record: the product of the shape's lengths overflows");
    }
  }
  if (r.storage.size() != count) {
    throw DecodeError(str_cat("NdArray record: storage length ", r.storage.size(), " doesn't match shape size ", count));
  }
  // The strides must equal exactly those write_ndarray writes for the same shape, so the storage
  // can be taken as row-major.
  if (r.strides != shape.strides_row_major()) {
    throw DecodeError("NdArray record: strides are not the row-major strides of the shape");
  }
  return NdArray<T>::from_vec(std::move(shape), std::move(r.storage));
}

void write_shape(Encoder& e, const Shape& shape) { write_record(e, ShapeView{shape.dims}); }

Shape read_shape_record(Decoder& d) {
  ShapeRecord r;
  read_record(d, r);
  return Shape(std::move(r.dims));
}

void write_generator(Encoder& e, const Generator& g) { write_record(e, GeneratorRecord{g.state()}); }

Generator read_generator_record(Decoder& d) {
  GeneratorRecord r;
  read_record(d, r);
  if (r.state == StateWords{}) throw DecodeError("Generator record: the all-zero state never advances");
  return Generator::from_state(r.state);
}

// Explicit instantiations for float64 and float32 that match the extern declarations in the
// header, so other files use these instead of instantiating their own.
template void write_ndarray(Encoder&, const NdArray<double>&);
template void write_ndarray(Encoder&, const NdArray<float>&);
template NdArray<double> read_ndarray_record(Decoder&);
template NdArray<float> read_ndarray_record(Decoder&);

}  // namespace marrowdale::persistence
