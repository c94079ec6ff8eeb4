// The submodule marrowdale._core.stats: whole-array reductions, order statistics and correlations as
// module functions over any array-like input.
#pragma once

#include "python/bind/python.hpp"

namespace marrowdale::py::stats {

// Adds sum, mean, var, std, median, max, min, quantile, any, all, pearson and spearman, in this
// order; throws PythonError on the first failure.
void register_module(PyObject* module);

}  // namespace marrowdale::py::stats
