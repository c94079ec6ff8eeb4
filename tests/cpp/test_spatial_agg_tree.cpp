// Aggregation tree: the layout a build leaves (pre-order nodes, packed live rows, ranges), the
// rebuild from decoded fields and its refusals, the rows each packed row came from, and the
// NaN stops of the split. (Densities are checked from Python against direct sums.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#include "spatial/trees/agg_error_bound.hpp"
#include "spatial_testing.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using spatial::AggTree;
using spatial::AggTreeOptions;
using spatial::AggTreeParts;
using spatial::KernelType;
using spatial::kNoChild;

// An aggregation tree is built over grid_points for each float type. The checks cover the layout
// it leaves: nodes in pre-order, live leaves tiling the packed rows in node order, aggregated
// leaves holding no packed rows, and live_input_rows naming the input row behind each packed row.
// parts_of copies a built tree's fields into AggTreeParts, so from_parts can be shown to answer
// identically and to panic on each kind of broken part. Further tests cover the build's refusals,
// a one-point tree, and how aggregation_error_bound widens the float64 bound for float32 rounding.
template <class T>
class AggTreeTest : public ::testing::Test {};
TYPED_TEST_SUITE(AggTreeTest, FloatTypes);

template <class T>
NdArray<T> grid_points(std::size_t n) {
  // The first column cycles through 17 values; the second cycles through 5 steps and adds a slow
  // ramp of 0.01 per row, giving a deterministic spread of points.
  std::vector<T> values;
  for (std::size_t i = 0; i < n; ++i) {
    values.push_back(static_cast<T>(static_cast<double>(i % 17) * 0.37));
    values.push_back(static_cast<T>(static_cast<double>(i % 5) * 1.3 + static_cast<double>(i) * 0.01));
  }
  return matrix_of<T>(n, 2, values);
}

template <class T>
AggTreeParts<T> parts_of(const AggTree<T>& tree) {
  AggTreeParts<T> parts;
  parts.nodes = tree.nodes();
  parts.centers = tree.centers();
  parts.indices = tree.indices();
  // to_contiguous gives a dense row-major copy of the packed rows.
  parts.data = tree.data().to_contiguous();
  parts.n_points = tree.n_points();
  parts.dim = tree.dim();
  parts.options = tree.options();
  return parts;
}

TYPED_TEST(AggTreeTest, LiveLeavesTileThePackedRowsAndNameTheirInputRows) {
  using T = TypeParam;
  const NdArray<T> points = grid_points<T>(300);
  const AggTree<T> tree = AggTree<T>::build(points.clone(), AggTreeOptions{6, DistanceMetric::Euclidean,
                                                                   KernelType::Gaussian, 4.0, 0.05});
  // next follows the end of the last live leaf. Aggregated leaves are skipped, so live leaves must
  // meet end to start, in node order, beginning at 0.
  std::size_t next = 0, aggregated = 0;
  for (std::size_t i = 0; i < tree.nodes().size(); ++i) {
    const auto& node = tree.nodes()[i];
    // In pre-order a left child comes after its parent, so an internal node's left index must be
    // greater than its own.
    if (node.left != kNoChild) {
      EXPECT_GT(node.left, i);
      continue;
    }
    if (tree.is_aggregated(i)) {
      aggregated += node.end - node.start;
      continue;
    }
    EXPECT_EQ(node.start, next);
    next = node.end;
  }
  EXPECT_EQ(next, tree.live_rows());
  EXPECT_GT(aggregated, 0u);
  // Each of the 300 input rows lies either in an aggregated leaf or among the packed rows, never
  // both and never neither.
  EXPECT_EQ(aggregated + tree.live_rows(), 300u);
  // Every packed row is the input row it is said to come from.
  const std::vector<std::uint64_t> rows = tree.live_input_rows();
  ASSERT_EQ(rows.size(), tree.live_rows());
  const auto input = points.as_slice_unchecked();
  const auto packed = tree.data().as_slice_unchecked();
  for (std::size_t j = 0; j < rows.size(); ++j) {
    EXPECT_EQ(packed[2 * j], input[2 * rows[j]]);
    EXPECT_EQ(packed[2 * j + 1], input[2 * rows[j] + 1]);
  }
  const NdArray<T> by_input = tree.live_rows_by_input();
  std::vector<std::uint64_t> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  // live_rows_by_input orders the packed rows by ascending input row; only the first column is
  // compared.
  for (std::size_t j = 0; j < sorted.size(); ++j) EXPECT_EQ(by_input.as_slice_unchecked()[2 * j], input[2 * sorted[j]]);
}

TYPED_TEST(AggTreeTest, RebuildFromPartsAnswersAsTheBuild) {
  using T = TypeParam;
  const AggTree<T> tree = AggTree<T>::build(grid_points<T>(200), AggTreeOptions{5, DistanceMetric::Manhattan,
                                                                               KernelType::Gaussian, 3.0, 0.02});
  const AggTree<T> again = AggTree<T>::from_parts(parts_of(tree));
  const NdArray<T> queries = matrix<T>(3, 2, {0.0, 0.0, 2.0, 3.0, 9.0, -1.0});
  const NdArray<double> a = tree.kernel_density(queries, true);
  const NdArray<double> b = again.kernel_density(queries, true);
  // Exact equality of the densities shows that the rebuilt tree evaluates the same sums as the
  // built one.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a.as_slice_unchecked()[i], b.as_slice_unchecked()[i]);
}

TYPED_TEST(AggTreeTest, RebuildRefusesBrokenParts) {
  using T = TypeParam;
  const AggTree<T> tree = AggTree<T>::build(grid_points<T>(120), AggTreeOptions{4, DistanceMetric::Euclidean,
                                                                               KernelType::Gaussian, 3.0, 0.0});
  ASSERT_GT(tree.nodes().size(), 3u);
  // Each edit starts from a fresh copy of the good parts, so every case breaks exactly one thing.
  const auto broken = [&](auto&& edit) {
    AggTreeParts<T> parts = parts_of(tree);
    edit(parts);
    return parts;
  };
  EXPECT_THROW(AggTree<T>::from_parts(broken([](auto& p) { p.nodes.clear(); })), Panic);
  EXPECT_THROW(AggTree<T>::from_parts(broken([](auto& p) { p.centers.pop_back(); })), Panic);
  // Duplicate index entries.
  EXPECT_THROW(AggTree<T>::from_parts(broken([](auto& p) { p.indices[0] = p.indices[1]; })), Panic);
  EXPECT_THROW(AggTree<T>::from_parts(broken([](auto& p) { p.nodes[0].left = 0; })), Panic) << "a cycle";
  // A node that keeps its left child but loses its right.
  EXPECT_THROW(AggTree<T>::from_parts(broken([](auto& p) { p.nodes[0].right = kNoChild; })), Panic);
  EXPECT_THROW(AggTree<T>::from_parts(broken([](auto& p) { p.nodes.back().end += 1; })), Panic)
      << "a live leaf past the packed rows";
  EXPECT_THROW(AggTree<T>::from_parts(broken([](auto& p) { p.options.leaf_size = 0; })), Panic);
  EXPECT_THROW(AggTree<T>::from_parts(broken([](auto& p) { p.nodes[0].right = p.nodes[0].left; })), Panic)
      << "one subtree reached twice";
  EXPECT_THROW(AggTree<T>::from_parts(broken([](auto& p) { std::swap(p.nodes[0].left, p.nodes[0].right); })), Panic)
      << "not in pre-order";
  EXPECT_THROW(AggTree<T>::from_parts(broken([](auto& p) { p.options.atol = 1e300; })), Panic)
      << "internal nodes below the tolerance";
}

TYPED_TEST(AggTreeTest, BuildStops) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const AggTreeOptions options{1, DistanceMetric::Euclidean, KernelType::Gaussian, 1.0, 0.0};
  // Empty data, one-dimensional data, a NaN coordinate and leaf size 0 each make the build panic.
  EXPECT_THROW(AggTree<T>::build(NdArray<T>::zeros(Shape{0, 2}), options), Panic);
  EXPECT_THROW(AggTree<T>::build(NdArray<T>::zeros(Shape{4}), options), Panic);
  EXPECT_THROW(AggTree<T>::build(matrix<T>(3, 2, {0, 0, nan, 1, 2, 2}), options), Panic);
  AggTreeOptions zero_leaf = options;
  zero_leaf.leaf_size = 0;
  EXPECT_THROW(AggTree<T>::build(matrix<T>(2, 1, {0, 1}), zero_leaf), Panic);
}

TYPED_TEST(AggTreeTest, OnePointAggregatesItsRoot) {
  using T = TypeParam;
  const AggTree<T> tree = AggTree<T>::build(matrix<T>(1, 2, {1, 2}), AggTreeOptions{20, DistanceMetric::Euclidean,
                                                                                   KernelType::Gaussian, 1.0, 0.5});
  // One point stays a single root of radius 0, and the root is aggregated, leaving no live rows.
  ASSERT_EQ(tree.nodes().size(), 1u);
  EXPECT_EQ(tree.nodes()[0].radius, T(0));
  if constexpr (std::is_same_v<T, double>) {
    EXPECT_EQ(tree.nodes()[0].max_abs_error, 0.0);
  } else {
    // Its answer is exact but for the float32 rounding of the query's distance, which it bounds.
    EXPECT_GT(tree.nodes()[0].max_abs_error, 0.0);
    EXPECT_LT(tree.nodes()[0].max_abs_error, 1e-6);
  }
  EXPECT_EQ(tree.live_rows(), 0u);
  const NdArray<double> d = tree.kernel_density(matrix<T>(1, 2, {1, 3}), false);
  // The query (1, 3) is at distance 1 from the only point, and the answer must equal exp(-0.5)
  // exactly.
  EXPECT_EQ(d.as_slice_unchecked()[0], std::exp(-0.5));
}

// A float32 node's bound covers what the same node's bound in exact arithmetic covers and adds
// float32 rounding, which is never zero (not even for a node of radius 0); it never exceeds
// count x K(0), the widest an answer and the exact sum can differ, and a Uniform one is that whole
// height (its step lets one rounding flip a weight).
TEST(AggErrorBound, Float32BoundsAddRoundingToTheFloat64Bound) {
  using spatial::aggregation_error_bound;
  using spatial::NodeSpread;
  const KernelType kernels[] = {KernelType::Gaussian, KernelType::Epanechnikov, KernelType::Uniform,
                                KernelType::Triangular};
  const DistanceMetric metrics[] = {DistanceMetric::Euclidean, DistanceMetric::Manhattan, DistanceMetric::Chebyshev,
                                    DistanceMetric::Cosine};
  for (KernelType kernel : kernels) {
    // peak is the K(0) value that the test expects for each kernel, and 50 points times peak caps
    // every bound.
    const double peak = kernel == KernelType::Uniform ? 0.5 : kernel == KernelType::Epanechnikov ? 0.75 : 1.0;
    for (DistanceMetric metric : metrics) {
      for (double r : {0.0, 1e-6, 0.01, 0.3, 3.0}) {
        // The node's spread terms grow as powers of r, so r = 0 gives a node with no spread at
        // all.
        const NodeSpread node{50.0, r, 0.5 * r * r, 0.4 * r * r * r, 0.3 * r * r * r * r, 1e-9};
        const double exact = aggregation_error_bound<double>(kernel, metric, 0.7, 3, node);
        const double rounded = aggregation_error_bound<float>(kernel, metric, 0.7, 3, node);
        SCOPED_TRACE(::testing::Message() << static_cast<int>(kernel) << " " << static_cast<int>(metric) << " r " << r);
        EXPECT_GE(rounded, exact);
        EXPECT_GT(rounded, 0.0);
        EXPECT_LE(rounded, 50.0 * peak);
        if (kernel == KernelType::Uniform) {
          EXPECT_EQ(rounded, 50.0 * peak);
        }
      }
      // A zero third argument makes the float32 bound NaN for every kernel and metric.
      EXPECT_TRUE(std::isnan(aggregation_error_bound<float>(kernel, metric, 0.0, 3, NodeSpread{5.0, 0.1, 0, 0, 0, 0})));
    }
  }
}

}  // namespace
}  // namespace marrowdale
