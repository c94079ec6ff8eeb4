// Shape: element counts, row-major strides and the broadcasting rule.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "array/ndarray.hpp"
#include "array/shape.hpp"
#include "base/panic.hpp"

namespace marrowdale {
namespace {

using Dims = std::vector<std::size_t>;

// Shape is checked in three ways. Broadcasting is run in both argument orders against either the
// expected dims or nullopt for an incompatible pair. Row-major strides, element counts and ndim
// are checked against a table of cases. size() must throw SizeError when the element count
// overflows, or when an empty shape's other lengths would push byte strides out of the signed
// range. BroadcastCase and StridesCase each hold one table row, and their PrintTo overloads let
// gtest name a failing case by its shapes.
struct BroadcastCase {
  Dims a;
  Dims b;
  std::optional<Dims> expected;
};

void PrintTo(const BroadcastCase& c, std::ostream* os) {
  *os << Shape(c.a).to_string() << " with " << Shape(c.b).to_string();
}

class ShapeBroadcast : public ::testing::TestWithParam<BroadcastCase> {};

TEST_P(ShapeBroadcast, FollowsNumpyRuleInBothOrders) {
  const BroadcastCase& c = GetParam();
  // Swapping the arguments must give the same result; shapes are aligned from their last
  // dimension.
  for (const auto& [x, y] : {std::pair{c.a, c.b}, std::pair{c.b, c.a}}) {
    const auto got = Shape::broadcast(Shape(x), Shape(y));
    ASSERT_EQ(got.has_value(), c.expected.has_value())
        << Shape(x).to_string() << " with " << Shape(y).to_string();
    if (got) {
      EXPECT_EQ(got->dims, *c.expected) << Shape(x).to_string() << " with " << Shape(y).to_string();
    }
  }
}

// {0} with {1} gives {0}, because a length of 1 stretches to any length, zero included. {0} with
// {3} fails, since the lengths differ and neither is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeBroadcast,
    ::testing::Values(BroadcastCase{{2, 1}, {3}, Dims{2, 3}},           //
                      BroadcastCase{{}, {4}, Dims{4}},                  //
                      BroadcastCase{{}, {}, Dims{}},                    //
                      BroadcastCase{{2}, {3}, std::nullopt},            //
                      BroadcastCase{{0}, {1}, Dims{0}},                 //
                      BroadcastCase{{0}, {3}, std::nullopt},            //
                      BroadcastCase{{5, 1, 4}, {3, 1}, Dims{5, 3, 4}},  //
                      BroadcastCase{{1, 1}, {7, 1, 1}, Dims{7, 1, 1}},  //
                      BroadcastCase{{2, 3}, {3, 3}, std::nullopt},      //
                      BroadcastCase{{4, 3}, {2, 4, 3}, Dims{2, 4, 3}}));

struct StridesCase {
  Dims dims;
  Dims strides;
  std::size_t size;
};

void PrintTo(const StridesCase& c, std::ostream* os) { *os << Shape(c.dims).to_string(); }

class ShapeRowMajor : public ::testing::TestWithParam<StridesCase> {};

TEST_P(ShapeRowMajor, StridesAndSize) {
  const StridesCase& c = GetParam();
  const Shape s(c.dims);
  EXPECT_EQ(s.strides_row_major(), c.strides);
  EXPECT_EQ(s.size(), c.size);
  EXPECT_EQ(s.ndim(), c.dims.size());
}

// Each stride is the product of the later lengths: {2, 3, 4} gives 12, 4, 1. A zero length still
// gives {2, 0, 3} a stride of 3 after it, and the empty shape has size 1.
INSTANTIATE_TEST_SUITE_P(Cases, ShapeRowMajor,
                         ::testing::Values(StridesCase{{2, 0, 3}, {0, 3, 1}, 0},  //
                                           StridesCase{{5}, {1}, 5},              //
                                           StridesCase{{}, {}, 1},                //
                                           StridesCase{{2, 3, 4}, {12, 4, 1}, 24},
                                           StridesCase{{3, 1, 2}, {2, 2, 1}, 6},  //
                                           StridesCase{{0}, {1}, 0}));

TEST(Shape, ConstructorsAndFormatting) {
  EXPECT_EQ(Shape::d1(7).dims, (Dims{7}));
  EXPECT_EQ(Shape::d2(2, 5).dims, (Dims{2, 5}));
  EXPECT_EQ(Shape({2, 3}).to_string(), "[2, 3]");
  EXPECT_EQ(Shape().to_string(), "[]");
  EXPECT_EQ(Shape{9}.to_string(), "[9]");
}

TEST(Shape, ElementCountOverflowIsSizeError) {
  // big is 2^33, so big*big is 2^66, beyond 64-bit size_t.
  const std::size_t big = std::size_t{1} << 33;
  EXPECT_THROW((void)Shape({big, big}).size(), SizeError);
  EXPECT_THROW((void)Shape({3, big, big, 1}).size(), SizeError);
  // Allocating constructors meet the same failure before allocating anything.
  EXPECT_THROW((void)NdArray<double>::zeros(Shape{big, big}), SizeError);
  EXPECT_THROW((void)NdArray<std::int64_t>::filled(Shape{big, big}, 1), SizeError);
  // A zero length empties the array wherever it stands ...
  const std::size_t longest_empty = static_cast<std::size_t>(PTRDIFF_MAX) / 8;
  EXPECT_EQ(Shape({big, longest_empty / big, 0}).size(), 0u);
  EXPECT_EQ(Shape({0, longest_empty}).size(), 0u);
  EXPECT_EQ(NdArray<float>::zeros(Shape{big, 0, longest_empty / big}).size(), 0u);
  // ... but the other lengths must still keep its byte strides within the signed range that the
  // buffer protocol and the interpreter use, although nothing is allocated.
  EXPECT_THROW((void)Shape({big, big, 0}).size(), SizeError);
  EXPECT_THROW((void)Shape({0, longest_empty + 1}).size(), SizeError);
  EXPECT_THROW((void)NdArray<float>::zeros(Shape{big, 0, big}), SizeError);
  // A count just inside the representable range is fine.
  const std::size_t half = std::size_t{1} << 32;
  // 2^32 * (2^32 - 1) = 2^64 - 2^32, which is just under 2^64.
  EXPECT_EQ(Shape({half, half - 1}).size(), half * (half - 1));
}

}  // namespace
}  // namespace marrowdale
