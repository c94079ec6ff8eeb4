// Registration of the tree-ensemble classes on the top-level module.
#include "python/ensemble/classes.hpp"

#include "python/bind/types.hpp"

namespace marrowdale::py::ensemble {

void register_classes(PyObject* core_module) {
  add_class(core_module, task_type_type());
  add_class(core_module, split_criterion_type());
  add_class(core_module, split_geometry_type());
  add_class(core_module, tree_config_type());
  add_class(core_module, tree_type());
  add_class(core_module, ensemble_config_type());
  add_class(core_module, ensemble_type());
}

}  // namespace marrowdale::py::ensemble
