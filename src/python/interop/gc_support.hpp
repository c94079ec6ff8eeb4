// What the cyclic garbage collector needs to know of an array: the Python objects that its storage
// keeps alive (the owner of External memory, the exporter behind a Buffer view). A Python class that
// holds arrays reports these from its tp_traverse, so that a cycle running through the array's owner
// (an exporter that keeps the object it fed) can be found and broken.
#pragma once

#include "array/ndarray.hpp"
#include "python/bind/python.hpp"

namespace marrowdale::py {

// Whether the storage of `a` holds a reference to a Python object.
template <class T>
bool holds_python_object(const NdArray<T>& a) noexcept {
  return a.storage().foreign_owner() != nullptr || a.storage().foreign_view() != nullptr;
}

// Calls visit on each Python object that the storage of `a` holds; tp_traverse's protocol (a
// non-zero result is returned at once).
template <class T>
int visit_python_objects(const NdArray<T>& a, visitproc visit, void* arg) {
  if (const ForeignRef* owner = a.storage().foreign_owner()) Py_VISIT(static_cast<PyObject*>(owner->get()));
  if (const ForeignBuffer* held = a.storage().foreign_view()) {
    if (const auto* view = static_cast<const Py_buffer*>(held->get())) Py_VISIT(view->obj);
  }
  return 0;
}

}  // namespace marrowdale::py
