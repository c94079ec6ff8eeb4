// AggTree<T>: the aggregation tree, an index built for kernel density alone.
//
// A ball-like binary tree: every node records the mean of its points (its centre), the largest
// distance from the centre to one of them (its radius), the mean second, third and fourth powers
// of those distances, and a bound, valid for every query, on the error of answering the node's
// kernel sum from these moments instead of from its points, computed as the tree computes in its
// element type (agg_error_bound.hpp). Kernel, bandwidth and the tolerance `atol` are fixed at the
// build. A leaf whose bound is below `atol` is aggregated: its density is answered from its
// moments, brought into the range its points' kernel values allow, and its rows are dropped from
// the stored data, which keeps only the rows of the other (live) leaves, packed in tree order so
// that each live leaf is one contiguous run. Bounds and `atol` are in the unit of the unnormalised
// kernel sum.
//
// Centres, split keys and moments whose plain sums overflow over finite rows are summed shifted by
// a power of two (shifted_sums.hpp, and the moments in the build), so every finite point set builds
// and its tree loads back; so are split keys that all underflow, so rows at a tiny scale still
// split in order.
//
// Ranges: an internal node and an aggregated leaf keep their tree positions [start, end) (end -
// start is their point count); a live leaf's range is its rows in the packed data. Distances are
// output distances (sqrt under Euclidean, half the squared sum under Cosine). Nodes are numbered
// in pre-order; the tree is read-only after the build, so any number of threads read it at once.
//
// Density: a depth-first walk per query row skips an internal node whose largest possible
// contribution, K(gap / h) x count with gap a lower bound of the distances under it as the leaves
// compute them in T (RoundedGap, common.hpp), is below 1e-10; sums an aggregated leaf's clamped
// moment-corrected estimate at its centre; sums the kernel over a live leaf's rows. With `atol` <= 0 no leaf is aggregated and the walk sums every point
// that the skip rule keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "array/ndarray.hpp"
#include "spatial/common.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

template <class T>
struct AggNode {
  T radius;
  double variance;  // mean d^2 over the node's points, d the distance from the centre
  double moment3;   // mean d^3
  double moment4;   // mean d^4
  double max_abs_error;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t left;   // kNoChild in a leaf
  std::uint64_t right;  // kNoChild in a leaf
};

struct AggTreeOptions {
  std::size_t leaf_size = 20;
  DistanceMetric metric = DistanceMetric::Euclidean;
  KernelType kernel = KernelType::Gaussian;
  double bandwidth = 1.0;
  double atol = 0.01;
};

// The decoded fields of an aggregation tree: nodes with their centres (flat, node i's at
// centers[i·dim]), the permutation over every input row, the packed live rows and the settings.
template <class T>
struct AggTreeParts {
  std::vector<AggNode<T>> nodes;
  std::vector<T> centers;
  std::vector<std::uint64_t> indices;
  NdArray<T> data = NdArray<T>::from_vec(Shape::d2(0, 0), OwnedVec<T>());  // [live rows, dim]
  std::size_t n_points = 0;
  std::size_t dim = 0;
  AggTreeOptions options;
};

template <class T>
class AggTree {
 public:
  using value_type = T;

  // Builds the tree over the points (copied into storage of its own, scaled to unit length under
  // Cosine). Stops for input that is not 2-D, for no points, for a leaf size of 0 and for a NaN
  // met while choosing a split.
  static AggTree build(NdArray<T> data, const AggTreeOptions& options);
  // Rebuilds a tree from decoded fields; stops unless they hold every invariant of a built tree,
  // among them that every aggregated leaf's bound, recomputed from its fields, is below `atol`.
  static AggTree from_parts(AggTreeParts<T> parts);

  // The density at every query row, [n_queries] float64, normalised on request (divided by
  // bandwidth^dim x C(dim)); rows of 512 or more run on the worker pool.
  NdArray<double> kernel_density(const NdArray<T>& queries, bool normalize) const;
  // The unnormalised kernel sum at one row (dim values).
  double density_at(const T* q) const;

  // ---- fields ----
  const std::vector<AggNode<T>>& nodes() const noexcept { return nodes_; }
  const std::vector<T>& centers() const noexcept { return centers_; }
  const T* center(std::size_t node) const noexcept { return centers_.data() + node * dim_; }
  const std::vector<std::uint64_t>& indices() const noexcept { return indices_; }
  const NdArray<T>& data() const noexcept { return data_; }
  std::size_t n_points() const noexcept { return n_points_; }
  std::size_t dim() const noexcept { return dim_; }
  std::size_t live_rows() const noexcept { return data_.dims()[0]; }
  const AggTreeOptions& options() const noexcept { return options_; }
  std::size_t leaf_size() const noexcept { return options_.leaf_size; }
  DistanceMetric metric() const noexcept { return options_.metric; }
  KernelType kernel() const noexcept { return options_.kernel; }
  double bandwidth() const noexcept { return options_.bandwidth; }
  double atol() const noexcept { return options_.atol; }

  bool is_leaf(std::size_t node) const noexcept { return nodes_[node].left == kNoChild; }
  bool is_aggregated(std::size_t node) const noexcept { return nodes_[node].max_abs_error < options_.atol; }

  // The input row of each packed live row, in packed order.
  std::vector<std::uint64_t> live_input_rows() const;
  // The live rows in ascending input-row order, [live rows, dim].
  NdArray<T> live_rows_by_input() const;

 private:
  AggTree() = default;
  struct Builder;

  std::vector<AggNode<T>> nodes_;
  std::vector<T> centers_;
  std::vector<std::uint64_t> indices_;
  NdArray<T> data_ = NdArray<T>::from_vec(Shape::d2(0, 0), OwnedVec<T>());
  std::size_t n_points_ = 0;
  std::size_t dim_ = 0;
  AggTreeOptions options_;
};

extern template class AggTree<double>;
extern template class AggTree<float>;

}  // namespace marrowdale::spatial
