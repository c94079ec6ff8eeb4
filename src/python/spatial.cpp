// The submodule marrowdale._core.spatial. Its classes register here as they are built.
#include "python/spatial.hpp"

namespace marrowdale::py::spatial {

void register_module(PyObject*) {}

}  // namespace marrowdale::py::spatial
