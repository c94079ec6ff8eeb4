// Distance metrics (the working, output and metric distances, their length rules and NaN handling),
// unit rows, kernel profiles and normalisation constants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "spatial/common.hpp"
#include "spatial_testing.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using spatial::DistanceMetric;
using spatial::KernelType;

template <class T>
class MetricTest : public ::testing::Test {};
TYPED_TEST_SUITE(MetricTest, FloatTypes);

template <class T>
T reduced(DistanceMetric m, const std::vector<T>& a, const std::vector<T>& b) {
  return spatial::reduced_distance<T>(m, a, b);
}
template <class T>
T metric_dist(DistanceMetric m, const std::vector<T>& a, const std::vector<T>& b) {
  return spatial::metric_distance<T>(m, a, b);
}

// a = (1, 2, 3), b = (4, 0, 3): differences -3, 2, 0.
TYPED_TEST(MetricTest, ThreeUnitsOfEachMetric) {
  using T = TypeParam;
  const std::vector<T> a{1, 2, 3}, b{4, 0, 3};
  struct Case {
    DistanceMetric metric;
    T working, metric_distance;
  };
  const Case cases[] = {
      {DistanceMetric::Euclidean, 13, std::sqrt(T(13))},
      {DistanceMetric::Manhattan, 5, 5},
      {DistanceMetric::Chebyshev, 3, 3},
      {DistanceMetric::Cosine, 13, std::sqrt(T(13))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(spatial::metric_name(c.metric));
    EXPECT_EQ(reduced(c.metric, a, b), c.working);
    EXPECT_EQ(reduced(c.metric, b, a), c.working);
    EXPECT_EQ(metric_dist(c.metric, a, b), c.metric_distance);
  }
}

TYPED_TEST(MetricTest, OutputDistanceOfEight) {
  using T = TypeParam;
  EXPECT_EQ(spatial::output_distance(DistanceMetric::Euclidean, T(8)), std::sqrt(T(8)));
  EXPECT_EQ(spatial::output_distance(DistanceMetric::Cosine, T(8)), T(4));
  EXPECT_EQ(spatial::output_distance(DistanceMetric::Manhattan, T(8)), T(8));
  EXPECT_EQ(spatial::output_distance(DistanceMetric::Chebyshev, T(8)), T(8));
}

// Rows of lengths 3 and 5: the squared sums run over the shorter row whichever comes first;
// Manhattan and Chebyshev run over the first row and stop when the second is shorter.
TYPED_TEST(MetricTest, RowsOfDifferentLengths) {
  using T = TypeParam;
  const std::vector<T> shorter{0, 0, 0}, longer{1, 2, 2, 100, -100};
  struct Case {
    DistanceMetric metric;
    T over_three;
    T metric_over_three;
    bool longer_first_stops;
  };
  const Case cases[] = {
      {DistanceMetric::Euclidean, 9, 3, false},
      {DistanceMetric::Cosine, 9, 3, false},
      {DistanceMetric::Manhattan, 5, 5, true},
      {DistanceMetric::Chebyshev, 2, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(spatial::metric_name(c.metric));
    EXPECT_EQ(reduced(c.metric, shorter, longer), c.over_three);
    EXPECT_EQ(metric_dist(c.metric, shorter, longer), c.metric_over_three);
    if (c.longer_first_stops) {
      EXPECT_THROW(reduced(c.metric, longer, shorter), Panic);
      EXPECT_THROW(metric_dist(c.metric, longer, shorter), Panic);
    } else {
      EXPECT_EQ(reduced(c.metric, longer, shorter), c.over_three);
      EXPECT_EQ(metric_dist(c.metric, longer, shorter), c.metric_over_three);
    }
  }
  // A non-empty first row against an empty second one.
  EXPECT_THROW(reduced(DistanceMetric::Manhattan, shorter, std::vector<T>{}), Panic);
  EXPECT_THROW(reduced(DistanceMetric::Chebyshev, shorter, std::vector<T>{}), Panic);
  EXPECT_EQ(reduced(DistanceMetric::Manhattan, std::vector<T>{}, shorter), T(0));
}

TYPED_TEST(MetricTest, NaNCoordinate) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const std::vector<T> a{0, nan, 0}, b{1, 5, -4};
  EXPECT_TRUE(std::isnan(reduced(DistanceMetric::Euclidean, a, b)));
  EXPECT_TRUE(std::isnan(reduced(DistanceMetric::Cosine, a, b)));
  EXPECT_TRUE(std::isnan(reduced(DistanceMetric::Manhattan, a, b)));
  // Chebyshev skips the NaN difference, wherever it lies in the row.
  EXPECT_EQ(reduced(DistanceMetric::Chebyshev, a, b), T(4));
  EXPECT_EQ(reduced(DistanceMetric::Chebyshev, b, a), T(4));
  EXPECT_EQ(reduced(DistanceMetric::Chebyshev, std::vector<T>{nan, 0}, std::vector<T>{0, 7}), T(7));
  EXPECT_EQ(reduced(DistanceMetric::Chebyshev, std::vector<T>{0, nan}, std::vector<T>{7, 0}), T(7));
  // All differences NaN: 0.
  EXPECT_EQ(reduced(DistanceMetric::Chebyshev, std::vector<T>{nan, nan}, std::vector<T>{1, 2}), T(0));
}

TYPED_TEST(MetricTest, EmptyRows) {
  using T = TypeParam;
  const std::vector<T> none;
  for (DistanceMetric m : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    SCOPED_TRACE(spatial::metric_name(m));
    const T w = reduced(m, none, none);
    EXPECT_EQ(w, T(0));
    EXPECT_TRUE(std::signbit(w)) << "the squared sum starts at -0";
    EXPECT_TRUE(std::signbit(spatial::output_distance(m, w)));
    EXPECT_TRUE(std::signbit(metric_dist(m, none, none)));
  }
  for (DistanceMetric m : {DistanceMetric::Manhattan, DistanceMetric::Chebyshev}) {
    SCOPED_TRACE(spatial::metric_name(m));
    const T w = reduced(m, none, none);
    EXPECT_EQ(w, T(0));
    EXPECT_FALSE(std::signbit(w));
    // An empty first row needs nothing of the second.
    EXPECT_EQ(reduced(m, none, std::vector<T>{5}), T(0));
  }
  // Equal non-empty rows: the squared sum -0 + 0 is +0.
  EXPECT_FALSE(std::signbit(reduced(DistanceMetric::Euclidean, std::vector<T>{1}, std::vector<T>{1})));
}

// Sums accumulate in index order: a large first term swallows the later small ones one at a time,
// where any other order would have let them add up first.
TYPED_TEST(MetricTest, SumsAccumulateInIndexOrder) {
  using T = TypeParam;
  const T big = std::ldexp(T(1), std::numeric_limits<T>::digits + 1);  // its spacing is 4
  const std::vector<T> zero{0, 0, 0, 0};
  EXPECT_EQ(reduced(DistanceMetric::Manhattan, std::vector<T>{big, 1, 1, 1}, zero), big);
  EXPECT_EQ(reduced(DistanceMetric::Manhattan, std::vector<T>{1, 1, 1, big}, zero), big + T(4));
  const T root = std::ldexp(T(1), (std::numeric_limits<T>::digits + 2) / 2);  // root² ≥ big
  const T square = root * root;
  std::vector<T> first{root}, last(8, T(1));
  first.insert(first.end(), 8, T(1));
  last.push_back(root);
  std::vector<T> zeros(9, T(0));
  EXPECT_EQ(reduced(DistanceMetric::Euclidean, first, zeros), square);
  EXPECT_EQ(reduced(DistanceMetric::Euclidean, last, zeros), square + T(8));
}

// ---- normalize ----

TYPED_TEST(MetricTest, NormalizeScalesByDivision) {
  using T = TypeParam;
  using V = std::vector<T>;
  EXPECT_EQ(spatial::normalize<T>(V{3, 4}), (V{T(0.6), T(0.8)}));
  EXPECT_EQ(spatial::normalize<T>(V{-3, 0, 4}), (V{T(-0.6), T(0), T(0.8)}));
  // Rows where dividing by the norm and multiplying by its reciprocal round differently.
  for (const V& row : {V{3, 4}, V{3, 14}}) {
    const T norm = std::sqrt(row[0] * row[0] + row[1] * row[1]);
    EXPECT_EQ(spatial::normalize<T>(row), (V{row[0] / norm, row[1] / norm}));
  }
}

TYPED_TEST(MetricTest, NormalizeZeroNaNAndEmptyRows) {
  using T = TypeParam;
  using V = std::vector<T>;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const V zero = spatial::normalize<T>(V{-0.0, 0});
  ASSERT_EQ(zero.size(), 2u);
  EXPECT_EQ(zero[0], T(0));
  EXPECT_TRUE(std::signbit(zero[0])) << "a zero row is copied unchanged";
  EXPECT_EQ(zero[1], T(0));
  for (T x : spatial::normalize<T>(V{1, nan, 2})) EXPECT_TRUE(std::isnan(x));
  EXPECT_TRUE(spatial::normalize<T>(V{}).empty());
  // The input is left alone.
  const V row{0, 5};
  EXPECT_EQ(spatial::normalize<T>(row), (V{0, 1}));
  EXPECT_EQ(row, (V{0, 5}));
}

// ---- kernels ----

TEST(KernelTest, ProfileValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double below_one = std::nextafter(1.0, 0.0);
  struct Case {
    KernelType kernel;
    double at0, at_half, below1, at1, at2;
  };
  const Case cases[] = {
      {KernelType::Gaussian, 1.0, std::exp(-0.125), std::exp(below_one * (below_one * -0.5)), std::exp(-0.5),
       std::exp(-2.0)},
      {KernelType::Epanechnikov, 0.75, 0.5625, (1.0 - below_one * below_one) * 0.75, 0.0, 0.0},
      {KernelType::Uniform, 0.5, 0.5, 0.5, 0.0, 0.0},
      {KernelType::Triangular, 1.0, 0.5, 1.0 - below_one, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(spatial::kernel_name(c.kernel));
    EXPECT_EQ(spatial::evaluate(c.kernel, 0.0), c.at0);
    EXPECT_EQ(spatial::evaluate(c.kernel, 0.5), c.at_half);
    EXPECT_EQ(spatial::evaluate(c.kernel, below_one), c.below1);
    EXPECT_EQ(spatial::evaluate(c.kernel, 1.0), c.at1);
    EXPECT_EQ(spatial::evaluate(c.kernel, 2.0), c.at2);
    const double at_nan = spatial::evaluate(c.kernel, nan);
    if (c.kernel == KernelType::Gaussian) {
      EXPECT_TRUE(std::isnan(at_nan));
    } else {
      EXPECT_EQ(at_nan, 0.0);
    }
  }
  // No cut-off for the Gaussian profile.
  EXPECT_GT(spatial::evaluate(KernelType::Gaussian, 30.0), 0.0);
}

TEST(KernelTest, NormalizationConstants) {
  const double pi = std::numbers::pi;
  struct Case {
    KernelType kernel;
    double dim1, dim2, dim3;
  };
  const Case cases[] = {
      {KernelType::Gaussian, std::sqrt(2 * pi), 2 * pi, std::pow(2 * pi, 1.5)},
      // The profiles' factors 0.75 and 0.5 are part of the constants: every kernel has mass 1.
      {KernelType::Epanechnikov, 1.0, 0.75 * pi / 2, 0.75 * 2 * (4 * pi / 3) / 5},
      {KernelType::Uniform, 1.0, pi / 2, 0.5 * 4 * pi / 3},
      {KernelType::Triangular, 1.0, pi / 3, (4 * pi / 3) / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(spatial::kernel_name(c.kernel));
    // In dimension 0 the profile's value at 0 (gamma(1) is 0.9999999999999998 in the library).
    EXPECT_NEAR(spatial::normalization_constant(c.kernel, 0), spatial::evaluate(c.kernel, 0.0), 1e-15);
    // The ball volume goes through the library's gamma, a few units off in the last place.
    EXPECT_NEAR(spatial::normalization_constant(c.kernel, 1), c.dim1, 1e-14 * c.dim1);
    EXPECT_NEAR(spatial::normalization_constant(c.kernel, 2), c.dim2, 1e-14 * c.dim2);
    EXPECT_NEAR(spatial::normalization_constant(c.kernel, 3), c.dim3, 1e-14 * c.dim3);
  }
  // The Gaussian constant is the power itself, with no gamma involved.
  EXPECT_EQ(spatial::normalization_constant(KernelType::Gaussian, 0), 1.0);
  EXPECT_EQ(spatial::normalization_constant(KernelType::Gaussian, 2), 6.283185307179586);
}

TEST(KernelTest, EnumerationValuesAndNames) {
  EXPECT_EQ(static_cast<int>(DistanceMetric::Euclidean), 0);
  EXPECT_EQ(static_cast<int>(DistanceMetric::Manhattan), 1);
  EXPECT_EQ(static_cast<int>(DistanceMetric::Chebyshev), 2);
  EXPECT_EQ(static_cast<int>(DistanceMetric::Cosine), 3);
  EXPECT_EQ(static_cast<int>(KernelType::Gaussian), 0);
  EXPECT_EQ(static_cast<int>(KernelType::Epanechnikov), 1);
  EXPECT_EQ(static_cast<int>(KernelType::Uniform), 2);
  EXPECT_EQ(static_cast<int>(KernelType::Triangular), 3);
  EXPECT_EQ(std::string(spatial::metric_name(DistanceMetric::Chebyshev)), "Chebyshev");
  EXPECT_EQ(std::string(spatial::kernel_name(KernelType::Epanechnikov)), "Epanechnikov");
}

}  // namespace
}  // namespace marrowdale
