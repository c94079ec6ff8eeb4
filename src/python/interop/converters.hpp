// Argument converters shared by classes beyond one submodule (see bind/args.hpp for the basic ones).
#pragma once

#include "python/bind/python.hpp"

namespace marrowdale::py {

// A flag: a Python bool or a NumPy bool scalar, nothing else (not even None); TypeError
// "expected bool, got '{type}'" otherwise.
bool to_flag(PyObject* obj);

// `obj` itself when it is an Array; TypeError "'{type}' object cannot be cast as 'Array'" otherwise.
PyObject* to_array_object(PyObject* obj);

}  // namespace marrowdale::py
