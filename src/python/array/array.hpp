// PyArray: the native object behind the Python class `Array`.
//
// An Array is one NdArray of float64, float32 or int64 (the `ArrayData` variant, whose index is the
// dtype tag), an `alive` flag and a borrow flag. `alive` turns false for good when a spatial index
// takes the data (take_float / take_float32); the object then holds an empty (0, 0) placeholder of
// the same dtype, which only iteration and input conversion ever see. Every method, property and
// operator with an Array subject goes through `read_array`, which takes the shared borrow and
// applies the consumed-array check.
//
// `exports` counts live buffer-protocol exports: while one is alive the elements may not be taken
// away from under the consumer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "array/ndarray.hpp"
#include "python/bind/borrow.hpp"
#include "python/bind/ref.hpp"
#include "python/bind/types.hpp"

namespace marrowdale::py {

using ArrayData = std::variant<NdArray<double>, NdArray<float>, NdArray<std::int64_t>>;

enum class DType : std::size_t { Float64 = 0, Float32 = 1, Int64 = 2 };

template <class T>
constexpr DType dtype_of();
template <> constexpr DType dtype_of<double>() { return DType::Float64; }
template <> constexpr DType dtype_of<float>() { return DType::Float32; }
template <> constexpr DType dtype_of<std::int64_t>() { return DType::Int64; }

const char* dtype_name(DType dtype) noexcept;  // "float64", "float32", "int64"

// Maps a dtype name (None/omitted: float64) to a dtype; ValueError for unknown names.
DType parse_dtype(const std::optional<std::string>& name);

struct PyArray {
  PyObject_HEAD
  BorrowFlag borrow;
  bool alive;
  Py_ssize_t exports;
  ArrayData data;

  DType dtype() const noexcept { return static_cast<DType>(data.index()); }
};

inline constexpr const char* kConsumedMessage = "Array consumed by tree, use tree.data to access the data";

PyTypeObject* array_type();
inline bool is_array(PyObject* obj) noexcept {
  PyTypeObject* t = array_type();
  return Py_TYPE(obj) == t;  // the class cannot be subclassed
}
inline PyArray* as_array(PyObject* obj) noexcept { return reinterpret_cast<PyArray*>(obj); }

// `obj` itself when it is an Array; TypeError "expected Array, got '...'" otherwise (a converter
// for parameters that take an Array object).
PyObject* require_array(PyObject* obj);

// A new Array object holding `data`.
Ref wrap_array(ArrayData data);
template <class T>
Ref wrap_array(NdArray<T> array) {
  return wrap_array(ArrayData(std::move(array)));
}

// Shared borrow of `self` and the consumed-array check; calls f(ArrayData&) and returns its result.
template <class F>
auto read_array(PyObject* self, F&& f) -> decltype(f(std::declval<const ArrayData&>())) {
  PyArray* a = as_array(self);
  SharedBorrow borrow(a->borrow);
  if (!a->alive) raise_error(PyExc_RuntimeError, kConsumedMessage);
  return f(static_cast<const ArrayData&>(a->data));
}

// Reads an Array's data under a shared borrow without the consumed-array check (a consumed Array
// shows its empty placeholder): how an Array is read as an operand or argument. An Array that is
// exclusively borrowed at that moment is in use by another call (reached from Python code that
// call runs: a callback, a signal handler): RuntimeError "Already mutably borrowed".
template <class F>
auto read_array_unchecked(PyObject* obj, F&& f) -> decltype(f(std::declval<const ArrayData&>())) {
  PyArray* a = as_array(obj);
  if (!a->borrow.try_shared()) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  struct Release {
    PyArray* a;
    ~Release() { a->borrow.release_shared(); }
  } release{a};
  return f(static_cast<const ArrayData&>(a->data));
}

// The same check for a call that reads the array without running any Python code (no allocation of
// Python objects, no callbacks) before it has its result: nothing can start a mutating call on the
// object meanwhile, so holding a shared borrow for its duration would be unobservable. Such calls
// only confirm that no exclusive borrow is held, which spares two atomic read-modify-writes on the
// cheapest calls (len, ndim, dtype, repr).
template <class F>
auto peek_array(PyObject* self, F&& f) -> decltype(f(std::declval<const ArrayData&>())) {
  PyArray* a = as_array(self);
  if (a->borrow.is_exclusive()) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  if (!a->alive) raise_error(PyExc_RuntimeError, kConsumedMessage);
  return f(static_cast<const ArrayData&>(a->data));
}

// The copy of an Array object: same dtype and alive flag, Owned row-major storage.
Ref copy_array(PyObject* self);

// Accessors through which a spatial index takes or shares an Array's data.
NdArray<double> take_float(PyObject* self);
NdArray<float> take_float32(PyObject* self);
NdArray<double> as_view_float(PyObject* self);
NdArray<float> as_view_float32(PyObject* self);

// Blocks of the class defined beside the code they belong to (this folder, unless named):
std::span<const PyType_Slot> array_buffer_slots();      // interop/numpy_interop.cpp: the buffer protocol
std::span<const PyType_Slot> array_operator_slots();    // operators.cpp: arithmetic, comparisons
std::span<const PyType_Slot> array_indexing_slots();    // indexing.cpp: subscript, iteration, `in`
std::span<const PyMethodDef> array_indexing_methods();  // indexing.cpp: get, take
PyTypeObject* array_iter_type();                        // indexing.cpp: PyArrayIter
PyTypeObject* int_array_iter_type();                    // indexing.cpp: PyIntArrayIter
std::span<const PyMethodDef> array_math_methods();      // math.cpp: element mathematics,
                                                         // reductions, item, tolist
std::span<const PyMethodDef> array_shape_methods();     // shape.cpp: layout, astype, products,
                                                         // static constructors
// Methods defined with the NumPy interchange.
Ref array_to_numpy(PyObject* self);
// A NumPy array as a new Array (the body of ndutils.from_numpy).
Ref from_numpy(PyObject* obj);
Ref array_dunder_array(PyObject* self, const CallArgs& call);
// The shared constructor behind Array.asarray and ndutils.asarray.
Ref array_asarray(PyObject* data, PyObject* shape, PyObject* dtype);

}  // namespace marrowdale::py
