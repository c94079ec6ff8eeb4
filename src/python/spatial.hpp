// The submodule marrowdale._core.spatial: spatial index classes and query results.
#pragma once

#include "python/bind/python.hpp"

namespace marrowdale::py::spatial {

// Adds the submodule's classes and functions in their fixed order; throws PythonError on failure.
void register_module(PyObject* module);

}  // namespace marrowdale::py::spatial
