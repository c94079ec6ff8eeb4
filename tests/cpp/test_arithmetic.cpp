// Broadcast walks, the broadcasting and scalar kernels, element functions and map.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "array/broadcast.hpp"
#include "array/map.hpp"
#include "array_testing.hpp"
#include "ops/arithmetic.hpp"
#include "ops/elementwise.hpp"
#include "ops/scalar.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using Dims = std::vector<std::size_t>;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
using Ranges = std::vector<SliceRange>;

// Expected results for IEEE division by zero and for NaN passing through; results are compared
// with same_double, because NaN never equals NaN under ==.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The int64 extremes check that integer kernels wrap modulo 2^64: the expected values include kMax
// + 1 = kMin and kMin * -1 = kMin.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Equal as bit patterns, except that any NaN matches any NaN (so -0.0 differs from +0.0).
bool same_double(double a, double b) {
  // Any NaN matches any NaN, whatever its payload or sign, but a NaN never matches a number.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Comparing the 64-bit patterns instead of using == makes -0.0 and +0.0 differ, so a kernel that
  // loses the sign of a zero is caught.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expect_doubles(const std::vector<double>& got, const std::vector<double>& want) {
  // The sizes are checked first, with ASSERT, so the loop never indexes past the shorter vector; a
  // fatal failure returns from this helper only.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same_double(got[i], want[i])) << "element " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Copies xs into a new Owned array. xs must hold shape.size() values: six for Shape{2, 3}, and one
// for the 0-d shape {}.
NdArray<double> doubles(Shape shape, std::vector<double> xs) {
  OwnedVec<double> data = OwnedVec<double>::copy_of(std::span<const double>(xs));
  return NdArray<double>::from_vec(std::move(shape), std::move(data));
}

// The int64 twin of doubles, used for the wrapping and integer-function cases.
NdArray<std::int64_t> ints(Shape shape, std::vector<std::int64_t> xs) {
  OwnedVec<std::int64_t> data = OwnedVec<std::int64_t>::copy_of(std::span<const std::int64_t>(xs));
  return NdArray<std::int64_t>::from_vec(std::move(shape), std::move(data));
}

// Every array an operation returns is Owned with row-major strides.
template <class T>
void expect_fresh(const NdArray<T>& a, const Dims& dims) {
  // Results must never share an operand's storage, so a strided view operand must not pass its
  // strides on to the output.
  EXPECT_EQ(a.storage().kind(), Storage<T>::kOwned);
  EXPECT_EQ(dims_of(a), dims);
  EXPECT_EQ(a.strides(), a.shape().strides_row_major());
}

// ---- BroadcastIter ----

struct WalkCase {
  const char* name;
  Dims a, b, out;
  // One expected (flat index into a, flat index into b) pair for each output element, in row-major
  // output order.
  Pairs pairs;
};

TEST(BroadcastIterTest, PairsInRowMajorOrder) {
  // Shapes align from the right. In middle unit axis, b {3, 1} acts as {1, 3, 1}, so output (i, j,
  // k) reads a at i*2+k and b at j. Any zero extent in the output gives no pairs.
  const std::vector<WalkCase> cases = {
      {"row over matrix", {3}, {2, 3}, {2, 3}, {{0, 0}, {1, 1}, {2, 2}, {0, 3}, {1, 4}, {2, 5}}},
      {"matrix over row", {2, 3}, {3}, {2, 3}, {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 1}, {5, 2}}},
      {"column by row", {3, 1}, {1, 2}, {3, 2}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},
      {"leading unit axis", {2, 3}, {1, 2, 3}, {1, 2, 3}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}},
      {"middle unit axis", {2, 1, 2}, {3, 1}, {2, 3, 2},
       {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 0}, {3, 0}, {2, 1}, {3, 1}, {2, 2}, {3, 2}}},
      {"0-d with 0-d", {}, {}, {}, {{0, 0}}},
      {"0-d with vector", {}, {3}, {3}, {{0, 0}, {0, 1}, {0, 2}}},
      {"vector with 0-d", {2}, {}, {2}, {{0, 0}, {1, 0}}},
      {"unit with unit", {1, 1}, {1}, {1, 1}, {{0, 0}}},
      {"zero extent against one", {0}, {1}, {0}, {}},
      {"zero extents", {2, 0}, {2, 0}, {2, 0}, {}},
      {"zero extent broadcast", {0, 1}, {3}, {0, 3}, {}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // create gives an empty optional for shapes that don't broadcast; otherwise the walk's shape
    // is the broadcast result.
    auto it = BroadcastIter::create(Shape(c.a), Shape(c.b));
    ASSERT_TRUE(it.has_value());
    EXPECT_EQ(it->shape(), Shape(c.out));
    // remaining starts at the output element count and must fall by exactly one with each pair
    // that next returns.
    EXPECT_EQ(it->remaining(), c.pairs.size());
    Pairs got;
    while (auto p = it->next()) {
      got.push_back(*p);
      EXPECT_EQ(it->remaining(), c.pairs.size() - got.size());
    }
    EXPECT_EQ(got, c.pairs);
    // an exhausted walk stays exhausted
    EXPECT_EQ(it->next(), std::nullopt);
    EXPECT_EQ(it->next(), std::nullopt);
    EXPECT_EQ(it->remaining(), 0u);
  }
}

// Aligned from the right, each axis pair must be equal or contain a 1. {0} against {2} fails
// because 0 is neither 2 nor 1, and {4,2,3} against {5,1,1} fails on 4 against 5.
TEST(BroadcastIterTest, IncompatibleShapesGiveNone) {
  EXPECT_FALSE(BroadcastIter::create(Shape{2, 3}, Shape{3, 2}).has_value());
  EXPECT_FALSE(BroadcastIter::create(Shape{2}, Shape{3}).has_value());
  EXPECT_FALSE(BroadcastIter::create(Shape{0}, Shape{2}).has_value());
  EXPECT_FALSE(BroadcastIter::create(Shape{4, 2, 3}, Shape{5, 1, 1}).has_value());
}

// ---- binary_op_copy ----

TEST(BinaryOpCopyTest, Float64Values) {
  const auto sub = ops::binary_op_copy(doubles({2}, {5, 7}), doubles({2}, {1, 2}), ops::Sub{});
  expect_fresh(sub, {2});
  expect_doubles(elements(sub), {4, 5});

  // IEEE results are expected: 1/0 = inf, -1/0 = -inf and 0/0 = NaN.
  const auto div = ops::binary_op_copy(doubles({3}, {1, -1, 0}), doubles({3}, {0, 0, 0}), ops::Div{});
  expect_doubles(elements(div), {kInf, -kInf, kNaN});

  // a is the left operand: element (i, j) = a[i] - b[j]
  const auto outer = ops::binary_op_copy(doubles({3, 1}, {10, 20, 30}), doubles({1, 2}, {1, 2}), ops::Sub{});
  // {3, 1} against {1, 2} gives {3, 2}: row i is 10(i+1) - 1 and 10(i+1) - 2.
  expect_fresh(outer, {3, 2});
  expect_doubles(elements(outer), {9, 8, 19, 18, 29, 28});

  // A 0-d left operand is spread over b: 2/1, 2/2, 2/4.
  const auto scalar = ops::binary_op_copy(doubles({}, {2}), doubles({3}, {1, 2, 4}), ops::Div{});
  expect_fresh(scalar, {3});
  expect_doubles(elements(scalar), {2, 1, 0.5});

  // Two 0-d operands give a 0-d result that holds exactly one element.
  const auto both_0d = ops::binary_op_copy(doubles({}, {2}), doubles({}, {3}), ops::Mul{});
  expect_fresh(both_0d, {});
  expect_doubles(elements(both_0d), {6});

  // Zero-extent results still come back as fresh Owned arrays of the broadcast shape: {0} against
  // {1} gives {0}.
  expect_fresh(ops::binary_op_copy(doubles({0}, {}), doubles({1}, {1}), ops::Add{}), {0});
  expect_fresh(ops::binary_op_copy(doubles({2, 0}, {}), doubles({2, 0}, {}), ops::Add{}), {2, 0});
}

TEST(BinaryOpCopyTest, Int64Wraps) {
  // Wrapping addition: kMax + 1 becomes kMin and kMin + 1 stays kMin + 1.
  const auto add = ops::binary_op_copy(ints({3}, {kMax, kMin, 5}), ints({1}, {1}), ops::Add{});
  EXPECT_EQ(elements(add), (std::vector<std::int64_t>{kMin, kMin + 1, 6}));
  // kMin - 1 wraps to kMax, and 0 - kMin wraps back to kMin.
  const auto sub = ops::binary_op_copy(ints({2}, {kMin, 0}), ints({2}, {1, kMin}), ops::Sub{});
  EXPECT_EQ(elements(sub), (std::vector<std::int64_t>{kMax, kMin}));
  // A 0-d -1 on the right negates each element, and -kMin wraps back to kMin.
  const auto mul = ops::binary_op_copy(ints({3}, {kMin, kMax, 3}), ints({}, {-1}), ops::Mul{});
  expect_fresh(mul, {3});
  EXPECT_EQ(elements(mul), (std::vector<std::int64_t>{kMin, -kMax, -3}));
}

// A strided view and its contiguous copy must give identical results, which shows that the kernels
// read operands through their strides.
TEST(BinaryOpCopyTest, ViewOperandsReadLikeTheirCopies) {
  const NdArray<double> base = iota<double>(Shape{4, 4});
  const NdArray<double> view = base.slice_view(Ranges{{0, 2, 2}, {1, 2, 2}});  // 1 3 / 9 11
  const NdArray<double> copy = view.to_contiguous();
  // Read as start, step and count, the range takes 0 and 1, so the product with 1 3 / 9 11 is 0,
  // 3, 0, 11.
  const NdArray<double> row = iota<double>(Shape{2}).slice_view(Ranges{{0, 1, 2}});
  for (const NdArray<double>* left : {&view, &copy}) {
    // The row [100, 200] is spread over both rows: 1+100, 3+200, 9+100, 11+200.
    const auto r = ops::binary_op_copy(*left, doubles({2}, {100, 200}), ops::Add{});
    expect_fresh(r, {2, 2});
    expect_doubles(elements(r), {101, 203, 109, 211});
    // The column {2, 1} sits on the left: 100-1, 100-3, 200-9, 200-11.
    const auto s = ops::binary_op_copy(doubles({2, 1}, {100, 200}), *left, ops::Sub{});
    expect_doubles(elements(s), {99, 97, 191, 189});
    const auto t = ops::binary_op_copy(*left, row, ops::Mul{});
    expect_doubles(elements(t), {0, 3, 0, 11});
  }
  // Passing the same view as both operands squares each element.
  const auto both = ops::binary_op_copy(view, view, ops::Mul{});
  expect_doubles(elements(both), {1, 9, 81, 121});
}

TEST(BinaryOpCopyTest, IncompatibleShapesStop) {
  // Incompatible shapes stop with a Panic and this message instead of returning a result.
  EXPECT_EQ(panic_message([] {
              (void)ops::binary_op_copy(iota<double>(Shape{2, 3}), iota<double>(Shape{3, 2}), ops::Add{});
            }),
            "Shapes are not broadcast-compatible");
  EXPECT_EQ(panic_message([] { (void)ops::binary_op_copy(ints({2}, {1, 2}), ints({3}, {1, 2, 3}), ops::Mul{}); }),
            "Shapes are not broadcast-compatible");
}

// ---- binary_op_inplace ----

TEST(BinaryOpInplaceTest, EqualShapesUpdateTheOwnedBuffer) {
  NdArray<double> a = doubles({2, 3}, {1, 2, 3, 4, 5, 6});
  // The data pointer is taken before a is moved in; with equal shapes the result must reuse this
  // exact buffer.
  const double* buffer = a.as_slice_unchecked().data();
  const auto r = ops::binary_op_inplace(std::move(a), doubles({2, 3}, {6, 5, 4, 3, 2, 1}), ops::Sub{});
  EXPECT_EQ(r.as_slice_unchecked().data(), buffer);
  expect_fresh(r, {2, 3});
  expect_doubles(elements(r), {-5, -3, -1, 1, 3, 5});
}

TEST(BinaryOpInplaceTest, EqualShapesWithViewB) {
  // Only a has to be Owned; b may be a strided view (1 3 / 9 11), which gives 1/1, 1/3, 1/9, 1/11.
  NdArray<double> a = doubles({2, 2}, {1, 1, 1, 1});
  const double* buffer = a.as_slice_unchecked().data();
  const NdArray<double> b = iota<double>(Shape{4, 4}).slice_view(Ranges{{0, 2, 2}, {1, 2, 2}});
  const auto r = ops::binary_op_inplace(std::move(a), b, ops::Div{});
  EXPECT_EQ(r.as_slice_unchecked().data(), buffer);
  expect_doubles(elements(r), {1.0, 1.0 / 3, 1.0 / 9, 1.0 / 11});
}

// Whenever a's and b's shapes differ, a new array is returned even though a is Owned. This holds
// even when the result keeps a's shape (0-d b) or a's element count (leading unit axis).
TEST(BinaryOpInplaceTest, DifferentShapesGiveANewArray) {
  struct Case {
    const char* name;
    Dims a, b, out;
    std::vector<double> want;  // a - b
  };
  const std::vector<Case> cases = {
      {"row", {2, 3}, {3}, {2, 3}, {0, 0, 0, 3, 3, 3}},
      {"leading unit axis", {2, 3}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0, 0, 0, 0}},
      {"a grows", {3}, {2, 3}, {2, 3}, {0, 0, 0, -3, -3, -3}},
      {"0-d b", {2, 3}, {}, {2, 3}, {0, 1, 2, 3, 4, 5}},
      {"zero extent", {0, 3}, {3}, {0, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray<double> a = iota<double>(Shape(c.a));
    const double* buffer = a.as_slice_unchecked().data();
    const auto r = ops::binary_op_inplace(std::move(a), iota<double>(Shape(c.b)), ops::Sub{});
    expect_fresh(r, c.out);
    // The pointer check is skipped only for the zero-extent case, the one case with no expected
    // elements.
    if (!c.want.empty()) {
      EXPECT_NE(r.as_slice_unchecked().data(), buffer);
    }
    expect_doubles(elements(r), c.want);
  }
}

// Ownership is demanded only on the equal-shape path. With a broadcast b the result goes into a
// new array, so external memory, foreign buffers and views are accepted there.
TEST(BinaryOpInplaceTest, ReadOnlyAStopsOnlyWhenShapesAreEqual) {
  std::vector<double> memory = {1, 2, 3, 4, 5, 6};
  // Both makers wrap the same memory without owning it. Each call builds a fresh array, because
  // every operation takes its own a.
  auto external = [&] { return NdArray<double>::from_external(ForeignRef(), memory.data(), Shape{2, 3}); };
  auto buffer = [&] { return NdArray<double>::from_buffer_view(ForeignBuffer(), memory.data(), 6, Shape{2, 3}); };
  auto view = [] { return iota<double>(Shape{4, 3}).slice_view(Ranges{{0, 2, 2}, {0, 1, 3}}); };  // 0 1 2 / 6 7 8

  struct Maker {
    const char* name;
    std::function<NdArray<double>()> make;
    std::vector<double> plus_row;  // + [10, 20, 30]
  };
  const std::vector<Maker> makers = {
      {"external", external, {11, 22, 33, 14, 25, 36}},
      {"buffer", buffer, {11, 22, 33, 14, 25, 36}},
      {"view", view, {10, 21, 32, 16, 27, 38}},
  };
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.name);
    // Equal shapes {2, 3} take the in-place path, so non-Owned storage must stop here.
    EXPECT_EQ(panic_message([&] {
                (void)ops::binary_op_inplace(m.make(), iota<double>(Shape{2, 3}), ops::Add{});
              }),
              "binary_op_inplace: a must be owned");
    const auto r = ops::binary_op_inplace(m.make(), doubles({3}, {10, 20, 30}), ops::Add{});
    expect_fresh(r, {2, 3});
    expect_doubles(elements(r), m.plus_row);
  }
  // nothing was written through the read-only storage
  EXPECT_EQ(memory, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(BinaryOpInplaceTest, IncompatibleShapesStop) {
  // The broadcast check also runs on the in-place path and gives the same message as the copying
  // form.
  EXPECT_EQ(panic_message([] {
              (void)ops::binary_op_inplace(iota<double>(Shape{2, 3}), iota<double>(Shape{3, 2}), ops::Add{});
            }),
            "Shapes are not broadcast-compatible");
}

// ---- scalar operations ----

TEST(ScalarOpsTest, CopyingForms) {
  const NdArray<double> a = doubles({2}, {1, 2});
  // The left forms compute scalar - element (10-1, 10-2), while scalar_op_copy with Sub computes
  // element - scalar (1-10, 2-10).
  expect_doubles(elements(ops::scalar_sub_left(10, a)), {9, 8});
  expect_doubles(elements(ops::scalar_op_copy(a, 10.0, ops::Sub{})), {-9, -8});
  // Dividing 1 by a signed zero keeps the sign: 1/-0.0 is -inf and 1/+0.0 is +inf.
  expect_doubles(elements(ops::scalar_div_left(1.0, doubles({2}, {-0.0, 0.0}))), {-kInf, kInf});
  expect_doubles(elements(ops::scalar_op_copy(doubles({3}, {1, -1, 0}), 0.0, ops::Div{})), {kInf, -kInf, kNaN});
  // The copying forms leave their input unchanged.
  expect_doubles(elements(a), {1, 2});

  const NdArray<double> view = iota<double>(Shape{3, 3}).slice_view(Ranges{{1, 1, 2}, {0, 2, 2}});  // 3 5 / 6 8
  // Each element of 3 5 / 6 8 is doubled into a fresh Owned 2 x 2: 6, 10, 12, 16.
  const auto r = ops::scalar_mul_left(2.0, view);
  expect_fresh(r, {2, 2});
  expect_doubles(elements(r), {6, 10, 12, 16});
}

TEST(ScalarOpsTest, InPlaceKeepsTheBuffer) {
  NdArray<double> a = doubles({2, 2}, {1, 2, 3, 4});
  const double* buffer = a.as_slice_unchecked().data();
  // add, sub, mul and div each take the array and return it with the same buffer: ((x+1)-1)*3/2
  // maps 1 to 1.5 and 4 to 6.
  NdArray<double> r = ops::div(ops::mul(ops::sub(ops::add(std::move(a), 1), 1), 3), 2);
  EXPECT_EQ(r.as_slice_unchecked().data(), buffer);
  expect_fresh(r, {2, 2});
  expect_doubles(elements(r), {1.5, 3, 4.5, 6});
}

// The in-place scalar forms have no copying fallback, so every non-Owned input stops with the same
// message.
TEST(ScalarOpsTest, InPlaceOnReadOnlyStorageStops) {
  std::vector<double> memory = {1, 2, 3};
  const char* kMessage = "scalar_op_inplace: arr must be owned";
  auto external = [&] { return NdArray<double>::from_external(ForeignRef(), memory.data(), Shape{3}); };
  auto buffer = [&] { return NdArray<double>::from_buffer_view(ForeignBuffer(), memory.data(), 3, Shape{3}); };
  EXPECT_EQ(panic_message([&] { (void)ops::add(external(), 1); }), kMessage);
  EXPECT_EQ(panic_message([&] { (void)ops::mul(buffer(), 2); }), kMessage);
  EXPECT_EQ(panic_message([] { (void)ops::sub(iota<double>(Shape{6}).slice_view(Ranges{{0, 2, 3}}), 1); }), kMessage);
  // Even a view covering its whole base in order (start 0, step 1, count 3) counts as not Owned.
  EXPECT_EQ(panic_message([] { (void)ops::div(iota<double>(Shape{3}).slice_view(Ranges{{0, 1, 3}}), 1); }), kMessage);
  // The memory is unchanged, so nothing was written before the Panic.
  EXPECT_EQ(memory, (std::vector<double>{1, 2, 3}));
}

// ---- element functions ----

TEST(ElementwiseTest, Clip) {
  struct Case {
    const char* name;
    double lo, hi;
    std::vector<double> in, out;
  };
  // The outputs follow this rule: x below lo gives lo, otherwise x above hi gives hi, otherwise x.
  // With lo 5 and hi 1, 3 gives 5 but 5 gives 1. Comparisons with NaN are false, so NaN values and
  // NaN bounds pass through.
  const std::vector<Case> cases = {
      {"ordinary", 0, 2, {-1, 0, 1, 2, 3, kNaN}, {0, 0, 1, 2, 2, kNaN}},
      {"lo above hi", 5, 1, {0, 1, 3, 5, 10, kNaN}, {5, 5, 5, 1, 1, kNaN}},
      {"NaN lo never applies", kNaN, 2, {-100, 2, 5, kNaN}, {-100, 2, 2, kNaN}},
      {"infinite bounds", -kInf, kInf, {-kInf, -0.0, kInf}, {-kInf, -0.0, kInf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input becomes a one-axis array of its own length.
    expect_doubles(elements(map(doubles({c.in.size()}, c.in), ops::Clip{c.lo, c.hi})), c.out);
  }
}

// A NaN upper bound never applies: every element not below lo passes unchanged.
TEST(ElementwiseTest, ClipWithNaNUpperBound) {
  // With hi NaN, only the lower bound acts: -1 becomes 0, and inf and NaN stay.
  expect_doubles(elements(map(doubles({5}, {-1, 0, 5, kInf, kNaN}), ops::Clip{0, kNaN})), {0, 0, 5, kInf, kNaN});
  expect_doubles(elements(map(doubles({3}, {-1, 5, -kInf}), ops::Clip{kNaN, kNaN})), {-1, 5, -kInf});
}

TEST(ElementwiseTest, SignAbsNeg) {
  const NdArray<double> a = doubles({6}, {0.0, -0.0, kNaN, 3.5, -kInf, 1e-320});
  // Sign gives +0.0 for both zeros and for NaN, and 1 for the subnormal 1e-320; the bit comparison
  // would reject -0.0.
  expect_doubles(elements(map(a, ops::Sign{})), {0.0, 0.0, 0.0, 1.0, -1.0, 1.0});
  // Abs clears the sign of -0.0 and keeps the subnormal exactly.
  expect_doubles(elements(map(a, ops::Abs{})), {0.0, 0.0, kNaN, 3.5, kInf, 1e-320});
  // Neg flips the sign bit, so the zeros trade signs.
  expect_doubles(elements(map(a, ops::Neg{})), {-0.0, 0.0, kNaN, -3.5, kInf, -1e-320});
  // The float results are checked with signbit, since expect_doubles takes doubles.
  const auto neg32 = map(NdArray<float>::from_vec(Shape{2}, OwnedVec<float>{0.0f, -0.0f}), ops::Neg{});
  EXPECT_TRUE(std::signbit(elements(neg32)[0]));
  EXPECT_FALSE(std::signbit(elements(neg32)[1]));
}

TEST(ElementwiseTest, IntegerFunctions) {
  const NdArray<std::int64_t> a = ints({5}, {kMin, kMax, 0, -7, (std::int64_t{1} << 53) + 1});
  // NegInt wraps: -kMin is kMin again, while -kMax fits.
  EXPECT_EQ(elements(map(a, ops::NegInt{})),
            (std::vector<std::int64_t>{kMin, -kMax, 0, 7, -((std::int64_t{1} << 53) + 1)}));
  const auto f = map(a, ops::IntToFloat{});
  // IntToFloat changes the element type, and this is checked at compile time.
  static_assert(std::is_same_v<std::decay_t<decltype(f)>, NdArray<double>>);
  expect_fresh(f, {5});
  // nearest, ties to even: 2^53 + 1 lies halfway between 2^53 and 2^53 + 2
  expect_doubles(elements(f), {-0x1p63, 0x1p63, 0, -7, 0x1p53});
  // 2^53 + 3 lies halfway between 2^53 + 2 and 2^53 + 4; ties to even picks 2^53 + 4, and the
  // negative case rounds symmetrically.
  expect_doubles(elements(map(ints({2}, {(std::int64_t{1} << 53) + 3, -((std::int64_t{1} << 53) + 3)}), ops::IntToFloat{})),
                 {0x1p53 + 4, -(0x1p53 + 4)});
}

TEST(ElementwiseTest, Rpow) {
  // Rpow{b} raises the constant b to each element: 2^0 = 1, 2^3 = 8, 2^-1 = 0.5.
  expect_doubles(elements(map(doubles({3}, {0, 3, -1}), ops::Rpow{2})), {1, 8, 0.5});
  // A negative base gives NaN for the exponent 0.5 but a finite -0.125 for the integer exponent
  // -1.
  expect_doubles(elements(map(doubles({2}, {0.5, -1}), ops::Rpow{-8})), {kNaN, -0.125});
  // Zero to a negative power is +inf, and 0^0 is 1.
  expect_doubles(elements(map(doubles({2}, {-1, 0}), ops::Rpow{0.0})), {kInf, 1});
}

// ---- map ----

TEST(MapTest, SteppedViewGivesAnOwnedRowMajorArray) {
  const NdArray<double> base = iota<double>(Shape{4, 4});
  const NdArray<double> view = base.slice_view(Ranges{{0, 2, 2}, {1, 2, 2}});  // 1 3 / 9 11
  // This guard makes sure the slice really is strided, so map goes down its non-contiguous path.
  ASSERT_EQ(view.storage().kind(), Storage<double>::kStrided);
  std::vector<double> seen;
  const auto r = map(view, [&](double x) {
    seen.push_back(x);
    return x * 10;
  });
  expect_fresh(r, {2, 2});
  expect_doubles(seen, {1, 3, 9, 11});  // called once per element, in logical order
  expect_doubles(elements(r), {10, 30, 90, 110});

  // The range (start 1, step 3, count 2) picks 1 and 4; map may change the element type from int64
  // to double.
  const NdArray<std::int64_t> ints_view = iota<std::int64_t>(Shape{7}).slice_view(Ranges{{1, 3, 2}});
  const auto widened = map(ints_view, ops::IntToFloat{});
  expect_fresh(widened, {2});
  expect_doubles(elements(widened), {1, 4});
}

TEST(MapTest, ZeroDimensionalAndEmpty) {
  int calls = 0;
  // A 0-d array holds one element, so f runs once; the comma operator counts the call and yields x
  // + 1.
  const auto scalar = map(doubles({}, {4}), [&](double x) { return ++calls, x + 1; });
  expect_fresh(scalar, {});
  expect_doubles(elements(scalar), {5});
  EXPECT_EQ(calls, 1);
  // Zero-extent shapes call f zero times but still give a fresh array of that shape.
  const auto empty = map(iota<double>(Shape{3, 0, 2}), [&](double x) { return ++calls, x; });
  expect_fresh(empty, {3, 0, 2});
  EXPECT_EQ(calls, 1);
  // A range taking 0 elements from position 4 gives an empty {0} view.
  const auto empty_view = map(iota<double>(Shape{4}).slice_view(Ranges{{4, 1, 0}}), [&](double x) { return ++calls, x; });
  expect_fresh(empty_view, {0});
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace marrowdale
