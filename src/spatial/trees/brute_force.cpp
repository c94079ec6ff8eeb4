// Brute-force index construction, and its rebuilding from decoded fields.
#include "spatial/trees/brute_force.hpp"

namespace marrowdale::spatial {

template <class T>
BruteForce<T>::BruteForce(NdArray<T> data, DistanceMetric metric) : PointStore<T>(std::move(data), metric) {
  // Tree order is the input order, whatever the storage: get_point reads row p directly.
  this->data_is_reordered_ = true;
}

// Only the store's fields are kept; the node list and leaf size are dropped because nodes() and
// leaf_size() rebuild them from n_points_.
template <class T>
BruteForce<T>::BruteForce(BruteForceParts<T>&& parts)
    : PointStore<T>(std::move(parts.points)) {}

template <class T>
BruteForce<T> BruteForce<T>::build(NdArray<T> data, const BruteForceOptions& options) {
  return BruteForce(std::move(data), options.metric);
}

template <class T>
BruteForce<T> BruteForce<T>::from_parts(BruteForceParts<T> parts) {
  PointStore<T>::check_parts(parts.points, true);
  const std::size_t n = parts.points.data.dims()[0];
  // Exactly one node over all rows is accepted: for n = 5, only {0, 5}; with zero points, only {0,
  // 0}.
  if (parts.nodes.size() != 1 || parts.nodes[0].start != 0 || parts.nodes[0].end != n) {
    panic(str_cat("a brute-force index has one node over [0, ", n, ")"));
  }
  if (parts.leaf_size != n) panic(str_cat("a brute-force index's leaf_size is its point count ", n));
  // The build always sets this flag, so a decoded index without it would not match what get_point
  // reads.
  if (!parts.points.data_is_reordered) panic("a brute-force index keeps its rows in tree order");
  BruteForce index(std::move(parts));
  // The unit-length test runs after construction because it reads base_, n_points_ and dim_ from
  // the prepared store.
  if (index.metric_ == DistanceMetric::Cosine) {
    check_unit_rows("brute-force index", index.base_, index.n_points_, index.dim_);
  }
  return index;
}

template class BruteForce<double>;
template class BruteForce<float>;
// Checks the traversal contract at compile time for both instantiations.
static_assert(SpatialTree<BruteForce<double>> && SpatialTree<BruteForce<float>>);

}  // namespace marrowdale::spatial
