// The radius searches, compiled for every pair of the capability table.
#include "spatial/queries/radius.hpp"

#include "spatial/indexes.hpp"

namespace marrowdale::spatial {

#define MARROWDALE_INSTANTIATE_RADIUS(Index, T)                                       \
  template NeighborList<T> query_radius(const Index<T>&, const T*, T);                \
  template void query_radius_batch_into(const Index<T>&, const NdArray<T>&, T,        \
                                        std::span<NeighborList<T>>);                  \
  template std::vector<NeighborList<T>> query_radius_batch(const Index<T>&, const NdArray<T>&, T);

MARROWDALE_EXACT_SEARCH_INDEXES(MARROWDALE_INSTANTIATE_RADIUS)

}  // namespace marrowdale::spatial
