// Statistics of the core that Python does not reach directly: the gamma function, ranks, and the
// reductions over views with several runs (any strides).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "array_testing.hpp"
#include "stats/correlation.hpp"
#include "stats/gamma.hpp"
#include "stats/stats.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using Ranges = std::vector<SliceRange>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

NdArray<double> vec(std::vector<double> xs) {
  return NdArray<double>::from_vec(Shape::d1(xs.size()), OwnedVec<double>::copy_of(xs));
}

// ---- gamma ----

struct GammaCase {
  double x;
  double expected;
};

// The values of the Lanczos formula evaluated operation by operation (with this C library's exp,
// pow and sin), not the true Γ: Γ(1) comes out one unit low, Γ(5) as 23.999999999999996.
class GammaExact : public ::testing::TestWithParam<GammaCase> {};

TEST_P(GammaExact, MatchesTheFormulaBitForBit) {
  const GammaCase c = GetParam();
  EXPECT_EQ(bits(stats::gamma(c.x)), bits(c.expected)) << "x = " << c.x << ": " << stats::gamma(c.x);
}

INSTANTIATE_TEST_SUITE_P(
    Points, GammaExact,
    ::testing::Values(GammaCase{0.5, 0x1.c5bf891b4ef6ap+0},      // √π to the last bit
                      GammaCase{1.0, 0x1.ffffffffffffep-1},      // 0.9999999999999998
                      GammaCase{1.5, 0x1.c5bf891b4ef70p-1},
                      GammaCase{2.0, 0x1.0000000000001p+0},
                      GammaCase{5.0, 0x1.7ffffffffffffp+4},      // 23.999999999999996
                      GammaCase{10.0, 0x1.626000000001ap+18},
                      GammaCase{0.1, 0x1.306ea7b280d8ap+3},
                      GammaCase{1e-10, 0x1.2a05f1ffb61dep+33},
                      GammaCase{20.3, 0x1.0801f0a273c99p+58},
                      GammaCase{141.0, 0x1.026b1c06b68bep+801},
                      GammaCase{142.0, 0x1.1ca9fcdf65160p+808},
                      // reflection below 0.5
                      GammaCase{-0.5, -0x1.c5bf891b4ef65p+1},    // -3.5449077018110295
                      GammaCase{-1.5, 0x1.2e7fb0bcdf4ecp+1},
                      GammaCase{-2.5, -0x1.e3ff812e32181p-1},
                      GammaCase{-0.0001, -0x1.38849e571b367p+13}));

TEST(Gamma, AccurateToAboutFifteenDigitsOnFactorials) {
  double factorial = 1.0;  // (n - 1)!, exact in float64 up to 22!
  for (int n = 1; n <= 23; ++n) {
    EXPECT_NEAR(stats::gamma(n) / factorial, 1.0, 1e-14) << "n = " << n;
    factorial *= n;
  }
}

TEST(Gamma, OverflowsEarlyAndHasNoGuard) {
  // t^(x - 0.5) overflows from about 142.2 on although Γ is finite up to about 171.6.
  EXPECT_EQ(stats::gamma(142.0), 0x1.1ca9fcdf65160p+808);
  EXPECT_EQ(stats::gamma(150.0), kInf);
  EXPECT_EQ(stats::gamma(171.0), kInf);
  // e^(-t) underflows to 0 above about 738.6: 0 × inf.
  EXPECT_TRUE(std::isnan(stats::gamma(800.0)));
  EXPECT_TRUE(std::isnan(stats::gamma(kInf)));
  EXPECT_TRUE(std::isnan(stats::gamma(kNaN)));
}

TEST(Gamma, NonPositiveIntegersStop) {
  for (double x : {0.0, -0.0, -1.0, -3.0, -1e300, -kInf}) {
    EXPECT_EQ(panic_message([&] { stats::gamma(x); }), "gamma undefined for non-positive integers") << x;
  }
  // Close to a pole is not at it.
  EXPECT_TRUE(std::isfinite(stats::gamma(-3.0000001)));
}

// ---- ranks ----

struct RankCase {
  std::vector<double> values;
  std::vector<double> ranks;
};

class Ranks : public ::testing::TestWithParam<RankCase> {};

TEST_P(Ranks, AverageRankForTies) {
  const RankCase& c = GetParam();
  const NdArray<double> r = stats::ranks(vec(c.values));
  EXPECT_EQ(dims_of(r), std::vector<std::size_t>{c.values.size()});
  EXPECT_EQ(elements(r), c.ranks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ranks,
    ::testing::Values(RankCase{{10, 20, 20, 30}, {1, 2.5, 2.5, 4}},
                      RankCase{{3, 1, 2}, {3, 1, 2}},
                      RankCase{{5, 5, 5}, {2, 2, 2}},
                      RankCase{{}, {}},
                      RankCase{{-0.0, 0.0, -1.0}, {2.5, 2.5, 1}},  // the zeros tie
                      // NaN equals nothing: each NaN is ranked alone, after every number, in order
                      RankCase{{kNaN, 2, kNaN, 1, 2}, {4, 2.5, 5, 1, 2.5}},
                      RankCase{{kNaN, kNaN}, {1, 2}}));

TEST(Ranks, RequiresOneDimension) {
  const NdArray<double> m = NdArray<double>::from_vec(Shape::d2(2, 2), OwnedVec<double>{1, 2, 3, 4});
  EXPECT_EQ(panic_message([&] { stats::ranks(m); }), "Array must be 1d (left: 2, right: 1)");
  const NdArray<double> scalar = NdArray<double>::filled(Shape(), 1.0);
  EXPECT_EQ(panic_message([&] { stats::ranks(scalar); }), "Array must be 1d (left: 0, right: 1)");
}

TEST(Ranks, OfAViewAreThoseOfItsElements) {
  const NdArray<double> base = vec({9, 1, 7, 1, 5, 3});
  const NdArray<double> view = base.slice_view(Ranges{{1, 2, 3}});  // 1, 1, 3
  EXPECT_EQ(elements(stats::ranks(view)), (std::vector<double>{1.5, 1.5, 3}));
}

// ---- reductions over views ----

// A 6 x 8 array with repeats, both zeros and NaNs, and views of it whose elements are not one
// contiguous run: every reduction of a view equals that of its contiguous copy, bit for bit.
NdArray<double> mixed_matrix() {
  std::vector<double> xs;
  for (int i = 0; i < 48; ++i) {
    const int k = (i * 37) % 11;
    xs.push_back(k == 0 ? 0.0 : k == 1 ? -0.0 : k == 2 ? kNaN : (k - 6) * 0.25);
  }
  return NdArray<double>::from_vec(Shape::d2(6, 8), OwnedVec<double>::copy_of(xs));
}

class ViewReductions : public ::testing::TestWithParam<Ranges> {};

TEST_P(ViewReductions, EqualThoseOfTheContiguousCopy) {
  const NdArray<double> base = mixed_matrix();
  const NdArray<double> view = base.slice_view(GetParam());
  ASSERT_TRUE(view.storage().is_strided());
  const NdArray<double> copy = view.to_contiguous();
  EXPECT_EQ(bits(stats::sum(view)), bits(stats::sum(copy)));
  EXPECT_EQ(bits(stats::mean(view)), bits(stats::mean(copy)));
  EXPECT_EQ(bits(stats::var(view)), bits(stats::var(copy)));
  EXPECT_EQ(bits(stats::minimum(view)), bits(stats::minimum(copy)));
  EXPECT_EQ(bits(stats::maximum(view)), bits(stats::maximum(copy)));
  EXPECT_EQ(stats::any(view), stats::any(copy));
  EXPECT_EQ(stats::all(view), stats::all(copy));
  EXPECT_EQ(bits(stats::median(view)), bits(stats::median(copy)));
  EXPECT_EQ(bits(stats::quantile(view, 0.3)), bits(stats::quantile(copy, 0.3)));
  const std::vector<double> qs{0.0, 0.1, 0.5, 0.77, 1.0};
  EXPECT_EQ(elements(stats::quantiles(view, qs)).size(), qs.size());
  const std::vector<double> from_view = elements(stats::quantiles(view, qs));
  const std::vector<double> from_copy = elements(stats::quantiles(copy, qs));
  for (std::size_t i = 0; i < qs.size(); ++i) EXPECT_EQ(bits(from_view[i]), bits(from_copy[i])) << qs[i];
  if (view.size() != 0) {
    EXPECT_EQ(bits(stats::mode(view)), bits(stats::mode(copy)));
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, ViewReductions,
                         ::testing::Values(Ranges{{0, 2, 3}, {1, 1, 6}},    // every other row, inner columns
                                           Ranges{{1, 1, 5}, {0, 3, 3}},    // stepped columns
                                           Ranges{{5, 1, 1}, {7, 1, 1}},    // a single element
                                           Ranges{{0, 1, 6}, {2, 1, 0}}));  // no elements

TEST(ViewReductions, FloatViewsReadInPlace) {
  const NdArray<float> base = from_values<float>(Shape::d2(3, 4), {0, 5, -2, 7, 1, -9, 4, 4, 8, 3, 6, -1});
  const NdArray<float> view = base.slice_view(Ranges{{0, 2, 2}, {1, 2, 2}});  // 5, 7, 3, -1
  EXPECT_EQ(stats::sum(view), 14.0);
  EXPECT_EQ(stats::minimum(view), -1.0f);
  EXPECT_EQ(stats::maximum(view), 7.0f);
  EXPECT_EQ(stats::var(view), 8.75);
  EXPECT_TRUE(stats::all(view));
}

}  // namespace
}  // namespace marrowdale
