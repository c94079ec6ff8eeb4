// K-d tree and brute-force index construction: node layouts, split rules, boxes, the handling of
// the input storage, and the traversal contract (near child and box bounds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "spatial_testing.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using spatial::BruteForce;
using spatial::DistanceMetric;
using spatial::KDNode;
using spatial::KDTree;
using spatial::kNoChild;
using Rows = std::vector<std::uint64_t>;

template <class T>
class KDTreeTest : public ::testing::Test {};
TYPED_TEST_SUITE(KDTreeTest, FloatTypes);

template <class T>
class BruteForceTest : public ::testing::Test {};
TYPED_TEST_SUITE(BruteForceTest, FloatTypes);

template <class T>
std::vector<T> point(const KDTree<T>& tree, std::size_t position) {
  const T* p = tree.get_point(position);
  return std::vector<T>(p, p + tree.dim());
}

template <class T>
std::vector<T> box(const T* b, std::size_t dim) {
  return std::vector<T>(b, b + dim);
}

// Structural checks that hold for every k-d tree, against the input rows `input` (n x dim,
// before any Cosine scaling).
template <class T>
void expect_valid_tree(const KDTree<T>& tree, const std::vector<T>& input) {
  const std::size_t dim = tree.dim();
  const std::size_t n = tree.n_points();
  const auto& nodes = tree.nodes();
  const auto& idx = tree.indices();
  ASSERT_EQ(idx.size(), n);
  Rows sorted(idx.begin(), idx.end());
  std::sort(sorted.begin(), sorted.end());
  Rows identity(n);
  std::iota(identity.begin(), identity.end(), std::uint64_t{0});
  ASSERT_EQ(sorted, identity) << "indices must be a permutation of the input rows";
  for (std::size_t p = 0; p < n; ++p) {
    ASSERT_EQ(point(tree, p), std::vector<T>(row_of(input, dim, idx[p]).begin(), row_of(input, dim, idx[p]).end()))
        << "position " << p;
  }
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes[0].start, 0u);
  EXPECT_EQ(nodes[0].end, n);
  // Walk in pre-order: node k's left child is k + 1 and its right child follows the left subtree.
  std::size_t next = 0;
  auto walk = [&](auto&& self, std::size_t k, std::uint64_t start, std::uint64_t end) -> void {
    ASSERT_EQ(k, next) << "pre-order numbering";
    ++next;
    const KDNode<T>& node = nodes[k];
    EXPECT_EQ(node.start, start);
    EXPECT_EQ(node.end, end);
    const std::size_t count = end - start;
    // Exact boxes, NaN coordinates left out.
    for (std::size_t j = 0; j < dim; ++j) {
      T lo = std::numeric_limits<T>::infinity(), hi = -std::numeric_limits<T>::infinity();
      for (std::size_t p = start; p < end; ++p) {
        const T x = tree.get_point(p)[j];
        if (x < lo) lo = x;
        if (x > hi) hi = x;
      }
      EXPECT_EQ(tree.box_min(k)[j], lo) << "node " << k << " column " << j;
      EXPECT_EQ(tree.box_max(k)[j], hi) << "node " << k << " column " << j;
    }
    if (count <= tree.leaf_size()) {
      EXPECT_EQ(node.left, kNoChild);
      EXPECT_EQ(node.right, kNoChild);
      EXPECT_TRUE(tree.is_leaf(k));
      return;
    }
    ASSERT_NE(node.left, kNoChild) << "node " << k << " holds " << count << " rows";
    EXPECT_FALSE(tree.is_leaf(k));
    EXPECT_EQ(node.left, k + 1);
    const std::uint64_t mid = start + count / 2;
    const std::size_t a = node.axis;
    // The split is the median key: no left row above it, and it is the smallest right row (the
    // children's own selections move that row away from position mid).
    T right_min = std::numeric_limits<T>::infinity();
    for (std::uint64_t p = start; p < mid; ++p) EXPECT_LE(tree.get_point(p)[a], node.split) << "node " << k;
    for (std::uint64_t p = mid; p < end; ++p) right_min = std::min(right_min, tree.get_point(p)[a]);
    EXPECT_EQ(right_min, node.split) << "node " << k;
    self(self, node.left, start, mid);
    EXPECT_EQ(node.right, next) << "right child follows the left subtree";
    self(self, node.right, mid, end);
  };
  walk(walk, 0, 0, n);
  EXPECT_EQ(next, nodes.size());
}

// ---- layouts ----

TYPED_TEST(KDTreeTest, FourPointsOnALineLeafSizeOne) {
  using T = TypeParam;
  // Input rows 0..3 hold x = 3, 0, 2, 1.
  const auto tree = KDTree<T>::build(matrix<T>(4, 2, {3, 0, 0, 0, 2, 0, 1, 0}), 1, DistanceMetric::Euclidean);
  const auto& nodes = tree.nodes();
  ASSERT_EQ(nodes.size(), 7u);
  struct Want {
    std::uint64_t start, end, left, right, axis;
    T split;
  };
  const Want want[] = {
      {0, 4, 1, 4, 0, 2},  {0, 2, 2, 3, 0, 1},  {0, 1, kNoChild, kNoChild, 0, 0}, {1, 2, kNoChild, kNoChild, 0, 0},
      {2, 4, 5, 6, 0, 3},  {2, 3, kNoChild, kNoChild, 0, 0}, {3, 4, kNoChild, kNoChild, 0, 0},
  };
  for (std::size_t k = 0; k < 7; ++k) {
    SCOPED_TRACE("node " + std::to_string(k));
    EXPECT_EQ(nodes[k].start, want[k].start);
    EXPECT_EQ(nodes[k].end, want[k].end);
    EXPECT_EQ(nodes[k].left, want[k].left);
    EXPECT_EQ(nodes[k].right, want[k].right);
    EXPECT_EQ(nodes[k].axis, want[k].axis);
    EXPECT_EQ(nodes[k].split, want[k].split);
  }
  // Positions in x order; the row with x = 2 opens the right child.
  EXPECT_EQ(tree.indices(), (Rows{1, 3, 2, 0}));
  EXPECT_TRUE(tree.data_is_reordered());
  EXPECT_EQ(tree.data().storage().kind(), Storage<T>::kOwned);
  EXPECT_EQ(elements(tree.data()), (std::vector<T>{0, 0, 1, 0, 2, 0, 3, 0}));
  EXPECT_EQ(box(tree.box_min(0), 2), (std::vector<T>{0, 0}));
  EXPECT_EQ(box(tree.box_max(0), 2), (std::vector<T>{3, 0}));
  EXPECT_EQ(box(tree.box_min(4), 2), (std::vector<T>{2, 0}));
  EXPECT_EQ(box(tree.box_max(4), 2), (std::vector<T>{3, 0}));
  EXPECT_EQ(tree.n_points(), 4u);
  EXPECT_EQ(tree.dim(), 2u);
  EXPECT_EQ(tree.leaf_size(), 1u);
  EXPECT_EQ(tree.metric(), DistanceMetric::Euclidean);
}

TYPED_TEST(KDTreeTest, SplitColumnIsTheFirstOfTheWidest) {
  using T = TypeParam;
  // Spreads 3, 5, 5.
  const auto split = KDTree<T>::build(matrix<T>(2, 3, {0, 0, 10, 3, 5, 5}), 1, DistanceMetric::Euclidean);
  EXPECT_EQ(split.nodes()[0].axis, 1u);
  EXPECT_EQ(split.nodes()[0].split, T(5));
  // Leaves record their column too.
  const auto leaf = KDTree<T>::build(matrix<T>(2, 3, {0, 0, 10, 3, 5, 5}), 5, DistanceMetric::Euclidean);
  ASSERT_EQ(leaf.nodes().size(), 1u);
  EXPECT_EQ(leaf.nodes()[0].axis, 1u);
  EXPECT_EQ(leaf.nodes()[0].split, T(0));
}

TYPED_TEST(KDTreeTest, EqualRowsStillSplitDownToTheLeafSize) {
  using T = TypeParam;
  std::vector<T> input(5 * 2, T(7));
  const auto tree = KDTree<T>::build(matrix_of<T>(5, 2, input), 1, DistanceMetric::Euclidean);
  EXPECT_EQ(tree.nodes().size(), 9u);
  for (const auto& node : tree.nodes()) {
    EXPECT_EQ(node.axis, 0u);
    if (node.left != kNoChild) {
      EXPECT_EQ(node.split, T(7));
    } else {
      EXPECT_EQ(node.end - node.start, 1u);
    }
  }
  expect_valid_tree(tree, input);
}

TYPED_TEST(KDTreeTest, FiveRowsLeafSizeTwo) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(matrix<T>(5, 1, {4, 1, 3, 0, 2}), 2, DistanceMetric::Euclidean);
  const auto& nodes = tree.nodes();
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[0].split, T(2));
  EXPECT_EQ((std::vector<std::uint64_t>{nodes[1].start, nodes[1].end}), (Rows{0, 2}));
  EXPECT_EQ(nodes[1].left, kNoChild);
  EXPECT_EQ(nodes[0].right, 2u);
  EXPECT_EQ((std::vector<std::uint64_t>{nodes[2].start, nodes[2].end}), (Rows{2, 5}));
  EXPECT_EQ(nodes[2].split, T(3));
  EXPECT_EQ((std::vector<std::uint64_t>{nodes[3].start, nodes[3].end}), (Rows{2, 3}));
  EXPECT_EQ((std::vector<std::uint64_t>{nodes[4].start, nodes[4].end}), (Rows{3, 5}));
  EXPECT_EQ(tree.indices()[2], 4u) << "the row with value 2 sits alone at position 2";
  expect_valid_tree(tree, std::vector<T>{4, 1, 3, 0, 2});
}

TYPED_TEST(KDTreeTest, AtMostLeafSizeRowsMakeOneLeaf) {
  using T = TypeParam;
  for (std::size_t leaf_size : {3u, 4u, 100u}) {
    const auto tree = KDTree<T>::build(matrix<T>(3, 2, {5, 1, 0, 9, 2, 2}), leaf_size, DistanceMetric::Manhattan);
    ASSERT_EQ(tree.nodes().size(), 1u);
    EXPECT_TRUE(tree.is_leaf(0));
    EXPECT_EQ(tree.nodes()[0].start, 0u);
    EXPECT_EQ(tree.nodes()[0].end, 3u);
    EXPECT_EQ(tree.indices(), (Rows{0, 1, 2}));
    EXPECT_EQ(tree.leaf_size(), leaf_size);
  }
}

// Many random trees, with repeated coordinates among them, against every structural rule.
TYPED_TEST(KDTreeTest, RandomTreesKeepEveryInvariant) {
  using T = TypeParam;
  struct Case {
    std::size_t n, dim, leaf_size;
    bool grid;
  };
  const Case cases[] = {{1, 2, 1, false},   {2, 1, 1, false},  {97, 3, 1, false}, {200, 4, 7, false},
                        {256, 2, 16, true}, {300, 5, 3, true}, {50, 1, 2, true},
                        {5000, 3, 20, true}, {4099, 2, 5, false}, {1000, 70, 9, false}};
  std::uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " dim " + std::to_string(c.dim) + " leaf " + std::to_string(c.leaf_size));
    const std::vector<T> input = c.grid ? grid_values<T>(c.n, c.dim, seed++, 4) : random_values<T>(c.n, c.dim, seed++, -5, 5);
    for (DistanceMetric m : {DistanceMetric::Euclidean, DistanceMetric::Chebyshev}) {
      const auto tree = KDTree<T>::build(matrix_of<T>(c.n, c.dim, input), c.leaf_size, m);
      expect_valid_tree(tree, input);
      EXPECT_EQ(tree.nodes().capacity(), tree.nodes().size()) << "the node list is sized once, exactly";
    }
  }
}

// ---- node table ----

// 32-bit node headers are enough while the point count, the node count and every split column fit
// in 32 bits; one past any of them needs the 64-bit form.
TEST(KDNodeTable, HeaderWidthFollowsTheLargestField) {
  using Table = spatial::KDNodeTable<double>;
  constexpr std::uint64_t m = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint64_t n_points, count, axis;
    bool wide;
  };
  const Case cases[] = {{0, 1, 0, false},     {m, m, m, false},     {m + 1, 1, 0, true},
                        {1, m + 1, 0, true},  {1, 1, m + 1, true},  {std::uint64_t{1} << 40, 1, 0, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(Table::needs_wide(c.n_points, c.count, c.axis), c.wide)
        << c.n_points << " points, " << c.count << " nodes, axis " << c.axis;
  }
}

// The 64-bit headers that trees past 2^32 points take, forced on small trees: the same nodes, boxes
// and answers as the 32-bit ones, and rebuilt from its parts the tree takes the narrow form again.
TYPED_TEST(KDTreeTest, WideAndNarrowHeadersHoldTheSameTree) {
  using T = TypeParam;
  struct Case {
    std::size_t n, dim, leaf_size;
    DistanceMetric metric;
  };
  const Case cases[] = {{1, 2, 1, DistanceMetric::Euclidean},
                        {0, 3, 4, DistanceMetric::Euclidean},
                        {500, 3, 5, DistanceMetric::Manhattan},
                        {300, 20, 7, DistanceMetric::Chebyshev},
                        {700, 2, 1, DistanceMetric::Cosine}};
  std::uint64_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " dim " + std::to_string(c.dim));
    const std::vector<T> input = random_values<T>(c.n, c.dim, seed++, -5, 5);
    const auto narrow = KDTree<T>::build(matrix_of<T>(c.n, c.dim, input), {c.leaf_size, c.metric});
    const auto wide = KDTree<T>::build(matrix_of<T>(c.n, c.dim, input), {c.leaf_size, c.metric, true});
    ASSERT_FALSE(narrow.wide_headers());
    ASSERT_TRUE(wide.wide_headers());
    ASSERT_EQ(wide.node_count(), narrow.node_count());
    for (std::size_t k = 0; k < narrow.node_count(); ++k) {
      const KDNode<T> a = narrow.node(k);
      const KDNode<T> b = wide.node(k);
      ASSERT_EQ(std::tie(a.start, a.end, a.left, a.right, a.axis, a.split),
                std::tie(b.start, b.end, b.left, b.right, b.axis, b.split))
          << "node " << k;
    }
    EXPECT_EQ(wide.boxes(), narrow.boxes());
    EXPECT_EQ(wide.indices(), narrow.indices());
    const std::vector<T> queries = random_values<T>(30, c.dim, seed++, -6, 6);
    for (std::size_t r = 0; r < 30; ++r) {
      const T* q = queries.data() + r * c.dim;
      EXPECT_TRUE(same_list(spatial::query_knn(wide, q, 7), spatial::query_knn(narrow, q, 7))) << "row " << r;
      EXPECT_TRUE(same_list(spatial::query_radius(wide, q, T(2)), spatial::query_radius(narrow, q, T(2))));
      EXPECT_EQ(spatial::kde_row(wide, q, 0.7, spatial::KernelType::Epanechnikov),
                spatial::kde_row(narrow, q, 0.7, spatial::KernelType::Epanechnikov));
    }
    const auto rebuilt = KDTree<T>::from_parts(spatial::KDTreeParts<T>{
        {wide.indices(), wide.data().clone(), wide.metric(), wide.data_is_reordered()}, wide.nodes(), wide.boxes(),
        wide.leaf_size()});
    EXPECT_FALSE(rebuilt.wide_headers());
    EXPECT_EQ(rebuilt.nodes().size(), wide.nodes().size());
    EXPECT_EQ(rebuilt.boxes(), wide.boxes());
  }
}

// A leaf's column is never read by a search, so decoded parts may carry any value there; it must
// come back as given, which takes the 64-bit headers when it does not fit in 32 bits.
TYPED_TEST(KDTreeTest, ALeafColumnPast32BitsIsKeptWhole) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(matrix<T>(3, 2, {5, 1, 0, 9, 2, 2}), 4, DistanceMetric::Euclidean);
  std::vector<KDNode<T>> nodes = tree.nodes();
  ASSERT_EQ(nodes.size(), 1u);
  const std::uint64_t column = (std::uint64_t{1} << 40) + 3;
  nodes[0].axis = column;
  const auto back = KDTree<T>::from_parts(spatial::KDTreeParts<T>{
      {tree.indices(), tree.data().clone(), tree.metric(), tree.data_is_reordered()}, nodes, tree.boxes(), 4});
  EXPECT_TRUE(back.wide_headers());
  EXPECT_EQ(back.node(0).axis, column);
  EXPECT_EQ(back.nodes()[0].axis, column);
}

// ---- storage of the input ----

TYPED_TEST(KDTreeTest, CosineStoresUnitRows) {
  using T = TypeParam;
  const std::vector<T> input{3, 4, 0, 0, 0, 2, -5, 0};
  const std::vector<T> unit{T(0.6), T(0.8), 0, 0, 0, 1, -1, 0};
  const auto tree = KDTree<T>::build(matrix_of<T>(4, 2, input), 1, DistanceMetric::Cosine);
  EXPECT_TRUE(tree.data_is_reordered());
  expect_valid_tree(tree, unit);
}

TYPED_TEST(KDTreeTest, CosineCopiesForeignMemoryBeforeScaling) {
  using T = TypeParam;
  ForeignCounter counter;
  int owner = 0;
  std::vector<T> memory{3, 4, 0, 2, 6, 8};
  const std::vector<T> before = memory;
  {
    const auto tree = KDTree<T>::build(NdArray<T>::from_external(ForeignRef::adopt(&owner), memory.data(), Shape{3, 2}),
                                       1, DistanceMetric::Cosine);
    EXPECT_TRUE(tree.data_is_reordered());
    EXPECT_EQ(tree.data().storage().kind(), Storage<T>::kOwned);
    expect_valid_tree(tree, std::vector<T>{T(0.6), T(0.8), 0, 1, T(0.6), T(0.8)});
    EXPECT_EQ(memory, before) << "the caller's memory must not be scaled";
  }
  EXPECT_EQ(ForeignCounter::object_releases, 1);
  EXPECT_EQ(ForeignCounter::last_released, &owner);
}

TYPED_TEST(KDTreeTest, ExternalInputIsReadInPlaceInInputOrder) {
  using T = TypeParam;
  ForeignCounter counter;
  int owner = 0;
  std::vector<T> memory = random_values<T>(40, 3, 11);
  const std::vector<T> input = memory;
  {
    const auto tree = KDTree<T>::build(NdArray<T>::from_external(ForeignRef::adopt(&owner), memory.data(), Shape{40, 3}),
                                       4, DistanceMetric::Euclidean);
    EXPECT_FALSE(tree.data_is_reordered());
    EXPECT_EQ(tree.data().storage().kind(), Storage<T>::kExternal);
    EXPECT_EQ(tree.data().as_slice_unchecked().data(), memory.data());
    EXPECT_EQ(elements(tree.data()), input) << "the data keeps the input order";
    expect_valid_tree(tree, input);
    EXPECT_EQ(ForeignCounter::object_releases, 0);
    // The tree reads the caller's memory, later changes included.
    const std::uint64_t row = tree.indices()[5];
    memory[row * 3 + 1] = T(123);
    EXPECT_EQ(tree.get_point(5)[1], T(123));
  }
  EXPECT_EQ(ForeignCounter::object_releases, 1);
  EXPECT_EQ(ForeignCounter::last_released, &owner);
}

// Rows we own are partitioned in place, rows read in place only through the permutation; without
// repeated keys both builds make the same nodes and the same rows in every leaf.
TYPED_TEST(KDTreeTest, OwnedAndInPlaceBuildsAgreeWithoutTies) {
  using T = TypeParam;
  int owner = 0;
  std::vector<T> memory = random_values<T>(3000, 4, 12);
  const auto owned = KDTree<T>::build(matrix_of<T>(3000, 4, memory), 7, DistanceMetric::Euclidean);
  const auto shared = KDTree<T>::build(
      NdArray<T>::from_external(ForeignRef::adopt(&owner), memory.data(), Shape{3000, 4}), 7, DistanceMetric::Euclidean);
  ASSERT_TRUE(owned.data_is_reordered());
  ASSERT_FALSE(shared.data_is_reordered());
  ASSERT_EQ(owned.nodes().size(), shared.nodes().size());
  EXPECT_EQ(owned.boxes(), shared.boxes());
  for (std::size_t k = 0; k < owned.nodes().size(); ++k) {
    const KDNode<T> a = owned.node(k);
    const KDNode<T> b = shared.node(k);
    EXPECT_EQ(std::tie(a.start, a.end, a.left, a.right, a.axis, a.split),
              std::tie(b.start, b.end, b.left, b.right, b.axis, b.split))
        << "node " << k;
    if (a.left != kNoChild) continue;
    Rows x(owned.indices().begin() + a.start, owned.indices().begin() + a.end);
    Rows y(shared.indices().begin() + b.start, shared.indices().begin() + b.end);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    EXPECT_EQ(x, y) << "leaf " << k;
  }
}

TYPED_TEST(KDTreeTest, BufferInputIsReadInPlace) {
  using T = TypeParam;
  ForeignCounter counter;
  int view = 0;
  std::vector<T> memory = random_values<T>(30, 2, 12);
  {
    const auto tree = KDTree<T>::build(
        NdArray<T>::from_buffer_view(ForeignBuffer::adopt(&view), memory.data(), memory.size(), Shape{30, 2}), 3,
        DistanceMetric::Manhattan);
    EXPECT_FALSE(tree.data_is_reordered());
    EXPECT_EQ(tree.data().storage().kind(), Storage<T>::kBuffer);
    expect_valid_tree(tree, memory);
  }
  EXPECT_EQ(ForeignCounter::buffer_releases, 1);
}

TYPED_TEST(KDTreeTest, StridedInputIsGathered) {
  using T = TypeParam;
  // Every second row, columns 1 and 2 of a 20 x 4 matrix.
  const NdArray<T> big = matrix_of<T>(20, 4, random_values<T>(20, 4, 13));
  NdArray<T> view = big.slice_view(std::vector<SliceRange>{{0, 2, 10}, {1, 1, 2}});
  const std::vector<T> input = elements(view);
  const auto tree = KDTree<T>::build(std::move(view), 2, DistanceMetric::Euclidean);
  EXPECT_TRUE(tree.data_is_reordered());
  EXPECT_EQ(tree.data().storage().kind(), Storage<T>::kOwned);
  EXPECT_EQ(tree.n_points(), 10u);
  EXPECT_EQ(tree.dim(), 2u);
  expect_valid_tree(tree, input);
}

// ---- NaN, empty input and refused input ----

TYPED_TEST(KDTreeTest, NaNOnTheSplitColumnStopsTheBuild) {
  using T = TypeParam;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(KDTree<T>::build(matrix<T>(3, 2, {0, 0, nan, 0, 5, 0}), 1, DistanceMetric::Euclidean), Panic);
  // A column of NaN beside a constant one: no spread anywhere, axis 0, the NaN key stops the split.
  EXPECT_THROW(KDTree<T>::build(matrix<T>(2, 2, {nan, 1, nan, 1}), 1, DistanceMetric::Euclidean), Panic);
}

// A NaN is looked for on a node's split column only when the node's box pass saw one: the stop
// must still come wherever a split column holds one, in a child below the root and in a node large
// enough to be built on the worker pool.
TYPED_TEST(KDTreeTest, NaNOnASplitColumnBelowTheRootOrOnThePoolStopsTheBuild) {
  using T = TypeParam;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The root splits on column 1; its right child {(NaN, 100), (5, 100)} spreads nowhere, so it
  // splits on column 0 and meets the NaN there. The left child holds none.
  EXPECT_THROW(KDTree<T>::build(matrix<T>(4, 2, {0, 0, 1, 0, nan, 100, 5, 100}), 1, DistanceMetric::Euclidean),
               Panic);
  // 2^17 rows with column 0 the widest: a NaN there stops the root; one in column 1 of the same
  // rows reaches a split column only once a node is narrow in column 0, and with a leaf size of
  // 2^17 - 1 the two children are leaves, so that build completes.
  const std::size_t n = std::size_t{1} << 17;
  std::vector<T> values = random_values<T>(n, 2, 31, 0, 1);
  for (std::size_t i = 0; i < n; ++i) values[2 * i] *= T(10);
  std::vector<T> in_column0 = values;
  in_column0[2 * 777] = static_cast<T>(nan);
  EXPECT_THROW(KDTree<T>::build(matrix_of<T>(n, 2, in_column0), 8, DistanceMetric::Euclidean), Panic);
  std::vector<T> in_column1 = values;
  in_column1[2 * 777 + 1] = static_cast<T>(nan);
  EXPECT_NO_THROW(KDTree<T>::build(matrix_of<T>(n, 2, in_column1), n - 1, DistanceMetric::Euclidean));
}

TYPED_TEST(KDTreeTest, NaNOffTheSplitColumnIsAccepted) {
  using T = TypeParam;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Column 1 spreads widest at every split; the NaN in column 0 stays out of every box.
  const auto tree = KDTree<T>::build(matrix<T>(3, 2, {0, 0, nan, 5, 1, 10}), 1, DistanceMetric::Euclidean);
  ASSERT_EQ(tree.nodes().size(), 5u);
  EXPECT_EQ(tree.nodes()[0].axis, 1u);
  EXPECT_EQ(box(tree.box_min(0), 2), (std::vector<T>{0, 0}));
  EXPECT_EQ(box(tree.box_max(0), 2), (std::vector<T>{1, 10}));
  // The leaf holding only the NaN row has an empty box on column 0.
  const std::size_t nan_leaf = 3;
  ASSERT_EQ(tree.indices()[tree.nodes()[nan_leaf].start], 1u);
  EXPECT_EQ(tree.box_min(nan_leaf)[0], std::numeric_limits<T>::infinity());
  EXPECT_EQ(tree.box_max(nan_leaf)[0], -std::numeric_limits<T>::infinity());
  // Inside a leaf a NaN on any column is fine.
  EXPECT_NO_THROW(KDTree<T>::build(matrix<T>(3, 2, {0, 0, nan, 0, 5, 0}), 3, DistanceMetric::Euclidean));
}

TYPED_TEST(KDTreeTest, EmptyPointSetIsOneLeafWithAnEmptyBox) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(NdArray<T>::zeros(Shape{0, 3}), 1, DistanceMetric::Euclidean);
  ASSERT_EQ(tree.nodes().size(), 1u);
  EXPECT_TRUE(tree.is_leaf(0));
  EXPECT_EQ(tree.nodes()[0].start, 0u);
  EXPECT_EQ(tree.nodes()[0].end, 0u);
  EXPECT_EQ(tree.nodes()[0].axis, 0u);
  const T inf = std::numeric_limits<T>::infinity();
  EXPECT_EQ(box(tree.box_min(0), 3), (std::vector<T>(3, inf)));
  EXPECT_EQ(box(tree.box_max(0), 3), (std::vector<T>(3, -inf)));
  EXPECT_EQ(tree.n_points(), 0u);
  EXPECT_EQ(tree.dim(), 3u);
  EXPECT_TRUE(tree.indices().empty());
  // A finite query is infinitely far from a box without rows.
  const std::vector<T> q{0, 1, -2};
  EXPECT_EQ(tree.child_lower_bound(spatial::Distance<DistanceMetric::Euclidean>{}, 0, q.data()), inf);
  EXPECT_EQ(tree.child_lower_bound(spatial::Distance<DistanceMetric::Manhattan>{}, 0, q.data()), inf);
}

TYPED_TEST(KDTreeTest, RefusedInput) {
  using T = TypeParam;
  EXPECT_EQ(panic_message([] { KDTree<T>::build(NdArray<T>::zeros(Shape{6}), 1, DistanceMetric::Euclidean); }),
            "Expected 2D array (n_points, dim)");
  EXPECT_EQ(panic_message([] { KDTree<T>::build(NdArray<T>::zeros(Shape{2, 3, 2}), 1, DistanceMetric::Cosine); }),
            "Expected 2D array (n_points, dim)");
  EXPECT_EQ(panic_message([] { KDTree<T>::build(NdArray<T>::zeros(Shape{4, 2}), 0, DistanceMetric::Euclidean); }),
            "leaf_size must be at least 1");
  EXPECT_EQ(panic_message([] { KDTree<T>::build(NdArray<T>::zeros(Shape{0, 2}), 0, DistanceMetric::Euclidean); }),
            "leaf_size must be at least 1");
}

// Rows without columns: a node that must be split has no coordinate to split on.
TYPED_TEST(KDTreeTest, RowsWithoutColumns) {
  using T = TypeParam;
  const auto leaf = KDTree<T>::build(NdArray<T>::zeros(Shape{3, 0}), 3, DistanceMetric::Euclidean);
  EXPECT_EQ(leaf.nodes().size(), 1u);
  EXPECT_EQ(leaf.dim(), 0u);
  EXPECT_THROW(KDTree<T>::build(NdArray<T>::zeros(Shape{3, 0}), 1, DistanceMetric::Euclidean), Panic);
}

// ---- traversal contract ----

TYPED_TEST(KDTreeTest, NearChildOnTheSplitGoesRight) {
  using T = TypeParam;
  const auto tree = KDTree<T>::build(matrix<T>(4, 2, {0, 0, 1, 0, 2, 0, 3, 0}), 1, DistanceMetric::Euclidean);
  ASSERT_EQ(tree.nodes()[0].split, T(2));
  const spatial::Distance<DistanceMetric::Euclidean> d;
  struct Case {
    T x;
    std::size_t near, far;
  };
  const Case cases[] = {
      {T(2), 4, 1}, {T(1.999), 1, 4}, {std::numeric_limits<T>::quiet_NaN(), 4, 1}, {T(-7), 1, 4}, {T(2.5), 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const std::vector<T> q{c.x, 0};
    const auto plan = tree.plan_traversal(d, 0, q.data());
    EXPECT_EQ(plan.near, c.near);
    EXPECT_EQ(plan.far, c.far);
    if (!std::isnan(c.x)) {
      EXPECT_EQ(plan.near_bound, tree.child_lower_bound(d, plan.near, q.data()));
      EXPECT_EQ(plan.far_bound, tree.child_lower_bound(d, plan.far, q.data()));
    }
  }
  const std::vector<T> q{1, 0};
  EXPECT_THROW(tree.plan_traversal(d, 2, q.data()), Panic) << "node 2 is a leaf";
}

template <DistanceMetric M, class T>
T bound(const KDTree<T>& tree, std::size_t node, T x, T y) {
  const std::vector<T> q{x, y};
  return tree.child_lower_bound(spatial::Distance<M>{}, node, q.data());
}

TYPED_TEST(KDTreeTest, BoxBoundsUnderEachMetric) {
  using T = TypeParam;
  // Node 1 is the left child with box [0, 1] x [0, 1].
  const auto tree = KDTree<T>::build(matrix<T>(4, 2, {0, 0, 1, 1, 10, 10, 11, 11}), 2, DistanceMetric::Euclidean);
  ASSERT_EQ(box(tree.box_min(1), 2), (std::vector<T>{0, 0}));
  ASSERT_EQ(box(tree.box_max(1), 2), (std::vector<T>{1, 1}));
  EXPECT_EQ((bound<DistanceMetric::Euclidean, T>(tree, 1, 3, 0.5)), T(4));
  EXPECT_EQ((bound<DistanceMetric::Manhattan, T>(tree, 1, 3, 0.5)), T(2));
  EXPECT_EQ((bound<DistanceMetric::Chebyshev, T>(tree, 1, 3, 0.5)), T(2));
  EXPECT_EQ((bound<DistanceMetric::Euclidean, T>(tree, 1, 0.5, 0.5)), T(0));
  EXPECT_EQ((bound<DistanceMetric::Manhattan, T>(tree, 1, 0.5, 0.5)), T(0));
  EXPECT_EQ((bound<DistanceMetric::Chebyshev, T>(tree, 1, 0.5, 0.5)), T(0));
  // Outside on both columns: the corner (1, 1) is nearest.
  EXPECT_EQ((bound<DistanceMetric::Euclidean, T>(tree, 1, 4, 5)), T(25));
  EXPECT_EQ((bound<DistanceMetric::Manhattan, T>(tree, 1, 4, 5)), T(7));
  EXPECT_EQ((bound<DistanceMetric::Chebyshev, T>(tree, 1, 4, 5)), T(4));
  EXPECT_EQ((bound<DistanceMetric::Manhattan, T>(tree, 1, -2, -1)), T(3));
}

// ---- brute force ----

TYPED_TEST(BruteForceTest, Fields) {
  using T = TypeParam;
  const auto index = BruteForce<T>::build(matrix<T>(3, 2, {5, 1, 0, 9, 2, 2}), DistanceMetric::Chebyshev);
  const auto nodes = index.nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].start, 0u);
  EXPECT_EQ(nodes[0].end, 3u);
  EXPECT_TRUE(index.is_leaf(0));
  EXPECT_EQ(index.node_start(0), 0u);
  EXPECT_EQ(index.node_end(0), 3u);
  EXPECT_EQ(index.indices(), (Rows{0, 1, 2}));
  EXPECT_EQ(index.leaf_size(), 3u);
  EXPECT_EQ(index.n_points(), 3u);
  EXPECT_EQ(index.dim(), 2u);
  EXPECT_EQ(index.metric(), DistanceMetric::Chebyshev);
  EXPECT_TRUE(index.data_is_reordered());
  EXPECT_EQ(elements(index.data()), (std::vector<T>{5, 1, 0, 9, 2, 2}));
  EXPECT_EQ(index.get_point(1)[1], T(9));
}

TYPED_TEST(BruteForceTest, EmptyAndRefusedInput) {
  using T = TypeParam;
  const auto empty = BruteForce<T>::build(NdArray<T>::zeros(Shape{0, 4}), DistanceMetric::Euclidean);
  ASSERT_EQ(empty.nodes().size(), 1u);
  EXPECT_EQ(empty.nodes()[0].end, 0u);
  EXPECT_EQ(empty.leaf_size(), 0u);
  EXPECT_EQ(empty.dim(), 4u);
  EXPECT_EQ(panic_message([] { BruteForce<T>::build(NdArray<T>::zeros(Shape{4}), DistanceMetric::Euclidean); }),
            "Expected 2D array (n_points, dim)");
}

TYPED_TEST(BruteForceTest, ForeignMemoryInPlaceExceptUnderCosine) {
  using T = TypeParam;
  ForeignCounter counter;
  int owner = 0;
  std::vector<T> memory{3, 4, 0, 2, 6, 8};
  const std::vector<T> before = memory;
  {
    const auto in_place = BruteForce<T>::build(
        NdArray<T>::from_external(ForeignRef::adopt(&owner), memory.data(), Shape{3, 2}), DistanceMetric::Euclidean);
    EXPECT_TRUE(in_place.data_is_reordered());
    EXPECT_EQ(in_place.data().storage().kind(), Storage<T>::kExternal);
    EXPECT_EQ(in_place.get_point(0), memory.data());
    EXPECT_EQ(in_place.get_point(2), memory.data() + 4);
  }
  EXPECT_EQ(ForeignCounter::object_releases, 1);
  {
    const auto cosine = BruteForce<T>::build(
        NdArray<T>::from_external(ForeignRef::adopt(&owner), memory.data(), Shape{3, 2}), DistanceMetric::Cosine);
    EXPECT_EQ(cosine.data().storage().kind(), Storage<T>::kOwned);
    EXPECT_EQ(elements(cosine.data()), (std::vector<T>{T(0.6), T(0.8), 0, 1, T(0.6), T(0.8)}));
    EXPECT_EQ(memory, before);
  }
  EXPECT_EQ(ForeignCounter::object_releases, 2);
  // A view is gathered into rows of its own.
  const NdArray<T> big = matrix<T>(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const auto gathered =
      BruteForce<T>::build(big.slice_view(std::vector<SliceRange>{{0, 2, 2}, {0, 1, 2}}), DistanceMetric::Manhattan);
  EXPECT_EQ(gathered.data().storage().kind(), Storage<T>::kOwned);
  EXPECT_EQ(elements(gathered.data()), (std::vector<T>{1, 2, 7, 8}));
}

}  // namespace
}  // namespace marrowdale

namespace marrowdale {
namespace {

// child_bound_within decides `child_lower_bound <= limit` without the ordered sum in most cases; it
// must agree with that comparison for every limit, including limits within a rounding step of the
// bound, where a sum taken in another order could land on the other side.
TYPED_TEST(KDTreeTest, BoxTestAgreesWithTheOrderedBoundAtEveryLimit) {
  using T = TypeParam;
  for (std::size_t dim : {3u, 16u, 21u, 64u}) {
    const auto tree = KDTree<T>::build(matrix_of<T>(200, dim, random_values<T>(200, dim, 91, -1e3, 1e3)), 6,
                                       DistanceMetric::Euclidean);
    const std::vector<T> queries = random_values<T>(20, dim, 92, -2e3, 2e3);
    for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Manhattan, DistanceMetric::Chebyshev}) {
      spatial::with_metric(metric, [&](auto d) {
        for (std::size_t node = 1; node < tree.nodes().size(); ++node) {
          for (std::size_t r = 0; r < 20; ++r) {
            const T* q = queries.data() + r * dim;
            const T bound = tree.child_lower_bound(d, node, q);
            const T inf = std::numeric_limits<T>::infinity();
            for (T limit : {bound, std::nextafter(bound, inf), std::nextafter(bound, -inf),
                            std::nextafter(std::nextafter(bound, -inf), -inf), bound * T(1.0001), bound * T(0.9999),
                            T(0), inf, std::numeric_limits<T>::quiet_NaN()}) {
              ASSERT_EQ(tree.child_bound_within(d, node, q, limit), bound <= limit)
                  << "dim " << dim << " node " << node << " row " << r << " limit " << limit;
            }
          }
        }
      });
    }
  }
}

}  // namespace
}  // namespace marrowdale
