// The radius search's walk for a Euclidean radius whose square is beyond the element type's range
// (radius.hpp), compiled for every pair of the capability table.
#include "spatial/queries/radius.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "spatial/indexes.hpp"

namespace marrowdale::spatial::detail {

template <class Tree>
NeighborList<typename Tree::value_type> query_radius_beyond_range(const Tree& tree,
                                                                  const typename Tree::value_type* q,
                                                                  typename Tree::value_type radius) {
  using T = typename Tree::value_type;
  NeighborList<T> out;
  const auto append = [&out](std::uint64_t row, T dist) { out.push_back({row, dist}); };
  // A negative radius counts as its magnitude, as its square does. Only a Euclidean radius is
  // squared, so only Euclidean searches come here.
  TrueDistanceSink<T, const decltype(append)> checked{append, q, tree.dim(), std::fabs(radius)};
  query_radius_recursive(tree, Distance<DistanceMetric::Euclidean>{}, 0, q, std::numeric_limits<T>::infinity(),
                         checked);
  return out;
}

#define MARROWDALE_INSTANTIATE_RADIUS_BEYOND_RANGE(Index, T) \
  template NeighborList<T> query_radius_beyond_range(const Index<T>&, const T*, T);

MARROWDALE_EXACT_SEARCH_INDEXES(MARROWDALE_INSTANTIATE_RADIUS_BEYOND_RANGE)

}  // namespace marrowdale::spatial::detail
