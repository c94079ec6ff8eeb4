// The approximate k-nearest searches for a batch of query rows, best-first and multi-probe: each
// row's answer is what the single-row search gives for it, written into the same slots as a
// k-nearest batch (row i's neighbours at [i·s, i·s + counts[i]), s = knn_row_slots(tree, k)).
#pragma once

#include <cstddef>

#include "spatial/queries/best_first.hpp"
#include "spatial/queries/knn.hpp"
#include "spatial/queries/multi_probe.hpp"

namespace marrowdale::spatial {

namespace detail {

template <class Tree, class RowSearch>
void ann_batch_into(const Tree& tree, const NdArray<typename Tree::value_type>& queries, std::size_t k,
                    const KnnBatchSlots& slots, RowSearch&& search) {
  using T = typename Tree::value_type;
  check_query_matrix(tree, queries);
  const std::size_t n = queries.dims()[0];
  const std::size_t stride = knn_row_slots(tree, k);
  const std::size_t total = checked_mul(n, stride);
  if (slots.counts.size() != n || slots.rows.size() != total || slots.distances.size() != total) {
    panic(str_cat("approximate batch of ", n, " rows given ", slots.rows.size(), " slots and ", slots.counts.size(),
                  " counts"));
  }
  for_each_query_row(queries, tree.dim(), [&](std::size_t i, const T* row) {
    const NeighborList<T> found = search(row);
    const std::size_t at = i * stride;
    for (std::size_t j = 0; j < found.size(); ++j) {
      slots.rows[at + j] = static_cast<std::int64_t>(found[j].row);
      slots.distances[at + j] = static_cast<double>(found[j].distance);
    }
    slots.counts[i] = found.size();
  });
}

}  // namespace detail

template <SpatialTree Tree>
void query_ann_batch_into(const Tree& tree, const NdArray<typename Tree::value_type>& queries, std::size_t k,
                          std::size_t n_candidates, const KnnBatchSlots& slots) {
  detail::ann_batch_into(tree, queries, k, slots,
                         [&](const typename Tree::value_type* row) { return query_ann(tree, row, k, n_candidates); });
}

template <SpatialTree Tree>
void query_ann_stochastic_batch_into(const Tree& tree, const NdArray<typename Tree::value_type>& queries,
                                     std::size_t k, std::size_t n_candidates, std::size_t n_probes,
                                     const KnnBatchSlots& slots) {
  detail::ann_batch_into(tree, queries, k, slots, [&](const typename Tree::value_type* row) {
    return query_ann_stochastic(tree, row, k, n_candidates, n_probes);
  });
}

}  // namespace marrowdale::spatial
