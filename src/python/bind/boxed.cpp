// Argument class checks and enumeration class descriptions.
#include "python/bind/boxed.hpp"

namespace marrowdale::py {

PyObject* require_instance(PyObject* obj, PyTypeObject* type) {
  if (Py_TYPE(obj) != type) {  // the module's classes cannot be subclassed
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'", Py_TYPE(obj)->tp_name, type->tp_name);
    throw PythonError();
  }
  return obj;
}

ClassSpec enum_class_spec(const char* dotted_name, PyMethodDef* factories, std::span<const PyType_Slot> slots) {
  return ClassSpec{
      dotted_name, nullptr, static_cast<int>(sizeof(PyEnumValue)), Py_TPFLAGS_DISALLOW_INSTANTIATION, {slots},
      factories,   nullptr,
  };
}

}  // namespace marrowdale::py
