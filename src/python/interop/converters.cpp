// Shared argument converters: flags and Array arguments.
#include "python/interop/converters.hpp"

#include "python/array/array.hpp"
#include "python/bind/errors.hpp"
#include "python/interop/numpy_api.hpp"

namespace marrowdale::py {

namespace {

bool is_numpy_bool_scalar(PyObject* obj) {
  if (PyArray_API == nullptr) {
    (void)is_numpy_array(obj);  // loads the API table once NumPy has been imported
    // Still unloaded means NumPy has not been imported, so no NumPy bool scalar can exist.
    if (PyArray_API == nullptr) return false;
  }
  return PyObject_TypeCheck(obj, &PyBoolArrType_Type);
}

}  // namespace

// Integers such as 0 and 1, and None, fall through to the TypeError.
bool to_flag(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (is_numpy_bool_scalar(obj)) {
    const int truth = PyObject_IsTrue(obj);
    // A negative result means an error is already set, and it propagates as PythonError.
    if (truth < 0) throw PythonError();
    return truth != 0;
  }
  PyErr_Format(PyExc_TypeError, "expected bool, got '%s'", Py_TYPE(obj)->tp_name);
  throw PythonError();
}

PyObject* to_array_object(PyObject* obj) {
  if (!is_array(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'Array'", Py_TYPE(obj)->tp_name);
    throw PythonError();
  }
  // The same borrowed object is returned; no reference is added.
  return obj;
}

}  // namespace marrowdale::py
