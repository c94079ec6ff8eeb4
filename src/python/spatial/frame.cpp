// The non-template helpers of the index frame and its method blocks.
#include "python/spatial/frame.hpp"

#include "python/spatial/data.hpp"
#include "python/spatial/queries.hpp"

namespace marrowdale::py::spatial {

void raise_uninitialized() { raise_error(PyExc_ValueError, "Tree is uninitialized"); }

// held_ becomes true only once the exclusive borrow is taken, so the destructor releases only a
// borrow this object holds. An Array already borrowed elsewhere makes the call fail with
// RuntimeError.
HeldArray::HeldArray(PyObject* array) : array_(as_array(array)), held_(false) {
  if (!array_->borrow.try_exclusive()) raise_error(PyExc_RuntimeError, "Already borrowed");
  held_ = true;
}

// After lend, held_ is false if retaking the borrow failed, and then nothing is released.
HeldArray::~HeldArray() {
  if (held_) array_->borrow.release_exclusive();
}

// Example: k = 5 over 3 indexed points with a batch of 10 rows gives this error.
void raise_batch_k(std::size_t n_rows, std::uint64_t k, std::size_t n_points) {
  raise_error(PyExc_ValueError,
              str_cat("k = ", k, " is larger than the number of indexed points (", n_points, "): a batch of ", n_rows,
                      " query rows needs k neighbours for every row; lower k or query the rows one at a time"));
}

void check_input_rows(std::span<const std::int64_t> rows, std::size_t n_points) {
  for (std::int64_t v : rows) {
    // The unsigned cast turns a negative index into a huge value, so one test rejects both ends:
    // with 4 points, rows 0 to 3 pass, and both 4 and -1 fail, -1 still printed as -1.
    if (static_cast<std::uint64_t>(v) >= n_points) {
      raise_error(PyExc_ValueError, str_cat("Index ", v, " out of bounds for tree with ", n_points, " points"));
    }
  }
}

}  // namespace marrowdale::py::spatial
