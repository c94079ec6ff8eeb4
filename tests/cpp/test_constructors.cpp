// Constructors (full, ones, eye, from_diag, column_stack) and the copying selections (take,
// boolean_mask).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "array/constructors.hpp"
#include "array_testing.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using Dims = std::vector<std::size_t>;
using Ranges = std::vector<SliceRange>;
using Cells = std::vector<std::pair<std::size_t, std::size_t>>;

// The int64 extremes serve as diagonal offsets, to check that |k| and side computations neither
// overflow nor over-allocate.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Every result of this file is a fresh Owned array with row-major strides.
template <class T>
void expect_owned_row_major(const NdArray<T>& a) {
  // Constructors and selections never return views; the strides must be the row-major strides of
  // the result's own shape.
  EXPECT_EQ(a.storage().kind(), Storage<T>::kOwned);
  EXPECT_EQ(a.strides(), a.shape().strides_row_major());
}

// The (rows, cols) matrix of zeros with `values[t]` at `cells[t]`, in row-major order.
template <class T>
std::vector<T> matrix_with(std::size_t rows, std::size_t cols, const Cells& cells, const std::vector<T>& values) {
  // Starts from zeros; each (row, col) cell goes to flat index row*cols + col, so (1, 2) in a 3 x
  // 4 matrix is 6. values needs at least cells.size() entries.
  std::vector<T> out(rows * cols, T(0));
  for (std::size_t t = 0; t < cells.size(); ++t) out[cells[t].first * cols + cells[t].second] = values[t];
  return out;
}

// ---- full, ones ----

TEST(Full, FillsEveryElement) {
  const NdArray<double> a = full(Shape{2, 3}, 2.5);
  expect_owned_row_major(a);
  EXPECT_EQ(dims_of(a), (Dims{2, 3}));
  EXPECT_EQ(elements(a), std::vector<double>(6, 2.5));

  const NdArray<double> b = ones(Shape{4});
  expect_owned_row_major(b);
  EXPECT_EQ(elements(b), std::vector<double>(4, 1.0));
  // ones of a 0-d shape holds exactly one element; a zero extent gives size 0.
  EXPECT_EQ(elements(ones(Shape{})), std::vector<double>{1.0});
  EXPECT_EQ(ones(Shape{3, 0}).size(), 0u);
}

TEST(Full, NegativeZeroAndNaNKeepTheirBits) {
  // full copies the fill value's bits: -0.0 keeps its sign bit and NaN stays NaN.
  for (double x : full(Shape{3}, -0.0).to_owned_vec()) EXPECT_TRUE(std::signbit(x));
  for (double x : full(Shape{3}, std::nan("")).to_owned_vec()) EXPECT_TRUE(std::isnan(x));
}

TEST(Full, UnrepresentableElementCountIsASizeError) {
  // 2^40 * 2^40 = 2^80 and 2^33 * 2^33 = 2^66 exceed 64 bits, so the count can't be formed;
  // SizeError is expected instead of a wrapped small count.
  EXPECT_THROW((void)full(Shape{std::size_t{1} << 40, std::size_t{1} << 40}, 1.0), SizeError);
  EXPECT_THROW((void)ones(Shape{std::size_t{1} << 33, std::size_t{1} << 33}), SizeError);
}

// ---- eye ----

struct EyeCase {
  const char* name;
  std::size_t n;
  // m is the column count, and nullopt means n columns (Identity3 gives {3, 3}).
  std::optional<std::size_t> m;
  // k is the diagonal offset: positive lies above the main diagonal, negative below.
  std::int64_t k;
  Dims dims;
  // The cells expected to hold 1; every other cell must be 0.
  Cells ones;
};

// Lets gtest name a failing parameter by its case name.
void PrintTo(const EyeCase& c, std::ostream* os) { *os << c.name; }

class Eye : public ::testing::TestWithParam<EyeCase> {};

template <class T>
void check_eye(const EyeCase& c) {
  const NdArray<T> a = eye<T>(c.n, c.m, c.k);
  expect_owned_row_major(a);
  ASSERT_EQ(dims_of(a), c.dims);
  // The expected matrix is zeros with T(1) at each listed cell.
  EXPECT_EQ(elements(a), matrix_with<T>(c.dims[0], c.dims[1], c.ones, std::vector<T>(c.ones.size(), T(1))));
}

TEST_P(Eye, Double) { check_eye<double>(GetParam()); }
TEST_P(Eye, Float) { check_eye<float>(GetParam()); }
TEST_P(Eye, Int64) { check_eye<std::int64_t>(GetParam()); }

// The ones sit at cells (i, i+k) that fall inside n x m. Above3x4 (k = 1) gives (0,1), (1,2),
// (2,3); WideLastColumnOnly (k = 3) gives only (0,3), since (1,4) is outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, Eye,
    ::testing::Values(
        EyeCase{"Identity3", 3, std::nullopt, 0, {3, 3}, {{0, 0}, {1, 1}, {2, 2}}},
        EyeCase{"Above3x4", 3, 4, 1, {3, 4}, {{0, 1}, {1, 2}, {2, 3}}},
        EyeCase{"Below3", 3, std::nullopt, -1, {3, 3}, {{1, 0}, {2, 1}}},
        EyeCase{"TallBelow", 4, 2, -1, {4, 2}, {{1, 0}, {2, 1}}},
        EyeCase{"WideLastColumnOnly", 2, 4, 3, {2, 4}, {{0, 3}}},
        EyeCase{"LastRowOnly", 3, 3, -2, {3, 3}, {{2, 0}}},
        EyeCase{"AboveOutOfRange", 2, 2, 5, {2, 2}, {}},
        EyeCase{"BelowJustOutOfRange", 2, 2, -2, {2, 2}, {}},
        EyeCase{"Empty", 0, std::nullopt, 0, {0, 0}, {}},
        EyeCase{"NoColumns", 3, 0, 0, {3, 0}, {}},
        // Extreme offsets: no overflow computing |k|, no allocation beyond n x m.
        EyeCase{"Int64Min", 2, 3, kMin, {2, 3}, {}},
        EyeCase{"Int64Max", 2, 3, kMax, {2, 3}, {}},
        EyeCase{"Int64MinPlusOne", 2, 3, kMin + 1, {2, 3}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EyeSize, UnrepresentableElementCountIsASizeError) {
  EXPECT_THROW((void)eye<double>(std::size_t{1} << 33, std::nullopt, 0), SizeError);
  // An extreme k does not hide the overflowing 2^40 * 2^30 = 2^70 element count.
  EXPECT_THROW((void)eye<std::int64_t>(std::size_t{1} << 40, std::size_t{1} << 30, kMin), SizeError);
}

// ---- from_diag ----

template <class T>
class FromDiag : public ::testing::Test {};
using DiagTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(FromDiag, DiagTypes);

TYPED_TEST(FromDiag, PlacesTheVectorOnDiagonalK) {
  using T = TypeParam;
  const NdArray<T> v = from_values<T>(Shape{2}, {1, 2});
  struct Case {
    std::int64_t k;
    std::size_t side;
    Cells cells;
  };
  // The side is len + |k|: with len 2, k = 3 gives side 5 with cells (0,3) and (1,4), and k = -3
  // gives (3,0) and (4,1).
  for (const Case& c : {Case{0, 2, {{0, 0}, {1, 1}}}, Case{1, 3, {{0, 1}, {1, 2}}}, Case{-1, 3, {{1, 0}, {2, 1}}},
                        Case{3, 5, {{0, 3}, {1, 4}}}, Case{-3, 5, {{3, 0}, {4, 1}}}}) {
    SCOPED_TRACE(c.k);
    const NdArray<T> a = from_diag(v, c.k);
    expect_owned_row_major(a);
    ASSERT_EQ(dims_of(a), (Dims{c.side, c.side}));
    EXPECT_EQ(elements(a), matrix_with<T>(c.side, c.side, c.cells, values_of<T>({1, 2})));
  }
}

TYPED_TEST(FromDiag, EmptyVectorGivesZerosOfSideAbsK) {
  using T = TypeParam;
  const NdArray<T> v = from_values<T>(Shape{0}, {});
  EXPECT_EQ(dims_of(from_diag(v, 0)), (Dims{0, 0}));
  // An empty vector still gives side |k|: k = -2 gives a 2 x 2 of zeros.
  const NdArray<T> a = from_diag(v, -2);
  EXPECT_EQ(dims_of(a), (Dims{2, 2}));
  EXPECT_EQ(elements(a), std::vector<T>(4, T(0)));
}

TYPED_TEST(FromDiag, SteppedViewPlacesTheViewsElements) {
  using T = TypeParam;
  const NdArray<T> view = iota<T>(Shape{7}).slice_view(Ranges{{1, 3, 2}});  // elements 1, 4
  // With k = 1 the side is 3, with 1 at (0,1) and 4 at (1,2).
  const NdArray<T> a = from_diag(view, 1);
  EXPECT_EQ(elements(a), matrix_with<T>(3, 3, {{0, 1}, {1, 2}}, values_of<T>({1, 4})));
}

TYPED_TEST(FromDiag, StopsUnlessOneDimensional) {
  using T = TypeParam;
  // 2-D and 0-d inputs both fail the rank check with the same message.
  EXPECT_EQ(panic_message([] { (void)from_diag(iota<T>(Shape{2, 2}), 0); }), "Input must be 1D");
  EXPECT_EQ(panic_message([] { (void)from_diag(iota<T>(Shape{}), 0); }), "Input must be 1D");
}

TYPED_TEST(FromDiag, ExtremeOffsetsRaiseSizeErrorWithoutOverflow) {
  using T = TypeParam;
  const NdArray<T> v = from_values<T>(Shape{2}, {1, 2});
  // side = 2 + 2^63 fits, side * side does not.
  EXPECT_THROW((void)from_diag(v, kMin), SizeError);
  EXPECT_THROW((void)from_diag(v, kMax), SizeError);
  // An empty vector with kMin gives side 2^63, and its square overflows.
  EXPECT_THROW((void)from_diag(from_values<T>(Shape{0}, {}), kMin), SizeError);
  // k = 2^32 gives side 2^32 + 2, whose square 2^64 + 2^34 + 4 exceeds 64 bits.
  EXPECT_THROW((void)from_diag(v, std::int64_t{1} << 32), SizeError);

  // len + |k| itself overflows: a view of 2^63 + 5 elements (stride 0 over one element).
  const std::size_t huge = (std::size_t{1} << 63) + 5;
  // One element read through stride 0 lets the view report 2^63 + 5 elements without storing them;
  // adding 2^63 for kMin, or 2^63 - 1 for kMax, overflows size_t.
  auto buffer = std::make_shared<const OwnedVec<T>>(OwnedVec<T>::zeroed(1));
  const NdArray<T> long_view = NdArray<T>::from_view_parts(Shape{huge}, Dims{0}, {0, huge, buffer});
  EXPECT_THROW((void)from_diag(long_view, kMin), SizeError);
  EXPECT_THROW((void)from_diag(long_view, kMax), SizeError);
}

// ---- column_stack ----

TEST(ColumnStack, VectorsBecomeColumnsAndMatricesKeepTheirs) {
  std::vector<NdArray<double>> inputs;
  inputs.push_back(from_values<double>(Shape{3}, {1, 2, 3}));
  inputs.push_back(from_values<double>(Shape{3, 2}, {10, 11, 20, 21, 30, 31}));
  inputs.push_back(from_values<double>(Shape{3}, {7, 8, 9}));
  const NdArray<double> a = column_stack(inputs);
  expect_owned_row_major(a);
  EXPECT_EQ(dims_of(a), (Dims{3, 4}));
  // A 1-D input becomes one column and a 2-D input adds its columns in order, so row 0 reads 1,
  // then 10, 11, then 7.
  EXPECT_EQ(elements(a), (std::vector<double>{1, 10, 11, 7, 2, 20, 21, 8, 3, 30, 31, 9}));
}

TEST(ColumnStack, ViewsAreReadThroughTheirStrides) {
  std::vector<NdArray<double>> inputs;
  inputs.push_back(iota<double>(Shape{3, 4}).slice_view(Ranges{{0, 1, 3}, {1, 2, 2}}));  // columns 1, 3
  inputs.push_back(iota<double>(Shape{6}).slice_view(Ranges{{0, 2, 3}}));               // 0, 2, 4
  // Columns 1 and 3 of a 3 x 4 iota (1 3 / 5 7 / 9 11) come first, then 0, 2, 4 as the third
  // column.
  const NdArray<double> a = column_stack(inputs);
  EXPECT_EQ(dims_of(a), (Dims{3, 3}));
  EXPECT_EQ(elements(a), (std::vector<double>{1, 3, 0, 5, 7, 2, 9, 11, 4}));
}

TEST(ColumnStack, SingleInputAndZeroRows) {
  std::vector<NdArray<double>> one;
  one.push_back(iota<double>(Shape{2, 3}));
  EXPECT_EQ(elements(column_stack(one)), (std::vector<double>{0, 1, 2, 3, 4, 5}));

  std::vector<NdArray<double>> empty_rows;
  empty_rows.push_back(from_values<double>(Shape{0}, {}));
  empty_rows.push_back(from_values<double>(Shape{0, 2}, {}));
  const NdArray<double> a = column_stack(empty_rows);
  // Both inputs have 0 rows, and the widths add up: 1 + 2 gives 3 columns.
  EXPECT_EQ(dims_of(a), (Dims{0, 3}));
}

TEST(ColumnStack, Stops) {
  // An empty input list stops before any shape is read.
  EXPECT_EQ(panic_message([] { (void)column_stack({}); }), "Need at least one array");

  std::vector<NdArray<double>> rows;
  rows.push_back(iota<double>(Shape{3}));
  rows.push_back(iota<double>(Shape{2}));
  EXPECT_EQ(panic_message([&] { (void)column_stack(rows); }), "All arrays must have the same number of rows");

  // Every input's ndim is checked before any row count.
  std::vector<NdArray<double>> dims;
  dims.push_back(iota<double>(Shape{3}));
  dims.push_back(iota<double>(Shape{2}));
  dims.push_back(iota<double>(Shape{3, 1, 1}));
  // The second input's row count (2 against 3) also mismatches, but the rank message wins.
  EXPECT_EQ(panic_message([&] { (void)column_stack(dims); }), "column_stack only supports 1D and 2D arrays");

  std::vector<NdArray<double>> scalar;
  scalar.push_back(iota<double>(Shape{}));
  EXPECT_EQ(panic_message([&] { (void)column_stack(scalar); }), "column_stack only supports 1D and 2D arrays");
}

// ---- take ----

template <class T>
class Selection : public ::testing::Test {};
// The selection cases run for double, float and int64.
TYPED_TEST_SUITE(Selection, AllTypes);

TYPED_TEST(Selection, TakeReadsFlatPositionsInOrder) {
  using T = TypeParam;
  const NdArray<T> a = iota<T>(Shape{2, 3});
  // take indexes the flattened logical order and allows repeats; the result is 1-D with one
  // element per index.
  const NdArray<T> t = take(a, Dims{5, 0, 5});
  expect_owned_row_major(t);
  EXPECT_EQ(dims_of(t), (Dims{3}));
  EXPECT_EQ(elements(t), values_of<T>({5, 0, 5}));
  EXPECT_EQ(dims_of(take(a, Dims{})), (Dims{0}));
  // A 0-d array has one element at flat position 0, which can be taken more than once.
  EXPECT_EQ(elements(take(iota<T>(Shape{}), Dims{0, 0})), values_of<T>({0, 0}));
}

TYPED_TEST(Selection, TakeFromAViewUsesLogicalOrder) {
  using T = TypeParam;
  // Rows 1..2, columns 0 and 2 of a 3 x 3 array: 3, 5, 6, 8.
  const NdArray<T> view = iota<T>(Shape{3, 3}).slice_view(Ranges{{1, 1, 2}, {0, 2, 2}});
  // The view reads 3, 5, 6, 8, so flat positions 3, 1, 0 give 8, 5, 3.
  EXPECT_EQ(elements(take(view, Dims{3, 1, 0})), values_of<T>({8, 5, 3}));
}

TYPED_TEST(Selection, TakeStopsOnAnIndexOutOfRange) {
  using T = TypeParam;
  const NdArray<T> a = iota<T>(Shape{2, 3});
  // The message names the bad index and the element count; an empty array rejects even index 0.
  EXPECT_EQ(panic_message([&] { (void)take(a, Dims{0, 6}); }), "take: index 6 is out of range for an array of 6 elements");
  EXPECT_EQ(panic_message([&] { (void)take(iota<T>(Shape{0}), Dims{0}); }),
            "take: index 0 is out of range for an array of 0 elements");
  // A view's count is its own, not its buffer's.
  const NdArray<T> view = iota<T>(Shape{10}).slice_view(Ranges{{0, 1, 4}});
  // The view takes 4 elements (start 0, step 1) from a 10-element base, so 4 is out of range.
  EXPECT_EQ(panic_message([&] { (void)take(view, Dims{4}); }), "take: index 4 is out of range for an array of 4 elements");
}

// ---- boolean_mask ----

struct MaskCase {
  const char* name;
  Dims source;
  std::vector<bool> mask;
  Dims dims;
  // The source is an iota shape and the mask has one entry per index of its first axis; dims and
  // values describe the expected result.
  std::vector<long long> values;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class BooleanMask : public ::testing::TestWithParam<MaskCase> {};

template <class T>
void check_mask(const MaskCase& c) {
  const NdArray<T> a = iota<T>(Shape(c.source));
  // The mask is copied into a plain bool array because std::vector<bool> is packed and has no
  // contiguous bool storage to span over.
  const std::unique_ptr<bool[]> mask(new bool[c.mask.size() + 1]);
  for (std::size_t i = 0; i < c.mask.size(); ++i) mask[i] = c.mask[i];
  const NdArray<T> r = boolean_mask(a, std::span<const bool>(mask.get(), c.mask.size()));
  expect_owned_row_major(r);
  EXPECT_EQ(dims_of(r), c.dims);
  std::vector<T> expected;
  for (long long v : c.values) expected.push_back(T(v));
  EXPECT_EQ(elements(r), expected);
}

TEST_P(BooleanMask, Double) { check_mask<double>(GetParam()); }
TEST_P(BooleanMask, Float) { check_mask<float>(GetParam()); }
TEST_P(BooleanMask, Int64) { check_mask<std::int64_t>(GetParam()); }

// Whole blocks along the first axis are kept: Rows keeps rows 0 and 2 of a 3 x 2 (0, 1 and 4, 5),
// and Blocks3D keeps the second 2 x 2 block (4 to 7).
INSTANTIATE_TEST_SUITE_P(
    Cases, BooleanMask,
    ::testing::Values(MaskCase{"Rows", {3, 2}, {true, false, true}, {2, 2}, {0, 1, 4, 5}},
                      MaskCase{"Vector", {4}, {false, true, true, false}, {2}, {1, 2}},
                      MaskCase{"VectorAllTrue", {3}, {true, true, true}, {3}, {0, 1, 2}},
                      MaskCase{"VectorLastOnly", {5}, {false, false, false, false, true}, {1}, {4}},
                      MaskCase{"VectorFirstOnly", {5}, {true, false, false, false, false}, {1}, {0}},
                      MaskCase{"SingleColumn", {4, 1}, {true, false, false, true}, {2, 1}, {0, 3}},
                      MaskCase{"AllFalse", {3, 2}, {false, false, false}, {0, 2}, {}},
                      MaskCase{"Blocks3D", {2, 2, 2}, {false, true}, {1, 2, 2}, {4, 5, 6, 7}},
                      MaskCase{"EmptyFirstAxis", {0, 3}, {}, {0, 3}, {}},
                      // Empty blocks still count: one result block per true entry.
                      MaskCase{"EmptyBlocks", {3, 0}, {true, false, true}, {2, 0}, {}},
                      MaskCase{"EmptyBlocksAllFalse", {3, 0}, {false, false, false}, {0, 0}, {}},
                      MaskCase{"EmptyInnerAxis3D", {2, 0, 4}, {true, true}, {2, 0, 4}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TYPED_TEST(Selection, BooleanMaskOfAView) {
  using T = TypeParam;
  // Rows 0 and 2 of the stepped view over a 5 x 4 array: rows 0, 2, 4; columns 1, 2.
  const NdArray<T> view = iota<T>(Shape{5, 4}).slice_view(Ranges{{0, 2, 3}, {1, 1, 2}});
  // View rows 0 and 2 are base rows 0 and 4; with columns 1 and 2 that gives 1, 2 and 17, 18.
  const bool mask[] = {true, false, true};
  const NdArray<T> r = boolean_mask(view, std::span<const bool>(mask));
  EXPECT_EQ(dims_of(r), (Dims{2, 2}));
  EXPECT_EQ(elements(r), values_of<T>({1, 2, 17, 18}));
}

TYPED_TEST(Selection, BooleanMaskLengthMustMatchTheFirstAxis) {
  using T = TypeParam;
  const bool two[] = {true, false};
  // The message gives the mask length first, then the first dimension.
  EXPECT_EQ(panic_message([&] { (void)boolean_mask(iota<T>(Shape{3, 2}), std::span<const bool>(two)); }),
            "Boolean mask length 2 must match first dimension 3");
  // A 0-d array counts as having first dimension 0.
  EXPECT_EQ(panic_message([&] { (void)boolean_mask(iota<T>(Shape{}), std::span<const bool>(two, 1)); }),
            "Boolean mask length 1 must match first dimension 0");
}

}  // namespace
}  // namespace marrowdale
