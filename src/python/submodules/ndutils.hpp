// The submodule marrowdale._core.ndutils: array-building utilities as module functions.
#pragma once

#include "python/bind/args.hpp"
#include "python/bind/ref.hpp"

namespace marrowdale::py {

// Adds the module's functions in their fixed order; throws PythonError on the first failure.
namespace ndutils {
void register_module(PyObject* module);
}

// Function bodies living beside the code they share with the Array class.
Ref ndutils_from_numpy(PyObject* module, const CallArgs& call);
Ref ndutils_to_numpy(PyObject* module, const CallArgs& call);
Ref ndutils_asarray(PyObject* module, const CallArgs& call);

}  // namespace marrowdale::py
