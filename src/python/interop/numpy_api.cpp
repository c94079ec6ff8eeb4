// Owner of NumPy's API table: the one translation unit that loads it.
#define MARROWDALE_NUMPY_API_OWNER
#include "python/interop/numpy_api.hpp"

#include "python/bind/errors.hpp"
#include "python/bind/ref.hpp"

namespace marrowdale::py {

void require_numpy() {
  if (PyArray_API != nullptr) return;
  if (_import_array() < 0) throw PythonError();
}

bool is_numpy_array(PyObject* obj) {
  if (PyArray_API == nullptr) {
    Ref name = Ref::check(PyUnicode_FromString("numpy"));
    Ref loaded = Ref::steal(PyImport_GetModule(name.get()));
    if (!loaded) {
      if (PyErr_Occurred()) throw PythonError();
      return false;
    }
    require_numpy();
  }
  return PyArray_Check(obj);
}

}  // namespace marrowdale::py
