// The submodule marrowdale._core.spatial: its classes, added in their fixed order.
#include "python/spatial/module.hpp"

#include "python/bind/types.hpp"
#include "python/spatial/results.hpp"

namespace marrowdale::py::spatial {

void register_module(PyObject* module) {
  add_class(module, spatial_result_type());
  add_class(module, kd_tree_type());
  add_class(module, agg_tree_type());
  add_class(module, brute_force_type());
}

}  // namespace marrowdale::py::spatial
