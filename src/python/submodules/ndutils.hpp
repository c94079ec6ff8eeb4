// The submodule marrowdale._core.ndutils: array-building utilities as module functions.
#pragma once

#include "python/bind/python.hpp"

namespace marrowdale::py::ndutils {

// Adds the module's functions in their fixed order; throws PythonError on the first failure.
void register_module(PyObject* module);

}  // namespace marrowdale::py::ndutils
