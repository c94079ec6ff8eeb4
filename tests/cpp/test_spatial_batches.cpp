// Batch searches (calling thread below 512 rows, worker pool from 512) and the pool's parallel
// loop: identical answers either way, shape checks, strided query matrices, and how a failure
// inside one row reaches the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "parallel/pool.hpp"
#include "spatial/queries/query_order.hpp"
#include "spatial_testing.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using spatial::BruteForce;
using spatial::DistanceMetric;
using spatial::KDTree;
using spatial::NeighborList;

template <class T>
class BatchTest : public ::testing::Test {};
TYPED_TEST_SUITE(BatchTest, FloatTypes);

template <class T>
using Lists = std::vector<NeighborList<T>>;

template <class T>
::testing::AssertionResult same_lists(const Lists<T>& a, const Lists<T>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " lists against " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto r = same_list(a[i], b[i]);
    if (!r) return r << " (list " << i << ")";
  }
  return ::testing::AssertionSuccess();
}

// Every entry of a batch is the single-row answer for that row; a 511-row batch (calling thread)
// and a 512-row batch (pool) agree on their common rows.
template <class Tree>
void check_batches_against_single_rows(const Tree& tree, const std::vector<typename Tree::value_type>& queries,
                                       std::size_t dim) {
  using T = typename Tree::value_type;
  const NdArray<T> q512 = matrix_of<T>(512, dim, queries);
  const NdArray<T> q511 = matrix_of<T>(511, dim, std::vector<T>(queries.begin(), queries.begin() + 511 * dim));
  for (std::size_t k : {1u, 6u}) {
    const Lists<T> pool = spatial::query_knn_batch(tree, q512, k);
    const Lists<T> serial = spatial::query_knn_batch(tree, q511, k);
    Lists<T> single;
    for (std::size_t i = 0; i < 512; ++i) single.push_back(spatial::query_knn(tree, queries.data() + i * dim, k));
    EXPECT_TRUE(same_lists(pool, single)) << "k " << k;
    single.pop_back();
    EXPECT_TRUE(same_lists(serial, single)) << "k " << k;
  }
  const T r = T(0.3);
  const Lists<T> pool = spatial::query_radius_batch(tree, q512, r);
  const Lists<T> serial = spatial::query_radius_batch(tree, q511, r);
  Lists<T> single;
  for (std::size_t i = 0; i < 512; ++i) single.push_back(spatial::query_radius(tree, queries.data() + i * dim, r));
  EXPECT_TRUE(same_lists(pool, single));
  single.pop_back();
  EXPECT_TRUE(same_lists(serial, single));
}

TYPED_TEST(BatchTest, CallingThreadAndPoolGiveTheSingleRowAnswers) {
  using T = TypeParam;
  const std::size_t n = 400, dim = 3;
  const std::vector<T> points = random_values<T>(n, dim, 61);
  const std::vector<T> queries = random_values<T>(512, dim, 62);
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    SCOPED_TRACE(spatial::metric_name(metric));
    check_batches_against_single_rows(KDTree<T>::build(matrix_of<T>(n, dim, points), 8, metric), queries, dim);
    check_batches_against_single_rows(BruteForce<T>::build(matrix_of<T>(n, dim, points), metric), queries, dim);
  }
}

TYPED_TEST(BatchTest, EmptyQueryMatrixAndZeroK) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(matrix_of<T>(50, 2, random_values<T>(50, 2, 63)), 4, DistanceMetric::Manhattan);
  EXPECT_TRUE(spatial::query_knn_batch(tree, NdArray<T>::zeros(Shape{0, 2}), 3).empty());
  EXPECT_TRUE(spatial::query_radius_batch(tree, NdArray<T>::zeros(Shape{0, 2}), T(1)).empty());
  for (std::size_t rows : {3u, 600u}) {
    const Lists<T> none = spatial::query_knn_batch(tree, NdArray<T>::zeros(Shape{rows, 2}), 0);
    ASSERT_EQ(none.size(), rows);
    for (const auto& list : none) EXPECT_TRUE(list.empty());
  }
  // Fewer points than k: every list holds them all.
  const auto small = BruteForce<T>::build(matrix<T>(2, 2, {0, 0, 1, 1}), DistanceMetric::Euclidean);
  for (const auto& list : spatial::query_knn_batch(small, NdArray<T>::zeros(Shape{520, 2}), 5)) {
    EXPECT_EQ(rows_of(list), (std::vector<std::uint64_t>{0, 1}));
  }
}

// Views (every second row, a range of columns) answer as their contiguous copies do.
TYPED_TEST(BatchTest, StridedQueryMatrixEqualsItsContiguousCopy) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(matrix_of<T>(300, 3, random_values<T>(300, 3, 64)), 5, DistanceMetric::Euclidean);
  const NdArray<T> big = matrix_of<T>(1200, 5, random_values<T>(1200, 5, 65));
  const std::vector<std::vector<SliceRange>> cuts = {
      {{0, 2, 600}, {1, 1, 3}},   // 600 rows: on the pool
      {{1, 3, 40}, {2, 1, 3}},    // 40 rows: on the calling thread
      {{5, 1, 512}, {0, 2, 3}},   // every second column
  };
  for (const auto& cut : cuts) {
    const NdArray<T> view = big.slice_view(cut);
    ASSERT_EQ(view.storage().kind(), Storage<T>::kStrided);
    const NdArray<T> copy = view.to_contiguous();
    EXPECT_TRUE(same_lists(spatial::query_knn_batch(tree, view, 4), spatial::query_knn_batch(tree, copy, 4)));
    EXPECT_TRUE(same_lists(spatial::query_radius_batch(tree, view, T(0.25)), spatial::query_radius_batch(tree, copy, T(0.25))));
  }
}

TYPED_TEST(BatchTest, ShapeChecks) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(matrix_of<T>(10, 4, random_values<T>(10, 4, 66)), 2, DistanceMetric::Euclidean);
  const auto brute = BruteForce<T>::build(matrix_of<T>(10, 4, random_values<T>(10, 4, 66)), DistanceMetric::Chebyshev);
  const std::string not_2d = "Expected 2D array (n_queries, dim)";
  // Wrong rank, also when the last dimension matches.
  for (const Shape& shape : {Shape{4}, Shape{1, 2, 4}, Shape{}}) {
    SCOPED_TRACE(shape.to_string());
    EXPECT_EQ(panic_message([&] { spatial::query_knn_batch(tree, NdArray<T>::zeros(shape), 1); }), not_2d);
    EXPECT_EQ(panic_message([&] { spatial::query_radius_batch(tree, NdArray<T>::zeros(shape), T(1)); }), not_2d);
    EXPECT_EQ(panic_message([&] { spatial::query_knn_batch(brute, NdArray<T>::zeros(shape), 1); }), not_2d);
  }
  // Wrong column count, for a batch of either size: the message holds the check and both values,
  // the query's first.
  for (std::size_t rows : {0u, 2u, 700u}) {
    for (const std::string& message :
         {panic_message([&] { spatial::query_knn_batch(tree, NdArray<T>::zeros(Shape{rows, 7}), 1); }),
          panic_message([&] { spatial::query_radius_batch(brute, NdArray<T>::zeros(Shape{rows, 7}), T(1)); })}) {
      SCOPED_TRACE(message);
      const std::size_t text = message.find("Query dimension must match tree dimension");
      ASSERT_NE(text, std::string::npos);
      const std::size_t left = message.find('7', text);
      const std::size_t right = message.find('4', text);
      ASSERT_NE(left, std::string::npos);
      ASSERT_NE(right, std::string::npos);
      EXPECT_LT(left, right);
    }
  }
}

// ---- a failure inside one row ----

// A stand-in index whose walk stops for query rows with a negative first value; the row's number
// is its second value. One internal root over two single-point leaves.
struct StoppingIndex {
  using value_type = double;
  static constexpr spatial::DistanceUnit kUnit = spatial::DistanceUnit::Working;
  std::vector<std::uint64_t> rows{0, 1};
  double points[4] = {0, 0, 1, 1};

  const double* get_point(std::size_t p) const { return points + 2 * p; }
  std::size_t node_start(std::size_t node) const { return node == 2 ? 1 : 0; }
  std::size_t node_end(std::size_t node) const { return node == 1 ? 1 : 2; }
  bool is_leaf(std::size_t node) const { return node != 0; }
  template <class D>
  spatial::Plan<double> plan_traversal(D, std::size_t, const double* q) const {
    {
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen_threads.insert(std::this_thread::get_id());
    }
    if (q[0] < 0) panic(str_cat("row ", static_cast<long>(q[1]), " stopped"));
    return {1, 0.0, 2, 0.0};
  }
  template <class D>
  double child_lower_bound(D, std::size_t, const double*) const {
    return 0.0;
  }
  const std::vector<std::uint64_t>& indices() const { return rows; }
  std::size_t dim() const { return 2; }
  std::size_t n_points() const { return 2; }
  std::size_t leaf_size() const { return 1; }
  DistanceMetric metric() const { return DistanceMetric::Euclidean; }
  bool data_is_reordered() const { return true; }

  // The threads on which rows were searched.
  mutable std::mutex seen_mutex;
  mutable std::set<std::thread::id> seen_threads;
};

NdArray<double> numbered_queries(std::size_t n, const std::vector<std::size_t>& stopping) {
  std::vector<double> xs(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[2 * i] = std::find(stopping.begin(), stopping.end(), i) != stopping.end() ? -1.0 : 1.0;
    xs[2 * i + 1] = static_cast<double>(i);
  }
  return matrix_of<double>(n, 2, xs);
}

TEST(BatchStopTest, StopInsideARowReachesTheCaller) {
  const StoppingIndex index;
  // Without stopping rows the stand-in answers like any index.
  EXPECT_EQ(spatial::query_knn_batch(index, numbered_queries(600, {}), 2).size(), 600u);
  struct Case {
    std::size_t n;
    std::vector<std::size_t> stopping;
    std::string message;
  };
  const Case cases[] = {
      {100, {60, 30}, "row 30 stopped"},                     // calling thread: the first row stops it
      {511, {510}, "row 510 stopped"},
      {512, {0}, "row 0 stopped"},                           // pool
      {4000, {3999, 2500, 700, 701}, "row 700 stopped"},     // pool: the lowest row's stop
      {20000, {19999, 12000, 701, 700}, "row 700 stopped"},  // pool, rows taken in locality order
      {20000, {0}, "row 0 stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const NdArray<double> queries = numbered_queries(c.n, c.stopping);
    for (int repeat = 0; repeat < 10; ++repeat) {
      EXPECT_EQ(panic_message([&] { spatial::query_knn_batch(index, queries, 1); }), c.message);
      EXPECT_EQ(panic_message([&] { spatial::query_radius_batch(index, queries, 1.0); }), c.message);
    }
  }
}

TEST(BatchStopTest, BatchesBelowTheThresholdStayOnTheCallingThread) {
  const StoppingIndex index;
  EXPECT_EQ(spatial::query_knn_batch(index, numbered_queries(511, {}), 1).size(), 511u);
  EXPECT_EQ(spatial::query_radius_batch(index, numbered_queries(511, {}), 1.0).size(), 511u);
  EXPECT_EQ(index.seen_threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

// ---- the locality order of large batches ----

// Every row appears exactly once, whatever its values: non-finite ones, a column of one value, a
// column whose width overflows.
TEST(LocalityOrderTest, IsAPermutationOfTheRows) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double big = std::numeric_limits<double>::max();
  for (std::size_t dim : {std::size_t{1}, std::size_t{3}, spatial::kOrderMaxDim}) {
    for (std::size_t n : {spatial::kOrderMinRows, spatial::kOrderMinRows * 3 + 5}) {
      SCOPED_TRACE(str_cat(n, " rows of ", dim));
      ASSERT_TRUE(spatial::worth_ordering(n, dim));
      std::vector<double> xs = random_values<double>(n, dim, 67);
      for (std::size_t i = 0; i < n; ++i) {
        if (i % 7 == 0) xs[i * dim] = i % 2 ? inf : -inf;
        if (i % 11 == 0) xs[i * dim + dim - 1] = nan;
        if (dim > 1) xs[i * dim + 1] = i % 2 ? big : -big;  // width overflows to inf
        if (dim > 2) xs[i * dim + 2] = 0.5;                   // one value
      }
      const spatial::RowOrder order = spatial::locality_order(xs.data(), n, dim);
      ASSERT_EQ(order.size(), n);
      std::vector<int> seen(n, 0);
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_LT(order.row(j), n);
        ++seen[order.row(j)];
      }
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n));
    }
  }
  EXPECT_FALSE(spatial::worth_ordering(spatial::kOrderMinRows - 1, 3));
  EXPECT_FALSE(spatial::worth_ordering(spatial::kOrderMinRows, spatial::kOrderMaxDim + 1));
  EXPECT_FALSE(spatial::worth_ordering(spatial::kOrderMinRows, 0));
}

// Rows close together come close together: points on a fine grid of the unit square, whose
// neighbours along the order lie a few cells apart.
TEST(LocalityOrderTest, KeepsNeighbouringRowsTogether) {
  const std::size_t side = 256, n = side * side;
  std::vector<float> xs(2 * n);
  std::vector<std::size_t> shuffled(n);
  for (std::size_t i = 0; i < n; ++i) shuffled[i] = (i * 40503u) % n;  // an odd multiplier: a permutation
  for (std::size_t i = 0; i < n; ++i) {
    xs[2 * i] = static_cast<float>(shuffled[i] % side);
    xs[2 * i + 1] = static_cast<float>(shuffled[i] / side);
  }
  const spatial::RowOrder order = spatial::locality_order(xs.data(), n, 2);
  double total = 0;
  for (std::size_t j = 1; j < n; ++j) {
    const float* a = xs.data() + 2 * order.row(j - 1);
    const float* b = xs.data() + 2 * order.row(j);
    total += std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]);
  }
  // A Z-order walk over a grid steps about two cells on average; this input order about 200.
  EXPECT_LT(total / static_cast<double>(n - 1), 3.0);
}

// ---- the pool's parallel loop ----

TEST(ParallelForTest, EveryIndexRunsExactlyOnce) {
  EXPECT_GE(parallel::worker_count(), 1u);
  for (std::size_t n : {0u, 1u, 7u, 511u, 512u, 100003u}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> runs(n);
    parallel::parallel_for(n, [&](std::size_t i) { runs[i].fetch_add(1, std::memory_order_relaxed); });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << "index " << i;
  }
}

TEST(ParallelForTest, RangesAreContiguousPiecesCoveringTheIndices) {
  const std::size_t n = 50000;
  std::mutex m;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  parallel::parallel_for_ranges(n, [&](std::size_t begin, std::size_t end) {
    std::lock_guard<std::mutex> lock(m);
    pieces.emplace_back(begin, end);
  });
  std::sort(pieces.begin(), pieces.end());
  std::size_t covered = 0;
  for (const auto& [begin, end] : pieces) {
    ASSERT_EQ(begin, covered);
    ASSERT_LT(begin, end);
    covered = end;
  }
  EXPECT_EQ(covered, n);
  bool called = false;
  parallel::parallel_for_ranges(0, [&](std::size_t, std::size_t) { called = true; });
  EXPECT_FALSE(called);
}

// Whatever the order in which workers meet them, the failure of the lowest failing index is the
// one rethrown, with its own type and message.
TEST(ParallelForTest, LowestFailingIndexIsRethrown) {
  const std::size_t n = 200000;
  struct Case {
    std::vector<std::size_t> failing;
    std::size_t lowest;
  };
  const Case cases[] = {{{n - 1}, n - 1}, {{0, n - 1}, 0}, {{150000, 99999, 3, 4, 5}, 3}, {{12345, 12346}, 12345}};
  for (const Case& c : cases) {
    for (int repeat = 0; repeat < 10; ++repeat) {
      const std::string message = panic_message([&] {
        parallel::parallel_for(n, [&](std::size_t i) {
          if (std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end()) panic(str_cat("item ", i));
        });
      });
      EXPECT_EQ(message, str_cat("item ", c.lowest));
    }
  }
  // Other exception types pass through unchanged.
  EXPECT_THROW(parallel::parallel_for(1000, [](std::size_t i) {
                 if (i == 600) throw std::out_of_range("600");
               }),
               std::out_of_range);
}

}  // namespace
}  // namespace marrowdale
