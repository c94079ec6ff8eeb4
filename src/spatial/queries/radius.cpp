// The radius searches, compiled for every index type and element type.
#include "spatial/queries/radius.hpp"

#include "spatial/trees/brute_force.hpp"
#include "spatial/trees/kd_tree.hpp"

namespace marrowdale::spatial {

#define MARROWDALE_INSTANTIATE_RADIUS(Tree, T)                       \
  template NeighborList<T> query_radius(const Tree&, const T*, T); \
  template std::vector<NeighborList<T>> query_radius_batch(const Tree&, const NdArray<T>&, T);

MARROWDALE_INSTANTIATE_RADIUS(KDTree<double>, double)
MARROWDALE_INSTANTIATE_RADIUS(KDTree<float>, float)
MARROWDALE_INSTANTIATE_RADIUS(BruteForce<double>, double)
MARROWDALE_INSTANTIATE_RADIUS(BruteForce<float>, float)

}  // namespace marrowdale::spatial
