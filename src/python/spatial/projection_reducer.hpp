// The object layout of the class ProjectionReducer (see projection_reducer.cpp), for the code that
// makes or fills such objects: its construction, _reconstruct and the state methods.
#pragma once

#include <optional>

#include "projection/projection_reducer.hpp"
#include "python/bind/borrow.hpp"
#include "python/bind/ref.hpp"

namespace marrowdale::py::spatial {

// The core reducer, absent only between _reconstruct and the state that fills it.
struct PyProjectionReducer {
  PyObject_HEAD
  BorrowFlag borrow;
  std::optional<projection::ProjectionReducer> reducer;
};

inline PyProjectionReducer* as_reducer(PyObject* obj) noexcept { return reinterpret_cast<PyProjectionReducer*>(obj); }

// A new ProjectionReducer object holding `reducer` (or nothing).
Ref wrap_reducer(std::optional<projection::ProjectionReducer> reducer);

}  // namespace marrowdale::py::spatial
