// Building the module's classes and filling its modules.
//
// Every class is a heap type made from fixed tables: one or more blocks of type slots (a class may
// gather blocks from several files, as Array takes its buffer slots from the buffer file), a method
// table and a property table. All classes share the same shape: base `object`, no subclassing, no
// instance dictionary, no weak references, immutable class attributes. The class docstring is its
// constructor's text signature ("Name(args)\n--\n\n"), which gives inspect.signature. The name
// given is dotted: "builtins.Array" reports module "builtins" (the module's default), and the
// spatial classes use "marrowdale._core.spatial.KDTree" so that pickles find them.
//
// A class object is created the first time it is asked for and lives for the whole process
// (`ClassObject`), so every module that binds the class binds the same object.
//
// Methods are written as plain functions that may throw; `method<F>` / `noargs<F>` / ... wrap them
// into the interpreter's calling conventions through `entry` (errors.hpp).
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/python.hpp"
#include "python/bind/ref.hpp"

namespace marrowdale::py {

struct ClassSpec {
  const char* name;   // dotted: module path, then the class name
  const char* doc;    // text-signature docstring, or null
  int basicsize;
  unsigned int extra_flags;
  std::vector<std::span<const PyType_Slot>> slot_blocks;
  PyMethodDef* methods;   // null-terminated static table, or null
  PyGetSetDef* getset;    // null-terminated static table, or null
  // Further method tables of the class, defined beside the code they belong to (without
  // terminators); merged after `methods` into one table that lives as long as the process.
  std::vector<std::span<const PyMethodDef>> more_methods = {};
};

// Creates the heap type; throws PythonError on failure.
PyTypeObject* create_class(const ClassSpec& spec);

// A class object created on first use and kept for the process.
class ClassObject {
 public:
  using Factory = ClassSpec (*)();
  explicit constexpr ClassObject(Factory factory) : factory_(factory) {}
  PyTypeObject* get() {
    if (!type_) type_ = create_class(factory_());
    return type_;
  }
  bool created() const noexcept { return type_ != nullptr; }
  PyTypeObject* created_type() const noexcept { return type_; }

 private:
  Factory factory_;
  PyTypeObject* type_ = nullptr;
};

// ---- adding to modules (each appends the name to __all__, then binds the attribute) ----
void add_to_all(PyObject* module, const char* name);
void add_class(PyObject* module, PyTypeObject* type);
void add_function(PyObject* module, PyMethodDef* def);
// Every function of a null-terminated table, in table order.
void add_functions(PyObject* module, PyMethodDef* table);
void add_submodule(PyObject* module, PyObject* submodule);

// ---- calling-convention adapters ----
// Not `noexcept`: a call that gives up the interpreter lock (a state file's wait) may be ended by
// the interpreter where it takes the lock back, by a forced unwinding that must pass up to the
// interpreter's own frames (base/interrupt.hpp).
// Ref f(PyObject* self, const CallArgs&): METH_FASTCALL | METH_KEYWORDS
template <Ref (*F)(PyObject*, const CallArgs&)>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry<PyObject*>(nullptr, [&] { return F(self, CallArgs::fastcall(args, nargs, kwnames)).release(); });
}
// Ref f(PyObject* self): METH_NOARGS
template <Ref (*F)(PyObject*)>
PyObject* noargs(PyObject* self, PyObject*) {
  return entry<PyObject*>(nullptr, [&] { return F(self).release(); });
}
// Ref f(PyObject* self): property getter
template <Ref (*F)(PyObject*)>
PyObject* getter(PyObject* self, void*) {
  return entry<PyObject*>(nullptr, [&] { return F(self).release(); });
}
// Ref f(PyTypeObject*, const CallArgs&): tp_new
template <Ref (*F)(PyTypeObject*, const CallArgs&)>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry<PyObject*>(nullptr, [&] { return F(type, CallArgs::tuple_dict(args, kwargs)).release(); });
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// `method<F>` as the PyCFunction that a METH_FASTCALL | METH_KEYWORDS table entry stores.
template <Ref (*F)(PyObject*, const CallArgs&)>
PyCFunction fastcall_function() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method<F>));
}

}  // namespace marrowdale::py
