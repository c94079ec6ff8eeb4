/*
 * Evaluates Γ(x) for one float64. Non-positive integers stop at once. Arguments below 0.5 recurse
 * through the reflection formula into the x ≥ 0.5 branch. There, the Lanczos series is summed left
 * to right and scaled by e^(-t)·t^(z+0.5)·√(2π).
 */
#include "stats/gamma.hpp"

#include <cmath>

#include "base/panic.hpp"

namespace marrowdale::stats {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kLanczosG = 7.0;
constexpr double kLanczos[9] = {
    0.9999999999998099,    676.5203681218851,      -1259.1392167224028,
    771.3234287776531,     -176.6150291621406,     12.507343278686905,
    -0.13857109526572012,  9.984369578019572e-06,  1.5056327351493116e-07,
};

}  // namespace

double gamma(double x) {
  if (x <= 0.0 && x == std::floor(x)) panic("gamma undefined for non-positive integers");
  // For x = 0.3 the recursive call gets 1 - x = 0.7, which is at least 0.5, so the reflection
  // never recurses more than one level.
  if (x < 0.5) return kPi / (std::sin(x * kPi) * gamma(1.0 - x));
  const double z = x - 1.0;
  double a = kLanczos[0];
  a = a + kLanczos[1] / (z + 1.0);
  // Each denominator is built as (z + (k - 1)) + 1, two roundings, not z + k.
  for (int k = 2; k <= 8; ++k) a = a + kLanczos[k] / ((z + static_cast<double>(k - 1)) + 1.0);
  const double t = (z + kLanczosG) + 0.5;
  return (std::exp(-t) * (std::pow(t, z + 0.5) * kSqrtTwoPi)) * a;
}

}  // namespace marrowdale::stats
