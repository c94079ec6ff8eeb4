// Ranks, Pearson and Spearman correlation.
#include "stats/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "stats/stats.hpp"

namespace marrowdale::stats {

namespace {

// Both sizes go into the message, so a failed check reports what was found next to what was
// expected.
void assert_equal(std::size_t left, std::size_t right, const char* message) {
  if (left != right) panic(str_cat(message, " (left: ", left, ", right: ", right, ")"));
}

}  // namespace

NdArray<double> ranks(const NdArray<double>& a) {
  assert_equal(a.ndim(), 1, "Array must be 1d");
  const std::size_t n = a.size();
  const ContiguousElements<double> elements = a.as_contiguous_slice();
  const double* v = elements.values.data();

  // The ranking order: numbers ascending, equal numbers by position (which is what a stable sort
  // gives), then the NaNs by position. Sorting (value, position) pairs under that total order keeps
  // the comparisons on contiguous memory.
  std::vector<std::pair<double, std::size_t>> keyed;
  // NaNs are kept apart so that the sort compares numbers only, where `<` with the position
  // tie-break is a strict total order.
  std::vector<std::size_t> nans;
  keyed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(v[i])) {
      nans.push_back(i);
    } else {
      keyed.emplace_back(v[i], i);
    }
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& l, const auto& r) {
    return l.first < r.first || (l.first == r.first && l.second < r.second);
  });
  std::vector<std::size_t> order;
  order.reserve(n);
  for (const auto& k : keyed) order.push_back(k.second);
  order.insert(order.end(), nans.begin(), nans.end());

  OwnedVec<double> out = OwnedVec<double>::uninitialized(n);
  std::size_t i = 0;
  // Walks runs of equal values in ranking order: for values [3, 1, 3], order is [1, 0, 2],
  // position 1 gets rank (0+1+1)/2 = 1, and positions 0 and 2 share (1+3+1)/2 = 2.5.
  while (i < n) {
    std::size_t j = i + 1;
    while (j < n && v[order[j]] == v[order[i]]) ++j;
    // The mean of the 1-based positions i + 1 .. j.
    const double rank = static_cast<double>(i + j + 1) / 2.0;
    for (std::size_t k = i; k < j; ++k) out[order[k]] = rank;
    i = j;
  }
  return NdArray<double>::from_vec(Shape::d1(n), std::move(out));
}

double pearson(const NdArray<double>& x, const NdArray<double>& y) {
  assert_equal(x.size(), y.size(), "Arrays must have same length");
  assert_equal(x.ndim(), 1, "Array must be 1d");
  assert_equal(y.ndim(), 1, "Array must be 1d");
  const std::size_t m = x.size();
  const ContiguousElements<double> xe = x.as_contiguous_slice();
  const ContiguousElements<double> ye = y.as_contiguous_slice();
  const double* xs = xe.values.data();
  const double* ys = ye.values.data();
  double mean_x = 0.0;
  double mean_y = 0.0;
  // With no elements the means stay 0.0, the loop does nothing and sxx and syy remain 0, so the
  // zero-spread test returns 0.0 instead of dividing 0 by 0.
  if (m > 0) {
    mean_x = sum(x) / static_cast<double>(m);
    mean_y = sum(y) / static_cast<double>(m);
  }
  double sxy = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double dx = xs[i] - mean_x;
    const double dy = ys[i] - mean_y;
    sxy = sxy + dx * dy;
    sxx = sxx + dx * dx;
    syy = syy + dy * dy;
  }
  const double norm_x = std::sqrt(sxx);
  const double norm_y = std::sqrt(syy);
  // Returns 0.0 before dividing when either vector is constant; a NaN norm fails both tests, so
  // NaN input reaches the division and yields NaN.
  if (norm_y == 0.0 || norm_x == 0.0) return 0.0;
  return sxy / (norm_y * norm_x);
}

double spearman(const NdArray<double>& x, const NdArray<double>& y) {
  // Every element, NaN included, gets a finite rank, so unlike pearson() this gives a finite
  // result for input containing NaN, provided neither rank vector is constant.
  const NdArray<double> rx = ranks(x);
  const NdArray<double> ry = ranks(y);
  return pearson(rx, ry);
}

}  // namespace marrowdale::stats
