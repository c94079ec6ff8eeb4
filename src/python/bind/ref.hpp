// Ref: an owned reference to a Python object (Py_XDECREF on destruction).
//
//   Ref::steal(p)   takes over a new reference (the result of most C API calls)
//   Ref::borrow(p)  takes a new reference to a borrowed pointer
//   Ref::check(p)   like steal, but a null p means a Python exception is set: throws PythonError
//   r.release()     hands the reference to the caller (for returning to the interpreter)
#pragma once

#include <utility>

#include "python/bind/errors.hpp"
#include "python/bind/python.hpp"

namespace marrowdale::py {

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  static Ref check(PyObject* p) {
    if (!p) throw PythonError();
    return Ref(p);
  }
  ~Ref() { Py_XDECREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref& operator=(const Ref& other) noexcept {
    Ref copy(other);
    std::swap(p_, copy.p_);
    return *this;
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Reads attribute `name` of `obj`; throws PythonError when the read fails.
inline Ref getattr(PyObject* obj, const char* name) { return Ref::check(PyObject_GetAttrString(obj, name)); }

}  // namespace marrowdale::py
