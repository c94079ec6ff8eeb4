// The approximate searches, compiled for every pair of the capability table.
#include "spatial/queries/ann.hpp"

#include "spatial/indexes.hpp"

namespace marrowdale::spatial {

// Explicit instantiation definitions for the four approximate searches, for one (index, value
// type) pair at a time. indexes.hpp is included first so these follow its extern declarations, and
// each signature repeats those declarations exactly so that both name the same specialisations.
#define MARROWDALE_INSTANTIATE_ANN(Index, T)                                                                       \
  template NeighborList<T> query_ann(const Index<T>&, const T*, std::size_t, std::size_t);                         \
  template NeighborList<T> query_ann_stochastic(const Index<T>&, const T*, std::size_t, std::size_t, std::size_t); \
  template void query_ann_batch_into(const Index<T>&, const NdArray<T>&, std::size_t, std::size_t,                 \
                                     const KnnBatchSlots&);                                                        \
  template void query_ann_stochastic_batch_into(const Index<T>&, const NdArray<T>&, std::size_t, std::size_t,      \
                                                std::size_t, const KnnBatchSlots&);

// Expanded over the same table that indexes.hpp declares against, so every declared pair is
// compiled here once.
MARROWDALE_APPROXIMATE_SEARCH_INDEXES(MARROWDALE_INSTANTIATE_ANN)

}  // namespace marrowdale::spatial
