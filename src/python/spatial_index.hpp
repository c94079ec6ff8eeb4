// The frame shared by the Python index classes: the slot that holds the index, the object record,
// the neighbour query methods, `data`, `dtype`, and the steps of construction.
//
// Each index class holds one `TreeSlot`: the index over float64 points, over float32 points, or
// nothing (`Uninitialized`, an object made for unpickling before its state arrives; every method
// that needs the index then raises ValueError "Tree is uninitialized"). A class builds a float32
// index for float32 input (a float32 Array or NumPy array) and a float64 index for anything else;
// queries are converted to the index's element type.
//
// Borrows: reading methods hold a shared borrow of the object for the call; `from_array` holds an
// exclusive borrow of its Array from the argument's conversion until the index is built.
//
// Threads: batch queries of 512 rows or more run on the worker pool inside the core's batch
// searches; the calling thread keeps the interpreter lock while it waits, and the workers see only
// core data (the query matrix and the index), never a Python object.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "python/array.hpp"
#include "python/array_like.hpp"
#include "python/bind/args.hpp"
#include "python/bind/borrow.hpp"
#include "python/bind/types.hpp"
#include "python/spatial_options.hpp"
#include "python/spatial_result.hpp"
#include "parallel/pool.hpp"
#include "spatial/indexes.hpp"

namespace marrowdale::py::spatial {

struct Uninitialized {};

// Float64 (tag 0), Float32 (tag 1) or Uninitialized (tag 2), in this order.
template <template <class> class Index>
using TreeSlot = std::variant<Index<double>, Index<float>, Uninitialized>;

template <template <class> class Index>
struct PyIndex {
  PyObject_HEAD
  BorrowFlag borrow;
  TreeSlot<Index> slot;
};

template <template <class> class Index>
PyIndex<Index>* as_index(PyObject* obj) noexcept {
  return reinterpret_cast<PyIndex<Index>*>(obj);
}

// A new object of `type` holding `slot`.
template <template <class> class Index>
Ref wrap_index(PyTypeObject* type, TreeSlot<Index> slot) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw PythonError();
  PyIndex<Index>* p = as_index<Index>(obj);
  new (&p->borrow) BorrowFlag();
  new (&p->slot) TreeSlot<Index>(std::move(slot));
  return Ref::steal(obj);
}

template <template <class> class Index>
void index_dealloc(PyObject* self) {
  PyIndex<Index>* p = as_index<Index>(self);
  PyTypeObject* type = Py_TYPE(self);
  p->slot.~TreeSlot<Index>();
  p->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- argument converters and checks ----

inline constexpr std::uint64_t kDefaultLeafSize = 20;

// A flag: a Python bool or a NumPy bool scalar, nothing else (not even None).
bool to_flag(PyObject* obj);

// `obj` itself when it is an Array; TypeError "'{type}' object cannot be cast as 'Array'" otherwise.
PyObject* to_array_object(PyObject* obj);

// leaf_size omitted or None: 20.
std::uint64_t to_leaf_size(PyObject* obj);
// The metric name (omitted or None: none) and its value (none: Euclidean); converted and parsed
// apart, so that every option is converted before any name is parsed.
std::optional<std::string> to_metric_name(PyObject* obj);
DistanceMetric metric_or_default(const std::optional<std::string>& name);

// A leaf size of 0 could never make a leaf (a node of one point would still be split): refused.
void check_leaf_size(std::uint64_t leaf_size);

[[noreturn]] void raise_uninitialized();

// ---- construction from an Array (from_array) ----

// The exclusive borrow of from_array's Array. The Array's own accessors (take_float, as_view_float,
// ...) take their borrow themselves, so `lend` hands the borrow back around such a call: nothing
// else can run in between, since neither side runs Python code.
class HeldArray {
 public:
  explicit HeldArray(PyObject* array);
  ~HeldArray();
  HeldArray(const HeldArray&) = delete;
  HeldArray& operator=(const HeldArray&) = delete;

  PyArray* get() const noexcept { return array_; }

  template <class F>
  auto lend(F&& f) -> decltype(f()) {
    array_->borrow.release_exclusive();
    held_ = false;
    struct Retake {
      HeldArray* h;
      ~Retake() { h->held_ = h->array_->borrow.try_exclusive(); }
    } retake{this};
    return f();
  }

  // Gives the Array back the data that a failed build had taken from it: alive again, unchanged.
  template <class T>
  void restore(NdArray<T> data) noexcept {
    array_->data = ArrayData(std::move(data));
    array_->alive = true;
  }

 private:
  PyArray* array_;
  bool held_;
};

template <class T>
NdArray<T> view_array_data(PyObject* array) {
  if constexpr (std::is_same_v<T, float>) return as_view_float32(array);
  else return as_view_float(array);
}

template <class T>
NdArray<T> take_array_data(PyObject* array) {
  if constexpr (std::is_same_v<T, float>) return take_float32(array);
  else return take_float(array);
}

// Builds an index over the Array's data with build(NdArray<T>). With preserve_array the data is
// viewed (shared when the Array wraps another object's memory, else copied) and the Array stays as
// it was. Without it the data is taken out of the Array and the build gets a contiguous copy; the
// Array is left consumed only when the build succeeds: a build that fails (points that are not 2-D,
// a NaN on a split column, ...) puts the data back, so a failed call never loses the caller's array.
template <class T, class Build>
auto build_from_array(HeldArray& held, bool preserve_array, Build&& build) -> decltype(build(std::declval<NdArray<T>>())) {
  PyObject* array = reinterpret_cast<PyObject*>(held.get());
  if (preserve_array) {
    NdArray<T> view = held.lend([&] { return view_array_data<T>(array); });
    return build(std::move(view));
  }
  NdArray<T> taken = held.lend([&] { return take_array_data<T>(array); });
  try {
    return build(taken.to_contiguous());
  } catch (...) {
    held.restore(std::move(taken));
    throw;
  }
}

// ---- queries ----

template <class T>
NdArray<T> to_query_matrix(ArrayLike query, std::size_t dim) {
  if constexpr (std::is_same_v<T, float>) return std::move(query).into_f32_spatial_query_ndarray(dim);
  else return std::move(query).into_spatial_query_ndarray(dim);
}

template <class T>
Ref single_result(const marrowdale::spatial::NeighborList<T>& list) {
  OwnedVec<std::int64_t> indices = OwnedVec<std::int64_t>::uninitialized(list.size());
  OwnedVec<double> distances = OwnedVec<double>::uninitialized(list.size());
  for (std::size_t j = 0; j < list.size(); ++j) {
    indices[j] = static_cast<std::int64_t>(list[j].row);
    distances[j] = static_cast<double>(list[j].distance);
  }
  return result_from_single(std::move(indices), std::move(distances));
}

// A k-nearest batch of n rows (n != 1) makes an n × k result, so every row must hold k neighbours,
// which the exact search gives exactly when k does not exceed the number of indexed points. Such a
// batch with a larger k is refused with a ValueError naming k and the point count (a single query
// has no such limit: it returns every point).
[[noreturn]] void raise_batch_k(std::size_t n_rows, std::uint64_t k, std::size_t n_points);
inline void check_batch_k(std::size_t n_rows, std::uint64_t k, std::size_t n_points) {
  if (n_rows >= 2 && k > n_points) raise_batch_k(n_rows, k, n_points);
}

// Moves every row's pairs into the flat result arrays from offset_of(i) on, releasing each row's list
// as it goes. A batch large enough for the worker pool is copied there too: the rows are disjoint
// runs of plain memory, so the result is the same as a copy in row order.
template <class T, class OffsetOf>
void flatten_lists(std::vector<marrowdale::spatial::NeighborList<T>>& lists, OffsetOf offset_of,
                   std::int64_t* indices, double* distances) {
  auto one_row = [&](std::size_t i) {
    const marrowdale::spatial::NeighborList<T> list = std::move(lists[i]);
    std::size_t at = offset_of(i);
    for (const auto& nb : list) {
      indices[at] = static_cast<std::int64_t>(nb.row);
      distances[at] = static_cast<double>(nb.distance);
      ++at;
    }
  };
  if (lists.size() < parallel::kParallelThreshold) {
    for (std::size_t i = 0; i < lists.size(); ++i) one_row(i);
  } else {
    parallel::parallel_for(lists.size(), one_row);
  }
}

template <class Tree>
Ref knn_on(const Tree& tree, ArrayLike query, std::size_t query_ndim, std::uint64_t k) {
  using T = typename Tree::value_type;
  const NdArray<T> matrix = to_query_matrix<T>(std::move(query), tree.dim());
  const std::size_t n = matrix.dims()[0];
  if (query_ndim != 2 && n == 1) {
    return single_result(marrowdale::spatial::query_knn(tree, matrix.as_slice_unchecked().data(), k));
  }
  check_batch_k(n, k, tree.n_points());
  auto lists = marrowdale::spatial::query_knn_batch(tree, matrix, static_cast<std::size_t>(k));
  if (n == 1) return single_result(lists[0]);
  const auto kk = static_cast<std::size_t>(k);
  for (const auto& list : lists) {
    if (list.size() != kk) raise_batch_k(n, k, tree.n_points());  // a row short of k: never an n × k read
  }
  const std::size_t total = checked_mul(n, kk);
  OwnedVec<std::int64_t> indices = OwnedVec<std::int64_t>::uninitialized(total);
  OwnedVec<double> distances = OwnedVec<double>::uninitialized(total);
  flatten_lists(lists, [kk](std::size_t i) { return i * kk; }, indices.data(), distances.data());
  return result_from_batch_knn(std::move(indices), std::move(distances), n, k);
}

template <class Tree>
Ref radius_on(const Tree& tree, ArrayLike query, std::size_t query_ndim, double radius) {
  using T = typename Tree::value_type;
  const T r = static_cast<T>(radius);
  const NdArray<T> matrix = to_query_matrix<T>(std::move(query), tree.dim());
  const std::size_t n = matrix.dims()[0];
  if (query_ndim != 2 && n == 1) {
    return single_result(marrowdale::spatial::query_radius(tree, matrix.as_slice_unchecked().data(), r));
  }
  auto lists = marrowdale::spatial::query_radius_batch(tree, matrix, r);
  if (n == 1) return single_result(lists[0]);
  OwnedVec<std::int64_t> counts = OwnedVec<std::int64_t>::uninitialized(n);
  std::vector<std::size_t> offsets(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    offsets[i] = total;
    counts[i] = static_cast<std::int64_t>(lists[i].size());
    total += lists[i].size();
  }
  OwnedVec<std::int64_t> indices = OwnedVec<std::int64_t>::uninitialized(total);
  OwnedVec<double> distances = OwnedVec<double>::uninitialized(total);
  flatten_lists(lists, [&offsets](std::size_t i) { return offsets[i]; }, indices.data(), distances.data());
  return result_from_batch_radius(std::move(indices), std::move(distances), std::move(counts));
}

// Calls f(index) on the index in the slot; raises "Tree is uninitialized" for an empty slot.
template <template <class> class Index, class F>
Ref with_index(const TreeSlot<Index>& slot, F&& f) {
  switch (slot.index()) {
    case 0: return f(std::get<0>(slot));
    case 1: return f(std::get<1>(slot));
    default: raise_uninitialized();
  }
}

// query_knn(self, query, k)
template <template <class> class Index>
Ref index_query_knn(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"query", "k"};
  auto [query_obj, k_obj] = py::bind("query_knn", kParams, 2, call);
  PyIndex<Index>* p = as_index<Index>(self);
  SharedBorrow borrow(p->borrow);
  ArrayLike query = convert("query", query_obj, ArrayLike::extract);
  const std::uint64_t k = convert("k", k_obj, to_u64);
  const std::size_t ndim = query.ndim();
  return with_index<Index>(p->slot, [&](const auto& tree) { return knn_on(tree, std::move(query), ndim, k); });
}

// query_radius(self, query, radius)
template <template <class> class Index>
Ref index_query_radius(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"query", "radius"};
  auto [query_obj, radius_obj] = py::bind("query_radius", kParams, 2, call);
  PyIndex<Index>* p = as_index<Index>(self);
  SharedBorrow borrow(p->borrow);
  ArrayLike query = convert("query", query_obj, ArrayLike::extract);
  const double radius = convert("radius", radius_obj, to_f64);
  const std::size_t ndim = query.ndim();
  return with_index<Index>(p->slot,
                           [&](const auto& tree) { return radius_on(tree, std::move(query), ndim, radius); });
}

// ---- point data ----

// The index's points as float64 rows in input-row order: all of them, or the input rows named by
// `wanted` (any array-like of integers; floats truncate toward zero), in the order given. Every
// index is checked before a row is copied.
template <class Tree>
Ref tree_data(const Tree& tree, std::optional<ArrayLike> wanted) {
  using T = typename Tree::value_type;
  const std::size_t n = tree.n_points();
  const std::size_t dim = tree.dim();
  const T* stored = tree.data().as_slice_unchecked().data();
  const auto& order = tree.indices();  // tree position -> input row
  const bool reordered = tree.data_is_reordered();
  auto copy_row = [dim](const T* from, double* to) {
    for (std::size_t c = 0; c < dim; ++c) to[c] = static_cast<double>(from[c]);
  };
  if (!wanted) {
    OwnedVec<double> out = OwnedVec<double>::uninitialized(checked_mul(n, dim));
    for (std::size_t p = 0; p < n; ++p) {
      const std::size_t row = reordered ? static_cast<std::size_t>(order[p]) : p;
      copy_row(stored + p * dim, out.data() + row * dim);
    }
    return wrap_array(NdArray<double>::from_vec(Shape::d2(n, dim), std::move(out)));
  }
  const NdArray<std::int64_t> rows = std::move(*wanted).into_i64_ndarray();
  const ContiguousElements<std::int64_t> elements = rows.as_contiguous_slice();
  for (std::int64_t v : elements.values) {
    if (static_cast<std::uint64_t>(v) >= n) {
      raise_error(PyExc_ValueError, str_cat("Index ", v, " out of bounds for tree with ", n, " points"));
    }
  }
  std::vector<std::size_t> position_of;  // input row -> stored row
  if (reordered) {
    position_of.resize(n);
    for (std::size_t p = 0; p < n; ++p) position_of[static_cast<std::size_t>(order[p])] = p;
  }
  const std::size_t m = elements.values.size();
  OwnedVec<double> out = OwnedVec<double>::uninitialized(checked_mul(m, dim));
  for (std::size_t j = 0; j < m; ++j) {
    const auto row = static_cast<std::size_t>(elements.values[j]);
    copy_row(stored + (reordered ? position_of[row] : row) * dim, out.data() + j * dim);
  }
  return wrap_array(NdArray<double>::from_vec(Shape::d2(m, dim), std::move(out)));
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

// The dtype property: "float64", "float32" or "uninitialized".
template <template <class> class Index>
Ref index_dtype(PyObject* self) {
  PyIndex<Index>* p = as_index<Index>(self);
  SharedBorrow borrow(p->borrow);
  static constexpr const char* kNames[] = {"float64", "float32", "uninitialized"};
  return Ref::check(PyUnicode_FromString(kNames[p->slot.index()]));
}

}  // namespace marrowdale::py::spatial
