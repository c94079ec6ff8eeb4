// The point data method of the index classes (data), one block for every point index.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "python/spatial/frame.hpp"

namespace marrowdale::py::spatial {

// ValueError "Index {row} out of bounds for tree with {n} points" for the first row not below n.
void check_input_rows(std::span<const std::int64_t> rows, std::size_t n_points);

// The index's points as float64 rows in input-row order: all of them, or the input rows named by
// `wanted` (any array-like of integers; floats truncate toward zero), in the order given. Every
// index is checked before a row is copied.
template <class Tree>
Ref tree_data(const Tree& tree, std::optional<ArrayLike> wanted) {
  if (!wanted) return wrap_array(tree.input_rows_f64());
  const NdArray<std::int64_t> rows = std::move(*wanted).into_i64_ndarray();
  const ContiguousElements<std::int64_t> elements = rows.as_contiguous_slice();
  check_input_rows(elements.values, tree.n_points());
  return wrap_array(tree.input_rows_f64(elements.values));
}

// data(self, indices=None)
template <template <class> class Index>
Ref index_data(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"indices"};
  auto [indices_obj] = py::bind("data", kParams, 0, call);
  PyIndex<Index>* p = as_index<Index>(self);
  SharedBorrow borrow(p->borrow);
  std::optional<ArrayLike> wanted;
  bool none_wanted = false;  // an empty sequence: no rows (it has no row length to read as a matrix)
  if (!is_omitted_or_none(indices_obj)) {
    wanted.emplace(convert("indices", indices_obj, ArrayLike::extract));
    if (wanted->kind() == ArrayLike::Kind::NestedList) {
      const Py_ssize_t length = PyObject_Length(indices_obj);
      if (length < 0) throw PythonError();
      none_wanted = length == 0;
    }
  }
  return with_index<Index>(p->slot, [&](const auto& tree) {
    if (none_wanted) return wrap_array(NdArray<double>::from_vec(Shape::d2(0, tree.dim()), OwnedVec<double>()));
    return tree_data(tree, std::move(wanted));
  });
}

template <template <class> class Index>
inline const PyMethodDef g_data_methods[] = {
    {"data", fastcall_function<index_data<Index>>(), kFastcall, "data($self, indices=None)\n--\n\n"},
};

// The data block of an index class.
template <template <class> class Index>
std::span<const PyMethodDef> data_methods() {
  return g_data_methods<Index>;
}

}  // namespace marrowdale::py::spatial
