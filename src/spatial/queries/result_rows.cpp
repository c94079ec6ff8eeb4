// Per-query summaries of neighbour distances.
#include "spatial/queries/result_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace marrowdale::spatial {

namespace {

// Every summary of an empty row except its sum and count, which stays -0.0 for the sum.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

double row_sum(std::span<const double> xs) {
  // Starting from -0.0 keeps an empty row, or one of only -0.0, at -0.0; a +0.0 start would turn
  // either into +0.0.
  double s = -0.0;
  for (double x : xs) s += x;
  return s;
}

double row_mean(std::span<const double> xs) {
  if (xs.empty()) return kNaN;
  return row_sum(xs) / static_cast<double>(xs.size());
}

// Two passes: the mean first, then squared deviations, divided by n rather than n − 1.
double row_var(std::span<const double> xs) {
  if (xs.empty()) return kNaN;
  const double m = row_mean(xs);
  double s = -0.0;
  for (double x : xs) s += (x - m) * (x - m);
  return s / static_cast<double>(xs.size());
}

double row_std(std::span<const double> xs) { return std::sqrt(row_var(xs)); }

double row_min(std::span<const double> xs) {
  if (xs.empty()) return kNaN;
  double m = kInf;
  // fmin skips a NaN, so {NaN, 2} gives 2, and a row of only NaN leaves the +inf start.
  for (double x : xs) m = std::fmin(m, x);
  return m;
}

double row_max(std::span<const double> xs) {
  if (xs.empty()) return kNaN;
  double m = -kInf;
  for (double x : xs) m = std::fmax(m, x);
  return m;
}

std::vector<double> sorted_by_less(std::span<const double> xs) {
  std::vector<double> v(xs.begin(), xs.end());
  const std::size_t n = v.size();
  constexpr std::size_t kRun = 16;
  for (std::size_t start = 0; start < n; start += kRun) {
    const std::size_t end = std::min(n, start + kRun);
    // Shifting only while x is strictly less keeps equal values in their input order.
    for (std::size_t i = start + 1; i < end; ++i) {
      const double x = v[i];
      std::size_t j = i;
      while (j > start && x < v[j - 1]) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  }
  if (n <= kRun) return v;
  std::vector<double> buffer(n);
  // Each pass merges neighbouring sorted blocks into buffer and swaps it in; n = 40 takes widths
  // 16 and 32.
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, out = lo;
      while (i < mid && j < hi) buffer[out++] = v[j] < v[i] ? v[j++] : v[i++];
      while (i < mid) buffer[out++] = v[i++];
      while (j < hi) buffer[out++] = v[j++];
    }
    v.swap(buffer);
  }
  return v;
}

double row_median(std::span<const double> xs) {
  if (xs.empty()) return kNaN;
  const std::vector<double> s = sorted_by_less(xs);
  const std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  // An even count averages the two middle values: {1, 2, 3, 4} gives 2.5.
  return (s[n / 2 - 1] + s[n / 2]) * 0.5;
}

double row_quantile(std::span<const double> xs, double q) {
  if (xs.empty()) return kNaN;
  const std::vector<double> s = sorted_by_less(xs);
  // For n = 5 and q = 0.3, pos is 1.2, so the result is 0.8·s[1] + 0.2·s[2].
  const double pos = q * static_cast<double>(s.size() - 1);
  const double lo_f = std::floor(pos);
  const double hi_f = std::ceil(pos);
  const auto lo = static_cast<std::size_t>(lo_f);
  const auto hi = static_cast<std::size_t>(hi_f);
  // A whole-number pos, which includes any single-value row, reads that element without
  // interpolating.
  if (lo == hi) return s[lo];
  const double f = pos - lo_f;
  return (1.0 - f) * s[lo] + f * s[hi];
}

}  // namespace marrowdale::spatial
