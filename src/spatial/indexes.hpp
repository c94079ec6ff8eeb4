// The point indexes and their searches, as the binding uses them: the searches are compiled once,
// in src/spatial/queries, for every index type and element type (declared here).
#pragma once

#include "spatial/queries/knn.hpp"
#include "spatial/queries/radius.hpp"
#include "spatial/trees/brute_force.hpp"
#include "spatial/trees/kd_tree.hpp"

namespace marrowdale::spatial {

#define MARROWDALE_DECLARE_SEARCHES(Tree, T)                                                                \
  extern template NeighborList<T> query_knn(const Tree&, const T*, std::size_t);                            \
  extern template std::vector<NeighborList<T>> query_knn_batch(const Tree&, const NdArray<T>&, std::size_t); \
  extern template NeighborList<T> query_radius(const Tree&, const T*, T);                                   \
  extern template std::vector<NeighborList<T>> query_radius_batch(const Tree&, const NdArray<T>&, T);

MARROWDALE_DECLARE_SEARCHES(KDTree<double>, double)
MARROWDALE_DECLARE_SEARCHES(KDTree<float>, float)
MARROWDALE_DECLARE_SEARCHES(BruteForce<double>, double)
MARROWDALE_DECLARE_SEARCHES(BruteForce<float>, float)

#undef MARROWDALE_DECLARE_SEARCHES

}  // namespace marrowdale::spatial
