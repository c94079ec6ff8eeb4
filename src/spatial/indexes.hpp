// The point indexes and their searches, as the binding and the tests use them: the searches are
// compiled once, in src/spatial/queries, for every pair of the capability table (declared here).
#pragma once

#include "spatial/capabilities.hpp"
#include "spatial/queries/ann.hpp"
#include "spatial/queries/kde.hpp"
#include "spatial/queries/knn.hpp"
#include "spatial/queries/radius.hpp"
#include "spatial/trees/agg_tree.hpp"
#include "spatial/trees/ball_tree.hpp"
#include "spatial/trees/brute_force.hpp"
#include "spatial/trees/kd_tree.hpp"
#include "spatial/trees/rp_tree.hpp"
#include "spatial/trees/vp_tree.hpp"

namespace marrowdale::spatial {

// Declares the seven exact searches for one index template and value type as extern templates.
// Each file that includes this header then links to one shared instantiation instead of compiling
// its own copy of each search. Each signature here must match its explicit instantiation
// definition exactly: one that differs names another specialisation, and a call through it then
// finds no definition at link time. The query headers are included above because an extern
// template declaration needs the function template already declared.
#define MARROWDALE_DECLARE_EXACT_SEARCHES(Index, T)                                                              \
  extern template std::size_t query_knn_into(const Index<T>&, const T*, std::size_t, Neighbor<T>*);              \
  extern template NeighborList<T> query_knn(const Index<T>&, const T*, std::size_t);                             \
  extern template void query_knn_batch_into(const Index<T>&, const NdArray<T>&, std::size_t,                     \
                                            const KnnBatchSlots&);                     \
  extern template std::vector<NeighborList<T>> query_knn_batch(const Index<T>&, const NdArray<T>&, std::size_t); \
  extern template NeighborList<T> query_radius(const Index<T>&, const T*, T);                                    \
  extern template void query_radius_batch_into(const Index<T>&, const NdArray<T>&, T, std::span<NeighborList<T>>); \
  extern template std::vector<NeighborList<T>> query_radius_batch(const Index<T>&, const NdArray<T>&, T);

// The capability table expands the macro once for each (index, value type) pair it lists, so
// adding a pair there declares its exact searches here. The macro is undefined right after so that
// no includer can expand it by accident. The density and approximate blocks below follow the same
// pattern with their own tables.
MARROWDALE_EXACT_SEARCH_INDEXES(MARROWDALE_DECLARE_EXACT_SEARCHES)

#undef MARROWDALE_DECLARE_EXACT_SEARCHES

#define MARROWDALE_DECLARE_DENSITY(Index, T)                                                                 \
  extern template double kde_row(const Index<T>&, const T*, double, KernelType);                             \
  extern template void kernel_density_into(const Index<T>&, const NdArray<T>&, double, KernelType, bool,     \
                                           std::span<double>);                                               \
  extern template NdArray<double> kernel_density(const Index<T>&, const NdArray<T>&, double, KernelType, bool);

MARROWDALE_DENSITY_INDEXES(MARROWDALE_DECLARE_DENSITY)

#undef MARROWDALE_DECLARE_DENSITY

#define MARROWDALE_DECLARE_APPROXIMATE(Index, T)                                                                   \
  extern template NeighborList<T> query_ann(const Index<T>&, const T*, std::size_t, std::size_t);                  \
  extern template NeighborList<T> query_ann_stochastic(const Index<T>&, const T*, std::size_t, std::size_t,        \
                                                       std::size_t);                                               \
  extern template void query_ann_batch_into(const Index<T>&, const NdArray<T>&, std::size_t, std::size_t,          \
                                            const KnnBatchSlots&);                                                 \
  extern template void query_ann_stochastic_batch_into(const Index<T>&, const NdArray<T>&, std::size_t,            \
                                                       std::size_t, std::size_t, const KnnBatchSlots&);

MARROWDALE_APPROXIMATE_SEARCH_INDEXES(MARROWDALE_DECLARE_APPROXIMATE)

#undef MARROWDALE_DECLARE_APPROXIMATE

}  // namespace marrowdale::spatial
