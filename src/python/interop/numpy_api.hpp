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

#include "array/element_convert.hpp"
#include "array/ndarray.hpp"
#include "python/bind/ref.hpp"

namespace marrowdale::py {

// A new writable one-dimensional float64 NumPy array over `values` without a copy: its base object
// owns the memory and frees it with the array.
Ref numpy_vector(OwnedVec<double> values);

// Loads the API table, importing NumPy; throws PythonError when that fails.
void require_numpy();
bool is_numpy_array(PyObject* obj);

template <class T>
constexpr int numpy_typenum();
template <> constexpr int numpy_typenum<double>() { return NPY_DOUBLE; }
template <> constexpr int numpy_typenum<float>() { return NPY_FLOAT; }
template <> constexpr int numpy_typenum<std::int64_t>() { return NPY_INT64; }

// True when the array's element type is equivalent to T: the same kind and size, in the machine's
// byte order (a byte-swapped array is another element type).
template <class T>
bool numpy_holds(PyArrayObject* arr) {
  const int t = PyArray_TYPE(arr);
  bool same;
  if constexpr (std::is_same_v<T, std::int64_t>) {
    same = t == NPY_LONGLONG || (t == NPY_LONG && sizeof(long) == 8);
  } else {
    same = t == numpy_typenum<T>();
  }
  return same && PyArray_ISNOTSWAPPED(arr);
}

// True when the array's memory can be read in place as C-order elements of its own type:
// C-contiguous and aligned for the type (callers have checked the type with numpy_holds).
inline bool numpy_readable_in_place(PyArrayObject* arr) {
  return PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr);
}

// The elements of a NumPy array of element type S, in row-major logical order, converted to T with
// the library's own element conversions (never NumPy's casts, which warn on overflow and differ for
// NaN). C-ordered memory is read in one pass; any other layout is first gathered by NumPy into C
// order (a copy without casting).
template <class T, class S>
inline NdArray<T> numpy_copy(PyArrayObject* arr) {
  std::vector<std::size_t> dims(PyArray_DIMS(arr), PyArray_DIMS(arr) + PyArray_NDIM(arr));
  Shape shape(std::move(dims));
  const std::size_t n = shape.size();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(n);
  if (n != 0) {
    if (numpy_readable_in_place(arr)) {
      convert_elements(static_cast<const S*>(PyArray_DATA(arr)), out.data(), n);
    } else {
      OwnedVec<S> gathered = OwnedVec<S>::uninitialized(n);
      Ref target = Ref::check(PyArray_New(&PyArray_Type, PyArray_NDIM(arr), PyArray_DIMS(arr), numpy_typenum<S>(),
                                          nullptr, gathered.data(), 0, NPY_ARRAY_CARRAY, nullptr));
      if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target.get()), arr) < 0) throw PythonError();
      convert_elements(gathered.data(), out.data(), n);
    }
  }
  return NdArray<T>::from_vec(std::move(shape), std::move(out));
}

}  // namespace marrowdale::py
