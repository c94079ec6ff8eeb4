// Helpers for classes that box one native value: creating and destroying the Python object,
// checking an argument's class, property setters, and enumeration classes.
//
// A boxed class is a struct that starts with PyObject_HEAD, followed by C++ members (usually a
// BorrowFlag and the value). `new_boxed<T>(type, args...)` allocates the object and constructs the
// members in place; `boxed_dealloc<T>` destroys them and frees the object.
//
// Property setters convert the new value first and only then borrow the object and store it, so a
// failed conversion leaves the field unchanged; deleting such a property raises AttributeError
// "can't delete attribute".
//
// Enumeration classes hold one variant number each. They cannot be instantiated from Python: each
// variant has a static factory with no arguments, and the textual form is fixed per variant. They
// define no comparison or hashing (equality is identity).
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "python/bind/borrow.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/python.hpp"
#include "python/bind/ref.hpp"
#include "python/bind/types.hpp"

namespace marrowdale::py {

template <class T, class... Args>
Ref new_boxed(PyTypeObject* type, Args&&... args) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw PythonError();
  T* boxed = reinterpret_cast<T*>(obj);
  try {
    new (&boxed->borrow) BorrowFlag();
    new (&boxed->value) decltype(boxed->value)(std::forward<Args>(args)...);
  } catch (...) {
    boxed->borrow.~BorrowFlag();
    type->tp_free(obj);
    throw;
  }
  return Ref::steal(obj);
}

// Destroys the members that new_boxed constructed (`borrow` and `value`).
template <class T>
void boxed_dealloc(PyObject* self) {
  T* boxed = reinterpret_cast<T*>(self);
  PyTypeObject* type = Py_TYPE(self);
  using Value = decltype(boxed->value);
  boxed->value.~Value();
  boxed->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// New Python values for boxed fields.
inline Ref py_unsigned(std::uint64_t v) { return Ref::check(PyLong_FromUnsignedLongLong(v)); }
inline Ref py_text(std::string_view s) {
  return Ref::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// `obj` when its class is `type`; TypeError "'{its class}' object cannot be cast as '{type}'".
PyObject* require_instance(PyObject* obj, PyTypeObject* type);

// A copy of the value boxed in `obj`, which must be of class `type`, read under a shared borrow.
template <class T>
auto copy_boxed(PyObject* obj, PyTypeObject* type) {
  T* boxed = reinterpret_cast<T*>(require_instance(obj, type));
  SharedBorrow borrow(boxed->borrow);
  return boxed->value;
}

// f(boxed value) under a shared borrow of `self`.
template <class T, class F>
auto read_boxed(PyObject* self, F&& f) {
  T* boxed = reinterpret_cast<T*>(self);
  SharedBorrow borrow(boxed->borrow);
  return f(static_cast<const decltype(boxed->value)&>(boxed->value));
}

// void F(PyObject* self, PyObject* value) as a property setter (`set` of a PyGetSetDef).
template <void (*F)(PyObject*, PyObject*)>
int setter(PyObject* self, PyObject* value, void*) noexcept {
  return entry<int>(-1, [&] {
    if (!value) raise_error(PyExc_AttributeError, "can't delete attribute");
    F(self, value);
    return 0;
  });
}

// Converts `value` (errors named "value"), then stores it through store(boxed) under an exclusive
// borrow of `self`.
template <class T, class Converter, class Store>
void set_field(PyObject* self, PyObject* value, Converter&& converter, Store&& store) {
  auto converted = convert("value", value, converter);
  T* boxed = reinterpret_cast<T*>(self);
  ExclusiveBorrow borrow(boxed->borrow);
  store(boxed->value, std::move(converted));
}

// ---- enumeration classes ----

struct PyEnumValue {
  PyObject_HEAD
  BorrowFlag borrow;
  std::uint8_t value;
};

// A new object of enumeration class `type` holding variant `value`.
inline Ref new_enum_value(PyTypeObject* type, std::uint8_t value) { return new_boxed<PyEnumValue>(type, value); }

// The variant held by `obj`, which must be of enumeration class `type` (TypeError otherwise).
inline std::uint8_t enum_value(PyObject* obj, PyTypeObject* type) { return copy_boxed<PyEnumValue>(obj, type); }

// The static factory of variant V of the enumeration class held by `Class`.
template <ClassObject& Class, std::uint8_t V>
PyObject* enum_factory(PyObject*, PyObject*) noexcept {
  return entry<PyObject*>(nullptr, [] { return new_enum_value(Class.get(), V).release(); });
}

// The repr of an enumeration object: Reprs[variant].
template <auto& Reprs>
PyObject* enum_repr(PyObject* self) noexcept {
  return entry<PyObject*>(nullptr, [&] {
    const std::uint8_t v = reinterpret_cast<PyEnumValue*>(self)->value;
    return Ref::check(PyUnicode_FromString(Reprs[v])).release();
  });
}

// The class description of an enumeration class: its factories and its repr, nothing else.
ClassSpec enum_class_spec(const char* dotted_name, PyMethodDef* factories, std::span<const PyType_Slot> slots);

}  // namespace marrowdale::py
