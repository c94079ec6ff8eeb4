// The extension module's entry point and start-up sequence.
//
// `PyInit__core` builds `_core` once per process (single-phase initialisation; a later call returns
// the same module, a call from a second interpreter raises ImportError) and fills it in a fixed
// order: the top-level classes; then each submodule, created under its full dotted name, filled by
// its register function, bound on `_core` under that full name (there is no short attribute) and
// entered into sys.modules; last the tree-ensemble classes. Every name added is appended to
// `__all__`. The first failure stops start-up and reaches the importer. `PanicException` is bound
// first, outside `__all__`, so that a panic during start-up can already be raised.
#include <atomic>
#include <cstdint>

#include "python/array/array.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/ref.hpp"
#include "python/bind/types.hpp"
#include "python/ensemble/classes.hpp"
#include "python/spatial/module.hpp"
#include "python/submodules/linalg.hpp"
#include "python/submodules/ndutils.hpp"
#include "python/submodules/random.hpp"
#include "python/submodules/stats.hpp"

namespace marrowdale::py {

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;

struct Submodule {
  const char* full_name;
  void (*register_module)(PyObject*);
};

const Submodule kSubmodules[] = {
    {"marrowdale._core.ndutils", ndutils::register_module},
    {"marrowdale._core.linalg", linalg::register_module},
    {"marrowdale._core.stats", stats::register_module},
    {"marrowdale._core.random", random::register_module},
    {"marrowdale._core.spatial", spatial::register_module},
};

void initialise(PyObject* core) {
  PyObject* panic_type = panic_exception_type();
  if (!panic_type || PyModule_AddObjectRef(core, "PanicException", panic_type) < 0) throw PythonError();

  add_class(core, array_type());
  add_class(core, array_iter_type());
  add_class(core, int_array_iter_type());
  add_class(core, generator_type());
  add_class(core, spatial::ball_tree_type());
  add_class(core, spatial::kd_tree_type());

  Ref sys = Ref::check(PyImport_ImportModule("sys"));
  Ref modules = getattr(sys.get(), "modules");
  for (const Submodule& entry : kSubmodules) {
    Ref submodule = Ref::check(PyModule_New(entry.full_name));
    entry.register_module(submodule.get());
    add_submodule(core, submodule.get());
    Ref name = Ref::check(PyModule_GetNameObject(submodule.get()));
    if (PyObject_SetItem(modules.get(), name.get(), submodule.get()) < 0) {
      throw PythonError();
    }
  }

  ensemble::register_classes(core);
}

PyObject* create_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw PythonError();
  std::int64_t recorded = -1;
  if (!g_interpreter_id.compare_exchange_strong(recorded, id) && recorded != id) {
    raise_error(PyExc_ImportError, "marrowdale._core can be loaded by one interpreter per process only; "
                                   "sub-interpreters are not supported");
  }
  if (g_module) return Py_NewRef(g_module);
  Ref module = Ref::check(PyModule_Create(&g_module_def));
  initialise(module.get());
  g_module = module.release();
  return Py_NewRef(g_module);
}

}  // namespace

}  // namespace marrowdale::py

PyMODINIT_FUNC PyInit__core() {
  return marrowdale::py::entry<PyObject*>(nullptr, [] { return marrowdale::py::create_module(); });
}
