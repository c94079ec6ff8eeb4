// Kernel profiles, normalisation constants and enumeration names.
#include "spatial/common.hpp"

#include "stats/gamma.hpp"

namespace marrowdale::spatial {

const char* metric_name(DistanceMetric metric) noexcept {
  switch (metric) {
    case DistanceMetric::Euclidean: return "Euclidean";
    case DistanceMetric::Manhattan: return "Manhattan";
    case DistanceMetric::Chebyshev: return "Chebyshev";
    default: return "Cosine";
  }
}

const char* kernel_name(KernelType kernel) noexcept {
  switch (kernel) {
    case KernelType::Gaussian: return "Gaussian";
    case KernelType::Epanechnikov: return "Epanechnikov";
    case KernelType::Uniform: return "Uniform";
    default: return "Triangular";
  }
}

double evaluate(KernelType kernel, double u) noexcept {
  return with_kernel(kernel, [u](auto k) { return k.at(u); });
}

double normalization_constant(KernelType kernel, std::uint64_t dim) {
  const double d = static_cast<double>(dim);
  const double h = d / 2.0;
  if (kernel == KernelType::Gaussian) return std::pow(6.283185307179586, h);
  const double volume = std::pow(3.141592653589793, h) / stats::gamma(h + 1.0);
  // The integrals of (1 - u^2), 1 and (1 - u) over the unit ball, times the profile's own factor.
  switch (kernel) {
    case KernelType::Epanechnikov: return (volume + volume) / (d + 2.0) * 0.75;
    case KernelType::Uniform: return volume * 0.5;
    default: return volume / (d + 1.0);
  }
}

namespace {

// x^n by repeated squaring and multiplication, n taken as a 32-bit signed integer (a negative n
// gives the reciprocal of the positive power).
double integer_power(double x, std::int32_t n) {
  std::uint32_t e = n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
  double base = x;
  double result = 1.0;
  while (e > 0) {
    if (e & 1u) result *= base;
    e >>= 1;
    if (e > 0) base *= base;
  }
  return n < 0 ? 1.0 / result : result;
}

}  // namespace

double normalization_divisor(KernelType kernel, double bandwidth, std::uint64_t dim) {
  return integer_power(bandwidth, static_cast<std::int32_t>(dim)) * normalization_constant(kernel, dim);
}

}  // namespace marrowdale::spatial
