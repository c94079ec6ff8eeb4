// The non-template helpers of the density methods.
#include "python/spatial/density.hpp"

namespace marrowdale::py::spatial {

// A NaN bandwidth compares false here too, so NaN reaches the error just as 0 or -1 does.
void check_bandwidth(double bandwidth) {
  if (bandwidth > 0.0) return;
  // The 'r' format gives Python's repr text, and Py_DTSF_ADD_DOT_0 keeps a whole value looking
  // like a float, so -2 is shown as -2.0.
  char* text = PyOS_double_to_string(bandwidth, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!text) throw PythonError();
  const std::string shown(text);
  PyMem_Free(text);
  raise_error(PyExc_ValueError, str_cat("bandwidth must be positive, got ", shown));
}

Ref densities_answer(NdArray<double> densities) {
  // Exactly one value becomes a Python float; zero values still give an empty Array.
  if (densities.size() == 1) return Ref::check(PyFloat_FromDouble(densities.as_slice_unchecked()[0]));
  return wrap_array(std::move(densities));
}

}  // namespace marrowdale::py::spatial
