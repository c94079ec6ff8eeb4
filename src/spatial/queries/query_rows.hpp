// What every search does with its query rows: the unit-length copy under Cosine, the checks of a
// query matrix, and the loop over its rows (on the worker pool from the parallel threshold on).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "array/ndarray.hpp"
#include "parallel/pool.hpp"
#include "spatial/common.hpp"

namespace marrowdale::spatial {

// A query row as the search sees it: the caller's values, or their unit-length copy under Cosine.
// Rows of up to 64 values are scaled on the stack.
template <class T>
class QueryRow {
 public:
  QueryRow(const T* q, std::size_t dim, DistanceMetric metric) : values_(q) {
    if (metric != DistanceMetric::Cosine) return;
    T* out = dim <= small_.size() ? small_.data() : (large_.resize(dim), large_.data());
    normalize_into(std::span<const T>(q, dim), out);
    values_ = out;
  }
  QueryRow(const QueryRow&) = delete;
  QueryRow& operator=(const QueryRow&) = delete;
  const T* get() const noexcept { return values_; }

 private:
  const T* values_;
  std::array<T, 64> small_;
  std::vector<T> large_;
};

// Checks of every batch: a 2-D query matrix whose column count is the index's dimension.
template <class Tree, class T>
void check_query_matrix(const Tree& tree, const NdArray<T>& queries) {
  if (queries.ndim() != 2) panic("Expected 2D array (n_queries, dim)");
  if (queries.dims()[1] != tree.dim()) {
    panic(str_cat("Query dimension must match tree dimension (left: ", queries.dims()[1], ", right: ", tree.dim(), ")"));
  }
}

// Runs row_work(i, row pointer) for every row i of the query matrix, on the calling thread below
// the parallel threshold and on the worker pool from it. Each row writes only its own slots.
template <class T, class RowWork>
void for_each_query_row(const NdArray<T>& queries, std::size_t dim, RowWork&& row_work) {
  const ContiguousElements<T> elements = queries.as_contiguous_slice();
  const std::size_t n = queries.dims()[0];
  const T* base = elements.values.data();
  if (n < parallel::kParallelThreshold) {
    for (std::size_t i = 0; i < n; ++i) row_work(i, base + i * dim);
  } else {
    parallel::parallel_for(n, [&](std::size_t i) { row_work(i, base + i * dim); });
  }
}

}  // namespace marrowdale::spatial
