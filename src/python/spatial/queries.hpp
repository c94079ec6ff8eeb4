// The neighbour query methods of the index classes (query_knn, query_radius), one block for every
// index that offers exact search.
//
// A query is converted once (`QueryRows`): its rows in the index's element type, their column count
// checked against the index, and whether it was a single row. The core writes the answers into
// slots allocated here once (n × k neighbours for a k-nearest batch, one list per row for radius),
// from which the result arrays are filled.
//
// Threads: batches of 512 rows or more run on the worker pool inside the core's batch searches;
// the calling thread keeps the interpreter lock while it waits, and the workers see only core data
// (the query matrix and the index), never a Python object.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "python/spatial/frame.hpp"
#include "python/spatial/results.hpp"

namespace marrowdale::py::spatial {

// A converted query: rows [n, dim] in the index's element type, and whether the caller gave one
// row on its own (not as a matrix).
template <class T>
struct QueryRows {
  NdArray<T> matrix;
  bool single_row;
  std::size_t n() const { return matrix.dims()[0]; }
  const T* row(std::size_t i) const { return matrix.as_slice_unchecked().data() + i * matrix.dims()[1]; }
};

template <class T>
QueryRows<T> to_query_rows(ArrayLike query, std::size_t dim) {
  const bool matrix_given = query.ndim() == 2;
  NdArray<T> matrix = [&] {
    if constexpr (std::is_same_v<T, float>) return std::move(query).into_f32_spatial_query_ndarray(dim);
    else return std::move(query).into_spatial_query_ndarray(dim);
  }();
  const bool single = !matrix_given && matrix.dims()[0] == 1;
  return QueryRows<T>{std::move(matrix), single};
}

// A k-nearest batch of n rows (n != 1) makes an n × k result, so every row must hold k neighbours,
// which the exact search gives exactly when k does not exceed the number of indexed points. Such a
// batch with a larger k is refused with a ValueError naming k and the point count (a single query
// has no such limit: it returns every point).
[[noreturn]] void raise_batch_k(std::size_t n_rows, std::uint64_t k, std::size_t n_points);

template <class Tree>
Ref knn_on(const Tree& tree, ArrayLike query, std::uint64_t k) {
  using T = typename Tree::value_type;
  using marrowdale::spatial::Neighbor;
  const QueryRows<T> rows = to_query_rows<T>(std::move(query), tree.dim());
  const std::size_t n = rows.n();
  const auto kk = static_cast<std::size_t>(k);
  if (n == 1) {
    std::vector<Neighbor<T>> slots(marrowdale::spatial::knn_row_slots(tree, kk));
    const std::size_t m = marrowdale::spatial::query_knn_into(tree, rows.row(0), kk, slots.data());
    return result_from_neighbors<T>(std::span<const Neighbor<T>>(slots.data(), m));
  }
  if (n >= 2 && k > tree.n_points()) raise_batch_k(n, k, tree.n_points());
  // The result arrays are the slots, allocated once and left uninitialised: each row's search
  // writes its own (on the pool for a large batch, which also spreads the first touch of the pages).
  const std::size_t total = checked_mul(n, marrowdale::spatial::knn_row_slots(tree, kk));
  OwnedVec<std::int64_t> indices = OwnedVec<std::int64_t>::uninitialized(total);
  OwnedVec<double> distances = OwnedVec<double>::uninitialized(total);
  std::vector<std::size_t> counts(n);
  marrowdale::spatial::query_knn_batch_into(
      tree, rows.matrix, kk,
      {std::span<std::int64_t>(indices.data(), total), std::span<double>(distances.data(), total), counts});
  for (std::size_t count : counts) {
    if (count != kk) raise_batch_k(n, k, tree.n_points());  // a row short of k: never an n × k read
  }
  return result_from_batch_knn(std::move(indices), std::move(distances), n, k);
}

template <class Tree>
Ref radius_on(const Tree& tree, ArrayLike query, double radius) {
  using T = typename Tree::value_type;
  const T r = static_cast<T>(radius);
  const QueryRows<T> rows = to_query_rows<T>(std::move(query), tree.dim());
  const std::size_t n = rows.n();
  if (n == 1) {
    const auto list = marrowdale::spatial::query_radius(tree, rows.row(0), r);
    return result_from_neighbors<T>(list);
  }
  std::vector<marrowdale::spatial::NeighborList<T>> lists(n);
  marrowdale::spatial::query_radius_batch_into(tree, rows.matrix, r,
                                               std::span<marrowdale::spatial::NeighborList<T>>(lists));
  return result_from_radius_rows<T>(lists);
}

// A query method (self, query, <second>): binds both arguments, takes the shared borrow, converts
// them in signature order and answers on the index.
template <template <class> class Index, class Second, class Answer>
Ref neighbour_query(const char* name, const std::array<const char*, 2>& params, PyObject* self, const CallArgs& call,
                    Second (*to_second)(PyObject*), Answer&& answer) {
  auto [query_obj, second_obj] = py::bind(name, params, 2, call);
  PyIndex<Index>* p = as_index<Index>(self);
  SharedBorrow borrow(p->borrow);
  ArrayLike query = convert(params[0], query_obj, ArrayLike::extract);
  const Second second = convert(params[1], second_obj, to_second);
  return with_index<Index>(p->slot, [&](const auto& tree) { return answer(tree, std::move(query), second); });
}

// query_knn(self, query, k)
template <template <class> class Index>
Ref index_query_knn(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"query", "k"};
  return neighbour_query<Index>("query_knn", kParams, self, call, to_u64,
                                [](const auto& tree, ArrayLike query, std::uint64_t k) {
                                  return knn_on(tree, std::move(query), k);
                                });
}

// query_radius(self, query, radius)
template <template <class> class Index>
Ref index_query_radius(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"query", "radius"};
  return neighbour_query<Index>("query_radius", kParams, self, call, to_f64,
                                [](const auto& tree, ArrayLike query, double radius) {
                                  return radius_on(tree, std::move(query), radius);
                                });
}

template <template <class> class Index>
inline const PyMethodDef g_neighbour_query_methods[] = {
    {"query_knn", fastcall_function<index_query_knn<Index>>(), kFastcall, "query_knn($self, query, k)\n--\n\n"},
    {"query_radius", fastcall_function<index_query_radius<Index>>(), kFastcall,
     "query_radius($self, query, radius)\n--\n\n"},
};

// The neighbour query block of an index class.
template <template <class> class Index>
std::span<const PyMethodDef> neighbour_query_methods() {
  return g_neighbour_query_methods<Index>;
}

}  // namespace marrowdale::py::spatial
