// Matrix products, diagonals, decompositions and least squares of the core: what Python cannot reach
// directly (views as operands, the error values themselves), plus the product's order of summation
// on sizes that exercise the blocked kernel's edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "array_testing.hpp"
#include "linalg/basic.hpp"
#include "linalg/decomposition.hpp"
#include "linalg/solve.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using Ranges = std::vector<SliceRange>;
using Dims = std::vector<std::size_t>;

// kMin has no positive counterpart in std::int64_t, so negating it cannot be represented. kMin and
// kMax are used below as diagonal offsets as far from any matrix as the type allows.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Placed on the diagonal in the Eig test below, where it must stop the operation rather than be
// sorted.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values over many orders of magnitude, so that any other order of summation rounds differently.
template <class T>
NdArray<T> wide_range(Shape shape, unsigned seed) {
  // Each element is a standard normal draw scaled by 10^e, with e uniform in [-6, 6]. For example,
  // 0.8e-6 can sit next to -1.3e5, so reordering a sum changes its rounding.
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> exponent(-6, 6);
  const std::size_t n = shape.size();
  // Uninitialized storage is safe to hand to from_vec here because the loop writes every one of
  // the n slots first.
  OwnedVec<T> data = OwnedVec<T>::uninitialized(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<T>(normal(gen) * std::pow(10.0, exponent(gen)));
  return NdArray<T>::from_vec(std::move(shape), std::move(data));
}

// Fills a rows x cols matrix in row-major order from the list, which is expected to hold exactly
// rows * cols values.
template <class T>
NdArray<T> matrix(std::size_t rows, std::size_t cols, std::initializer_list<double> xs) {
  OwnedVec<T> data = OwnedVec<T>::uninitialized(xs.size());
  std::size_t i = 0;
  for (double x : xs) data[i++] = static_cast<T>(x);
  return NdArray<T>::from_vec(Shape::d2(rows, cols), std::move(data));
}

// Bitwise equality of two arrays' shapes and elements (NaN equal to NaN, -0.0 unequal to +0.0).
template <class T>
void expect_same(const NdArray<T>& got, const NdArray<T>& want) {
  // Shapes are asserted first; a failed ASSERT leaves the helper, so memcmp only ever runs on two
  // vectors of equal length.
  ASSERT_EQ(dims_of(got), dims_of(want));
  const std::vector<T> g = elements(got), w = elements(want);
  // An empty vector's data() may be null, which memcmp must not be given even for 0 bytes.
  if (!g.empty()) {
    // Comparing bytes rather than values is what makes NaN equal to NaN and -0.0 differ from +0.0.
    ASSERT_EQ(std::memcmp(g.data(), w.data(), g.size() * sizeof(T)), 0);
  }
}

// The plain product: each sum from -0.0, terms in increasing inner index.
template <class T>
NdArray<T> product_reference(const NdArray<T>& a, const NdArray<T>& b) {
  // a is m x n and b is n x p; both are taken as 2-D with matching inner sizes, and elements() is
  // indexed as row-major.
  const std::size_t m = a.dims()[0], n = a.dims()[1], p = b.dims()[1];
  const std::vector<T> x = elements(a), y = elements(b);
  OwnedVec<T> out = OwnedVec<T>::uninitialized(m * p);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < p; ++j) {
      // Starting from -0.0 keeps a sum of only -0.0 terms negative, since -0.0 + -0.0 = -0.0 but
      // +0.0 + -0.0 = +0.0. With n = 0 the sum stays -0.0, as EmptyInnerDimensionGivesNegativeZero
      // requires of matmul.
      T s = T(-0.0);
      // Terms are added one at a time, t = 0, 1, ..., n-1, which fixes the rounding that matmul
      // must reproduce bit for bit.
      for (std::size_t t = 0; t < n; ++t) s = s + x[i * n + t] * y[t * p + j];
      out[i * p + j] = s;
    }
  return NdArray<T>::from_vec(Shape::d2(m, p), std::move(out));
}

// TYPED_TEST_SUITE runs every ProductTest once with double and once with float.
template <class T>
class ProductTest : public ::testing::Test {};
using FloatTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(ProductTest, FloatTypes);

// Each size is {m, n, p}. The seed advances twice per size, so the six sizes use seeds 1 to 12,
// and a and b never share data.
TYPED_TEST(ProductTest, BlockedSizesSumInIncreasingInnerOrder) {
  using T = TypeParam;
  // Small and blocked paths; partial register tiles on both output axes; several inner slabs.
  const std::vector<Dims> sizes = {{1, 1, 1}, {5, 3, 4}, {6, 48, 64}, {7, 257, 65}, {97, 64, 130}, {50, 600, 33}};
  unsigned seed = 1;
  for (const Dims& s : sizes) {
    const NdArray<T> a = wide_range<T>(Shape::d2(s[0], s[1]), seed++);
    const NdArray<T> b = wide_range<T>(Shape::d2(s[1], s[2]), seed++);
    SCOPED_TRACE(::testing::Message() << s[0] << "x" << s[1] << "x" << s[2]);
    // Because expect_same is bitwise, any reordering of the inner sum inside matmul fails here,
    // not just a large error.
    expect_same(linalg::matmul(a, b), product_reference(a, b));
  }
}

TYPED_TEST(ProductTest, ViewsGiveTheResultsOfTheirCopies) {
  using T = TypeParam;
  // Every second row and column of a 4 x 4 matrix, and the same of a matrix big enough for the
  // blocked kernel.
  for (std::size_t side : {std::size_t{4}, std::size_t{140}}) {
    const NdArray<T> base = wide_range<T>(Shape::d2(side, side), 7);
    const std::size_t half = side / 2;
    // Slice ranges are {start, step, count}. For side 4, half = 2, so this picks rows {0, 2} and
    // columns {1, 3}: strided on both axes.
    const NdArray<T> view = base.slice_view(Ranges{{0, 2, half}, {1, 2, half}});
    const NdArray<T> copy = view.clone();
    // Takes half elements at odd positions, so its length matches the view's sides in every
    // product below.
    const NdArray<T> vec_view = wide_range<T>(Shape::d1(side), 8).slice_view(Ranges{{1, 2, half}});
    const NdArray<T> vec = vec_view.clone();
    const NdArray<T> other = wide_range<T>(Shape::d2(half, half), 9);
    // Each product with a strided operand must equal the product of the contiguous clone, so
    // strided reads may not change the order of summation.
    expect_same(linalg::matmul(view, other), linalg::matmul(copy, other));
    expect_same(linalg::matmul(other, view), linalg::matmul(other, copy));
    expect_same(linalg::matmul(view, view), linalg::matmul(copy, copy));
    expect_same(linalg::matmul(view, vec_view), linalg::matmul(copy, vec));
    expect_same(linalg::matmul(vec_view, view), linalg::matmul(vec, copy));
    expect_same(linalg::matmul(vec_view, vec_view), linalg::matmul(vec, vec));
    expect_same(linalg::outer(vec_view, vec_view), linalg::outer(vec, vec));
    expect_same(linalg::diagonal(view, 1), linalg::diagonal(copy, 1));
  }
}

// With an inner size of 0, no term is added. Every element of the side x (side + 1) result is the
// sum's starting value.
TYPED_TEST(ProductTest, EmptyInnerDimensionGivesNegativeZero) {
  using T = TypeParam;
  for (std::size_t side : {std::size_t{2}, std::size_t{64}}) {
    const NdArray<T> got = linalg::matmul(NdArray<T>::zeros(Shape::d2(side, 0)), NdArray<T>::zeros(Shape::d2(0, side + 1)));
    ASSERT_EQ(dims_of(got), (Dims{side, side + 1}));
    // v == 0 holds for both zeros, so std::signbit is what tells -0.0 from +0.0.
    for (T v : elements(got)) EXPECT_TRUE(v == 0 && std::signbit(v));
  }
}

// a is 3 x 4, holding 0 to 11 in row-major order. Offset 4 starts past the last column and -3 past
// the last row, so both diagonals are empty, as are the extremes beyond them.
TEST(Diagonal, ExtremeOffsetsGiveTheEmptyDiagonal) {
  const NdArray<double> a = iota<double>(Shape{3, 4});
  for (std::int64_t k : {kMin, kMin + 1, kMax, std::int64_t{4}, std::int64_t{-3}}) {
    const NdArray<double> d = linalg::diagonal(a, k);
    EXPECT_EQ(dims_of(d), Dims{0}) << k;
  }
  // Offset -1 starts one row down: a[1][0] = 4 and a[2][1] = 2*4 + 1 = 9.
  EXPECT_EQ(elements(linalg::diagonal(a, -1)), (std::vector<double>{4, 9}));
}

// ---- decompositions ----

TEST(Qr, ViewIsFactoredLikeItsCopy) {
  const NdArray<double> base = wide_range<double>(Shape::d2(9, 7), 3);
  // From the 9 x 7 base this takes rows 1, 3, 5, 7 and columns 0, 2, 4, 6, giving a strided 4 x 4
  // matrix.
  const NdArray<double> view = base.slice_view(Ranges{{1, 2, 4}, {0, 2, 4}});
  auto from_view = linalg::qr(view);
  auto from_copy = linalg::qr(view.clone());
  // value() is read only after both results report ok.
  ASSERT_TRUE(from_view.ok() && from_copy.ok());
  expect_same(from_view.value().q, from_copy.value().q);
  expect_same(from_view.value().r, from_copy.value().r);
}

TEST(Qr, ReflectionsReproduceTheMatrix) {
  const NdArray<double> a = wide_range<double>(Shape::d2(12, 5), 4);
  auto result = linalg::qr(a);
  ASSERT_TRUE(result.ok());
  const NdArray<double> back = linalg::matmul(result.value().q, result.value().r);
  const std::vector<double> x = elements(a), y = elements(back);
  // A relative tolerance rather than a bitwise match: for x = 1e5 the allowed difference is about
  // 1e-4, for x near 0 about 1e-9.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], 1e-9 * (1 + std::fabs(x[i])));
}

TEST(Qr, LeadingColumnsAreThoseOfTheFullQ) {
  // 70 rows: Q is formed over several blocks of rows; column 3 is zero, so its reflection is skipped.
  OwnedVec<double> data = wide_range<double>(Shape::d2(70, 6), 5).to_owned_vec();
  // Row-major with 6 columns: index i * 6 + 3 is column 3 of row i, cleared in all 70 rows.
  for (std::size_t i = 0; i < 70; ++i) data[i * 6 + 3] = 0.0;
  const NdArray<double> a = NdArray<double>::from_vec(Shape::d2(70, 6), std::move(data));
  auto full = linalg::qr(a);
  ASSERT_TRUE(full.ok());
  // cols = min(keep, 70), so 100 gives all 70 columns and 0 gives a Q with no columns. In every
  // case R must equal the full factorization's R.
  for (std::size_t keep : {std::size_t{0}, std::size_t{6}, std::size_t{70}, std::size_t{100}}) {
    auto lead = linalg::qr_leading_columns(a, keep);
    ASSERT_TRUE(lead.ok());
    const std::size_t cols = std::min<std::size_t>(keep, 70);
    // The expected Q is the first cols columns of the full Q, all 70 rows.
    expect_same(lead.value().q, full.value().q.slice_view(Ranges{{0, 1, 70}, {0, 1, cols}}).clone());
    expect_same(lead.value().r, full.value().r);
  }
}

TEST(Eig, NaNAmongManyValuesStopsInsteadOfSortingThem) {
  // A NaN has no place in an order by magnitude; the operation stops before sorting.
  OwnedVec<double> d = OwnedVec<double>::zeroed(40 * 40);
  // The diagonal holds NaN where i is a multiple of 3 (0, 3, ..., 39: 14 entries) and i elsewhere;
  // all other entries are zero.
  for (std::size_t i = 0; i < 40; ++i) d[i * 40 + i] = (i % 3 == 0) ? kNaN : double(i);
  const NdArray<double> a = NdArray<double>::from_vec(Shape::d2(40, 40), std::move(d));
  // The test only requires that the text of the stop mentions NaN, not its exact wording.
  const std::string message = panic_message([&] { (void)linalg::eig_with_params(a, 0, 1e-10); });
  EXPECT_NE(message.find("NaN"), std::string::npos) << message;
}

TEST(Eig, ViewIsDecomposedLikeItsCopy) {
  // The view reads base[0][0] = 4, base[0][2] = 1, base[2][0] = 1 and base[2][2] = 3. Every other
  // entry is 9, so a read with the wrong stride would show up in the result.
  const NdArray<double> base = matrix<double>(4, 4, {4, 9, 1, 9, 9, 9, 9, 9, 1, 9, 3, 9, 9, 9, 9, 9});
  const NdArray<double> view = base.slice_view(Ranges{{0, 2, 2}, {0, 2, 2}});  // [[4, 1], [1, 3]]
  auto from_view = linalg::eig_with_params(view, 50, 1e-12);
  auto from_copy = linalg::eig_with_params(view.clone(), 50, 1e-12);
  ASSERT_TRUE(from_view.ok() && from_copy.ok());
  expect_same(from_view.value().values, from_copy.value().values);
  expect_same(from_view.value().vectors, from_copy.value().vectors);
  // The 1 x 1 shortcut reads a view's own element too.
  auto single = linalg::eig_with_params(base.slice_view(Ranges{{2, 1, 1}, {2, 1, 1}}), 0, 0);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(elements(single.value().values), std::vector<double>{3});
}

TEST(Cholesky, ViewIsFactoredLikeItsCopy) {
  // The view is [[4, 2], [2, 3]], so L = [[2, 0], [1, sqrt 2]]: 2*2 = 4, 2*1 = 2, and 1*1 + 2 = 3.
  const NdArray<double> base = matrix<double>(4, 4, {4, 0, 2, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0});
  const NdArray<double> view = base.slice_view(Ranges{{0, 2, 2}, {0, 2, 2}});
  auto got = linalg::cholesky(view);
  ASSERT_TRUE(got.ok());
  // Bitwise comparison requires L[1][1] to come out exactly equal to std::sqrt(2.0).
  expect_same(got.value(), matrix<double>(2, 2, {2, 0, 1, std::sqrt(2.0)}));
}

// name labels a failing case, and run returns the message that is compared by content with
// message.
struct ErrorCase {
  const char* name;
  std::function<const char*()> run;
  const char* message;
};

// The error message of an Expected, or "ok".
template <class T>
const char* message_of(const linalg::Expected<T>& r) {
  // Turns success into the literal "ok", so a call that wrongly succeeds fails EXPECT_STREQ with a
  // readable value.
  return r.ok() ? "ok" : r.error();
}

TEST(Errors, FixedMessages) {
  const NdArray<double> m32 = matrix<double>(3, 2, {1, 1, 1, 2, 1, 3});
  const NdArray<double> m23 = matrix<double>(2, 3, {1, 2, 3, 4, 5, 6});
  const NdArray<double> b3 = NdArray<double>::filled(Shape::d1(3), 1.0);
  const NdArray<double> b2 = NdArray<double>::filled(Shape::d1(2), 1.0);
  const NdArray<double> scalar = NdArray<double>::filled(Shape{}, 2.0);
  const NdArray<double> w3 = NdArray<double>::filled(Shape::d1(3), 1.0);
  // Each case breaks one requirement. For example, "lstsq wide" passes the row check (m23 and b2
  // both have 2 rows) but has 2 rows for 3 columns.
  const std::vector<ErrorCase> cases = {
      {"qr 1-D", [&] { return message_of(linalg::qr(b3)); }, "QR decomposition requires a 2D matrix"},
      {"eig 0-d", [&] { return message_of(linalg::eig_with_params(scalar, 5, 0.1)); }, "Eigendecomposition requires a 2D matrix"},
      {"eig 3x2", [&] { return message_of(linalg::eigvals(m32)); }, "Eigendecomposition requires a square matrix"},
      {"cholesky 1-D", [&] { return message_of(linalg::cholesky(b3)); }, "Cholesky decomposition requires a 2D matrix"},
      {"cholesky 2x3", [&] { return message_of(linalg::cholesky(m23)); }, "Cholesky decomposition requires a square matrix"},
      {"lstsq a 1-D", [&] { return message_of(linalg::least_squares(b3, b3)); }, "Matrix must be 2D for least squares"},
      {"lstsq b 0-d", [&] { return message_of(linalg::least_squares(m32, scalar)); }, "b must be 1D or 2D"},
      {"lstsq rows", [&] { return message_of(linalg::least_squares(m32, b2)); }, "Dimension mismatch: A and b must have same number of rows"},
      {"lstsq wide", [&] { return message_of(linalg::least_squares(m23, b2)); },
       "Matrix must have at least as many rows as columns for least squares"},
      {"wlstsq 0-d a", [&] { return message_of(linalg::weighted_least_squares(scalar, b3, w3)); },
       "Matrix must be 2D for least squares"},
      {"wlstsq weights 0-d", [&] { return message_of(linalg::weighted_least_squares(m32, b3, scalar)); }, "Weights must be 1D"},
  };
  // EXPECT_STREQ compares the text, not the pointers.
  for (const ErrorCase& c : cases) EXPECT_STREQ(c.run(), c.message) << c.name;
}

TEST(LeastSquares, ViewsAreSolvedLikeTheirCopies) {
  const NdArray<double> base = wide_range<double>(Shape::d2(12, 6), 11);
  // a takes rows 0, 2, ..., 10 and columns 1, 3, 5 (6 x 3). b takes rows 1, 3, ..., 11 and columns
  // 0 and 3 (6 x 2), so the two never share elements.
  const NdArray<double> a = base.slice_view(Ranges{{0, 2, 6}, {1, 2, 3}});
  const NdArray<double> b = base.slice_view(Ranges{{1, 2, 6}, {0, 3, 2}});
  const NdArray<double> w = wide_range<double>(Shape::d1(12), 12).slice_view(Ranges{{0, 2, 6}});
  std::vector<double> weights = elements(w);
  // Absolute values make every weight nonnegative; they are copied into a contiguous array used
  // unchanged by both calls.
  for (double& x : weights) x = std::fabs(x);
  OwnedVec<double> wdata = OwnedVec<double>::copy_of(weights);
  const NdArray<double> positive = NdArray<double>::from_vec(Shape::d1(6), std::move(wdata));
  auto x_view = linalg::least_squares(a, b);
  auto x_copy = linalg::least_squares(a.clone(), b.clone());
  ASSERT_TRUE(x_view.ok() && x_copy.ok());
  expect_same(x_view.value(), x_copy.value());
  auto wx_view = linalg::weighted_least_squares(a, b, positive);
  auto wx_copy = linalg::weighted_least_squares(a.clone(), b.clone(), positive);
  ASSERT_TRUE(wx_view.ok() && wx_copy.ok());
  expect_same(wx_view.value(), wx_copy.value());
}

TEST(LeastSquares, NoRightHandSideSolvesNothing) {
  // b of shape [m, 0]: an empty x whatever a is, even with fewer rows than columns.
  for (const NdArray<double>& a : {matrix<double>(2, 3, {1, 2, 3, 4, 5, 6}), matrix<double>(3, 2, {1, 1, 1, 1, 1, 1})}) {
    // b is m x 0, and x must be (columns of a) x 0. For the 2 x 3 matrix that gives 3 x 0, even
    // though solving it with a real b would be rejected as "wide".
    auto x = linalg::least_squares(a, NdArray<double>::zeros(Shape::d2(a.dims()[0], 0)));
    ASSERT_TRUE(x.ok()) << x.error();
    EXPECT_EQ(dims_of(x.value()), (Dims{a.dims()[1], 0}));
  }
}

TEST(LeastSquares, WeightCountMismatchStops) {
  const NdArray<double> a = matrix<double>(4, 2, {1, 1, 1, 2, 1, 3, 1, 4});
  const NdArray<double> b = NdArray<double>::filled(Shape::d1(4), 1.0);
  const NdArray<double> w = NdArray<double>::filled(Shape::d1(3), 1.0);
  // Three weights for four rows stop the operation with a storage-length message, instead of
  // returning an Expected error.
  EXPECT_EQ(panic_message([&] { (void)linalg::weighted_least_squares(a, b, w); }),
            "Storage length 3 doesn't match shape size 4");
}

}  // namespace
}  // namespace marrowdale
