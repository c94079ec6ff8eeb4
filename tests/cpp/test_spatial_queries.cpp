// Exact k-nearest and fixed-radius searches over the k-d tree and the brute-force index: results
// against a naive reference, tie rules, reported units, threshold rules and walk order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "spatial_testing.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using spatial::BruteForce;
using spatial::DistanceMetric;
using spatial::KDTree;
using spatial::NeighborList;
using Rows = std::vector<std::uint64_t>;

template <class T>
class KnnTest : public ::testing::Test {};
TYPED_TEST_SUITE(KnnTest, FloatTypes);

template <class T>
class RadiusTest : public ::testing::Test {};
TYPED_TEST_SUITE(RadiusTest, FloatTypes);

template <class Tree, class T = typename Tree::value_type>
NeighborList<T> knn(const Tree& tree, std::vector<T> q, std::size_t k) {
  return spatial::query_knn(tree, q.data(), k);
}

template <class Tree, class T = typename Tree::value_type>
NeighborList<T> radius(const Tree& tree, std::vector<T> q, T r) {
  return spatial::query_radius(tree, q.data(), r);
}

template <class T>
NeighborList<T> sorted_by_row(NeighborList<T> list) {
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.row < b.row; });
  return list;
}

// ---- k-nearest ----

// Random points without ties: every metric, several leaf sizes and k, against a full sort: the
// branch and bound is exact.
TYPED_TEST(KnnTest, MatchesTheNaiveReference) {
  using T = TypeParam;
  const std::size_t n = 300, dim = 3;
  const std::vector<T> points = random_values<T>(n, dim, 21, -1, 1);
  const std::vector<T> queries = random_values<T>(25, dim, 22, -1.5, 1.5);
  for (DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(spatial::metric_name(metric));
    const auto brute = BruteForce<T>::build(matrix_of<T>(n, dim, points), metric);
    for (std::size_t leaf_size : {1u, 5u, 40u, 400u}) {
      const auto tree = KDTree<T>::build(matrix_of<T>(n, dim, points), leaf_size, metric);
      for (std::size_t qi = 0; qi < 25; ++qi) {
        const auto q = row_of(queries, dim, qi);
        for (std::size_t k : {1u, 7u, 300u, 310u}) {
          SCOPED_TRACE("leaf " + std::to_string(leaf_size) + " query " + std::to_string(qi) + " k " + std::to_string(k));
          const NeighborList<T> want = naive_knn(metric, points, dim, q, k);
          ASSERT_EQ(want.size(), std::min(k, n));
          const NeighborList<T> got = spatial::query_knn(tree, q.data(), k);
          EXPECT_TRUE(same_list(got, want));
          if (leaf_size == 1) {
            EXPECT_TRUE(same_list(spatial::query_knn(brute, q.data(), k), want));
          }
        }
      }
    }
  }
}

// Query (5, 1), k = 3, leaf size 1. The root splits on y at 8 and the walk takes its lower half
// first, pushing rows 2 and 1 (squared distances 2 and 17). At the upper half (split on x at 6) the
// heap holds two entries; the near leaf, row 3, fills it at 58, and the far leaf, row 0, bounded by
// 50, must then be judged against 58, not against the 17 that stood before the near leaf was
// searched: it is nearer than row 3 and belongs to the answer.
TYPED_TEST(KnnTest, FarChildIsJudgedByTheKthDistanceAfterTheNearChild) {
  using T = TypeParam;
  auto data = [] { return matrix<T>(4, 2, {6, 8, 6, 5, 4, 0, 2, 8}); };
  const auto tree = KDTree<T>::build(data(), 1, DistanceMetric::Euclidean);
  const NeighborList<T> got = knn(tree, {5, 1}, 3);
  EXPECT_EQ(rows_of(got), (Rows{2, 1, 0}));
  EXPECT_EQ(distances_of(got), (std::vector<T>{std::sqrt(T(2)), std::sqrt(T(17)), std::sqrt(T(50))}));
  const auto brute = BruteForce<T>::build(data(), DistanceMetric::Euclidean);
  EXPECT_EQ(rows_of(knn(brute, {5, 1}, 3)), (Rows{2, 1, 0}));
  EXPECT_EQ(rows_of(knn(tree, {5, 1}, 4)), (Rows{2, 1, 0, 3}));
}

// Brute force walks positions in input order, so its answer on data full of ties is the heap
// rules applied to the rows in order.
TYPED_TEST(KnnTest, BruteForceTiesFollowTheHeapRules) {
  using T = TypeParam;
  struct Cand {
    T key;
    std::uint64_t row;
  };
  const std::size_t n = 120, dim = 2;
  const std::vector<T> points = grid_values<T>(n, dim, 31, 4);
  const std::vector<T> queries = grid_values<T>(10, dim, 32, 4);
  for (DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(spatial::metric_name(metric));
    const auto brute = BruteForce<T>::build(matrix_of<T>(n, dim, points), metric);
    for (std::size_t qi = 0; qi < 10; ++qi) {
      const auto q = row_of(queries, dim, qi);
      for (std::size_t k : {1u, 2u, 5u, 16u, 119u}) {
        ReferenceMaxHeap<Cand> heap;
        for (std::uint64_t i = 0; i < n; ++i) {
          const T d = working_distance(metric, q, row_of(points, dim, i));
          if (heap.size() < k) {
            heap.push({d, i});
          } else if (d < heap.top().key) {
            heap.pop();
            heap.push({d, i});
          }
        }
        NeighborList<T> want;
        for (const Cand& c : heap.sorted()) want.push_back({c.row, spatial::output_distance(metric, c.key)});
        EXPECT_TRUE(same_list(spatial::query_knn(brute, q.data(), k), want)) << "query " << qi << " k " << k;
      }
    }
  }
}

// With ties the k-d tree may keep other rows than brute force, but never other distances.
TYPED_TEST(KnnTest, KDTreeTiesKeepTheDistances) {
  using T = TypeParam;
  const std::size_t n = 200, dim = 2;
  const std::vector<T> points = grid_values<T>(n, dim, 41, 5);
  const std::vector<T> queries = grid_values<T>(15, dim, 42, 5);
  for (DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(spatial::metric_name(metric));
    const auto brute = BruteForce<T>::build(matrix_of<T>(n, dim, points), metric);
    const auto tree = KDTree<T>::build(matrix_of<T>(n, dim, points), 3, metric);
    for (std::size_t qi = 0; qi < 15; ++qi) {
      const auto q = row_of(queries, dim, qi);
      for (std::size_t k : {1u, 4u, 25u}) {
        const NeighborList<T> got = spatial::query_knn(tree, q.data(), k);
        EXPECT_EQ(distances_of(got), distances_of(spatial::query_knn(brute, q.data(), k)));
        std::set<std::uint64_t> distinct;
        for (const auto& nb : got) {
          distinct.insert(nb.row);
          EXPECT_EQ(nb.distance, spatial::output_distance(metric, working_distance(metric, q, row_of(points, dim, nb.row))));
        }
        EXPECT_EQ(distinct.size(), got.size());
      }
    }
  }
}

TYPED_TEST(KnnTest, EqualDistancesKeepThePointReachedFirst) {
  using T = TypeParam;
  // Rows (1, 0) and (-1, 0), both at distance 1 from the origin.
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Manhattan, DistanceMetric::Chebyshev}) {
    SCOPED_TRACE(spatial::metric_name(metric));
    // The tree splits at x = 1; the origin lies left of it, so row 1 is reached first.
    const auto tree = KDTree<T>::build(matrix<T>(2, 2, {1, 0, -1, 0}), 1, metric);
    EXPECT_EQ(rows_of(knn(tree, {0, 0}, 1)), (Rows{1}));
    // Brute force reaches row 0 first.
    const auto brute = BruteForce<T>::build(matrix<T>(2, 2, {1, 0, -1, 0}), metric);
    EXPECT_EQ(rows_of(knn(brute, {0, 0}, 1)), (Rows{0}));
  }
}

// Three held entries, two of them at the largest distance 2: a closer point displaces the one that
// the heap put on top (row 1, pushed before row 2), and a point exactly at the k-th distance
// displaces nothing.
TYPED_TEST(KnnTest, CloserPointRemovesTheTopOfEqualFarthest) {
  using T = TypeParam;
  const auto brute = BruteForce<T>::build(matrix<T>(5, 1, {1, 2, -2, 0.5, 2}), DistanceMetric::Euclidean);
  const NeighborList<T> got = knn(brute, {0}, 3);
  EXPECT_EQ(rows_of(got), (Rows{3, 0, 2}));
  EXPECT_EQ(distances_of(got), (std::vector<T>{0.5, 1, 2}));
}

TYPED_TEST(KnnTest, ZeroKAndEmptyIndex) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(matrix<T>(3, 1, {0, 1, 2}), 1, DistanceMetric::Euclidean);
  EXPECT_TRUE(knn(tree, {0}, 0).empty());
  const auto empty_tree = KDTree<T>::build(NdArray<T>::zeros(Shape{0, 2}), 4, DistanceMetric::Euclidean);
  EXPECT_TRUE(knn(empty_tree, {0, 0}, 3).empty());
  const auto empty_brute = BruteForce<T>::build(NdArray<T>::zeros(Shape{0, 2}), DistanceMetric::Manhattan);
  EXPECT_TRUE(knn(empty_brute, {0, 0}, 3).empty());
}

TYPED_TEST(KnnTest, KAtLeastThePointCountReturnsEveryPointAscending) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(matrix<T>(4, 1, {5, -1, 3, 0}), 1, DistanceMetric::Manhattan);
  for (std::size_t k : {4u, 5u, 1000000u}) {
    const NeighborList<T> got = knn(tree, {0.5}, k);
    EXPECT_EQ(rows_of(got), (Rows{3, 1, 2, 0}));
    EXPECT_EQ(distances_of(got), (std::vector<T>{0.5, 1.5, 2.5, 4.5}));
  }
}

TYPED_TEST(KnnTest, ReportedUnits) {
  using T = TypeParam;
  // Working distance 9 is reported as 3 under Euclidean; Manhattan and Chebyshev report as compared.
  const auto euclid = KDTree<T>::build(matrix<T>(2, 2, {3, 0, 10, 10}), 1, DistanceMetric::Euclidean);
  EXPECT_EQ(distances_of(knn(euclid, {0, 0}, 1)), (std::vector<T>{3}));
  const auto manhattan = KDTree<T>::build(matrix<T>(2, 2, {3, 4, 10, 10}), 1, DistanceMetric::Manhattan);
  EXPECT_EQ(distances_of(knn(manhattan, {0, 0}, 1)), (std::vector<T>{7}));
  const auto chebyshev = BruteForce<T>::build(matrix<T>(2, 2, {3, 4, 10, 10}), DistanceMetric::Chebyshev);
  EXPECT_EQ(distances_of(knn(chebyshev, {0, 0}, 1)), (std::vector<T>{4}));
}

// Under Cosine the query is scaled to unit length like the stored rows (a zero query stays zero),
// so the reported distance is 1 - cos for any query length.
TYPED_TEST(KnnTest, CosineReportsOneMinusCosine) {
  using T = TypeParam;
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "k-d tree" : "brute force");
    auto search = [&](std::vector<T> q, std::size_t k) {
      // Rows: (1, 0), (0, 5), (-2, 0), (0, 0).
      auto data = [] { return matrix<T>(4, 2, {1, 0, 0, 5, -2, 0, 0, 0}); };
      return which == 0 ? knn(KDTree<T>::build(data(), 1, DistanceMetric::Cosine), q, k)
                        : knn(BruteForce<T>::build(data(), DistanceMetric::Cosine), q, k);
    };
    const NeighborList<T> from_two = search({2, 0}, 4);
    EXPECT_EQ(rows_of(from_two), (Rows{0, 3, 1, 2}));
    EXPECT_EQ(distances_of(from_two), (std::vector<T>{0, 0.5, 1, 2}));
    // Query (1, 1): 1 - cos 45° from both (1, 0) and (0, 5).
    const NeighborList<T> diagonal = search({1, 1}, 2);
    ASSERT_EQ(diagonal.size(), 2u);
    for (const auto& nb : diagonal) EXPECT_NEAR(nb.distance, 1 - std::sqrt(0.5), 1e-6);
    // A zero query is half the squared length of each unit row away, 0 from the zero row.
    const NeighborList<T> from_zero = search({0, 0}, 4);
    EXPECT_EQ(distances_of(from_zero), (std::vector<T>{0, 0.5, 0.5, 0.5}));
    EXPECT_EQ(from_zero[0].row, 3u);
  }
}

TYPED_TEST(KnnTest, NaNQueryReturnsTheFirstPointsReached) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const std::vector<T> line{0, 0, 1, 0, 2, 0, 3, 0};
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Manhattan, DistanceMetric::Cosine}) {
    SCOPED_TRACE(spatial::metric_name(metric));
    const auto brute = BruteForce<T>::build(matrix_of<T>(4, 2, line), metric);
    const NeighborList<T> first = knn(brute, {nan, 0}, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ((std::set<std::uint64_t>{first[0].row, first[1].row}), (std::set<std::uint64_t>{0, 1}));
    for (const auto& nb : first) EXPECT_TRUE(std::isnan(nb.distance));
  }
  // NaN on the split column sends the walk right: the right subtree's two points come first.
  const auto tree = KDTree<T>::build(matrix_of<T>(4, 2, line), 1, DistanceMetric::Euclidean);
  const NeighborList<T> right = knn(tree, {nan, 0}, 2);
  ASSERT_EQ(right.size(), 2u);
  EXPECT_EQ((std::set<std::uint64_t>{right[0].row, right[1].row}), (std::set<std::uint64_t>{2, 3}));
  for (const auto& nb : right) EXPECT_TRUE(std::isnan(nb.distance));
  // Chebyshev passes over the NaN coordinate.
  const auto cheb = KDTree<T>::build(matrix<T>(3, 2, {0, 5, 1, 1, 2, 3}), 1, DistanceMetric::Chebyshev);
  EXPECT_EQ(rows_of(knn(cheb, {nan, 0}, 1)), (Rows{1}));
}

// ---- radius ----

TYPED_TEST(RadiusTest, ThresholdPerMetric) {
  using T = TypeParam;
  // Rows (1.5, 0) and (3, 4) around the origin.
  auto data = [] { return matrix<T>(2, 2, {1.5, 0, 3, 4}); };
  const auto euclid = KDTree<T>::build(data(), 1, DistanceMetric::Euclidean);
  EXPECT_EQ(rows_of(radius(euclid, {0, 0}, T(2))), (Rows{0}));
  EXPECT_EQ(distances_of(radius(euclid, {0, 0}, T(2))), (std::vector<T>{2.25}));
  // Exactly at the radius: working distance 25 against 5².
  EXPECT_EQ(sorted_by_row(radius(euclid, {0, 0}, T(5)))[1].distance, T(25));
  EXPECT_EQ(radius(euclid, {0, 0}, std::nextafter(T(5), T(0))).size(), 1u);
  struct Case {
    DistanceMetric metric;
    T at;  // the second row's distance, reported as compared
  };
  for (const Case& c : {Case{DistanceMetric::Manhattan, 7}, Case{DistanceMetric::Chebyshev, 4}}) {
    SCOPED_TRACE(spatial::metric_name(c.metric));
    const auto tree = KDTree<T>::build(data(), 1, c.metric);
    EXPECT_EQ(sorted_by_row(radius(tree, {0, 0}, c.at)).back().distance, c.at);
    EXPECT_EQ(radius(tree, {0, 0}, c.at).size(), 2u);
    EXPECT_EQ(radius(tree, {0, 0}, std::nextafter(c.at, T(0))).size(), 1u);
    EXPECT_EQ(radius(tree, {0, 0}, T(1.5)).size(), 1u);
    EXPECT_EQ(radius(tree, {0, 0}, T(1.4)).size(), 0u);
  }
}

// The Cosine radius is compared with the working distance 2 (1 - cos) as it stands, between the
// scaled query and the unit rows.
TYPED_TEST(RadiusTest, CosineComparesTheWorkingDistance) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(matrix<T>(3, 2, {1, 0, 0, 2, -1, 0}), 1, DistanceMetric::Cosine);
  const T d45 = working_distance<T>(DistanceMetric::Cosine, std::vector<T>{1, 1}, std::vector<T>{1, 0});
  EXPECT_NEAR(d45, 2 - std::sqrt(2.0), 1e-6);
  const NeighborList<T> within = sorted_by_row(radius(tree, {1, 1}, T(0.59)));
  EXPECT_EQ(rows_of(within), (Rows{0, 1}));
  for (const auto& nb : within) EXPECT_EQ(nb.distance, d45);
  EXPECT_TRUE(radius(tree, {1, 1}, T(0.58)).empty());
  // A long query finds the rows pointing its way at distance 0.
  EXPECT_EQ(distances_of(radius(tree, {3, 0}, T(0))), (std::vector<T>{0}));
  EXPECT_EQ(rows_of(radius(tree, {3, 0}, T(0))), (Rows{0}));
}

TYPED_TEST(RadiusTest, ZeroInfiniteNegativeAndNaNRadius) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Rows: (0, 0), (1, 0), (0, 0), (0.5, 0.5).
  auto data = [] { return matrix<T>(4, 2, {0, 0, 1, 0, 0, 0, 0.5, 0.5}); };
  for (DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(spatial::metric_name(metric));
    const auto tree = KDTree<T>::build(data(), 1, metric);
    const T far[2] = {-3, -4};
    // Only coinciding points (under Cosine: zero rows for the zero query, rows along the query).
    EXPECT_EQ(rows_of(sorted_by_row(radius(tree, {0, 0}, T(0)))), (Rows{0, 2}));
    EXPECT_EQ(rows_of(sorted_by_row(radius(tree, {1, 0}, T(0)))), (Rows{1}));
    EXPECT_EQ(radius(tree, {far[0], far[1]}, inf).size(), 4u);
    EXPECT_TRUE(radius(tree, {0, 0}, nan).empty());
    if (metric == DistanceMetric::Euclidean) {
      // Squared, a negative radius acts as its absolute value: (1, 0) and (0.5, 0.5) lie within 0.9.
      EXPECT_TRUE(same_list(radius(tree, {1, 0}, T(-0.9)), radius(tree, {1, 0}, T(0.9))));
      EXPECT_EQ(rows_of(sorted_by_row(radius(tree, {1, 0}, T(-0.9)))), (Rows{1, 3}));
    } else {
      EXPECT_TRUE(radius(tree, {1, 0}, T(-1)).empty());
    }
  }
  // An index without points finds nothing.
  EXPECT_TRUE(radius(KDTree<T>::build(NdArray<T>::zeros(Shape{0, 2}), 2, DistanceMetric::Euclidean), {0, 0}, inf).empty());
  EXPECT_TRUE(radius(BruteForce<T>::build(NdArray<T>::zeros(Shape{0, 2}), DistanceMetric::Euclidean), {0, 0}, inf).empty());
  // A NaN distance is never within any radius.
  const auto brute = BruteForce<T>::build(matrix<T>(3, 2, {0, 0, nan, 1, 5, 5}), DistanceMetric::Euclidean);
  EXPECT_EQ(rows_of(radius(brute, {0, 0}, inf)), (Rows{0, 2}));
}

// The list is in walk order: the whole near subtree first, positions ascending in a leaf.
TYPED_TEST(RadiusTest, WalkOrderNotDistanceOrder) {
  using T = TypeParam;
  // Input rows hold x = 3, 0, 2, 1; leaves of two rows: [x = 0, 1] and [x = 2, 3], split at 2.
  const auto tree = KDTree<T>::build(matrix<T>(4, 2, {3, 0, 0, 0, 2, 0, 1, 0}), 2, DistanceMetric::Euclidean);
  ASSERT_EQ(tree.nodes().size(), 3u);
  const auto& idx = tree.indices();
  const NeighborList<T> left_first = radius(tree, {1.9, 0}, T(2));
  EXPECT_EQ(rows_of(left_first), (Rows{idx[0], idx[1], idx[2], idx[3]}));
  // The row at x = 0 (1.9² away) comes before the row at x = 2 (0.1² away).
  auto at = [&](std::uint64_t row) {
    return std::find_if(left_first.begin(), left_first.end(), [&](const auto& nb) { return nb.row == row; });
  };
  ASSERT_NE(at(1), left_first.end());
  ASSERT_NE(at(2), left_first.end());
  EXPECT_LT(at(1), at(2));
  EXPECT_GT(at(1)->distance, at(2)->distance);
  const NeighborList<T> right_first = radius(tree, {2.1, 0}, T(2.5));
  EXPECT_EQ(rows_of(right_first), (Rows{idx[2], idx[3], idx[0], idx[1]}));
  // A pruned far side adds nothing.
  EXPECT_EQ(rows_of(radius(tree, {3.5, 0}, T(1))), (Rows{0}));
}

// Random points, every metric: exactly the rows within the radius, at their working distances.
TYPED_TEST(RadiusTest, MatchesTheNaiveReference) {
  using T = TypeParam;
  const std::size_t n = 250, dim = 3;
  const std::vector<T> points = random_values<T>(n, dim, 51, -1, 1);
  const std::vector<T> queries = random_values<T>(20, dim, 52, -1.2, 1.2);
  for (DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(spatial::metric_name(metric));
    const auto brute = BruteForce<T>::build(matrix_of<T>(n, dim, points), metric);
    for (std::size_t leaf_size : {1u, 6u, 300u}) {
      const auto tree = KDTree<T>::build(matrix_of<T>(n, dim, points), leaf_size, metric);
      for (std::size_t qi = 0; qi < 20; ++qi) {
        const auto q = row_of(queries, dim, qi);
        for (T r : {T(0.1), T(0.5), T(1.0)}) {
          const T threshold = metric == DistanceMetric::Euclidean ? r * r : r;
          NeighborList<T> want;
          for (std::uint64_t i = 0; i < n; ++i) {
            const T d = working_distance(metric, q, row_of(points, dim, i));
            if (d <= threshold) want.push_back({i, d});
          }
          EXPECT_TRUE(same_list(sorted_by_row(spatial::query_radius(tree, q.data(), r)), want))
              << "leaf " << leaf_size << " query " << qi << " radius " << r;
          // Brute force lists in input order.
          if (leaf_size == 1) {
            EXPECT_TRUE(same_list(spatial::query_radius(brute, q.data(), r), want));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace marrowdale
