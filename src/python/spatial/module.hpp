// The submodule marrowdale._core.spatial: spatial index classes and query results.
//
// Every class of the submodule reports "marrowdale._core.spatial" as its module, also where it is
// bound on _core as well (KDTree, BallTree): the class objects are created once, so both modules bind the
// same object.
#pragma once

#include "python/bind/python.hpp"

namespace marrowdale::py::spatial {

// Adds the submodule's classes and functions in their fixed order; throws PythonError on failure.
void register_module(PyObject* module);
// Binds on _core the classes it offers as well (BallTree, KDTree), in the submodule's order.
void add_core_aliases(PyObject* core);

// The class objects (created on first use), each defined in its class file.
PyTypeObject* kd_tree_type();
PyTypeObject* ball_tree_type();
PyTypeObject* vp_tree_type();
PyTypeObject* rp_tree_type();
PyTypeObject* brute_force_type();
PyTypeObject* agg_tree_type();
PyTypeObject* projection_reducer_type();

}  // namespace marrowdale::py::spatial
