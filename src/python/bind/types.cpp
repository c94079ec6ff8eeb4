// Class creation and module filling.
#include "python/bind/types.hpp"

#include <algorithm>
#include <cstring>

namespace marrowdale::py {

PyTypeObject* create_class(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  for (auto block : spec.slot_blocks) slots.insert(slots.end(), block.begin(), block.end());
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  PyMethodDef* methods = spec.methods;
  if (!spec.more_methods.empty()) {
    std::vector<PyMethodDef> merged;
    for (PyMethodDef* m = spec.methods; m && m->ml_name; ++m) merged.push_back(*m);
    for (auto block : spec.more_methods) merged.insert(merged.end(), block.begin(), block.end());
    merged.push_back({nullptr, nullptr, 0, nullptr});
    // The class keeps pointers into its method table for the life of the process.
    methods = new PyMethodDef[merged.size()];
    std::copy(merged.begin(), merged.end(), methods);
  }
  if (methods) slots.push_back({Py_tp_methods, methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  slots.push_back({0, nullptr});
  PyType_Spec type_spec{
      spec.name,
      spec.basicsize,
      0,
      // The flag macros are unsigned long; the spec's field is unsigned int, which holds them all.
      static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | spec.extra_flags),
      slots.data(),
  };
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) throw PythonError();
  // The interpreter's messages ("unhashable type: '...'") name tp_name, which PyType_FromSpec sets
  // to the whole dotted name; point it at the class name alone, as for classes defined in Python.
  // The module path stays in __module__.
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  if (const char* dot = std::strrchr(t->tp_name, '.')) t->tp_name = dot + 1;
  return t;
}

void add_to_all(PyObject* module, const char* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError();
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) throw PythonError();
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      throw PythonError();
    }
  }
  Ref holder = Ref::steal(all);
  if (!PyList_Check(all)) raise_error(PyExc_TypeError, "__all__ must be a list");
  Ref text = Ref::check(PyUnicode_FromString(name));
  if (PyList_Append(all, text.get()) < 0) throw PythonError();
}

void add_class(PyObject* module, PyTypeObject* type) {
  Ref name = Ref::check(PyType_GetName(type));
  const char* text = PyUnicode_AsUTF8(name.get());
  if (!text) throw PythonError();
  add_to_all(module, text);
  if (PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type)) < 0) throw PythonError();
}

void add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::check(PyModule_GetNameObject(module));
  Ref function = Ref::check(PyCMethod_New(def, module, module_name.get(), nullptr));
  add_to_all(module, def->ml_name);
  if (PyObject_SetAttrString(module, def->ml_name, function.get()) < 0) throw PythonError();
}

void add_functions(PyObject* module, PyMethodDef* table) {
  for (PyMethodDef* def = table; def->ml_name; ++def) add_function(module, def);
}

void add_submodule(PyObject* module, PyObject* submodule) {
  Ref name = Ref::check(PyModule_GetNameObject(submodule));
  const char* text = PyUnicode_AsUTF8(name.get());
  if (!text) throw PythonError();
  add_to_all(module, text);
  if (PyObject_SetAttr(module, name.get(), submodule) < 0) throw PythonError();
}

}  // namespace marrowdale::py
