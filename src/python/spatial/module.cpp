// The submodule marrowdale._core.spatial: the one table of its classes, which fills the submodule,
// gives _reconstruct its classes and binds the aliases on _core.
#include "python/spatial/module.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "python/bind/types.hpp"
#include "python/spatial/persistence.hpp"
#include "python/spatial/projection_reducer.hpp"
#include "python/spatial/results.hpp"

namespace marrowdale::py::spatial {
namespace {

Ref uninitialized_reducer(PyTypeObject*) { return wrap_reducer(std::nullopt); }

// The submodule's classes, one row each, in the order they are added to the submodule: a new class
// is one row here.
struct SpatialClass {
  PyTypeObject* (*type)();
  // How _reconstruct makes an empty object of the class (none: it makes none), and the class's
  // place in _reconstruct's comparisons, which follow an order of their own.
  Ref (*make_empty)(PyTypeObject*);
  int reconstruct_rank;
  bool also_on_core;  // bound on _core as well
};

using marrowdale::spatial::AggTree;
using marrowdale::spatial::BallTree;
using marrowdale::spatial::BruteForce;
using marrowdale::spatial::KDTree;
using marrowdale::spatial::RPTree;
using marrowdale::spatial::VPTree;

constexpr SpatialClass kClasses[] = {
    {spatial_result_type, nullptr, -1, false},
    {projection_reducer_type, uninitialized_reducer, 6, false},
    {ball_tree_type, uninitialized_index<BallTree>, 1, true},
    {kd_tree_type, uninitialized_index<KDTree>, 0, true},
    {vp_tree_type, uninitialized_index<VPTree>, 2, false},
    {agg_tree_type, uninitialized_index<AggTree>, 5, false},
    {brute_force_type, uninitialized_index<BruteForce>, 3, false},
    {rp_tree_type, uninitialized_index<RPTree>, 4, false},
};

// The classes _reconstruct can make, in the order it compares them.
constexpr auto kReconstructible = [] {
  std::array<const SpatialClass*, std::size(kClasses) - 1> out{};
  for (const SpatialClass& c : kClasses) {
    if (c.reconstruct_rank >= 0) out[static_cast<std::size_t>(c.reconstruct_rank)] = &c;
  }
  return out;
}();
static_assert(std::ranges::find(kReconstructible, nullptr) == kReconstructible.end(),
              "every place in _reconstruct's order is taken");

// _reconstruct(cls): an object of the class that `cls` equals, holding nothing, for __setstate__.
Ref reconstruct(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"cls"};
  auto [cls] = py::bind("_reconstruct", kParams, 1, call);
  for (const SpatialClass* c : kReconstructible) {
    PyTypeObject* type = c->type();
    const int equal = PyObject_RichCompareBool(cls, reinterpret_cast<PyObject*>(type), Py_EQ);
    if (equal < 0) throw PythonError();
    if (equal) return c->make_empty(type);
  }
  raise_error(PyExc_ValueError, "Unknown spatial type for reconstruction");
}

PyMethodDef g_reconstruct_def = {
    "_reconstruct", fastcall_function<reconstruct>(), kFastcall,
    "_reconstruct(cls)\n--\n\nPickle helper: creates an uninitialized instance for `__setstate__` to populate."};

}  // namespace

void register_module(PyObject* module) {
  // SpatialResult first, then the pickle helper, then the other classes.
  add_class(module, kClasses[0].type());
  add_function(module, &g_reconstruct_def);
  for (std::size_t i = 1; i < std::size(kClasses); ++i) add_class(module, kClasses[i].type());
}

void add_core_aliases(PyObject* core) {
  for (const SpatialClass& c : kClasses) {
    if (c.also_on_core) add_class(core, c.type());
  }
}

}  // namespace marrowdale::py::spatial
