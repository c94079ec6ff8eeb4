// The tree-ensemble classes of marrowdale._core. They register here as they are built.
#include "python/tree_engine.hpp"

namespace marrowdale::py::tree_engine {

void register_classes(PyObject*) {}

}  // namespace marrowdale::py::tree_engine
