// ArrayLike: any Python input accepted where an array is expected, and its conversions.
//
// `extract` records which kind of input arrived, trying in this order: an Array, a NumPy array, an
// object whose `to_numpy(numpy.float64)` returns a NumPy array, an object whose type has buffer slots
// (bytes, bytearray, memoryview, array.array, every class defined in Python), a sequence of
// sequences of numbers, a sequence of numbers, an integer, a float. The conversions then give an
// NdArray of the element type the caller needs. They copy exactly once, except that a C-contiguous
// float64 NumPy array (aligned, native byte order) and a C-contiguous buffer of the target item type
// are read in place (External / Buffer storage). Their results are never views.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "array/ndarray.hpp"
#include "python/bind/ref.hpp"

namespace marrowdale::py {

// A float array that keeps float32 input as float32 (F32 first, as its tag order).
using FloatNdArray = std::variant<NdArray<float>, NdArray<double>>;

class ArrayLike {
 public:
  enum class Kind { Array = 0, NumPy = 1, Buffer = 2, Float = 3, List = 4, NestedList = 5, Int = 6 };

  // ValueError "Expected Array, NumPy array, list, or scalar" when nothing accepts `obj`.
  static ArrayLike extract(PyObject* obj);

  Kind kind() const noexcept { return kind_; }
  PyObject* object() const noexcept { return object_.get(); }

  NdArray<double> into_ndarray() &&;
  NdArray<float> into_f32_ndarray() &&;
  NdArray<std::int64_t> into_i64_ndarray() &&;
  FloatNdArray into_float_ndarray() &&;
  // A matrix of query rows with `dim` columns (a single row becomes shape (1, dim)).
  NdArray<double> into_spatial_query_ndarray(std::size_t dim) &&;
  NdArray<float> into_f32_spatial_query_ndarray(std::size_t dim) &&;

  std::size_t ndim() const;
  bool is_f32() const;
  // The value of an Int / Float input.
  std::int64_t int_value() const noexcept { return int_; }
  double float_value() const noexcept { return float_; }

 private:
  ArrayLike() = default;
  bool try_array_inputs(PyObject* obj);

  Kind kind_ = Kind::Float;
  Ref object_;                          // Array, NumPy, Buffer
  double float_ = 0;                    // Float
  std::int64_t int_ = 0;                // Int
  std::vector<double> values_;          // List, and NestedList rows one after the other
  std::vector<std::size_t> row_sizes_;  // NestedList

  template <class T>
  friend struct Conversion;
};

// (rows, columns) of a nested list; ValueError for no rows or rows of different lengths.
std::pair<std::size_t, std::size_t> validate_vec2d(const std::vector<std::size_t>& row_sizes);

// An element of a sequence argument that must hold Arrays: a copy of it (TypeError otherwise).
Ref array_by_value(PyObject* element);

}  // namespace marrowdale::py
