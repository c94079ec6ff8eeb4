// The error bound of an aggregation-tree node: the widest range its exact kernel sum can take at
// a query, and under Euclidean the Taylor remainder of its moment estimate. Every constant below
// is a supremum over the kernel's argument, rounded up.
#include "spatial/trees/agg_error_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace marrowdale::spatial {

namespace {

// Gaussian profile K(u) = exp(-u^2 / 2): sup |K'| = exp(-1/2) (at u = 1); sup |K'''| / 6, K''' =
// (3u - u^3) K, reached at u^2 = 3 - sqrt(6); sup |K''''| / 24 = 3 / 24 (at u = 0); and half the
// largest gap between the radial and the transverse curvature, sup |K'' - K'/u| / 2 = (2/e) / 2.
constexpr double kGaussianSlope = 0.6065306597126335;
constexpr double kGaussianThirdOverSix = 0.23001984102679157;
constexpr double kGaussianFourthOver24 = 0.125;
constexpr double kGaussianCurvatureGap = 0.3678794411714424;

// Under Cosine a point at chord c from the query weighs G(c) = K(c^2 / (2h)). The largest slope
// of G times sqrt(h): Gaussian (6^(3/4) / 2) exp(-3/4) (at c^4 = 6 h^2), Epanechnikov
// 0.75 x 2^(3/2) and Triangular sqrt(2) (both at the edge, c^2 = 2h); the Uniform one has a step.
double chord_slope(KernelType kernel) {
  switch (kernel) {
    case KernelType::Gaussian: return 0.9054460546513636;
    case KernelType::Epanechnikov: return 2.1213203435596433;
    case KernelType::Uniform: return std::numeric_limits<double>::infinity();
    case KernelType::Triangular: return 1.4142135623730954;
  }
  panic("unknown kernel type");
}

// K(0), the largest weight of one point.
double peak(KernelType kernel) {
  switch (kernel) {
    case KernelType::Gaussian: return 1.0;
    case KernelType::Epanechnikov: return 0.75;
    case KernelType::Uniform: return 0.5;
    case KernelType::Triangular: return 1.0;
  }
  panic("unknown kernel type");
}

// Per point, the widest range of K over [D - r, D + r] (clamped at 0) for any D, u = r / h. For
// the Triangular kernel the unclamped estimate K(D) is already within u of every point's weight
// (its slope is 1), which is tighter than that range.
double range_width(KernelType kernel, double u) {
  switch (kernel) {
    case KernelType::Gaussian: return std::min(1.0, 2.0 * u * kGaussianSlope);
    case KernelType::Epanechnikov: return u <= 0.5 ? 3.0 * u * (1.0 - u) : 0.75;  // widest with D + r = h
    case KernelType::Uniform: return 0.5;                                          // a range across the edge
    case KernelType::Triangular: return std::min(u, 1.0);
  }
  panic("unknown kernel type");
}

// The larger of a moment and its floor; a NaN moment stays NaN (and then bounds nothing).
double at_least(double moment, double floor) { return floor > moment ? floor : moment; }

// Per point, under Euclidean, |moment estimate - exact| for a node whose mean lies within
// `offset` of its centre; all lengths in bandwidths. About the true mean the first-order terms
// cancel, so the Gaussian estimate errs by the curvature it misses across the radial direction,
// its third- and fourth-order terms and the third-order remainder; the Epanechnikov profile is
// quadratic inside its support, where the estimate is exact, and errs only by points past the
// edge (each by less than 0.75 ((1 + u)^2 - 1)). The offset adds the slope times itself.
double euclidean_taylor(KernelType kernel, double u, const NodeSpread& s, double h) {
  const double offset = s.centre_offset / h;
  if (kernel == KernelType::Gaussian) {
    // The farthest point alone gives each mean at least r^k / n; a build's moments always are
    // (they are summed in the same order), so this only keeps a forged state from claiming less.
    const double r = s.radius;
    const double variance = at_least(s.variance, (r * r) / s.count);
    const double moment3 = at_least(s.moment3, (r * (r * r)) / s.count);
    const double moment4 = at_least(s.moment4, ((r * r) * (r * r)) / s.count);
    const double h2 = h * h;
    return kGaussianCurvatureGap * (variance / h2) + 2.0 * kGaussianThirdOverSix * (moment3 / (h2 * h)) +
           kGaussianFourthOver24 * (moment4 / (h2 * h2)) + kGaussianSlope * offset;
  }
  if (kernel == KernelType::Epanechnikov) return 0.75 * u * (2.0 + u) + 1.5 * offset;
  return std::numeric_limits<double>::infinity();
}

// Per point, the bound of a node in exact arithmetic: radius > 0, bandwidth h > 0.
double exact_per_point(KernelType kernel, DistanceMetric metric, double h, const NodeSpread& node) {
  if (metric == DistanceMetric::Cosine) {
    // The radius is half the largest squared chord from the centre; chords obey the triangle
    // inequality, and a point's weight moves by at most the slope over twice the chord radius.
    const double chord_radius = std::sqrt(node.radius + node.radius);
    return std::min(peak(kernel), 2.0 * chord_radius * chord_slope(kernel) / std::sqrt(h));
  }
  const double u = node.radius / h;
  double per_point = range_width(kernel, u);
  if (metric == DistanceMetric::Euclidean) {
    const double taylor = euclidean_taylor(kernel, u, node, h);
    if (taylor < per_point) per_point = taylor;  // a NaN remainder leaves the range's width
  }
  return per_point;
}

double exact_arithmetic_bound(KernelType kernel, DistanceMetric metric, double bandwidth, const NodeSpread& node) {
  if (!(bandwidth > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  if (node.radius == 0.0) return 0.0;
  return node.count * exact_per_point(kernel, metric, bandwidth, node);
}

// ---- float32 rounding ----
//
// The walk answers an aggregated leaf with A = clamp(E(D^, m^), n K(far^), n K(near^)): E the
// moment estimate at the computed distance D^ from the query to the centre and the computed
// moments m^, the limits K at the computed ends D^ -+ r^ of the leaf's reach (chords under
// Cosine), r^ the computed radius. The exact-arithmetic bound B holds for A* = the same formula
// over the exact distances D, d_i (from the stored centre) and the radius r* and moments m* they
// give. The clamp is the median of three, which moves by at most the largest move of its three
// inputs, so |A - S| <= B(r*, m*) + |E^ - E*| + |end moves| for the exact sum S. Where B is the
// width of the range (no estimate involved), |A - S| is at most that width widened by the two end
// moves, which the same sum covers. Per point, in units of the kernel's argument (distance / h;
// under Cosine chord / sqrt(h), in which the weights are G(y) = K(y^2 / 2)):
//
// 1. Each float32 distance has |computed - exact| <= rho x exact + eta (DistanceRounding). So
//    r* <= R = (r^ + eta) / (1 - rho), and every point's distance, the radius among them, is
//    computed within delta = rho R + eta of the exact one.
// 2. B is nondecreasing in the radius and the moments, so B(R, moment bounds) covers B(r*, m*);
//    by Minkowski's inequality mean((s d^ + s eta)^k) <= (s m^_k^(1/k) + s eta)^k, s = 1/(1-rho).
// 3. An end moves by at most rho D + eta + delta. Along the move the argument x satisfies
//    D <= (x + eta + R) / (1 - rho), so with L = sup|K'| and M = sup x|K'(x)| (a distance's
//    rounding grows with the distance while the slope there falls) each end moves K by at most
//    rho' M + L (rho' (R + eta) + eta + delta), rho' = rho / (1 - rho). Under Cosine L and M are
//    those of G (M twice K's).
// 4. The estimate moves with D^ by at most rho' sup x|E'| + eta (1 + rho') sup|E'| (as in 3), E'
//    its derivative in the argument, and with each moment m_k by sup|K^(k)| / k! |m^_k - m*_k|,
//    where |m^_k - m*_k| <= k R^(k-1) delta plus the rounding of its float64 sum. The Epanechnikov
//    estimate jumps at the kernel's edge, but only from a negative value, which the clamp (its
//    lower limit is never negative) treats as 0: in max(E, 0) it is continuous, slope <= 1.5.
//    Cosine bounds use the range alone, so no estimate term.
// 5. Answer and exact sum both lie in [0, n K(0)]: no bound exceeds n K(0).
//
// The Uniform kernel steps at its edge: a distance rounded across it moves a weight by 0.5, the
// whole height, so a float32 Uniform bound is n K(0). The walk's float64 arithmetic and the
// kernel's exp add a few units of 2^-53 per step, which two units of float32 rounding in rho
// cover for a leaf of fewer than 2^29 points; the moments' float64 sums are counted apart.

// |computed - exact| <= relative x exact + absolute for an output distance (a chord under Cosine)
// between two float32 rows of `dim` columns. A difference of floats rounds once; a squared sum of
// dim terms at most dim + 2 times per term, all terms positive (gamma_k = k u / (1 - k u), u =
// 2^-24); the square root once more; a sum of absolute values dim times; a largest value once.
// Squares below the normal range lose up to 2^-150 each, absolutely: at most
// sqrt((dim + 2) 2^-149) in a square root. Differences and sums of floats that underflow are
// exact, so the other folds lose nothing absolutely.
struct DistanceRounding {
  double relative;
  double absolute;
};

DistanceRounding float32_distance_rounding(DistanceMetric metric, std::size_t dim) {
  constexpr double unit = 0x1p-24;
  const double columns = static_cast<double>(dim);
  const double underflow = std::sqrt((columns + 2.0) * 0x1p-149);
  double roundings = 0.0, absolute = 0.0;
  switch (metric) {
    case DistanceMetric::Euclidean: roundings = columns + 3.0, absolute = underflow; break;
    case DistanceMetric::Cosine: roundings = columns + 2.0, absolute = underflow; break;  // the chord
    case DistanceMetric::Manhattan: roundings = columns; break;
    case DistanceMetric::Chebyshev: roundings = 1.0; break;
  }
  const double ku = (roundings + 2.0) * unit;  // two more for the walk's float64 steps
  if (!(ku < 0.25)) return {std::numeric_limits<double>::infinity(), absolute};
  return {ku / (1.0 - ku), absolute};
}

// The profile's slopes in the unit of the argument (step 3): sup|K'| and sup x|K'(x)|; under
// Cosine those of G(y) = K(y^2 / 2), whose x|G'| is twice K's. Gaussian: e^(-1/2) at x = 1 and
// 2/e at x^2 = 2; Epanechnikov 1.5 and 1.5, Triangular 1 and 1 (at the edge). Rounded up.
struct ProfileSlopes {
  double slope;
  double slope_times_argument;
};

ProfileSlopes profile_slopes(KernelType kernel, bool chords) {
  ProfileSlopes s{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  switch (kernel) {
    case KernelType::Gaussian: s = {0.60653065971264, 0.73575888234289}; break;
    case KernelType::Epanechnikov: s = {1.5, 1.5}; break;
    case KernelType::Uniform: break;  // a step
    case KernelType::Triangular: s = {1.0, 1.0}; break;
  }
  if (chords) s = {chord_slope(kernel), 2.0 * s.slope_times_argument};
  return s;
}

// Suprema over x >= 0 of |K^(j)(x)| and of x |K^(j)(x)| for the Gaussian profile exp(-x^2 / 2),
// j = 0 to 5, rounded up (K^(j) is a polynomial of degree j times the profile).
constexpr double kGaussianDerivative[6] = {1.0, 0.60653065971264, 1.0, 1.3801190461608, 3.0, 5.7830569557789};
constexpr double kGaussianArgumentDerivative[6] = {0.60653065971264, 0.73575888234289, 0.81669145086040,
                                                   1.2130613194253,  2.6479556319896,  4.8776058191627};

// How far the moment estimate can move per point when the distance to the centre and the moments
// are computed in float32 (step 4). `v[k]` is the computed mean k-th power of the distances over
// h^k, `moment_error[k]` how far it may lie from the exact one, for k = 2 to 4.
double estimate_move(KernelType kernel, double rho1, double eta, const double (&v)[5],
                     const double (&moment_error)[5]) {
  double slope = 0.0, argument_slope = 0.0, moments = 0.0;
  switch (kernel) {
    case KernelType::Gaussian: {
      // E = K + K'' v2 / 2 + K''' v3 / 6 + K'''' v4 / 24: E' = K' + K''' v2 / 2 + K'''' v3 / 6 + K^(5) v4 / 24.
      const double* c = kGaussianDerivative;
      const double* b = kGaussianArgumentDerivative;
      slope = c[1] + c[3] * v[2] / 2.0 + c[4] * v[3] / 6.0 + c[5] * v[4] / 24.0;
      argument_slope = b[1] + b[3] * v[2] / 2.0 + b[4] * v[3] / 6.0 + b[5] * v[4] / 24.0;
      moments = c[2] / 2.0 * moment_error[2] + c[3] / 6.0 * moment_error[3] + c[4] / 24.0 * moment_error[4];
      break;
    }
    case KernelType::Epanechnikov:  // max(E, 0) = 0.75 max(1 - x^2 - v2, 0) below the edge
      slope = 1.5, argument_slope = 1.5, moments = 0.75 * moment_error[2];
      break;
    case KernelType::Triangular: slope = 1.0, argument_slope = 1.0; break;  // E = K
    case KernelType::Uniform: return std::numeric_limits<double>::infinity();
  }
  return rho1 * argument_slope + eta * (1.0 + rho1) * slope + moments;
}

double float32_bound(KernelType kernel, DistanceMetric metric, double h, std::size_t dim, const NodeSpread& node) {
  if (!(h > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  const double n = node.count;
  if (kernel == KernelType::Uniform) return n * peak(kernel);
  const DistanceRounding rounding = float32_distance_rounding(metric, dim);
  const bool chords = metric == DistanceMetric::Cosine;
  const double scale = chords ? std::sqrt(h) : h;  // one unit of the kernel's argument
  const double rho = rounding.relative;
  const double rho1 = rho / (1.0 - rho);
  const double eta = rounding.absolute / scale;
  const double reach = (chords ? std::sqrt(node.radius + node.radius) : node.radius) / scale;
  const double reach_bound = (reach + eta) / (1.0 - rho);  // R of step 1, in units
  const double delta = rho * reach_bound + eta;

  // Step 2: the exact-arithmetic bound of the widest node the computed one can stand for (the
  // moments are those of output distances, which only Euclidean bounds use).
  NodeSpread widest = node;
  const double widest_distance = reach_bound == 0.0 ? 0.0 : reach_bound * scale;  // 0, also at h = inf
  widest.radius = chords ? 0.5 * (widest_distance * widest_distance) : widest_distance;
  const double sum_rounding = 1.0 + (n + 4.0) * 0x1p-53;  // of a mean summed in float64
  const double shrink = 1.0 - rho;
  const double eta_out = rounding.absolute;
  widest.variance = std::pow((std::sqrt(node.variance * sum_rounding) + eta_out) / shrink, 2.0);
  widest.moment3 = std::pow((std::cbrt(node.moment3 * sum_rounding) + eta_out) / shrink, 3.0);
  widest.moment4 = std::pow((std::sqrt(std::sqrt(node.moment4 * sum_rounding)) + eta_out) / shrink, 4.0);
  const double base = widest.radius == 0.0 ? 0.0 : exact_per_point(kernel, metric, h, widest);

  // Step 3: each of the two ends.
  const ProfileSlopes s = profile_slopes(kernel, chords);
  const double end_move = s.slope * (rho1 * (reach_bound + eta) + eta + delta) + rho1 * s.slope_times_argument;

  // Step 4: the estimate (Cosine bounds do without it).
  double estimate = 0.0;
  if (!chords) {
    const double h2 = h * h;
    const double v[5] = {1.0, 0.0, node.variance / h2, node.moment3 / (h2 * h), node.moment4 / (h2 * h2)};
    double moment_error[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 2; k <= 4; ++k) {
      const double below = std::pow(reach_bound, k - 1);
      moment_error[k] = k * below * delta + (sum_rounding - 1.0) * below * reach_bound;
    }
    estimate = estimate_move(kernel, rho1, eta, v, moment_error);
  }

  const double per_point = base + estimate + 2.0 * end_move;
  if (std::isnan(per_point)) return per_point;  // a NaN moment or radius: nothing is bounded
  return n * std::min(per_point, peak(kernel));  // step 5
}

}  // namespace

template <class T>
double aggregation_error_bound(KernelType kernel, DistanceMetric metric, double bandwidth, std::size_t dim,
                               const NodeSpread& node) {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>, "float64 or float32 points");
  if constexpr (std::is_same_v<T, double>) {
    return exact_arithmetic_bound(kernel, metric, bandwidth, node);
  } else {
    return float32_bound(kernel, metric, bandwidth, dim, node);
  }
}

template double aggregation_error_bound<double>(KernelType, DistanceMetric, double, std::size_t, const NodeSpread&);
template double aggregation_error_bound<float>(KernelType, DistanceMetric, double, std::size_t, const NodeSpread&);

}  // namespace marrowdale::spatial
