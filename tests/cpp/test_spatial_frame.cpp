// The frame every index shares: the point store (input-row reads, the inverse permutation), the
// searches' answer slots, rebuilding an index from decoded fields with their checks, and the
// per-query summaries of result distances.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "spatial/queries/result_rows.hpp"
#include "spatial_testing.hpp"

namespace marrowdale {
namespace {

using spatial::BruteForce;
using spatial::DistanceMetric;
using spatial::BruteForceParts;
using spatial::KDTree;
using spatial::KDTreeParts;
using spatial::Neighbor;
using spatial::NeighborList;
using testing::ExactSearchIndexTypes;
using testing::matrix_of;
using testing::random_values;
using testing::same_list;

// Sets the metric on the index's own Options and sets leaf_size only when Options has that member,
// so index types with no leaf size build through the same helper. A leaf size of 3 splits even the
// 25- and 30-point sets here into several leaves.
template <class Index>
Index build_index(NdArray<typename Index::value_type> data, DistanceMetric metric) {
  typename Index::Options options;
  options.metric = metric;
  if constexpr (requires { options.leaf_size; }) options.leaf_size = 3;
  return Index::build(std::move(data), options);
}

template <class Index>
class IndexFrameTest : public ::testing::Test {};
TYPED_TEST_SUITE(IndexFrameTest, ExactSearchIndexTypes);

TYPED_TEST(IndexFrameTest, OffersTheTraversalContract) {
  // Both checks are compile-time, so an index type that stops meeting the SpatialTree concept or
  // changes its unit breaks the build rather than failing at run time.
  static_assert(spatial::SpatialTree<TypeParam>);
  // Only the vantage-point tree measures in the metric distance.
  constexpr bool vantage = std::is_same_v<TypeParam, spatial::VPTree<typename TypeParam::value_type>>;
  static_assert(TypeParam::kUnit == (vantage ? spatial::DistanceUnit::Metric : spatial::DistanceUnit::Working));
}

TYPED_TEST(IndexFrameTest, ReadsPointsBackByInputRow) {
  using T = typename TypeParam::value_type;
  const std::vector<T> input = random_values<T>(30, 3, 71);
  const auto index = build_index<TypeParam>(matrix_of<T>(30, 3, input), DistanceMetric::Manhattan);
  // input_rows_f64 returns the points in input-row order, converted to double, even where the
  // index stores them reordered. Exact equality holds because float and double both widen to
  // double without loss.
  const NdArray<double> all = index.input_rows_f64();
  ASSERT_EQ(all.dims()[0], 30u);
  const auto values = all.as_slice_unchecked();
  for (std::size_t i = 0; i < input.size(); ++i) EXPECT_EQ(values[i], static_cast<double>(input[i])) << i;

  // The request is out of order and repeats row 7, so the answer has one output row per entry (4
  // rows), duplicates included.
  const std::vector<std::int64_t> wanted{29, 0, 7, 7};
  const NdArray<double> some = index.input_rows_f64(wanted);
  ASSERT_EQ(some.dims()[0], 4u);
  for (std::size_t j = 0; j < wanted.size(); ++j) {
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(some.as_slice_unchecked()[j * 3 + c], static_cast<double>(input[wanted[j] * 3 + c]));
    }
  }
  // Row 30 is one past the last of 30 rows; the whole call panics even though row 3 is valid.
  const std::vector<std::int64_t> outside{3, 30};
  EXPECT_THROW(index.input_rows_f64(outside), Panic);

  // stored_rows_of_input maps each input row to its stored position, the inverse of the index's
  // permutation. Reading stored_row at that position must give back the input row, e.g. input row
  // 0 at wherever the build moved it.
  const std::vector<std::uint64_t> stored = index.stored_rows_of_input();
  for (std::size_t row = 0; row < 30; ++row) {
    const T* p = index.stored_row(stored[row]);
    EXPECT_EQ(std::vector<T>(p, p + 3), std::vector<T>(input.begin() + row * 3, input.begin() + row * 3 + 3));
  }
}

TYPED_TEST(IndexFrameTest, BatchSlotsHoldEachRowsAnswer) {
  using T = typename TypeParam::value_type;
  const auto index = build_index<TypeParam>(matrix_of<T>(25, 2, random_values<T>(25, 2, 72)), DistanceMetric::Euclidean);
  const std::vector<T> queries = random_values<T>(6, 2, 73);
  for (std::size_t k : {std::size_t{0}, std::size_t{4}, std::size_t{40}}) {
    // Slots per query are min(k, point count): k 0 gives 0, k 4 gives 4, and k 40 gives 25, since
    // only 25 points exist.
    const std::size_t stride = spatial::knn_row_slots(index, k);
    EXPECT_EQ(stride, std::min<std::size_t>(k, 25));
    std::vector<std::int64_t> rows(6 * stride);
    std::vector<double> distances(6 * stride);
    std::vector<std::size_t> counts(6);
    // The three buffers are row-major with stride slots per query; counts[i] says how many of
    // query i's slots were written, and slots past it are not checked.
    spatial::query_knn_batch_into(index, matrix_of<T>(6, 2, queries), k, {rows, distances, counts});
    for (std::size_t i = 0; i < 6; ++i) {
      const NeighborList<T> want = spatial::query_knn(index, queries.data() + i * 2, k);
      ASSERT_EQ(counts[i], want.size()) << "row " << i << " k " << k;
      for (std::size_t j = 0; j < want.size(); ++j) {
        EXPECT_EQ(rows[i * stride + j], static_cast<std::int64_t>(want[j].row)) << "row " << i << " k " << k;
        EXPECT_EQ(distances[i * stride + j], static_cast<double>(want[j].distance)) << "row " << i << " k " << k;
      }
    }
    // A distances buffer one longer than rows is refused, so the buffer sizes must match exactly;
    // with k 0 the stride is 0 and a buffer of length 1 still panics.
    std::vector<double> short_distances(distances.size() + 1);
    EXPECT_THROW(
        spatial::query_knn_batch_into(index, matrix_of<T>(6, 2, queries), k, {rows, short_distances, counts}),
        Panic);
  }
}

// ---- rebuilding from decoded fields ----

template <class T>
KDTreeParts<T> parts_of(const KDTree<T>& tree) {
  // Gathers the point-store fields (indices, data, metric, reorder flag), then nodes, boxes and
  // leaf size, in the layout from_parts takes them.
  return KDTreeParts<T>{{tree.indices(), tree.data().clone(), tree.metric(), tree.data_is_reordered()},
                        tree.nodes(),
                        tree.boxes(),
                        tree.leaf_size()};
}

template <class T>
class FromPartsTest : public ::testing::Test {};
TYPED_TEST_SUITE(FromPartsTest, testing::FloatTypes);

TYPED_TEST(FromPartsTest, KDTreeRebuiltFromItsPartsAnswersAlike) {
  using T = TypeParam;
  const std::vector<T> input = random_values<T>(50, 3, 74);
  const auto tree = KDTree<T>::build(matrix_of<T>(50, 3, input), 4, DistanceMetric::Chebyshev);
  const auto again = KDTree<T>::from_parts(parts_of(tree));
  EXPECT_EQ(again.nodes().size(), tree.nodes().size());
  // The first 10 input rows serve as queries, so every search has at least one exact hit at
  // distance 0.
  for (std::size_t i = 0; i < 10; ++i) {
    const T* q = input.data() + i * 3;
    EXPECT_TRUE(same_list(spatial::query_knn(again, q, 5), spatial::query_knn(tree, q, 5)));
    EXPECT_TRUE(same_list(spatial::query_radius(again, q, T(0.3)), spatial::query_radius(tree, q, T(0.3))));
  }
}

TYPED_TEST(FromPartsTest, KDTreePartsThatBreakAnInvariantAreRefused) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(matrix_of<T>(12, 2, random_values<T>(12, 2, 75)), 2, DistanceMetric::Euclidean);
  // 12 points with leaf size 2 give at least 5 nodes, so nodes[1] exists and the edits below touch
  // real nodes.
  ASSERT_GE(tree.nodes().size(), 5u);
  // Each entry breaks one rule. Examples: index 12 is one past the last row, axis 2 is past the 2
  // columns, leaf size 100 exceeds the 12 points, so the root should be a leaf, and the left child
  // must be node 1, the node right after its parent.
  const std::vector<std::pair<const char*, std::function<void(KDTreeParts<T>&)>>> breaks{
      {"leaf size 0", [](auto& p) { p.leaf_size = 0; }},
      {"a leaf size that makes the root a leaf", [](auto& p) { p.leaf_size = 100; }},
      {"a repeated row", [](auto& p) { p.points.indices[1] = p.points.indices[0]; }},
      {"a row beyond the points", [](auto& p) { p.points.indices[0] = 12; }},
      {"a short permutation", [](auto& p) { p.points.indices.pop_back(); }},
      {"data of another shape", [](auto& p) { p.points.data = NdArray<T>::zeros(Shape{12, 3}); }},
      {"one-dimensional data", [](auto& p) { p.points.data = NdArray<T>::zeros(Shape{24}); }},
      {"a child beyond the nodes", [](auto& p) { p.nodes[0].right = p.nodes.size() + 5; }},
      {"a child pointing back at the root", [](auto& p) { p.nodes[0].right = 0; }},
      {"a left child that is not next", [](auto& p) { p.nodes[0].left = 2; }},
      {"a missing right child", [](auto& p) { p.nodes[0].right = spatial::kNoChild; }},
      {"a leaf that should be split", [](auto& p) {
         p.nodes[0].left = spatial::kNoChild;
         p.nodes[0].right = spatial::kNoChild;
       }},
      {"a range that is not the split's", [](auto& p) { p.nodes[1].end += 1; }},
      {"a split column beyond the columns", [](auto& p) { p.nodes[0].axis = 2; }},
      {"boxes of another size", [](auto& p) { p.boxes.pop_back(); }},
      {"a node too many", [](auto& p) { p.nodes.push_back(p.nodes.back()); }},
      {"no nodes", [](auto& p) { p.nodes.clear(); }},
  };
  for (const auto& [what, change] : breaks) {
    // Every change starts from fresh parts, so each expected panic comes from that one break
    // alone.
    KDTreeParts<T> parts = parts_of(tree);
    change(parts);
    EXPECT_THROW(KDTree<T>::from_parts(std::move(parts)), Panic) << what;
  }
}

TYPED_TEST(FromPartsTest, BruteForcePartsAreThoseOfABuild) {
  using T = TypeParam;
  const std::vector<T> input = random_values<T>(6, 2, 76);
  // A factory, since from_parts takes its parts by move and each break needs an unchanged set.
  auto parts = [&] {
    // Identity indices, reordered data, a single node over rows [0, 6) and leaf size equal to the
    // point count: the breaks below show each of these is required.
    return BruteForceParts<T>{{{0, 1, 2, 3, 4, 5}, matrix_of<T>(6, 2, input), DistanceMetric::Manhattan, true},
                              {{0, 6}},
                              6};
  };
  const auto index = BruteForce<T>::from_parts(parts());
  const auto built = BruteForce<T>::build(matrix_of<T>(6, 2, input), DistanceMetric::Manhattan);
  EXPECT_TRUE(same_list(spatial::query_knn(index, input.data(), 6), spatial::query_knn(built, input.data(), 6)));

  const std::vector<std::pair<const char*, std::function<void(BruteForceParts<T>&)>>> breaks{
      {"rows out of order", [](auto& p) { std::swap(p.points.indices[0], p.points.indices[1]); }},
      {"a node over part of the rows", [](auto& p) { p.nodes[0].end = 5; }},
      {"two nodes", [](auto& p) { p.nodes.push_back({0, 6}); }},
      {"a leaf size that is not the point count", [](auto& p) { p.leaf_size = 2; }},
      {"rows in input order read through indices", [](auto& p) { p.points.data_is_reordered = false; }},
      {"data of another shape", [](auto& p) { p.points.data = NdArray<T>::zeros(Shape{5, 2}); }},
  };
  for (const auto& [what, change] : breaks) {
    BruteForceParts<T> broken = parts();
    change(broken);
    EXPECT_THROW(BruteForce<T>::from_parts(std::move(broken)), Panic) << what;
  }
}

TEST(PointStoreTest, ColumnCountsWhoseBoxesCannotExistAreRefused) {
  // With zero rows the refusal comes from the column count alone: even 2^62 columns of 8-byte
  // doubles would be 2^65 bytes, past what size_t can count, and the error is SizeError rather
  // than Panic.
  for (std::size_t dim : {std::size_t{1} << 62, std::size_t{1} << 63, std::numeric_limits<std::size_t>::max()}) {
    EXPECT_THROW(KDTree<double>::build(NdArray<double>::zeros(Shape{0, dim}), 20, DistanceMetric::Euclidean),
                 SizeError)
        << dim;
  }
}

// ---- per-query summaries ----

TEST(ResultRowsTest, SortedByLessKeepsEveryValueAndOrdersAroundNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> xs(40);
  // (i * 17) % 23 gives values 0 to 22 with repeats, e.g. i 1 gives 17 and i 2 gives 34 % 23 = 11;
  // two NaNs go in the middle.
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>((i * 17) % 23);
  xs[5] = nan;
  xs[33] = nan;
  const std::vector<double> sorted = spatial::sorted_by_less(xs);
  // Same size, the same NaN count and the same sum of finite values check that no value is lost,
  // without fixing where the NaNs land.
  ASSERT_EQ(sorted.size(), xs.size());
  EXPECT_EQ(std::count_if(sorted.begin(), sorted.end(), [](double x) { return std::isnan(x); }), 2);
  double sum_in = 0, sum_out = 0;
  for (double x : xs) sum_in += std::isnan(x) ? 0 : x;
  for (double x : sorted) sum_out += std::isnan(x) ? 0 : x;
  EXPECT_EQ(sum_in, sum_out);
  std::vector<double> plain(30);
  // iota over reverse iterators fills 29 down to 0, a descending row the sort must reverse.
  std::iota(plain.rbegin(), plain.rend(), 0.0);
  const std::vector<double> ascending = spatial::sorted_by_less(plain);
  EXPECT_TRUE(std::is_sorted(ascending.begin(), ascending.end()));
}

TEST(ResultRowsTest, SummariesOfARow) {
  // Variance divides by n: deviations 1.5, -1.5, 0.5, -0.5 square to 5 in all, and 5 / 4 is 1.25.
  // The median of an even count averages the middle two, 2 and 3, giving 2.5, as quantile 0.5
  // does.
  const std::vector<double> xs{4, 1, 3, 2};
  EXPECT_EQ(spatial::row_sum(xs), 10.0);
  EXPECT_EQ(spatial::row_mean(xs), 2.5);
  EXPECT_EQ(spatial::row_var(xs), 1.25);
  EXPECT_EQ(spatial::row_min(xs), 1.0);
  EXPECT_EQ(spatial::row_max(xs), 4.0);
  EXPECT_EQ(spatial::row_median(xs), 2.5);
  EXPECT_EQ(spatial::row_quantile(xs, 0.0), 1.0);
  EXPECT_EQ(spatial::row_quantile(xs, 1.0), 4.0);
  EXPECT_EQ(spatial::row_quantile(xs, 0.5), 2.5);
  // Statistics of an empty row come back as NaN rather than panicking, while the sum is a signed
  // zero.
  const std::vector<double> none;
  EXPECT_TRUE(std::isnan(spatial::row_mean(none)));
  EXPECT_TRUE(std::isnan(spatial::row_min(none)));
  EXPECT_TRUE(std::isnan(spatial::row_quantile(none, 0.5)));
  EXPECT_TRUE(std::signbit(spatial::row_sum(none))) << "sums start from -0.0";
}

}  // namespace
}  // namespace marrowdale
