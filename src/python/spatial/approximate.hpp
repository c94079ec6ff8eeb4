// The approximate neighbour query method of the index classes (query_ann), one block for every
// index that offers approximate search.
//
// query_ann(query, k, n_candidates=None, n_probes=None): without n_probes the best-first search,
// with it the multi-probe search with that many probes. Candidates kept: max(k, n_candidates),
// n_candidates being 2k (saturating) when not given. Results take the forms of query_knn: a single
// query's list, or an n × k batch (refused, as for query_knn, when k exceeds the indexed points).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "python/spatial/queries.hpp"

namespace marrowdale::py::spatial {

// The candidate count: the given one, else 2k (the largest count when 2k does not fit).
inline std::uint64_t candidates_or_default(std::optional<std::uint64_t> n_candidates, std::uint64_t k) noexcept {
  if (n_candidates) return *n_candidates;
  return k > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * k;
}

template <class Tree>
Ref ann_on(const Tree& tree, ArrayLike query, std::uint64_t k, std::optional<std::uint64_t> n_candidates,
           std::optional<std::uint64_t> n_probes) {
  using T = typename Tree::value_type;
  namespace core = marrowdale::spatial;
  const QueryRows<T> rows = to_query_rows<T>(std::move(query), tree.dim());
  const std::size_t n = rows.n();
  const auto kk = static_cast<std::size_t>(k);
  const auto c = static_cast<std::size_t>(candidates_or_default(n_candidates, k));
  if (n == 1) {
    const core::NeighborList<T> found = n_probes ? core::query_ann_stochastic(tree, rows.row(0), kk, c, *n_probes)
                                                 : core::query_ann(tree, rows.row(0), kk, c);
    return result_from_neighbors<T>(found);
  }
  if (n >= 2 && k > tree.n_points()) raise_batch_k(n, k, tree.n_points());
  const std::size_t total = checked_mul(n, core::knn_row_slots(tree, kk));
  OwnedVec<std::int64_t> indices = OwnedVec<std::int64_t>::uninitialized(total);
  OwnedVec<double> distances = OwnedVec<double>::uninitialized(total);
  std::vector<std::size_t> counts(n);
  const core::KnnBatchSlots slots{std::span<std::int64_t>(indices.data(), total),
                                  std::span<double>(distances.data(), total), counts};
  if (n_probes) core::query_ann_stochastic_batch_into(tree, rows.matrix, kk, c, *n_probes, slots);
  else core::query_ann_batch_into(tree, rows.matrix, kk, c, slots);
  for (std::size_t count : counts) {
    if (count != kk) raise_batch_k(n, k, tree.n_points());  // a row short of k: never an n × k read
  }
  return result_from_batch_knn(std::move(indices), std::move(distances), n, k);
}

// An optional count: omitted or None gives none.
inline std::optional<std::uint64_t> optional_count(const char* name, PyObject* obj) {
  if (is_omitted_or_none(obj)) return std::nullopt;
  return convert(name, obj, to_u64);
}

// query_ann(self, query, k, n_candidates=None, n_probes=None)
template <template <class> class Index>
Ref index_query_ann(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 4> kParams{"query", "k", "n_candidates", "n_probes"};
  auto [query_obj, k_obj, candidates_obj, probes_obj] = py::bind("query_ann", kParams, 2, call);
  PyIndex<Index>* p = as_index<Index>(self);
  SharedBorrow borrow(p->borrow);
  ArrayLike query = convert("query", query_obj, ArrayLike::extract);
  const std::uint64_t k = convert("k", k_obj, to_u64);
  const std::optional<std::uint64_t> n_candidates = optional_count("n_candidates", candidates_obj);
  const std::optional<std::uint64_t> n_probes = optional_count("n_probes", probes_obj);
  return with_index<Index>(p->slot, [&](const auto& tree) {
    return ann_on(tree, std::move(query), k, n_candidates, n_probes);
  });
}

template <template <class> class Index>
inline const PyMethodDef g_approximate_methods[] = {
    {"query_ann", fastcall_function<index_query_ann<Index>>(), kFastcall,
     "query_ann($self, query, k, n_candidates=None, n_probes=None)\n--\n\n"},
};

// The approximate search block of an index class.
template <template <class> class Index>
std::span<const PyMethodDef> approximate_methods() {
  return g_approximate_methods<Index>;
}

}  // namespace marrowdale::py::spatial
