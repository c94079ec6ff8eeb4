// The submodule marrowdale._core.spatial: its classes and the pickle helper, added in their fixed
// order.
#include "python/spatial/module.hpp"

#include <array>

#include "python/bind/types.hpp"
#include "python/spatial/persistence.hpp"
#include "python/spatial/projection_reducer.hpp"
#include "python/spatial/results.hpp"

namespace marrowdale::py::spatial {
namespace {

// A class that _reconstruct can make, and how it makes an empty object of it.
struct Reconstructible {
  PyTypeObject* (*type)();
  Ref (*make)(PyTypeObject*);
};

Ref uninitialized_reducer(PyTypeObject*) { return wrap_reducer(std::nullopt); }

// In the order _reconstruct compares them.
const Reconstructible kReconstructible[] = {
    {kd_tree_type, uninitialized_index<marrowdale::spatial::KDTree>},
    {ball_tree_type, uninitialized_index<marrowdale::spatial::BallTree>},
    {vp_tree_type, uninitialized_index<marrowdale::spatial::VPTree>},
    {brute_force_type, uninitialized_index<marrowdale::spatial::BruteForce>},
    {rp_tree_type, uninitialized_index<marrowdale::spatial::RPTree>},
    {agg_tree_type, uninitialized_index<marrowdale::spatial::AggTree>},
    {projection_reducer_type, uninitialized_reducer},
};

// _reconstruct(cls): an object of the class that `cls` equals, holding nothing, for __setstate__.
Ref reconstruct(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"cls"};
  auto [cls] = py::bind("_reconstruct", kParams, 1, call);
  for (const Reconstructible& r : kReconstructible) {
    PyTypeObject* type = r.type();
    const int equal = PyObject_RichCompareBool(cls, reinterpret_cast<PyObject*>(type), Py_EQ);
    if (equal < 0) throw PythonError();
    if (equal) return r.make(type);
  }
  raise_error(PyExc_ValueError, "Unknown spatial type for reconstruction");
}

PyMethodDef g_reconstruct_def = {
    "_reconstruct", fastcall_function<reconstruct>(), kFastcall,
    "_reconstruct(cls)\n--\n\nPickle helper: creates an uninitialized instance for `__setstate__` to populate."};

}  // namespace

void register_module(PyObject* module) {
  add_class(module, spatial_result_type());
  add_function(module, &g_reconstruct_def);
  add_class(module, projection_reducer_type());
  add_class(module, ball_tree_type());
  add_class(module, kd_tree_type());
  add_class(module, vp_tree_type());
  add_class(module, agg_tree_type());
  add_class(module, brute_force_type());
  add_class(module, rp_tree_type());
}

}  // namespace marrowdale::py::spatial
