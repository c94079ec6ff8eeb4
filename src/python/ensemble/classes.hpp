// The tree-ensemble classes of marrowdale._core: the enumerations TaskType, SplitCriterion and
// SplitGeometry, the settings TreeConfig and EnsembleConfig (config.cpp), and the fitted models
// Tree and Ensemble (models.cpp). All report module "builtins".
#pragma once

#include "python/bind/borrow.hpp"
#include "python/bind/python.hpp"
#include "tree_engine/config.hpp"
#include "tree_engine/ensemble.hpp"
#include "tree_engine/tree.hpp"

namespace marrowdale::py::ensemble {

// The room speaks the core's vocabulary (TreeConfig, Tree, Ensemble, ...) unqualified.
using namespace ::marrowdale::tree_engine;

struct PyTreeConfig {
  PyObject_HEAD
  BorrowFlag borrow;
  TreeConfig value;
};

struct PyEnsembleConfig {
  PyObject_HEAD
  BorrowFlag borrow;
  EnsembleConfig value;
};

struct PyTree {
  PyObject_HEAD
  BorrowFlag borrow;
  Tree value;
};

struct PyEnsemble {
  PyObject_HEAD
  BorrowFlag borrow;
  Ensemble value;
};

PyTypeObject* task_type_type();
PyTypeObject* split_criterion_type();
PyTypeObject* split_geometry_type();
PyTypeObject* tree_config_type();
PyTypeObject* ensemble_config_type();
PyTypeObject* tree_type();
PyTypeObject* ensemble_type();

// Adds the tree-ensemble classes to the top-level module, in their fixed order; throws PythonError
// on the first failure.
void register_classes(PyObject* core_module);

}  // namespace marrowdale::py::ensemble
