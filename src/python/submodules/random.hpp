// The Python class `Generator` and the submodule marrowdale._core.random.
//
// A `Generator` object holds one core Generator and a borrow flag; each draw method holds the
// exclusive borrow for the whole call, from its first argument conversion to the wrapped result.
// The class object is created once, so `_core.Generator` and the submodule's `Generator` are the
// same object.
#pragma once

#include "python/bind/borrow.hpp"
#include "python/bind/python.hpp"
#include "python/bind/ref.hpp"
#include "random/generator.hpp"

namespace marrowdale::py {

struct PyGenerator {
  PyObject_HEAD
  BorrowFlag borrow;
  Generator generator;
};

PyTypeObject* generator_type();

// A new Generator object holding `generator`.
Ref wrap_generator(const Generator& generator);

namespace random {
// Adds `Generator`, `seed` and `new`, in this order; throws PythonError on the first failure.
void register_module(PyObject* module);
}  // namespace random

}  // namespace marrowdale::py
