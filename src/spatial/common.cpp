// Kernel profiles, normalisation constants and enumeration names.
#include "spatial/common.hpp"

#include "stats/gamma.hpp"

namespace marrowdale::spatial {

// The tables hold views of string literals, so each name ends in a NUL.
const char* metric_name(DistanceMetric metric) noexcept { return kMetricNames[static_cast<std::size_t>(metric)].data(); }

const char* kernel_name(KernelType kernel) noexcept { return kKernelNames[static_cast<std::size_t>(kernel)].data(); }

double evaluate(KernelType kernel, double u) noexcept {
  return with_kernel(kernel, [u](auto k) { return k.at(u); });
}

double normalization_constant(KernelType kernel, std::uint64_t dim) {
  const double d = static_cast<double>(dim);
  const double h = d / 2.0;
  // The bounded profiles integrate over the unit ball, of this volume.
  const auto ball_volume = [h] { return std::pow(3.141592653589793, h) / stats::gamma(h + 1.0); };
  // The integrals of exp(-u^2/2) over all space, and of (1 - u^2), 1 and (1 - u) over the unit
  // ball, times the profile's own factor.
  switch (kernel) {
    case KernelType::Gaussian: return std::pow(6.283185307179586, h);
    case KernelType::Epanechnikov: {
      const double volume = ball_volume();
      return (volume + volume) / (d + 2.0) * 0.75;
    }
    case KernelType::Uniform: return ball_volume() * 0.5;
    case KernelType::Triangular: return ball_volume() / (d + 1.0);
  }
  panic("unknown kernel type");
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
