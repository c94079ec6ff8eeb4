// SpatialResult: the answer of a neighbour query, with per-query summaries of the distances.
//
// A result holds the neighbours' input rows (int64) and distances (float64) in one of three forms:
//   single        one query row: both arrays [m], m neighbours found
//   k-nearest     a batch of n rows (n != 1): both arrays [n, k], row i for query row i
//   radius batch  a batch of n rows (n != 1): flat arrays, row lists one after the other, and
//                 `counts` [n] with the length of each
// Every per-query operation sees the result as one (start, length) run of the flat elements per
// query row. A result never changes once made; the properties hand out copies. Python cannot
// construct one: results come from the query methods and from `split`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "array/ndarray.hpp"
#include "python/bind/borrow.hpp"
#include "python/bind/python.hpp"
#include "python/bind/ref.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::py::spatial {

struct PySpatialResult {
  PyObject_HEAD
  BorrowFlag borrow;
  std::optional<std::uint64_t> k;  // k-nearest batches only
  NdArray<std::int64_t> indices;
  NdArray<double> distances;
  std::optional<NdArray<std::int64_t>> counts;  // radius batches only
  std::uint64_t n_queries;
};

PyTypeObject* spatial_result_type();

// The three constructors take the lists over as the arrays' storage.
Ref result_from_single(OwnedVec<std::int64_t> indices, OwnedVec<double> distances);
// Both lists hold n_queries × k elements, query row i's at [i·k, i·k + k).
Ref result_from_batch_knn(OwnedVec<std::int64_t> indices, OwnedVec<double> distances, std::uint64_t n_queries,
                          std::uint64_t k);
// One count per query row; the counts sum to the list length.
Ref result_from_batch_radius(OwnedVec<std::int64_t> indices, OwnedVec<double> distances,
                             OwnedVec<std::int64_t> counts);

// Results filled from the core's answers: one query row's neighbours; a radius batch's row lists
// (released as they are copied). A k-nearest batch writes straight into result_from_batch_knn's lists.
template <class T>
Ref result_from_neighbors(std::span<const marrowdale::spatial::Neighbor<T>> neighbors);
template <class T>
Ref result_from_radius_rows(std::span<marrowdale::spatial::NeighborList<T>> rows);

}  // namespace marrowdale::py::spatial
