// The submodule marrowdale._core.linalg: matrix products, decompositions and least squares as
// module functions over any array-like input.
#pragma once

#include "python/bind/python.hpp"

namespace marrowdale::py::linalg {

// Adds the module's twelve functions in their fixed order; throws PythonError on the first failure.
void register_module(PyObject* module);

}  // namespace marrowdale::py::linalg
