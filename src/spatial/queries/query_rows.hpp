// What every search does with its query rows: the unit-length copy under Cosine, the checks of a
// query matrix, and the loop over its rows (on the worker pool from the parallel threshold on).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <limits>
#include <vector>

#include "array/ndarray.hpp"
#include "base/interrupt.hpp"
#include "parallel/pool.hpp"
#include "spatial/common.hpp"
#include "spatial/queries/query_order.hpp"

namespace marrowdale::spatial {

// A query row as the search sees it: the caller's values, or their unit-length copy under Cosine.
// Rows of up to 64 values are scaled on the stack.
template <class T>
class QueryRow {
 public:
  QueryRow(const T* q, std::size_t dim, DistanceMetric metric) : values_(q) {
    if (!scales_rows_to_unit_length(metric)) return;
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

// Points measured by the leaf scans of the current thread while some batch measures its first row,
// ever growing: the difference across that row's search is the number of points it visited. The
// thread-local counter is only touched while `scan_metering` is non-zero, so that leaf scans pay a
// relaxed load, not a thread-local access, the rest of the time.
inline std::atomic<int> scan_metering{0};
inline thread_local std::size_t points_scanned_on_thread = 0;
inline void count_points_scanned(std::size_t n) noexcept {
  if (scan_metering.load(std::memory_order_relaxed) != 0) points_scanned_on_thread += n;
}

// The points that row_work visits, run on the calling thread.
template <class Work>
std::size_t points_visited_by(Work&& row_work) {
  struct Metering {
    Metering() { scan_metering.fetch_add(1, std::memory_order_relaxed); }
    ~Metering() { scan_metering.fetch_sub(1, std::memory_order_relaxed); }
  } metering;
  const std::size_t before = points_scanned_on_thread;
  row_work();
  return points_scanned_on_thread - before;
}

// A batch below the parallel threshold still goes to the pool when its estimated work (rows ×
// points the first row visited × dimension) is at least this: a few milliseconds of distances,
// far above the cost of waking the pool. Cheap batches keep the threshold as their only rule.
inline constexpr std::size_t kPoolWorkThreshold = std::size_t{1} << 20;

// Rows of an ordered batch whose values are asked for ahead of their search: their place in the
// caller's matrix jumps about, and the fetch overlaps the miss with the searches before them.
inline constexpr std::size_t kQueryFetchAhead = 4;

// Runs row_work(i, row) for the rows of a locality order on the pool, each in one contiguous piece
// of the order, so that a worker's consecutive rows lie close together. A failure is reported as in
// parallel_for: that of the lowest failing input row.
template <class T, class RowWork>
void for_each_row_in_order(const RowOrder& order, const T* base, std::size_t dim, RowWork& row_work) {
  const std::size_t n = order.size();
  parallel::parallel_for_ranked(
      n, [&](std::size_t j) { return order.row(j); },
      [&](std::size_t j) {
        if (j + kQueryFetchAhead < n) __builtin_prefetch(base + order.row(j + kQueryFetchAhead) * dim);
        const std::size_t i = order.row(j);
        row_work(i, base + i * dim);
      });
}

// Runs row_work(i, row pointer) for every row i of the query matrix. From the parallel threshold
// on, rows run on the worker pool; a large batch in few dimensions runs them in locality order
// (query_order.hpp). A smaller batch runs its first row on the calling thread and measures it;
// the other rows go to the pool when the estimate above says the batch is costly, and stay on the
// calling thread otherwise. Each row writes only its own slots and its answer does not depend on
// where or when it ran.
template <class T, class RowWork>
void for_each_query_row(const NdArray<T>& queries, std::size_t dim, RowWork&& row_work) {
  const ContiguousElements<T> elements = queries.as_contiguous_slice();
  const std::size_t n = queries.dims()[0];
  const T* base = elements.values.data();
  if (worth_ordering(n, dim)) {
    for_each_row_in_order(locality_order(base, n, dim), base, dim, row_work);
    return;
  }
  if (n >= parallel::kParallelThreshold) {
    parallel::parallel_for(n, [&](std::size_t i) { row_work(i, base + i * dim); });
    return;
  }
  if (n == 0) return;
  const std::size_t visited = points_visited_by([&] { row_work(0, base); });
  const double work = static_cast<double>(n - 1) * static_cast<double>(visited) * static_cast<double>(dim ? dim : 1);
  if (n > 1 && work >= static_cast<double>(kPoolWorkThreshold)) {
    parallel::parallel_for(n - 1, [&](std::size_t i) { row_work(i + 1, base + (i + 1) * dim); });
  } else {
    for (std::size_t i = 1; i < n; ++i) {
      interruption_point();
      row_work(i, base + i * dim);
    }
  }
}

}  // namespace marrowdale::spatial
