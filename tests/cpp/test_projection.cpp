// Random directions, node splits, the dense projection and the reducer core: the draws replayed
// with our own Generator, the stops, and the product's order of summation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "array_testing.hpp"
#include "projection/projection_reducer.hpp"
#include "projection/random_projection.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using projection::DenseDirection;
using projection::ProjectionDirection;
using projection::ProjectionReducer;
using projection::ProjectionType;
using projection::RandomProjection;
using projection::SparseVector;

// Each draw, split and product is checked against a replay from a second Generator built from the
// same seed. Values are compared bit for bit through same_bits, and the generators are compared
// for equality, which pins how many draws were used. unit, replay_gaussian and replay_sparse
// restate the direction draws. plain_product restates the dense product as one float64 sum per
// output, taken in ascending column order. random_matrix supplies inputs spread over many
// magnitudes. The tests then cover generate_direction, project, rp_split, RandomProjection
// creation, transform and from_parts, and ProjectionReducer, including the message of each stop.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPi = 6.283185307179586;

// ---- replays: the draws written out plainly from the generator's primitives ----

std::vector<double> unit(std::vector<double> v) {
  // Squares are added left to right and each element is then divided by the root, so the rounding
  // follows one fixed sequence that same_bits can compare exactly; an empty vector stays empty.
  double sum = 0.0;
  for (double x : v) sum = sum + x * x;
  const double norm = std::sqrt(sum);
  for (double& x : v) x = x / norm;
  return v;
}

// A Gaussian direction is one standard_normal call of dim values, scaled to unit length.
std::vector<double> replay_gaussian(std::size_t dim, Generator& g) {
  const NdArray<double> z = g.standard_normal(Shape::d1(dim));
  return unit(elements(z));
}

// Each component costs one uniform compared with the density. A kept component then costs at least
// two more uniforms, so the number of draws depends on which components are kept.
SparseVector replay_sparse(std::size_t dim, double density, Generator& g) {
  SparseVector s;
  s.dim = dim;
  for (std::size_t i = 0; i < dim; ++i) {
    // A NaN density fails every comparison; density 1.0 keeps every component, as
    // SparseDensityOneKeepsEveryComponentInOrder checks.
    if (g.next_f64() < density) {
      double u1;
      // u1 is redrawn while it is exactly 0.0, because log(0) is minus infinity; each retry uses
      // one more draw, which the generator-equality checks count.
      do u1 = g.next_f64();
      while (u1 == 0.0);
      const double u2 = g.next_f64();
      s.indices.push_back(i);
      // Box–Muller: sqrt(-2 ln u1) times sin(2π u2) gives one standard normal value for each kept
      // component.
      s.values.push_back(std::sqrt(-2.0 * std::log(u1)) * std::sin(kTwoPi * u2));
    }
  }
  // When nothing is kept, one raw 64-bit output modulo dim picks a single index with value 1.0. A
  // zero dim is refused before any draw, as SparseOverNoComponentsIsRefusedBeforeAnyDraw shows.
  if (s.indices.empty()) {
    s.indices.push_back(g.next_u64() % dim);
    s.values.push_back(1.0);
  }
  // The kept values are normalized together; a single kept value v becomes v / sqrt(v*v), which
  // the tests require to be exactly plus or minus one.
  s.values = unit(s.values);
  return s;
}

// Output (i, j) = sum from -0.0 of a(i, t) * m(t, j), t ascending, in float64.
template <class T>
std::vector<double> plain_product(const NdArray<T>& a, const NdArray<double>& m) {
  // a is n×d and m is d×p, both read in row-major order through elements.
  const std::size_t n = a.dims()[0], d = a.dims()[1], p = m.dims()[1];
  const std::vector<T> av = elements(a);
  const std::vector<double> mv = elements(m);
  std::vector<double> out(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      // Starting from -0.0 makes the start an exact identity for addition: -0.0 + x is x for every
      // x, +0.0 and -0.0 included. So with d = 0 the output is -0.0, and a first product of -0.0
      // keeps its sign.
      double sum = -0.0;
      // Each T element is widened to double before the multiply, so float32 inputs take no float32
      // rounding in the products or the sums.
      for (std::size_t t = 0; t < d; ++t) sum = sum + static_cast<double>(av[i * d + t]) * mv[t * p + j];
      out[i * p + j] = sum;
    }
  }
  return out;
}

// Each value is a standard normal times 10^k, with k uniform in [-5, 5], so magnitudes span about
// eleven decades and a different summation order would change the rounded sums. The fixed
// std::mt19937_64 seed makes each matrix reproducible.
template <class T>
NdArray<T> random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> exponent(-5, 5);
  // Every element is written by the loop below, so the storage needs no zero fill.
  OwnedVec<T> data = OwnedVec<T>::uninitialized(rows * cols);
  // For float, the cast rounds the double product to float32 once.
  for (std::size_t i = 0; i < rows * cols; ++i) data[i] = static_cast<T>(normal(gen) * std::pow(10.0, exponent(gen)));
  return NdArray<T>::from_vec(Shape::d2(rows, cols), std::move(data));
}

// Raw bytes are compared rather than values, so -0.0 and 0.0 count as different, and two NaNs with
// identical bits count as equal.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // An empty vector's data() may be null, which memcmp must not be given even for 0 bytes.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// ---- generate_direction ----

TEST(GenerateDirection, GaussianIsTheNormalizedStandardNormalDraws) {
  // Each dim starts two generators from seed 11, one for generate_direction and one for the
  // replay. Their equality afterwards shows that no extra draws were taken.
  for (const std::size_t dim : {1u, 2u, 5u, 17u}) {
    Generator g = Generator::from_seed(11);
    Generator replay = Generator::from_seed(11);
    const ProjectionDirection d = RandomProjection::generate_direction(dim, ProjectionType::gaussian(), g);
    ASSERT_EQ(d.kind(), ProjectionDirection::Kind::Dense);
    EXPECT_TRUE(same_bits(d.dense().values, replay_gaussian(dim, replay))) << dim;
    EXPECT_EQ(g, replay) << "the generator advances by exactly the draws used";
    // The squares sum only close to 1, not exactly to 1, because each normalized value is rounded.
    double sq = 0.0;
    for (double v : d.dense().values) sq += v * v;
    EXPECT_NEAR(sq, 1.0, 1e-12);
  }
}

TEST(GenerateDirection, GaussianOverNoComponentsIsEmptyAndDrawsNothing) {
  Generator g = Generator::from_seed(3);
  const ProjectionDirection d = RandomProjection::generate_direction(0, ProjectionType::gaussian(), g);
  ASSERT_EQ(d.kind(), ProjectionDirection::Kind::Dense);
  EXPECT_TRUE(d.dense().values.empty());
  // Equality with a fresh seed-3 generator shows that a zero-length Gaussian direction consumes no
  // draws.
  EXPECT_EQ(g, Generator::from_seed(3));
  const std::vector<double> row{1.0, 2.0};
  // An empty dense direction projects any row to 0.0.
  EXPECT_EQ(d.project(std::span<const double>(row)), 0.0);
}

TEST(GenerateDirection, SparseDrawOrderMatchesAReplay) {
  for (const double density : {0.05, 0.3, 0.5, 0.9}) {
    for (const std::size_t dim : {1u, 3u, 20u, 64u}) {
      // The seed varies with dim, so each shape sees different draws. The replay covers the
      // kept-component path and the fallback, whichever the seed leads to, and compares indices,
      // value bits, dim and draws consumed.
      Generator g = Generator::from_seed(1234 + dim);
      Generator replay = Generator::from_seed(1234 + dim);
      const ProjectionDirection d = RandomProjection::generate_direction(dim, ProjectionType::sparse(density), g);
      ASSERT_EQ(d.kind(), ProjectionDirection::Kind::Sparse);
      const SparseVector want = replay_sparse(dim, density, replay);
      EXPECT_EQ(d.sparse().indices, want.indices) << density << " " << dim;
      EXPECT_TRUE(same_bits(d.sparse().values, want.values)) << density << " " << dim;
      EXPECT_EQ(d.sparse().dim, dim);
      EXPECT_EQ(g, replay);
    }
  }
}

// At density 1.0 the indices come out as 0 to 5 in ascending order, and no fallback output is
// drawn, since six values are kept.
TEST(GenerateDirection, SparseDensityOneKeepsEveryComponentInOrder) {
  Generator g = Generator::from_seed(5);
  const ProjectionDirection d = RandomProjection::generate_direction(6, ProjectionType::sparse(1.0), g);
  std::vector<std::uint64_t> all(6);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(d.sparse().indices, all);
  EXPECT_EQ(d.sparse().values.size(), 6u);
}

// Density 0, a negative density and NaN keep nothing: one uniform per component, then one raw
// 64-bit output picks the single component, whose value is 1.0.
class SparseFallback : public ::testing::TestWithParam<double> {};

TEST_P(SparseFallback, KeepsOneComponentChosenByARawOutput) {
  const std::size_t dim = 7;
  Generator g = Generator::from_seed(99);
  Generator replay = Generator::from_seed(99);
  const ProjectionDirection d = RandomProjection::generate_direction(dim, ProjectionType::sparse(GetParam()), g);
  // The replay consumes one uniform for each of the 7 components, none of them kept, then one
  // next_u64; the kept index is that output modulo 7.
  for (std::size_t i = 0; i < dim; ++i) replay.next_f64();
  const std::uint64_t r = replay.next_u64();
  ASSERT_EQ(d.kind(), ProjectionDirection::Kind::Sparse);
  EXPECT_EQ(d.sparse().indices, std::vector<std::uint64_t>{r % dim});
  EXPECT_EQ(d.sparse().values, std::vector<double>{1.0});
  EXPECT_EQ(g, replay);
}

INSTANTIATE_TEST_SUITE_P(Densities, SparseFallback, ::testing::Values(0.0, -1.0, kNaN));

TEST(GenerateDirection, ASingleKeptComponentIsPlusOrMinusOne) {
  // A small density over a few components: find seeds where exactly one component is kept by draw.
  int seen = 0;
  // Up to 200 seeds are tried until five of them give exactly one kept component; the final count
  // check fails if fewer than five do.
  for (std::uint64_t seed = 0; seed < 200 && seen < 5; ++seed) {
    Generator g = Generator::from_seed(seed);
    const ProjectionDirection d = RandomProjection::generate_direction(4, ProjectionType::sparse(0.3), g);
    if (d.sparse().values.size() != 1) continue;
    ++seen;
    EXPECT_EQ(std::abs(d.sparse().values[0]), 1.0);
  }
  EXPECT_EQ(seen, 5);
}

TEST(GenerateDirection, SparseOverNoComponentsIsRefusedBeforeAnyDraw) {
  // direction_refusal gives the message without drawing. It refuses sparse over zero components
  // only: one component, or a Gaussian type over zero, gives no refusal.
  const auto refusal = RandomProjection::direction_refusal(0, ProjectionType::sparse(0.5));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_FALSE(RandomProjection::direction_refusal(1, ProjectionType::sparse(0.5)).has_value());
  EXPECT_FALSE(RandomProjection::direction_refusal(0, ProjectionType::gaussian()).has_value());
  // Every density, NaN included, panics with the same message and leaves the generator unchanged,
  // so the check comes before any draw.
  for (const double density : {0.0, 0.5, 1.0, kNaN}) {
    Generator g = Generator::from_seed(8);
    EXPECT_EQ(panic_message([&] { RandomProjection::generate_direction(0, ProjectionType::sparse(density), g); }),
              *refusal);
    EXPECT_EQ(g, Generator::from_seed(8));
  }
}

TEST(GenerateDirection, SameSeedSameDirectionsOtherSeedOthers) {
  for (const ProjectionType type : {ProjectionType::gaussian(), ProjectionType::sparse(0.4)}) {
    // a and b share seed 21 and stay in step over four successive directions; c, with seed 22,
    // gives a different direction each time for these seeds.
    Generator a = Generator::from_seed(21), b = Generator::from_seed(21), c = Generator::from_seed(22);
    for (int k = 0; k < 4; ++k) {
      const ProjectionDirection da = RandomProjection::generate_direction(12, type, a);
      EXPECT_EQ(da, RandomProjection::generate_direction(12, type, b));
      EXPECT_NE(da, RandomProjection::generate_direction(12, type, c));
    }
  }
}

// ---- project ----

TEST(ProjectDirection, EmptyDenseAndSparseRows) {
  const std::vector<double> row{1.0, -2.0, 4.0};
  const std::vector<float> row32{1.0f, -2.0f, 4.0f};
  // A default ProjectionDirection projects any row to 0.0, including an empty row.
  EXPECT_EQ(ProjectionDirection().project(std::span<const double>(row)), 0.0);
  EXPECT_EQ(ProjectionDirection().project(std::span<const double>()), 0.0);

  // A longer dense direction uses only the row's length.
  const ProjectionDirection dense(DenseDirection{{0.5, 0.25, 2.0, 100.0}});
  // Row values pair with direction values up to the shorter length: 1*0.5 + (-2)*0.25 + 4*2.0 = 8,
  // and the 100.0 is never used.
  EXPECT_EQ(dense.project(std::span<const double>(row)), 0.5 - 0.5 + 8.0);
  // The float row gives the same result because 1, -2 and 4 are exact in float32.
  EXPECT_EQ(dense.project(std::span<const float>(row32)), 0.5 - 0.5 + 8.0);
  // A shorter one ignores the row's extra columns.
  const ProjectionDirection shorter(DenseDirection{{3.0}});
  // Only the first column counts: 1 * 3.0 = 3.
  EXPECT_EQ(shorter.project(std::span<const double>(row)), 3.0);

  const ProjectionDirection sparse(SparseVector{{0, 2}, {0.6, 0.8}, 3});
  // Sparse terms read row[index]: 1*0.6 + 4*0.8.
  EXPECT_EQ(sparse.project(std::span<const double>(row)), 0.6 + 0.8 * 4.0);
  // Extra values beyond the indices are ignored.
  const ProjectionDirection ragged(SparseVector{{2}, {0.5, 9.0}, 3});
  // Index 2 pairs with the first value: 4 * 0.5 = 2.0.
  EXPECT_EQ(ragged.project(std::span<const double>(row)), 2.0);
}

TEST(ProjectDirection, Float32RowsAreWidenedBeforeEachProduct) {
  const float x = 0.1f;  // not 0.1: the float32 value widened exactly
  const std::vector<float> row{x};
  const ProjectionDirection d(DenseDirection{{0.3}});
  // The expected value widens x first, so it is 0.3 times the float32 value and not 0.3 * 0.1
  // taken in double.
  EXPECT_EQ(d.project(std::span<const float>(row)), 0.3 * static_cast<double>(x));
}

TEST(ProjectDirection, SparseIndexPastTheRowStops) {
  const std::vector<double> row{1.0, 2.0};
  // Index 2 lies past a two-element row, and the projection stops with an out-of-range panic.
  const ProjectionDirection d(SparseVector{{0, 2}, {1.0, 1.0}, 3});
  EXPECT_NE(panic_message([&] { d.project(std::span<const double>(row)); }).find("index out of range"),
            std::string::npos);
}

// ---- rp_split ----

// Rows of one column: the projection of a row is its value times the direction's one component.
template <class T>
struct Column {
  std::vector<T> data;
  std::vector<std::uint64_t> indices;
  // indices starts as 0, 1, ..., n-1, the permutation that rp_split reorders in place.
  explicit Column(std::vector<T> values) : data(std::move(values)), indices(data.size()) {
    std::iota(indices.begin(), indices.end(), 0);
  }
};

TEST(RpSplit, TwoRowsPutTheGreaterProjectionLast) {
  // With two rows, the row with the greater key must end at position 1, mid must be 1, and split
  // must equal that greater key.
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    Column<double> c({5.0, -1.0});
    Generator g = Generator::from_seed(seed);
    const auto s = RandomProjection::rp_split(c.data.data(), std::span(c.indices), 0, 2, 1,
                                              ProjectionType::gaussian(), g);
    const double w = s.direction.dense().values[0];  // +1 or -1
    const double p0 = 5.0 * w, p1 = -1.0 * w;
    // The keys cannot tie here, because 5 and -1 differ whatever the sign of w.
    const std::uint64_t greater = p0 > p1 ? 0 : 1;
    EXPECT_EQ(c.indices[1], greater);
    EXPECT_EQ(s.split, std::max(p0, p1));
    EXPECT_EQ(s.mid, 1u);
  }
}

TEST(RpSplit, TwoEqualKeysSwapTheFirstToTheLastPlace) {
  Column<double> c({2.0, 2.0});
  Generator g = Generator::from_seed(1);
  const auto s = RandomProjection::rp_split(c.data.data(), std::span(c.indices), 0, 2, 1, ProjectionType::gaussian(), g);
  // With equal keys the two indices are still swapped, giving {1, 0}: the first row moves to the
  // last place although neither key is greater.
  EXPECT_EQ(c.indices, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(s.mid, 1u);
}

TEST(RpSplit, MedianSelectionOnLargerNodes) {
  for (const std::size_t n : {3u, 4u, 7u, 10u, 101u}) {
    std::vector<double> rows(n * 3);
    std::mt19937_64 gen(n);
    std::normal_distribution<double> normal;
    for (double& v : rows) v = normal(gen);
    // The four extra slots place the node [2, 2+n) inside a larger array. After the swap and the
    // modulo, the node holds each row 0 to n-1 exactly once, not in order; for n = 3 it holds 2,
    // 0, 1.
    std::vector<std::uint64_t> indices(n + 4);
    std::iota(indices.begin(), indices.end(), 0);
    std::swap(indices[2], indices[5]);
    Generator g = Generator::from_seed(n);
    Generator replay = Generator::from_seed(n);
    const std::size_t start = 2, end = start + n;
    // indices beyond n point past the data only outside [start, end); keep them in range.
    for (std::size_t p = 0; p < indices.size(); ++p) indices[p] %= n;
    // before records the node's rows, to be compared as a sorted multiset after the split.
    std::vector<std::uint64_t> before(indices.begin() + start, indices.begin() + end);
    const auto s = RandomProjection::rp_split(rows.data(), std::span(indices), start, end, 3, ProjectionType::gaussian(), g);
    // The split draws exactly one Gaussian direction over the 3 columns, and nothing else.
    EXPECT_EQ(s.direction, RandomProjection::generate_direction(3, ProjectionType::gaussian(), replay));
    EXPECT_EQ(g, replay);
    // mid is start + n/2: for n = 7, h = 3 and mid = 5. The row at mid carries the split key, rows
    // before it have keys no greater, and rows from mid on have keys no smaller.
    const std::size_t h = n / 2;
    EXPECT_EQ(s.mid, start + h);
    auto key = [&](std::uint64_t row) { return s.direction.project(std::span<const double>(rows.data() + row * 3, 3)); };
    EXPECT_EQ(s.split, key(indices[start + h]));
    for (std::size_t p = start; p < start + h; ++p) EXPECT_LE(key(indices[p]), s.split);
    for (std::size_t p = start + h; p < end; ++p) EXPECT_GE(key(indices[p]), s.split);
    std::vector<std::uint64_t> after(indices.begin() + start, indices.begin() + end);
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after) << "the node's rows are permuted, not changed";
  }
}

TEST(RpSplit, SingleRowAndFloat32Rows) {
  Column<float> one({3.0f});
  Generator g = Generator::from_seed(4);
  const auto s = RandomProjection::rp_split(one.data.data(), std::span(one.indices), 0, 1, 1, ProjectionType::gaussian(), g);
  // With one row, mid is 1 and the split is that row's key, its value times the single direction
  // value.
  EXPECT_EQ(s.mid, 1u);
  EXPECT_EQ(s.split, 3.0 * s.direction.dense().values[0]);
}

TEST(RpSplit, NaNKeyStopsWithTwoOrMoreRows) {
  // A NaN key among three rows makes the ordering stop. Below, a single row needs no comparison,
  // so its NaN key is returned as the split.
  Column<double> c({1.0, kNaN, 2.0});
  Generator g = Generator::from_seed(6);
  EXPECT_NE(panic_message([&] {
              RandomProjection::rp_split(c.data.data(), std::span(c.indices), 0, 3, 1, ProjectionType::gaussian(), g);
            }).find("unordered comparison"),
            std::string::npos);
  Column<double> lone({kNaN});
  Generator h = Generator::from_seed(6);
  const auto s = RandomProjection::rp_split(lone.data.data(), std::span(lone.indices), 0, 1, 1, ProjectionType::gaussian(), h);
  EXPECT_TRUE(std::isnan(s.split));
}

TEST(RpSplit, SparseOverNoColumnsStops) {
  std::vector<double> none;
  std::vector<std::uint64_t> indices{0, 1, 2};
  Generator g = Generator::from_seed(6);
  // With zero columns, the sparse direction fails with exactly the message that direction_refusal
  // reports.
  EXPECT_EQ(panic_message([&] {
              RandomProjection::rp_split(none.data(), std::span(indices), 0, 3, 0, ProjectionType::sparse(0.5), g);
            }),
            *RandomProjection::direction_refusal(0, ProjectionType::sparse(0.5)));
}

// ---- RandomProjection ----

TEST(RandomProjectionCreate, MatrixIsScaledStandardNormalsInRowMajorOrder) {
  Generator g = Generator::from_seed(42);
  Generator replay = Generator::from_seed(42);
  const RandomProjection p = RandomProjection::create(5, 2, ProjectionType::gaussian(), g);
  EXPECT_EQ(p.input_dim(), 5u);
  EXPECT_EQ(p.output_dim(), 2u);
  EXPECT_EQ(p.projection_type(), ProjectionType::gaussian());
  EXPECT_EQ(dims_of(p.matrix()), (std::vector<std::size_t>{5, 2}));
  // Each matrix element is a standard normal, drawn as one 5×2 array in row-major order, times
  // 1/sqrt(output_dim). The expected values use the same multiply so that their bits match.
  const double scale = 1.0 / std::sqrt(2.0);
  std::vector<double> want = elements(replay.standard_normal(Shape::d2(5, 2)));
  for (double& v : want) v = v * scale;
  EXPECT_TRUE(same_bits(elements(p.matrix()), want));
  EXPECT_EQ(g, replay);
}

TEST(RandomProjectionCreate, SparseIsNotImplementedAndDrawsNothing) {
  Generator g = Generator::from_seed(42);
  // Sparse creation panics with a fixed message and leaves the generator untouched.
  EXPECT_EQ(panic_message([&] { RandomProjection::create(5, 2, ProjectionType::sparse(0.1), g); }),
            "not implemented: Sparse projection matrix not yet supported, use generate_direction for tree splits");
  EXPECT_EQ(g, Generator::from_seed(42));
}

TEST(RandomProjectionCreate, NoOutputColumns) {
  Generator g = Generator::from_seed(1);
  // A zero output_dim gives a 3×0 matrix and draws nothing; transforming 4×3 data then gives 4×0.
  const RandomProjection p = RandomProjection::create(3, 0, ProjectionType::gaussian(), g);
  EXPECT_EQ(dims_of(p.matrix()), (std::vector<std::size_t>{3, 0}));
  EXPECT_EQ(g, Generator::from_seed(1));
  EXPECT_EQ(dims_of(p.transform(random_matrix<double>(4, 3, 1))), (std::vector<std::size_t>{4, 0}));
}

TEST(RandomProjectionTransform, UnitRowReturnsTheMatrixRow) {
  // output_dim 4: each matrix element is a standard normal draw times 0.5.
  Generator g = Generator::from_seed(7);
  Generator replay = Generator::from_seed(7);
  const RandomProjection p = RandomProjection::create(6, 4, ProjectionType::gaussian(), g);
  const std::vector<double> draws = elements(replay.standard_normal(Shape::d2(6, 4)));
  for (std::size_t i = 0; i < 6; ++i) {
    OwnedVec<double> row = OwnedVec<double>::zeroed(6);
    row[i] = 1.0;
    const std::vector<double> out = elements(p.transform(NdArray<double>::from_vec(Shape::d2(1, 6), std::move(row))));
    // The one-hot row picks matrix row i; the zero terms add nothing, so each output equals
    // draws[i*4+j] * 0.5 exactly.
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(out[j], draws[i * 4 + j] * 0.5) << i << "," << j;
  }
}

// Shapes on both sides of the blocked product's thresholds and tile edges.
class TransformOrder : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t, std::size_t>> {};

TEST_P(TransformOrder, EachOutputIsOneSumInColumnOrder) {
  // Each shape is checked against plain_product bit for bit, for double and float32 inputs. So
  // however the product is blocked or tiled, each output's terms must still be added one at a
  // time, in ascending t, starting from -0.0. With d = 0 every output must be -0.0.
  const auto [n, d, p] = GetParam();
  // The generator seed and the data seed are derived from the shape, so each case draws a
  // different matrix.
  Generator g = Generator::from_seed(n * 131 + d * 7 + p);
  const RandomProjection proj = RandomProjection::create(d, p, ProjectionType::gaussian(), g);
  const NdArray<double> x = random_matrix<double>(n, d, static_cast<unsigned>(n + d + p));
  const NdArray<double> y = proj.transform(x);
  EXPECT_EQ(dims_of(y), (std::vector<std::size_t>{n, p}));
  EXPECT_TRUE(same_bits(elements(y), plain_product(x, proj.matrix())));
  const NdArray<float> x32 = random_matrix<float>(n, d, static_cast<unsigned>(n + d));
  EXPECT_TRUE(same_bits(elements(proj.transform(x32)), plain_product(x32, proj.matrix())));
}

INSTANTIATE_TEST_SUITE_P(Shapes, TransformOrder,
                         ::testing::Values(std::make_tuple(3, 5, 2), std::make_tuple(0, 4, 3),
                                           std::make_tuple(5, 0, 3), std::make_tuple(97, 300, 37),
                                           std::make_tuple(1100, 260, 100), std::make_tuple(613, 513, 33)));

TEST(RandomProjectionTransform, ViewsGiveTheSameResultAsCopies) {
  Generator g = Generator::from_seed(2);
  const RandomProjection p = RandomProjection::create(3, 2, ProjectionType::gaussian(), g);
  const NdArray<double> x = random_matrix<double>(8, 6, 3);
  // The ranges give start, step and count: rows 0, 2, 4, 6 and columns 1, 3, 5, a strided 4×3 view
  // that matches input_dim 3.
  const std::vector<SliceRange> every_other{{0, 2, 4}, {1, 2, 3}};
  const NdArray<double> view = x.slice_view(every_other);
  EXPECT_TRUE(same_bits(elements(p.transform(view)), elements(p.transform(view.to_contiguous()))));
}

TEST(RandomProjectionTransform, StopsOnMissingOrMismatchedDimensions) {
  Generator g = Generator::from_seed(2);
  const RandomProjection p = RandomProjection::create(5, 2, ProjectionType::gaussian(), g);
  EXPECT_EQ(dims_of(p.transform(random_matrix<double>(3, 5, 1))), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(panic_message([&] { p.transform(random_matrix<double>(3, 4, 1)); }),
            "Data dim 4 doesn't match projection input_dim 5");
  EXPECT_EQ(panic_message([&] { p.transform(random_matrix<float>(3, 4, 1)); }),
            "Data dim 4 doesn't match projection input_dim 5");
  // A zero-dimensional or one-dimensional array has no second dimension to read, so the column
  // check stops with an index error, for double and float32 alike.
  for (Shape few : {Shape{}, Shape{5}}) {
    const NdArray<double> x = NdArray<double>::zeros(few);
    EXPECT_NE(panic_message([&] { p.transform(x); }).find("index out of range"), std::string::npos);
    const NdArray<float> x32 = NdArray<float>::zeros(few);
    EXPECT_NE(panic_message([&] { p.transform(x32); }).find("index out of range"), std::string::npos);
  }
  // More than two dimensions pass the column check and stop at the product.
  EXPECT_EQ(panic_message([&] { p.transform(NdArray<double>::zeros(Shape{2, 5, 1})); }),
            "matmul requires 1D or 2D arrays");
  EXPECT_EQ(panic_message([&] { p.transform(NdArray<float>::zeros(Shape{2, 5, 1})); }),
            "matmul requires 1D or 2D arrays");
}

TEST(RandomProjectionFromParts, ChecksTheMatrixShapeAndKeepsTheType) {
  auto good = RandomProjection::from_parts(2, 1, ProjectionType::sparse(0.3),
                                           from_values<double>(Shape{2, 1}, {1, 2}));
  ASSERT_TRUE(std::holds_alternative<RandomProjection>(good));
  const RandomProjection& p = std::get<RandomProjection>(good);
  EXPECT_EQ(p.projection_type(), ProjectionType::sparse(0.3));
  // A sparse type is accepted and kept, and the given matrix is used: 3*1 + 4*2 = 11.
  EXPECT_EQ(elements(p.transform(from_values<double>(Shape{1, 2}, {3, 4}))), std::vector<double>{11.0});

  struct Bad {
    std::uint64_t input_dim, output_dim;
    Shape shape;
  };
  // Each bad case misses the expected [input_dim, output_dim] shape: it is transposed,
  // one-dimensional, three-dimensional, has the wrong row count, or has the wrong column count.
  for (const Bad& bad : {Bad{2, 1, Shape{1, 2}}, Bad{2, 1, Shape{2}}, Bad{2, 1, Shape{2, 1, 1}}, Bad{3, 1, Shape{2, 1}},
                         Bad{2, 0, Shape{2, 1}}}) {
    auto r = RandomProjection::from_parts(bad.input_dim, bad.output_dim, ProjectionType::gaussian(),
                                          NdArray<double>::zeros(bad.shape));
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << bad.shape.to_string();
    EXPECT_NE(std::get<std::string>(r).find("projection matrix has shape"), std::string::npos);
  }
}

TEST(RandomProjectionFromParts, AStridedMatrixIsCopiedToOwnedStorage) {
  const NdArray<double> base = from_values<double>(Shape{2, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<SliceRange> columns{{0, 1, 2}, {0, 2, 2}};
  // The ranges select rows 0 and 1 and columns 0 and 2, so the projection must keep an owned dense
  // copy holding 1, 3, 5, 7.
  auto r = RandomProjection::from_parts(2, 2, ProjectionType::gaussian(), base.slice_view(columns));
  ASSERT_TRUE(std::holds_alternative<RandomProjection>(r));
  const RandomProjection& p = std::get<RandomProjection>(r);
  EXPECT_TRUE(p.matrix().storage().is_owned());
  EXPECT_EQ(elements(p.matrix()), (std::vector<double>{1, 3, 5, 7}));
}

// ---- ProjectionReducer ----

TEST(ProjectionReducerFit, EqualsAReducerDrawnAloneThenApplied) {
  const NdArray<double> x = random_matrix<double>(10, 7, 5);
  Generator g = Generator::from_seed(42);
  // fit_transform takes input_dim from the column count of x and draws the matrix exactly as
  // create does from the same seed. It returns the product of x with that matrix, and the
  // generators end equal.
  auto [reducer, y] = ProjectionReducer::fit_transform(x, 2, ProjectionType::gaussian(), g);
  EXPECT_EQ(reducer.input_dim(), 7u);
  EXPECT_EQ(reducer.output_dim(), 2u);
  EXPECT_EQ(dims_of(y), (std::vector<std::size_t>{10, 2}));
  Generator h = Generator::from_seed(42);
  const RandomProjection alone = RandomProjection::create(7, 2, ProjectionType::gaussian(), h);
  EXPECT_TRUE(same_bits(elements(reducer.projection().matrix()), elements(alone.matrix())));
  EXPECT_TRUE(same_bits(elements(y), elements(alone.transform(x))));
  EXPECT_TRUE(same_bits(elements(reducer.transform(x)), elements(y)));
  EXPECT_EQ(g, h);

  const NdArray<float> x32 = random_matrix<float>(10, 7, 5);
  Generator g32 = Generator::from_seed(42);
  auto [reducer32, y32] = ProjectionReducer::fit_transform(x32, 2, ProjectionType::gaussian(), g32);
  // The float32 fit draws the same matrix from seed 42, so its output must match plain_product
  // over that float64 matrix.
  EXPECT_TRUE(same_bits(elements(y32), plain_product(x32, alone.matrix())));
}

TEST(ProjectionReducerFit, FewerThanTwoDimensionsStopBeforeAnyDraw) {
  for (Shape few : {Shape{}, Shape{4}}) {
    Generator g = Generator::from_seed(9);
    const NdArray<double> x = NdArray<double>::zeros(few);
    // Data with fewer than two dimensions stop at the column lookup, leaving the generator as
    // seeded.
    EXPECT_NE(panic_message([&] { ProjectionReducer::fit_transform(x, 2, ProjectionType::gaussian(), g); })
                  .find("index out of range"),
              std::string::npos);
    EXPECT_EQ(g, Generator::from_seed(9));
  }
}

TEST(ProjectionReducerFit, SparseIsNotImplemented) {
  Generator g = Generator::from_seed(9);
  EXPECT_EQ(panic_message([&] {
              ProjectionReducer::fit_transform(random_matrix<double>(3, 4, 1), 2, ProjectionType::sparse(0.1), g);
            }),
            "not implemented: Sparse projection matrix not yet supported, use generate_direction for tree splits");
}

TEST(ProjectionReducerFit, MoreThanTwoDimensionsStopAtTheProduct) {
  Generator g = Generator::from_seed(9);
  EXPECT_EQ(panic_message([&] {
              ProjectionReducer::fit_transform(NdArray<double>::zeros(Shape{2, 3, 4}), 2, ProjectionType::gaussian(), g);
            }),
            "matmul requires 1D or 2D arrays");
}

TEST(ProjectionReducerFromParts, RebuildsOrRefuses) {
  // The reducer of the saved-record example: input_dim 2, output_dim 1, matrix [[0.5], [-0.25]].
  OwnedVec<double> m{0.5, -0.25};
  auto r = ProjectionReducer::from_parts(2, 1, ProjectionType::gaussian(),
                                         NdArray<double>::from_vec(Shape{2, 1}, std::move(m)));
  ASSERT_TRUE(std::holds_alternative<ProjectionReducer>(r));
  const ProjectionReducer& reducer = std::get<ProjectionReducer>(r);
  EXPECT_EQ(reducer.input_dim(), 2u);
  EXPECT_EQ(reducer.output_dim(), 1u);
  // Row [4, 2] times [[0.5], [-0.25]] gives 2.0 - 0.5 = 1.5.
  EXPECT_EQ(elements(reducer.transform(from_values<double>(Shape{1, 2}, {4, 2}))), std::vector<double>{1.5});

  auto bad = ProjectionReducer::from_parts(3, 1, ProjectionType::gaussian(), NdArray<double>::zeros(Shape{2, 1}));
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  // A refusal comes back as a string that names the found shape and the expected shape.
  EXPECT_EQ(std::get<std::string>(bad), "projection matrix has shape [2, 1], expected [3, 1]");
}

}  // namespace
}  // namespace marrowdale
