// Saved forms of the numeric array and of the random generator.
//
//   NdArray    [shape: Shape, strides: list of counts, storage: list of elements]
//   Shape      [dims: list of counts]
//   Generator  [state: the four xoshiro256** words]
//
// An array is written with its elements in row-major order (a strided view is gathered first)
// and row-major strides; it is read back into Owned storage. Reading checks what the array's
// users rely on and a forged record could break: that the shape's element count fits in 64 bits,
// that the storage holds exactly that many elements and that the strides are the row-major ones.
// A generator state of four zero words is refused too: xoshiro256** never leaves it, and the
// samplers that redraw zeros would never return.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "array/ndarray.hpp"
#include "persistence/record_io.hpp"
#include "random/generator.hpp"

namespace marrowdale::persistence {

struct ShapeFields {
  static constexpr std::string_view kName = "Shape";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("dims", r.dims);
  }
};

struct ShapeRecord {
  using Fields = ShapeFields;
  std::vector<std::uint64_t> dims;
};

struct ShapeView {
  using Fields = ShapeFields;
  std::span<const std::uint64_t> dims;
};

struct NdArrayFields {
  static constexpr std::string_view kName = "NdArray";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("shape", r.shape);
    v("strides", r.strides);
    v("storage", r.storage);
  }
};

template <class T>
struct NdArrayRecord {
  using Fields = NdArrayFields;
  ShapeRecord shape;
  std::vector<std::uint64_t> strides;
  OwnedVec<T> storage;
};

template <class T>
struct NdArrayView {
  using Fields = NdArrayFields;
  ShapeView shape;
  std::span<const std::uint64_t> strides;
  std::span<const T> storage;
};

struct GeneratorFields {
  static constexpr std::string_view kName = "Generator";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("state", r.state);
  }
};

struct GeneratorRecord {
  using Fields = GeneratorFields;
  StateWords state{};
};

// Writes an array's record (float64 or float32 elements).
template <class T>
void write_ndarray(Encoder& e, const NdArray<T>& a);
// Reads one array record and checks it (see the head comment); DecodeError otherwise.
template <class T>
NdArray<T> read_ndarray_record(Decoder& d);

void write_shape(Encoder& e, const Shape& shape);
Shape read_shape_record(Decoder& d);

void write_generator(Encoder& e, const Generator& g);
Generator read_generator_record(Decoder& d);

// A field holding a whole array: written from and read into an NdArray, checked as above.
template <class T>
struct ArrayField {
  std::optional<NdArray<T>> array;
};

template <class T>
struct Kind<ArrayField<T>> {
  static void read(Decoder& d, ArrayField<T>& f) { f.array.emplace(read_ndarray_record<T>(d)); }
  static void from_byte(std::uint8_t b, ArrayField<T>&) {
    throw invalid_type(found_unsigned(b), struct_expected(NdArrayFields::kName));
  }
};

// Writing an array field straight from the array it belongs to.
template <class T>
struct Kind<NdArray<T>> {
  static void write(Encoder& e, const NdArray<T>& a) { write_ndarray(e, a); }
};

extern template void write_ndarray(Encoder&, const NdArray<double>&);
extern template void write_ndarray(Encoder&, const NdArray<float>&);
extern template NdArray<double> read_ndarray_record(Decoder&);
extern template NdArray<float> read_ndarray_record(Decoder&);

}  // namespace marrowdale::persistence
