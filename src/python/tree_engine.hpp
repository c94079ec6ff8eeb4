// The tree-ensemble classes of marrowdale._core.
#pragma once

#include "python/bind/python.hpp"

namespace marrowdale::py::tree_engine {

// Adds the tree-ensemble classes to the top-level module, in their fixed order; throws PythonError
// on the first failure.
void register_classes(PyObject* core_module);

}  // namespace marrowdale::py::tree_engine
