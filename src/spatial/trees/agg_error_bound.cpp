// The error bound of an aggregation-tree node: the widest range its exact kernel sum can take at
// a query, and under Euclidean the Taylor remainder of its moment estimate. Every constant below
// is a supremum over the kernel's argument, rounded up.
#include "spatial/trees/agg_error_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

}  // namespace

double aggregation_error_bound(KernelType kernel, DistanceMetric metric, double bandwidth, const NodeSpread& node) {
  if (!(bandwidth > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  if (node.radius == 0.0) return 0.0;
  const double h = bandwidth;
  if (metric == DistanceMetric::Cosine) {
    // The radius is half the largest squared chord from the centre; chords obey the triangle
    // inequality, and a point's weight moves by at most the slope over twice the chord radius.
    const double chord_radius = std::sqrt(node.radius + node.radius);
    return node.count * std::min(peak(kernel), 2.0 * chord_radius * chord_slope(kernel) / std::sqrt(h));
  }
  const double u = node.radius / h;
  double per_point = range_width(kernel, u);
  if (metric == DistanceMetric::Euclidean) {
    const double taylor = euclidean_taylor(kernel, u, node, h);
    if (taylor < per_point) per_point = taylor;  // a NaN remainder leaves the range's width
  }
  return node.count * per_point;
}

}  // namespace marrowdale::spatial
