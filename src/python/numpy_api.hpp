// NumPy's C API for the binding, loaded lazily.
//
// The API table is filled on first use (`require_numpy`), not at import: a program that never
// touches NumPy never imports it. `is_numpy_array` does not import NumPy either: while NumPy is not
// in sys.modules, no NumPy array can exist.
#pragma once

#include "python/bind/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL marrowdale_numpy_api
#ifndef MARROWDALE_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>

#include "array/ndarray.hpp"
#include "python/bind/ref.hpp"

namespace marrowdale::py {

// Loads the API table, importing NumPy; throws PythonError when that fails.
void require_numpy();
bool is_numpy_array(PyObject* obj);

template <class T>
constexpr int numpy_typenum();
template <> constexpr int numpy_typenum<double>() { return NPY_DOUBLE; }
template <> constexpr int numpy_typenum<float>() { return NPY_FLOAT; }
template <> constexpr int numpy_typenum<std::int64_t>() { return NPY_INT64; }

// True when the array's element type is T (any byte order).
template <class T>
bool numpy_holds(PyArrayObject* arr) {
  return PyArray_EquivTypenums(PyArray_TYPE(arr), numpy_typenum<T>());
}

// True when the array's memory can be read in place as C-order elements of its own type:
// C-contiguous, aligned for the type and in the machine's byte order.
inline bool numpy_readable_in_place(PyArrayObject* arr) {
  return PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr) && PyArray_ISNOTSWAPPED(arr);
}

// The elements of a NumPy array in row-major logical order as T: one block copy when the memory is
// already C-ordered T, otherwise one pass of NumPy's own copy with casting.
template <class T>
inline NdArray<T> numpy_copy(PyArrayObject* arr) {
  std::vector<std::size_t> dims(PyArray_DIMS(arr), PyArray_DIMS(arr) + PyArray_NDIM(arr));
  Shape shape(std::move(dims));
  const std::size_t n = shape.size();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(n);
  if (n != 0) {
    if (numpy_holds<T>(arr) && numpy_readable_in_place(arr)) {
      std::memcpy(out.data(), PyArray_DATA(arr), n * sizeof(T));
    } else {
      Ref target = Ref::check(PyArray_New(&PyArray_Type, PyArray_NDIM(arr), PyArray_DIMS(arr), numpy_typenum<T>(),
                                          nullptr, out.data(), 0, NPY_ARRAY_CARRAY, nullptr));
      if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target.get()), arr) < 0) throw PythonError();
    }
  }
  return NdArray<T>::from_vec(std::move(shape), std::move(out));
}

}  // namespace marrowdale::py
