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
  switch (kernel) {
    case KernelType::Gaussian: return std::exp(u * (u * -0.5));
    case KernelType::Epanechnikov: return u < 1.0 ? (1.0 - u * u) * 0.75 : 0.0;
    case KernelType::Uniform: return u < 1.0 ? 0.5 : 0.0;
    default: return u < 1.0 ? 1.0 - u : 0.0;
  }
}

double normalization_constant(KernelType kernel, std::uint64_t dim) {
  const double d = static_cast<double>(dim);
  const double h = d / 2.0;
  if (kernel == KernelType::Gaussian) return std::pow(6.283185307179586, h);
  const double volume = std::pow(3.141592653589793, h) / special::gamma(h + 1.0);
  switch (kernel) {
    case KernelType::Epanechnikov: return (volume + volume) / (d + 2.0);
    case KernelType::Uniform: return volume;
    default: return volume / (d + 1.0);
  }
}

}  // namespace marrowdale::spatial
