// The k-nearest searches, compiled for every pair of the capability table.
#include "spatial/queries/knn.hpp"

#include "spatial/indexes.hpp"

namespace marrowdale::spatial {

// Emits explicit instantiations of the four k-nearest entry points for one index template and
// value type, so their header bodies are compiled in this unit and other units can link to them.
#define MARROWDALE_INSTANTIATE_KNN(Index, T)                                                                 \
  template std::size_t query_knn_into(const Index<T>&, const T*, std::size_t, Neighbor<T>*);                 \
  template NeighborList<T> query_knn(const Index<T>&, const T*, std::size_t);                                \
  template void query_knn_batch_into(const Index<T>&, const NdArray<T>&, std::size_t, const KnnBatchSlots&);                                                 \
  template std::vector<NeighborList<T>> query_knn_batch(const Index<T>&, const NdArray<T>&, std::size_t);

// Expands the macro once for each index and value pair the list supplies.
MARROWDALE_EXACT_SEARCH_INDEXES(MARROWDALE_INSTANTIATE_KNN)

}  // namespace marrowdale::spatial
