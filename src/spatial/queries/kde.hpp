// Kernel density over the traversal contract: for every row of a query matrix, the sum over the
// index's points of K(distance / bandwidth), optionally normalised.
//
// A depth-first walk per row: at an internal node each child, near first, is searched unless
// K(bound / h) x (its point count) is below 1e-10, bound being the child's lower bound from
// plan_traversal; none of the kernels increases with the distance, so a skipped child changes the
// sum by less than 1e-10. Every point of a leaf that is reached is evaluated. Distances enter the
// kernel in the unit the index reports (reported_distance: the output distance of a working unit,
// a metric distance as it is), bounds in the same unit. The sum is not divided by the number of
// points; normalisation divides every row's sum by bandwidth^dim x C(dim) (normalization_divisor).
//
// Query rows are used in the index's unit space, as every search uses them: under Cosine a query
// row is scaled to unit length first.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "array/ndarray.hpp"
#include "base/interrupt.hpp"
#include "spatial/queries/leaf_scan.hpp"
#include "spatial/queries/query_rows.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

// Below this a child's largest possible contribution is dropped.
inline constexpr double kDensitySkip = 1e-10;

namespace detail {

template <class Tree, class D, class Kern>
void kde_recursive(const Tree& tree, D d, Kern kernel, std::size_t node, const typename Tree::value_type* q,
                   double h, double& sum) {
  using T = typename Tree::value_type;
  if (!tree.is_leaf(node)) {
    const Plan<T> plan = tree.plan_traversal(d, node, q);
    const auto visit = [&](std::size_t child, T bound) {
      const double n = static_cast<double>(tree.node_end(child) - tree.node_start(child));
      const double u = static_cast<double>(reported_distance<Tree>(d, bound)) / h;
      // A NaN bound (a query holding a NaN, or an infinite coordinate meeting a box side at the
      // same infinity) bounds nothing: under Gaussian its NaN product searches the child, whose
      // points then add their own values, NaN ones included; the bounded kernels are 0 there.
      if (!(kernel.at(u) * n < kDensitySkip)) kde_recursive(tree, d, kernel, child, q, h, sum);
    };
    visit(plan.near, plan.near_bound);
    visit(plan.far, plan.far_bound);
    return;
  }
  const std::size_t dim = tree.dim();
  const std::size_t start = tree.node_start(node);
  const std::size_t end = tree.node_end(node);
  const bool long_leaf = end - start > kScanRunPoints;  // a brute-force index's one leaf
  for (std::size_t i = start; i < end; ++i) {
    if (long_leaf && (i - start) % kScanRunPoints == 0) interruption_point();
    const T dist = reported_distance<Tree>(d, unit_distance<Tree>(d, q, tree.get_point(i), dim));
    sum += kernel.at(static_cast<double>(dist) / h);
  }
}

}  // namespace detail

// The unnormalised kernel sum at the row q (the index's dim values).
template <SpatialTree Tree>
double kde_row(const Tree& tree, const typename Tree::value_type* q, double bandwidth, KernelType kernel) {
  using T = typename Tree::value_type;
  if (tree.n_points() == 0) return 0.0;
  const QueryRow<T> row(q, tree.dim(), tree.metric());
  double sum = 0.0;
  with_metric(tree.metric(), [&](auto d) {
    with_kernel(kernel, [&](auto k) {
      if constexpr (requires { tree.hides_nan_rows(); }) {
        // A row at distance NaN that no bound covers (see KDTree::hides_nan_rows) would be pruned
        // by the walk; under a kernel that is NaN there (Gaussian) it makes every sum NaN, as a
        // scan of every point finds.
        const double at_nan = k.at(std::numeric_limits<double>::quiet_NaN());
        if (tree.hides_nan_rows() && std::isnan(at_nan)) {
          sum = at_nan;
          return;
        }
      }
      detail::kde_recursive(tree, d, k, 0, row.get(), bandwidth, sum);
    });
  });
  return sum;
}

// The densities of every query row, written into out[i] for row i (out has one slot per row).
template <SpatialTree Tree>
void kernel_density_into(const Tree& tree, const NdArray<typename Tree::value_type>& queries, double bandwidth,
                         KernelType kernel, bool normalize, std::span<double> out) {
  using T = typename Tree::value_type;
  check_query_matrix(tree, queries);
  if (out.size() != queries.dims()[0]) {
    panic(str_cat("density batch of ", queries.dims()[0], " rows given ", out.size(), " slots"));
  }
  for_each_query_row(queries, tree.dim(), [&](std::size_t i, const T* row) {
    out[i] = kde_row(tree, row, bandwidth, kernel);
  });
  if (normalize) {
    const double divisor = normalization_divisor(kernel, bandwidth, tree.dim());
    for (double& v : out) v /= divisor;
  }
}

// The same densities as a new [n_queries] float64 array.
template <SpatialTree Tree>
NdArray<double> kernel_density(const Tree& tree, const NdArray<typename Tree::value_type>& queries, double bandwidth,
                               KernelType kernel, bool normalize) {
  check_query_matrix(tree, queries);
  const std::size_t n = queries.dims()[0];
  OwnedVec<double> values = OwnedVec<double>::uninitialized(n);
  kernel_density_into(tree, queries, bandwidth, kernel, normalize, std::span<double>(values.data(), n));
  return NdArray<double>::from_vec(Shape::d1(n), std::move(values));
}

}  // namespace marrowdale::spatial
