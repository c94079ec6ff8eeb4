// The submodule marrowdale._core.spatial: its classes and the pickle helper, added in their fixed
// order.
#include "python/spatial/module.hpp"

#include "python/bind/types.hpp"
#include "python/spatial/frame.hpp"
#include "python/spatial/projection_reducer.hpp"
#include "python/spatial/results.hpp"

namespace marrowdale::py::spatial {

namespace {

using marrowdale::spatial::BallTree;
using marrowdale::spatial::BruteForce;
using marrowdale::spatial::KDTree;
using marrowdale::spatial::RPTree;
using marrowdale::spatial::VPTree;

template <template <class> class Index>
Ref uninitialized_index(PyTypeObject* type) {
  return wrap_index<Index>(type, TreeSlot<Index>(Uninitialized{}));
}

Ref uninitialized_reducer(PyTypeObject*) { return wrap_reducer(std::nullopt); }

// The classes that unpickling can make, in the order in which `cls` is compared with them.
struct Reconstructible {
  PyTypeObject* (*type)();
  Ref (*make)(PyTypeObject*);
};
const Reconstructible kReconstructible[] = {
    {kd_tree_type, uninitialized_index<KDTree>},       {ball_tree_type, uninitialized_index<BallTree>},
    {vp_tree_type, uninitialized_index<VPTree>},       {brute_force_type, uninitialized_index<BruteForce>},
    {rp_tree_type, uninitialized_index<RPTree>},       {projection_reducer_type, uninitialized_reducer},
};

// _reconstruct(cls): a new, uninitialised object of the class that `cls` equals (Python equality,
// whose errors are raised), for __setstate__ to fill; no constructor runs.
Ref reconstruct(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"cls"};
  auto [cls] = py::bind("_reconstruct", kParams, 1, call);
  for (const Reconstructible& entry : kReconstructible) {
    PyTypeObject* type = entry.type();
    Ref equal = Ref::check(PyObject_RichCompare(cls, reinterpret_cast<PyObject*>(type), Py_EQ));
    const int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) throw PythonError();
    if (truth) return entry.make(type);
  }
  raise_error(PyExc_ValueError, "Unknown spatial type for reconstruction");
}

PyMethodDef g_reconstruct = {
    "_reconstruct", fastcall_function<reconstruct>(), kFastcall,
    "_reconstruct(cls)\n--\n\nPickle helper: creates an uninitialized instance for `__setstate__` to populate."};

}  // namespace

void register_module(PyObject* module) {
  add_class(module, spatial_result_type());
  add_function(module, &g_reconstruct);
  add_class(module, projection_reducer_type());
  add_class(module, ball_tree_type());
  add_class(module, kd_tree_type());
  add_class(module, vp_tree_type());
  add_class(module, brute_force_type());
  add_class(module, rp_tree_type());
}

}  // namespace marrowdale::py::spatial
