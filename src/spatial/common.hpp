// Distance metrics and density kernels of the spatial indexes.
//
// Every index measures under one DistanceMetric, in three units:
//   working distance  (reduced_distance) what the k-d, ball, random-projection and brute-force
//                     indexes compare: squared sum (Euclidean, Cosine), sum of absolute differences
//                     (Manhattan), largest absolute difference (Chebyshev);
//   output distance   what k-nearest searches report: sqrt under Euclidean, half under Cosine;
//   metric distance   the vantage-point tree's unit: sqrt under Euclidean and Cosine.
// Under Cosine the indexes store their rows scaled to unit length (normalize), so the squared
// Euclidean distance of two unit rows is 2 (1 - cos). Sums accumulate strictly in index order with
// each product and sum rounded on its own. What sets a metric apart is stated once, as its
// `MetricTraits` (fold, output unit, unit-length rows), and asked at compile time through
// `Distance<M>`, so that a search dispatches on the metric once, not per point.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/panic.hpp"

namespace marrowdale::spatial {

enum class DistanceMetric : std::uint8_t { Euclidean = 0, Manhattan = 1, Chebyshev = 2, Cosine = 3 };
enum class KernelType : std::uint8_t { Gaussian = 0, Epanechnikov = 1, Uniform = 2, Triangular = 3 };

// How a vantage-point build picks each node's vantage point: the node's first point, a random
// one, or the best-spread of `sample_size` drawn candidates.
struct VantagePointSelection {
  enum class Kind : std::uint8_t { First = 0, Random = 1, Variance = 2 };
  Kind kind = Kind::Variance;
  std::uint64_t sample_size = 0;  // Variance only
};

// The sample size of the "variance" selection rule.
inline constexpr std::uint64_t kVarianceSampleSize = 10;

// The names of the metrics, kernels and vantage-point selection rules ("Euclidean", "Gaussian",
// "First"), in enumerator order: what saved records and messages show; option parsing matches them
// lower-cased.
inline constexpr std::array<std::string_view, 4> kMetricNames = {"Euclidean", "Manhattan", "Chebyshev", "Cosine"};
inline constexpr std::array<std::string_view, 4> kKernelNames = {"Gaussian", "Epanechnikov", "Uniform", "Triangular"};
inline constexpr std::array<std::string_view, 3> kSelectionNames = {"First", "Random", "Variance"};

const char* metric_name(DistanceMetric metric) noexcept;  // "Euclidean", ...
const char* kernel_name(KernelType kernel) noexcept;      // "Gaussian", ...

// The closing arm of an `if constexpr` chain over an enumeration: a new enumerator that no arm
// names fails to compile there instead of taking another's branch.
template <auto>
inline constexpr bool kUnhandled = false;

// How the working distance folds the coordinate differences.
enum class Fold : std::uint8_t { SquaredSum, AbsoluteSum, LargestAbsolute };
// How the output distance follows from the working distance w.
enum class OutputForm : std::uint8_t { SquareRoot, Half, Same };

// What a metric is, asked at compile time wherever its facts matter: its fold, its output unit, and
// whether the indexes keep their rows (and scale query rows) to unit length. One specialisation per
// metric.
template <DistanceMetric M>
struct MetricTraits;
template <>
struct MetricTraits<DistanceMetric::Euclidean> {
  static constexpr Fold kFold = Fold::SquaredSum;
  static constexpr OutputForm kOutput = OutputForm::SquareRoot;
  static constexpr bool kUnitRows = false;
};
template <>
struct MetricTraits<DistanceMetric::Manhattan> {
  static constexpr Fold kFold = Fold::AbsoluteSum;
  static constexpr OutputForm kOutput = OutputForm::Same;
  static constexpr bool kUnitRows = false;
};
template <>
struct MetricTraits<DistanceMetric::Chebyshev> {
  static constexpr Fold kFold = Fold::LargestAbsolute;
  static constexpr OutputForm kOutput = OutputForm::Same;
  static constexpr bool kUnitRows = false;
};
template <>
struct MetricTraits<DistanceMetric::Cosine> {
  static constexpr Fold kFold = Fold::SquaredSum;  // of unit rows: 2 (1 - cos)
  static constexpr OutputForm kOutput = OutputForm::Half;
  static constexpr bool kUnitRows = true;
};

// The working distance of rows a and b under metric M, with the length rules of each fold: a sum
// of squares runs over the shorter row; the other folds over a, and stop when b is shorter.
template <DistanceMetric M>
struct Distance {
  static constexpr DistanceMetric kMetric = M;
  static constexpr Fold kFold = MetricTraits<M>::kFold;
  static constexpr OutputForm kOutput = MetricTraits<M>::kOutput;
  static constexpr bool kUnitRows = MetricTraits<M>::kUnitRows;
  // A sum of squares: its metric distance (the vantage-point unit) is the square root.
  static constexpr bool kSumOfSquares = kFold == Fold::SquaredSum;

  // The working distance as a fold over coordinate differences: start value, then one step per
  // coordinate in index order. Searches use the same fold for bounds computed on the fly.
  template <class T>
  static T start() {
    if constexpr (kSumOfSquares) return T(-0.0);
    else return T(0);
  }
  template <class T>
  static T add(T acc, T difference) {
    if constexpr (kFold == Fold::SquaredSum) return acc + difference * difference;
    else if constexpr (kFold == Fold::AbsoluteSum) return acc + std::fabs(difference);
    else if constexpr (kFold == Fold::LargestAbsolute) {
      // maxNum: a NaN difference is skipped (acc is never NaN); a comparison, not a library call.
      const T a = std::fabs(difference);
      return a > acc ? a : acc;
    } else static_assert(kUnhandled<kFold>, "Distance::add: a fold without its step");
  }

  template <class T>
  static T reduced(const T* a, std::size_t na, const T* b, std::size_t nb) {
    std::size_t n = na;
    if constexpr (kSumOfSquares) {
      n = na < nb ? na : nb;
    } else {
      if (na == 0) return T(0);
      if (nb < na) panic(str_cat("index out of range: point of length ", nb, " read at ", na - 1));
    }
    T s = start<T>();
    for (std::size_t i = 0; i < n; ++i) s = add(s, a[i] - b[i]);
    return s;
  }
  // Equal-length rows (the common case inside searches).
  template <class T>
  static T reduced(const T* a, const T* b, std::size_t n) {
    return reduced(a, n, b, n);
  }
  template <class T>
  static T output(T w) {
    if constexpr (kOutput == OutputForm::SquareRoot) return std::sqrt(w);
    else if constexpr (kOutput == OutputForm::Half) return w * T(0.5);
    else if constexpr (kOutput == OutputForm::Same) return w;
    else static_assert(kUnhandled<kOutput>, "Distance::output: an output form without its rule");
  }
  // The metric distance from the working distance w.
  template <class T>
  static T metric_from_reduced(T w) {
    if constexpr (kSumOfSquares) return std::sqrt(w);
    else return w;
  }
  template <class T>
  static T metric(const T* a, const T* b, std::size_t n) {
    return metric_from_reduced(reduced(a, b, n));
  }
  // Under a sum of squares: an output distance r (a covering radius) as the square root of the
  // working distance it stands for, the chord length that obeys the triangle inequality.
  template <class T>
  static T root_of_output(T r) {
    static_assert(kSumOfSquares, "only a sum of squares has a root unit");
    if constexpr (kOutput == OutputForm::SquareRoot) return r;
    else if constexpr (kOutput == OutputForm::Half) return std::sqrt(r + r);
    else static_assert(kUnhandled<kOutput>, "Distance::root_of_output: an output form without its root");
  }
};

// A working distance as the least its true value can be, for the bounds that subtract a radius from
// a distance to a centre: a sum that overflowed to infinity stands for at least the largest finite
// value. Left infinite, it would bound every point of a node whose centre lies just out of range as
// out of range too, though their own sums may be finite. Every other value (NaN too) is returned
// as it is.
template <class T>
T overflow_as_largest(T w) noexcept {
  return w == std::numeric_limits<T>::infinity() ? std::numeric_limits<T>::max() : w;
}

// The gap between a query and a ball of rows (a centre and a radius that covers every row), made a
// true lower bound of each row's distance from the query as the searches compute it in T.
//
// The ball and vantage-point trees and the aggregation tree bound a node by s - R: s the query's
// distance to the node's centre, R the node's radius, both in the root unit (the square root of a
// sum of squares; a sum of absolute values or the largest of them as it is, which is then also the
// ball tree's working, the vantage-point tree's metric and the aggregation tree's output distance).
// For true distances the triangle inequality makes s - R a lower bound, but s, R and a row's own
// distance are each rounded in T, and near a distance that a search compares exactly (a radius
// equal to a row's distance, a kernel's edge) a gap a few units in the last place too large prunes
// rows that the leaf test takes. So the gap is taken as s·shrink - (R·grow + floor), never below 0,
// with shrink = 1 - e and grow = 1 + e for every metric and a floor that depends on the fold.
//
// The factors. With u the unit roundoff of T, n = dim and gamma_k = k·u / (1 - k·u), a computed
// sum of n terms lies within a factor 1 ± gamma_{n+1} of its exact value (a rounded difference, a
// rounded square, n - 1 rounded additions; an absolute value or a maximum adds nothing), and a
// rounded square root within 1 ± u. Hence the exact distance to the centre is at least
// s / ((1 + u) sqrt(1 + gamma_{n+1})); every row lies within R / ((1 - u) sqrt(1 - gamma_{n+1})) of
// it (R is at least the rounded distance of each row, from the centre as stored, which is what the
// query's distance is measured to as well); and a row at exact distance t has a computed distance
// of at least (1 - u) sqrt(1 - gamma_{n+1}) t in the root unit and (1 - gamma_{n+1}) t² as a sum of
// squares. Counting in the roundings of the two products, the difference and a final square,
// e = 2 gamma_{n+8} covers all of these with room to spare (the products themselves rounded
// outwards). That holds where every value stays in the normal range; what rounds below it is the
// floor's part.
//
// The floor of a sum of squares (Euclidean, Cosine). Below the normal range a square may lose all
// its bits rather than a relative part: a sum of n squares is then off by up to n times the
// smallest subnormal, its root by the square root of that, which the floor
// 8 sqrt((n + 8)·denorm_min) (about 6e-161 in float64, 1e-21 in float32) covers on both sides and
// in the final square.
//
// The floor of Manhattan and Chebyshev: 2·denorm_min. Nothing is squared there: a distance is built
// of differences, absolute values, additions of non-negative terms and maxima, and it is the same
// value in every unit (the ball tree's working, the vantage-point tree's metric and the
// aggregation tree's output distance). The exact sum or difference of two floats that lies below
// the normal range is a multiple of denorm_min smaller than the least normal, so it is exact;
// absolute values and maxima are exact. So s, R and a row's distance carry only the relative error
// above (within 1 ± gamma_n) at every scale, subnormal included. What can round by an absolute
// amount is the gap's own arithmetic: a product landing below the normal range is off by up to
// half of denorm_min rather than u of its size (a tiny s·shrink rounds back to s, its factor
// lost). So the computed s·shrink is at most s·shrink (1 + u) + denorm_min/2, the computed R·grow
// at least R·grow (1 - u) - denorm_min/2, and its sum with the floor (a sum of floats) at least
// (1 - u) of the exact one: the difference is at most s·shrink (1 + u) - R·grow (1 - u)² +
// denorm_min/2 - (floor - denorm_min/2)(1 - u), where a floor of 2·denorm_min leaves nothing of the
// half units and the relative part is covered by e as at scale 1. The final difference needs
// nothing more: rounding is monotone, so a difference at most a row's computed distance (a float)
// rounds to at most it. The floor the squares need would instead zero every gap of data near
// 1e-200 (1e-25 in float32), and nothing would be pruned there.
//
// The gap is 0 where the allowance reaches the whole distance (and always once (n + 8)·u reaches
// 1/4, columns so many that the factors would mean nothing), a NaN gap is 0, and an infinite
// radius bounds nothing. The allowance is a relative 2 (n + 8) u of the distances (about 4e-15
// relative in float64 for ten columns), far below any gap that prunes usefully, so the walks prune
// as before except at such near-exact distances; it costs a multiply and an add per node. The
// factors follow from the column count alone and are derived again for each tree, never saved.
template <class T>
class RoundedGap {
 public:
  explicit RoundedGap(std::size_t dim) noexcept {
    const double u = std::numeric_limits<T>::epsilon() / 2.0;
    const double k = static_cast<double>(dim) + 8.0;
    if (k * u >= 0.25) {  // nothing left of a bound: every gap is 0
      shrink_ = T(0);
      grow_ = T(1);
      squares_floor_ = std::numeric_limits<T>::max();
      unsquared_floor_ = std::numeric_limits<T>::max();
      return;
    }
    const double e = 2.0 * (k * u / (1.0 - k * u));
    shrink_ = std::nextafter(static_cast<T>(1.0 - e), T(0));
    grow_ = std::nextafter(static_cast<T>(1.0 + e), std::numeric_limits<T>::infinity());
    const double floor = 8.0 * std::sqrt(k * static_cast<double>(std::numeric_limits<T>::denorm_min()));
    squares_floor_ = std::nextafter(static_cast<T>(floor), std::numeric_limits<T>::infinity());
    unsquared_floor_ = T(2) * std::numeric_limits<T>::denorm_min();
  }

  // max(s - R, 0) lowered as above for a search under D: `to_centre` is s, `radius` R, both in the
  // root unit.
  template <class D>
  [[gnu::always_inline]] T below(D, T to_centre, T radius) const noexcept {
    const T floor = D::kSumOfSquares ? squares_floor_ : unsquared_floor_;
    const T gap = to_centre * shrink_ - (radius * grow_ + floor);
    return gap > T(0) ? gap : T(0);  // a NaN gap gives 0
  }

 private:
  T shrink_;
  T grow_;
  T squares_floor_;    // Euclidean, Cosine
  T unsquared_floor_;  // Manhattan, Chebyshev
};

// Calls f(Distance<M>{}) for the metric chosen at run time: the one dispatch point of a search.
template <class F>
decltype(auto) with_metric(DistanceMetric metric, F&& f) {
  switch (metric) {
    case DistanceMetric::Euclidean: return f(Distance<DistanceMetric::Euclidean>{});
    case DistanceMetric::Manhattan: return f(Distance<DistanceMetric::Manhattan>{});
    case DistanceMetric::Chebyshev: return f(Distance<DistanceMetric::Chebyshev>{});
    case DistanceMetric::Cosine: return f(Distance<DistanceMetric::Cosine>{});
  }
  panic("unknown distance metric");
}

// Run-time forms of the three units.
template <class T>
T reduced_distance(DistanceMetric metric, std::span<const T> a, std::span<const T> b) {
  return with_metric(metric, [&](auto d) { return d.reduced(a.data(), a.size(), b.data(), b.size()); });
}
template <class T>
T output_distance(DistanceMetric metric, T w) {
  return with_metric(metric, [&](auto d) { return d.output(w); });
}
template <class T>
T metric_distance(DistanceMetric metric, std::span<const T> a, std::span<const T> b) {
  return with_metric(metric, [&](auto d) {
    return d.metric_from_reduced(d.reduced(a.data(), a.size(), b.data(), b.size()));
  });
}

// Whether the indexes of this metric keep their rows, and scale query rows, to unit length.
inline bool scales_rows_to_unit_length(DistanceMetric metric) {
  return with_metric(metric, [](auto d) { return decltype(d)::kUnitRows; });
}

// Squared sums below this have lost bits to squares under the normal range (or vanished).
template <class T>
inline constexpr T kSmallestExactSquaredSum = std::numeric_limits<T>::min() / std::numeric_limits<T>::epsilon();

// normalize_into for a row whose plain squared sum overflows or underflows: the row is measured
// after a power-of-two shift that brings its largest magnitude to [1, 2), which keeps every bit of
// its direction. Where the plain sum loses nothing the result is bit for bit the plain one, since
// power-of-two scaling commutes with rounding. Returns false, writing nothing, for a row of zeros
// or one holding an infinity: the plain rule stands for those.
template <class T>
bool normalize_shifted_into(std::span<const T> row, T* out) {
  T largest = T(0);
  for (T x : row) largest = std::fabs(x) > largest ? std::fabs(x) : largest;
  if (largest == T(0) || !std::isfinite(largest)) return false;
  const int shift = -std::ilogb(largest);
  T s = T(-0.0);
  for (T x : row) {
    const T y = std::scalbn(x, shift);
    s = s + y * y;
  }
  const T norm = std::sqrt(s);
  for (std::size_t i = 0; i < row.size(); ++i) out[i] = std::scalbn(row[i], shift) / norm;
  return true;
}

// The row scaled to unit Euclidean length (divided by its norm); a row of zeros is returned
// unchanged. Writes into `out` (same length as `row`; `out` may be `row` itself). A row so large or
// so small that its squared sum leaves the normal range is measured shifted first, so it still
// comes out of unit length instead of zeroed or unscaled.
template <class T>
void normalize_into(std::span<const T> row, T* out) {
  T s = T(-0.0);
  for (T x : row) s = s + x * x;
  const bool out_of_range = s == std::numeric_limits<T>::infinity() || s < kSmallestExactSquaredSum<T>;
  if (out_of_range && normalize_shifted_into(row, out)) return;
  if (s != T(0)) {
    const T norm = std::sqrt(s);
    for (std::size_t i = 0; i < row.size(); ++i) out[i] = row[i] / norm;
  } else {
    for (std::size_t i = 0; i < row.size(); ++i) out[i] = row[i];
  }
}
template <class T>
std::vector<T> normalize(std::span<const T> row) {
  std::vector<T> out(row.size());
  normalize_into(row, out.data());
  return out;
}

// The kernel profile K(u) at u = distance / bandwidth, as a compile-time kernel so that a density
// walk dispatches on the kernel once, not per point. The bounded kernels vanish from u = 1 on (and
// at a NaN u); none of the four increases with u, so K at a lower bound of the distances under a
// node bounds each of their values from above.
template <KernelType K>
struct Kernel {
  static constexpr KernelType kKernel = K;
  static double at(double u) noexcept {
    if constexpr (K == KernelType::Gaussian) return std::exp(u * (u * -0.5));
    else if constexpr (K == KernelType::Epanechnikov) return u < 1.0 ? (1.0 - u * u) * 0.75 : 0.0;
    else if constexpr (K == KernelType::Uniform) return u < 1.0 ? 0.5 : 0.0;
    else if constexpr (K == KernelType::Triangular) return u < 1.0 ? 1.0 - u : 0.0;
    else static_assert(kUnhandled<K>, "Kernel::at: a kernel without its profile");
  }
};

// Calls f(Kernel<K>{}) for the kernel chosen at run time.
template <class F>
decltype(auto) with_kernel(KernelType kernel, F&& f) {
  switch (kernel) {
    case KernelType::Gaussian: return f(Kernel<KernelType::Gaussian>{});
    case KernelType::Epanechnikov: return f(Kernel<KernelType::Epanechnikov>{});
    case KernelType::Uniform: return f(Kernel<KernelType::Uniform>{});
    case KernelType::Triangular: return f(Kernel<KernelType::Triangular>{});
  }
  panic("unknown kernel type");
}

double evaluate(KernelType kernel, double u) noexcept;
// C(dim): the normalised density is the kernel sum divided by bandwidth^dim x C(dim), where C is
// the integral of the profile over d-dimensional space, so that every normalised kernel has mass 1
// per point (the factors 0.75 and 0.5 of the Epanechnikov and Uniform profiles included).
double normalization_constant(KernelType kernel, std::uint64_t dim);
// bandwidth^dim x C(dim), the power taken by repeated squaring (dim as a 32-bit signed integer).
double normalization_divisor(KernelType kernel, double bandwidth, std::uint64_t dim);

}  // namespace marrowdale::spatial
