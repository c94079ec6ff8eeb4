// The k-nearest searches, compiled for every index type and element type.
#include "spatial/queries/knn.hpp"

#include "spatial/trees/brute_force.hpp"
#include "spatial/trees/kd_tree.hpp"

namespace marrowdale::spatial {

#define MARROWDALE_INSTANTIATE_KNN(Tree, T)                               \
  template NeighborList<T> query_knn(const Tree&, const T*, std::size_t); \
  template std::vector<NeighborList<T>> query_knn_batch(const Tree&, const NdArray<T>&, std::size_t);

MARROWDALE_INSTANTIATE_KNN(KDTree<double>, double)
MARROWDALE_INSTANTIATE_KNN(KDTree<float>, float)
MARROWDALE_INSTANTIATE_KNN(BruteForce<double>, double)
MARROWDALE_INSTANTIATE_KNN(BruteForce<float>, float)

}  // namespace marrowdale::spatial
