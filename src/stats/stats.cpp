// Reductions and order statistics.
//
// The whole-array reductions walk the elements as runs (a pointer, a length and a stride): one run
// for contiguous storage, one per innermost row for a view, so that each kernel is a plain loop.
//
// Order statistics work on one float64 copy of the elements in which the NaNs have been moved to
// the end in their original order; the numbers before them are then put in place with selection
// (nth_element under `<`, which is a strict weak order on NaN-free data) or, when many positions
// are wanted, one sort. Selection leaves equal elements in no particular order, which matters only
// where equal elements can differ: among the zeros (-0.0 == +0.0). A selected zero is therefore
// replaced by the zero that a stable sort would put there, found from the original order.
#include "stats/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/panic.hpp"

namespace marrowdale::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- sums ----

// Software prefetch distance of the sum chains. A chain of dependent additions retires an element
// only every few cycles, so the out-of-order window runs too little ahead for the hardware
// prefetcher to keep enough lines in flight; asking for the line 2 KiB ahead hides the memory
// latency, leaving the adder's latency as the only bound.
constexpr std::size_t kPrefetchBytes = 2048;

// Folds step(s, x) over a run, left to right; the steps form a single dependency chain through s,
// which nothing may reorder.
template <class T, class Step>
double chain_run(double s, const T* p, std::size_t n, std::size_t stride, Step step) {
  std::size_t i = 0;
  if (stride == 1) {
    constexpr std::size_t kLine = 64 / sizeof(T);
    constexpr std::size_t kAhead = kPrefetchBytes / sizeof(T);
    if (n >= kAhead + kLine) {
      for (; i + kLine <= n - kAhead; i += kLine) {
        __builtin_prefetch(p + i + kAhead);
        for (std::size_t j = 0; j < kLine; ++j) s = step(s, p[i + j]);
      }
    }
    for (; i < n; ++i) s = step(s, p[i]);
    return s;
  }
  for (; i < n; ++i) s = step(s, p[i * stride]);
  return s;
}

// s + x, in float64.
struct AddElement {
  template <class T>
  double operator()(double s, T x) const { return s + static_cast<double>(x); }
};

// s + (x - mean)², the difference, the square and the sum each rounded on its own.
struct AddSquaredDeviation {
  double mean;
  template <class T>
  double operator()(double s, T x) const {
    const double d = static_cast<double>(x) - mean;
    return s + d * d;
  }
};

// ---- extremes ----

// Generic vectors of 32 bytes (four float64 or eight float32 lanes).
template <class T>
struct Vector32;
template <>
struct Vector32<double> {
  typedef double type __attribute__((vector_size(32)));
};
template <>
struct Vector32<float> {
  typedef float type __attribute__((vector_size(32)));
};

// x when it comes strictly before m in the wanted direction, else m (so NaN never replaces m).
template <bool kMin, class V>
inline V pick(V x, V m) {
  if constexpr (kMin) {
    return x < m ? x : m;
  } else {
    return x > m ? x : m;
  }
}

// The fold of pick() over a run, starting from m. Selecting under a total order does not depend on
// the order of the visits, so contiguous runs are folded in several vector lanes at once; the sign
// of a zero result is settled afterwards (see extreme()).
template <bool kMin, class T>
T fold_run(T m, const T* p, std::size_t n, std::size_t stride) {
  std::size_t i = 0;
  if (stride == 1) {
    using V = typename Vector32<T>::type;
    constexpr std::size_t kLanes = sizeof(V) / sizeof(T);
    constexpr std::size_t kStep = 4 * kLanes;
    if (n >= kStep) {
      V start = {};
      for (std::size_t l = 0; l < kLanes; ++l) start[l] = m;
      V acc[4] = {start, start, start, start};
      for (; i + kStep <= n; i += kStep) {
        for (std::size_t u = 0; u < 4; ++u) {
          V x;
          std::memcpy(&x, p + i + u * kLanes, sizeof(V));
          acc[u] = pick<kMin>(x, acc[u]);
        }
      }
      for (const auto& v : acc)
        for (std::size_t l = 0; l < kLanes; ++l) m = pick<kMin>(T(v[l]), m);
    }
  }
  for (; i < n; ++i) m = pick<kMin>(p[i * stride], m);
  return m;
}

template <bool kMin, class T>
T extreme(const NdArray<T>& a) {
  constexpr T kInf = std::numeric_limits<T>::infinity();
  T m = kMin ? kInf : -kInf;
  for_each_run(a, [&](const T* p, std::size_t n, std::size_t stride) {
    m = fold_run<kMin>(m, p, n, stride);
    return true;
  });
  if (m != T(0)) return m;
  // The extreme is a zero; -0.0 counts below +0.0. The minimum is -0.0 when any -0.0 is present,
  // the maximum +0.0 when any +0.0 is present.
  const bool wanted_sign = kMin;
  const bool found = !for_each_run(a, [&](const T* p, std::size_t n, std::size_t stride) {
    for (std::size_t i = 0; i < n; ++i) {
      const T x = p[i * stride];
      if (x == T(0) && std::signbit(x) == wanted_sign) return false;
    }
    return true;
  });
  return found == kMin ? T(-0.0) : T(0.0);
}

// ---- truth tests ----

// Whether some element of the run is (kNonZero) or is not (!kNonZero) different from zero.
template <bool kNonZero, class T>
bool find_run(const T* p, std::size_t n, std::size_t stride) {
  std::size_t i = 0;
  if (stride == 1) {
    // Blocks without an early exit vectorise; the answer is known at most one block late.
    constexpr std::size_t kBlock = 64;
    for (; i + kBlock <= n; i += kBlock) {
      unsigned hit = 0;
      for (std::size_t j = 0; j < kBlock; ++j) hit |= kNonZero ? (p[i + j] != T(0)) : (p[i + j] == T(0));
      if (hit) return true;
    }
  }
  for (; i < n; ++i) {
    const T x = p[i * stride];
    if (kNonZero ? (x != T(0)) : (x == T(0))) return true;
  }
  return false;
}

// ---- order statistics ----

void check_level(double q) {
  if (!(q >= 0.0 && q <= 1.0)) panic("Quantile must be between 0 and 1");
}

// The values at chosen positions of the sorted copy of an array (see the header for the order).
class SortedPositions {
 public:
  explicit SortedPositions(const NdArray<double>& a) : source_(a), work_(OwnedVec<double>::uninitialized(a.size())) {
    // Numbers to the front in their order, NaNs behind them in theirs.
    double* w = work_.data();
    std::vector<double> nans;
    std::size_t m = 0;
    for_each_run(a, [&](const double* p, std::size_t n, std::size_t stride) {
      for (std::size_t i = 0; i < n; ++i) {
        const double x = p[i * stride];
        w[m] = x;
        if (x != x) [[unlikely]] {
          nans.push_back(x);
        } else {
          ++m;
        }
      }
      return true;
    });
    numbers_ = m;
    std::copy(nans.begin(), nans.end(), w + m);
  }

  std::size_t size() const noexcept { return work_.size(); }

  // The values at `positions` (ascending, distinct, each below size()), in that order.
  std::vector<double> values_at(const std::vector<std::size_t>& positions) {
    // Up to this many positions, selection (about n·log2(k) steps for k positions) beats a sort.
    constexpr std::size_t kSelectLimit = 256;
    const std::size_t m = numbers_;
    const auto numbered_end = std::lower_bound(positions.begin(), positions.end(), m);
    const std::size_t wanted = static_cast<std::size_t>(numbered_end - positions.begin());
    if (wanted > kSelectLimit) {
      std::sort(work_.data(), work_.data() + m);
    } else {
      select(0, m, positions.data(), positions.data() + wanted);
    }
    std::vector<double> out;
    out.reserve(positions.size());
    for (std::size_t p : positions) {
      double v = work_[p];
      if (v == 0.0) v = zero_at(p);
      out.push_back(v);
    }
    return out;
  }

 private:
  // Puts the right element at every position of [pb, pe) (ascending, all within [first, last)) of
  // the NaN-free part: select the middle position, then each side with its own positions.
  void select(std::size_t first, std::size_t last, const std::size_t* pb, const std::size_t* pe) {
    double* w = work_.data();
    while (pb != pe) {
      const std::size_t* mid = pb + (pe - pb) / 2;
      const std::size_t p = *mid;
      if (p == first) {
        std::iter_swap(w + p, std::min_element(w + p, w + last));
      } else if (p + 1 == last) {
        std::iter_swap(w + p, std::max_element(w + first, w + last));
      } else {
        std::nth_element(w + first, w + p, w + last);
      }
      select(first, p, pb, mid);
      first = p + 1;
      pb = mid + 1;
    }
  }

  // The zero that a stable sort puts at position p: the zeros follow the negative numbers, in
  // their original order.
  double zero_at(std::size_t p) {
    if (!zeros_known_) {
      for_each_run(source_, [&](const double* q, std::size_t n, std::size_t stride) {
        for (std::size_t i = 0; i < n; ++i) {
          const double x = q[i * stride];
          if (x < 0.0) {
            ++negatives_;
          } else if (x == 0.0) {
            zero_signs_.push_back(std::signbit(x));
          }
        }
        return true;
      });
      zeros_known_ = true;
    }
    const std::size_t k = p - negatives_;
    if (p < negatives_ || k >= zero_signs_.size()) panic("order statistic: zero outside its class");
    return zero_signs_[k] ? -0.0 : 0.0;
  }

  const NdArray<double>& source_;
  OwnedVec<double> work_;
  std::size_t numbers_ = 0;  // the non-NaN elements, work_[0 .. numbers_)
  bool zeros_known_ = false;
  std::size_t negatives_ = 0;
  std::vector<bool> zero_signs_;
};

struct Level {
  std::size_t lo, hi;
  double fraction;  // position - lo
};

Level level_position(double q, std::size_t n) {
  const double position = q * static_cast<double>(n - 1);
  const double lo = std::floor(position);
  const double hi = std::ceil(position);
  // q <= 1 keeps the position within n - 1; the clamp guards the reads regardless.
  const std::size_t last = n - 1;
  return {std::min(static_cast<std::size_t>(lo), last), std::min(static_cast<std::size_t>(hi), last), position - lo};
}

double interpolate(const Level& level, double lo_value, double hi_value) {
  if (level.lo == level.hi) return lo_value;
  const double f = level.fraction;
  return (1.0 - f) * lo_value + f * hi_value;
}

std::size_t index_of(const std::vector<std::size_t>& positions, std::size_t p) {
  return static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), p) - positions.begin());
}

}  // namespace

// ---- reductions ----

template <class T>
double sum(const NdArray<T>& a) {
  double s = -0.0;
  for_each_run(a, [&](const T* p, std::size_t n, std::size_t stride) {
    s = chain_run(s, p, n, stride, AddElement{});
    return true;
  });
  return s;
}

template <class T>
double mean(const NdArray<T>& a) {
  const std::size_t n = a.size();
  if (n == 0) return kNaN;
  return sum(a) / static_cast<double>(n);
}

template <class T>
double var(const NdArray<T>& a) {
  const std::size_t n = a.size();
  if (n == 0) return kNaN;
  const double m = sum(a) / static_cast<double>(n);
  double s = -0.0;
  for_each_run(a, [&](const T* p, std::size_t len, std::size_t stride) {
    s = chain_run(s, p, len, stride, AddSquaredDeviation{m});
    return true;
  });
  return s / static_cast<double>(n);
}

template <class T>
T minimum(const NdArray<T>& a) {
  return extreme<true>(a);
}

template <class T>
T maximum(const NdArray<T>& a) {
  return extreme<false>(a);
}

template <class T>
bool any(const NdArray<T>& a) {
  return !for_each_run(a, [](const T* p, std::size_t n, std::size_t stride) { return !find_run<true>(p, n, stride); });
}

template <class T>
bool all(const NdArray<T>& a) {
  return for_each_run(a, [](const T* p, std::size_t n, std::size_t stride) { return !find_run<false>(p, n, stride); });
}

// ---- order statistics ----

double median(const NdArray<double>& a) {
  const std::size_t n = a.size();
  if (n == 0) return kNaN;
  SortedPositions sorted(a);
  if (n % 2 == 1) return sorted.values_at({n / 2})[0];
  const std::vector<double> v = sorted.values_at({n / 2 - 1, n / 2});
  return (v[0] + v[1]) * 0.5;
}

double quantile(const NdArray<double>& a, double q) {
  check_level(q);
  const std::size_t n = a.size();
  if (n == 0) return kNaN;
  const Level level = level_position(q, n);
  SortedPositions sorted(a);
  if (level.lo == level.hi) return sorted.values_at({level.lo})[0];
  const std::vector<double> v = sorted.values_at({level.lo, level.hi});
  return interpolate(level, v[0], v[1]);
}

NdArray<double> quantiles(const NdArray<double>& a, std::span<const double> qs) {
  for (double q : qs) check_level(q);
  const std::size_t n = a.size();
  OwnedVec<double> out = OwnedVec<double>::uninitialized(qs.size());
  if (n == 0) {
    for (std::size_t i = 0; i < qs.size(); ++i) out[i] = kNaN;
    return NdArray<double>::from_vec(Shape::d1(qs.size()), std::move(out));
  }
  std::vector<Level> levels;
  std::vector<std::size_t> positions;
  levels.reserve(qs.size());
  for (double q : qs) {
    levels.push_back(level_position(q, n));
    positions.push_back(levels.back().lo);
    positions.push_back(levels.back().hi);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  SortedPositions sorted(a);
  const std::vector<double> values = sorted.values_at(positions);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const double lo = values[index_of(positions, levels[i].lo)];
    const double hi = values[index_of(positions, levels[i].hi)];
    out[i] = interpolate(levels[i], lo, hi);
  }
  return NdArray<double>::from_vec(Shape::d1(qs.size()), std::move(out));
}

template <class T>
T mode(const NdArray<T>& a) {
  const std::size_t n = a.size();
  if (n == 0) panic("mode() called on empty array");
  const ContiguousElements<T> elements = a.as_contiguous_slice();
  const T* x = elements.values.data();
  T best = x[0];
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (n - i <= best_count) break;  // no later group can hold more elements
    const T v = x[i];
    // Counting from i on is enough: at the first member of a group the count is the group's full
    // count, and at a later member it cannot beat what the first one already set.
    std::size_t count = 0;
    for (std::size_t j = i; j < n; ++j) count += x[j] == v;
    if (count > best_count) {
      best = v;
      best_count = count;
    }
  }
  return best;
}

template double sum(const NdArray<double>&);
template double sum(const NdArray<float>&);
template double mean(const NdArray<double>&);
template double mean(const NdArray<float>&);
template double var(const NdArray<double>&);
template double var(const NdArray<float>&);
template double minimum(const NdArray<double>&);
template float minimum(const NdArray<float>&);
template double maximum(const NdArray<double>&);
template float maximum(const NdArray<float>&);
template bool any(const NdArray<double>&);
template bool any(const NdArray<float>&);
template bool all(const NdArray<double>&);
template bool all(const NdArray<float>&);
template double mode(const NdArray<double>&);
template std::int64_t mode(const NdArray<std::int64_t>&);

}  // namespace marrowdale::stats
