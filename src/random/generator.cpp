// Generator: seeding, the xoshiro256** stream and the samplers.
//
// The bulk samplers run the stream on a local copy of the state, which the compiler keeps in
// registers, and store it back at the end; they allocate their result once, before the first draw.
#include "random/generator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/panic.hpp"
#include "parallel/pool.hpp"

namespace marrowdale {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// One SplitMix64 output for the counter value `z` (seed + k * golden gamma).
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

bool is_all_zero(const Generator::State& s) noexcept { return (s[0] | s[1] | s[2] | s[3]) == 0; }

// The state as four locals and the xoshiro256** step on them; the same step as
// Generator::next_u64, for loops that keep the state in registers.
struct Stream {
  std::uint64_t s0, s1, s2, s3;

  explicit Stream(const Generator::State& s) noexcept : s0(s[0]), s1(s[1]), s2(s[2]), s3(s[3]) {}
  Generator::State state() const noexcept { return {s0, s1, s2, s3}; }

  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

  std::uint64_t next_u64() noexcept {
    const std::uint64_t result = rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
  }
  double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
};

// The uninitialised elements of a result, allocated before any draw.
template <class T>
OwnedVec<T> result_vec(const Shape& shape) {
  return OwnedVec<T>::uninitialized(shape.size());
}

}  // namespace

// ---- seeding ----

Generator Generator::from_seed(std::uint64_t seed) noexcept {
  State s;
  for (std::uint64_t k = 1; k <= 4; ++k) s[k - 1] = splitmix64_mix(seed + k * 0x9E3779B97F4A7C15ULL);
  return Generator(s);
}

std::uint64_t Generator::clock_seed() {
  std::timespec now{};
  if (std::timespec_get(&now, TIME_UTC) != TIME_UTC) panic("the real-time clock could not be read");
  if (now.tv_sec < 0) {
    panic(str_cat("Time went backwards: the real-time clock reads ", now.tv_sec, " s (", now.tv_nsec,
                  " ns) from the UNIX epoch"));
  }
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

Generator Generator::from_clock() { return from_seed(clock_seed()); }

Generator Generator::from_state(const State& state) {
  if (is_all_zero(state)) panic("generator state must not be all zero");
  return Generator(state);
}

void Generator::set_state(const State& state) {
  if (is_all_zero(state)) panic("generator state must not be all zero");
  s_ = state;
}

// ---- uniform and integer draws ----

NdArray<double> Generator::uniform(double low, double high, Shape shape) {
  if (!(low < high)) panic("low must be less than high");
  const double range = high - low;
  if (!std::isfinite(range)) panic("high - low must be finite");
  // low + f * range can round up to high (or past it) when low is large next to the range.
  const double below_high = std::nextafter(high, -std::numeric_limits<double>::infinity());
  OwnedVec<double> out = result_vec<double>(shape);
  Stream st(s_);
  double* p = out.data();
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n; ++i) p[i] = std::min(low + st.next_f64() * range, below_high);
  s_ = st.state();
  return NdArray<double>::from_vec(std::move(shape), std::move(out));
}

NdArray<std::int64_t> Generator::randint(std::int64_t low, std::int64_t high, Shape shape) {
  if (!(low < high)) panic("low must be less than high");
  const std::uint64_t range = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  OwnedVec<std::int64_t> out = result_vec<std::int64_t>(shape);
  Stream st(s_);
  std::int64_t* p = out.data();
  const std::size_t n = out.size();
  const std::uint64_t base = static_cast<std::uint64_t>(low);
  if ((range & (range - 1)) == 0) {
    // A power-of-two width: the remainder is a mask (the same value, without a division).
    const std::uint64_t mask = range - 1;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::int64_t>(base + (st.next_u64() & mask));
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::int64_t>(base + st.next_u64() % range);
  }
  s_ = st.state();
  return NdArray<std::int64_t>::from_vec(std::move(shape), std::move(out));
}

// ---- normal family ----

namespace {

// Fills u[0..count) with the stream's next `count` nonzero uniforms: a zero is overwritten by the
// draw that replaces it, so u1 and u2 of every pair are each redrawn while 0.
void draw_nonzero_uniforms(Stream& st, double* u, std::size_t count) noexcept {
  for (std::size_t k = 0; k < count;) {
    const double v = st.next_f64();
    u[k] = v;
    k += v != 0.0;
  }
}

// The radius and angle of one Box-Muller pair: r = sqrt(ln(u1) * -2), theta = u2 * 2pi.
struct Polar {
  double r, theta;
};
inline Polar polar(double u1, double u2) noexcept { return {std::sqrt(std::log(u1) * -2.0), u2 * kTwoPi}; }

// Pairs [0, count) of uniforms u = (u1, u2, u1, u2, ...) into out = (r sin, r cos, ...), each value
// passed through `finish`. out may be u itself: a pair's uniforms are read before its values are
// stored. A pure function of its inputs, so any split of the pairs gives the same values.
template <class Finish>
void box_muller_pairs(const double* u, double* out, std::size_t count, const Finish& finish) noexcept {
  for (std::size_t j = 0; j < count; ++j) {
    const Polar p = polar(u[2 * j], u[2 * j + 1]);
    // The compiler joins the two calls into one sincos, which gives the same values.
    out[2 * j] = finish(p.r * std::sin(p.theta));
    out[2 * j + 1] = finish(p.r * std::cos(p.theta));
  }
}

// The sine value of one pair, for an odd count's last element (its cosine is discarded).
template <class Finish>
double box_muller_sine(double u1, double u2, const Finish& finish) noexcept {
  const Polar p = polar(u1, u2);
  return finish(p.r * std::sin(p.theta));
}

// From this many pairs on, the transform runs on the worker pool, in pieces of kPoolPiecePairs.
constexpr std::size_t kPoolMinPairs = std::size_t{1} << 14;
constexpr std::size_t kPoolPiecePairs = std::size_t{1} << 12;

}  // namespace

// Box-Muller over the stream of nonzero uniforms; an odd count takes one more pair and keeps its
// sine only. The draws are one sequential stream, but a pair's values depend on its two uniforms
// alone. Small counts draw up to kBlock pairs ahead into a local buffer and transform them; large
// ones draw the uniforms piece by piece into the result itself on the calling thread, while the
// worker pool transforms the pieces already drawn, in place. Both give every element the same
// uniforms and the same operations as one pair at a time would, whatever the number of workers.
template <class Finish>
void Generator::fill_normal(double* out, std::size_t n, Finish finish) {
  const std::size_t whole = n / 2;  // pairs that keep both values
  Stream st(s_);
  if (whole >= kPoolMinPairs) {
    const std::size_t pieces = (whole + kPoolPiecePairs - 1) / kPoolPiecePairs;
    auto piece_pairs = [whole](std::size_t i) { return std::min(kPoolPiecePairs, whole - i * kPoolPiecePairs); };
    parallel::produce_and_consume(
        pieces,
        [&](std::size_t i) { draw_nonzero_uniforms(st, out + 2 * i * kPoolPiecePairs, 2 * piece_pairs(i)); },
        [&](std::size_t i) {
          double* piece = out + 2 * i * kPoolPiecePairs;
          box_muller_pairs(piece, piece, piece_pairs(i), finish);
        });
    if (n % 2 != 0) {
      double last[2];
      draw_nonzero_uniforms(st, last, 2);
      out[n - 1] = box_muller_sine(last[0], last[1], finish);
    }
    s_ = st.state();
    return;
  }
  constexpr std::size_t kBlock = 256;
  double u[2 * kBlock];
  for (std::size_t done = 0; done < whole;) {
    const std::size_t m = std::min(kBlock, whole - done);
    draw_nonzero_uniforms(st, u, 2 * m);
    box_muller_pairs(u, out + 2 * done, m, finish);
    done += m;
  }
  if (n % 2 != 0) {
    draw_nonzero_uniforms(st, u, 2);
    out[n - 1] = box_muller_sine(u[0], u[1], finish);
  }
  s_ = st.state();
}

NdArray<double> Generator::standard_normal(Shape shape) {
  OwnedVec<double> out = result_vec<double>(shape);
  fill_normal(out.data(), out.size(), [](double z) { return z; });
  return NdArray<double>::from_vec(std::move(shape), std::move(out));
}

NdArray<double> Generator::normal(double mu, double sigma, Shape shape) {
  OwnedVec<double> out = result_vec<double>(shape);
  // Scaled, then shifted: two roundings, as multiplying the whole array and then adding to it.
  fill_normal(out.data(), out.size(), [mu, sigma](double z) { return z * sigma + mu; });
  return NdArray<double>::from_vec(std::move(shape), std::move(out));
}

NdArray<double> Generator::lognormal(double mu, double sigma, Shape shape) {
  OwnedVec<double> out = result_vec<double>(shape);
  fill_normal(out.data(), out.size(), [mu, sigma](double z) { return std::exp(z * sigma + mu); });
  return NdArray<double>::from_vec(std::move(shape), std::move(out));
}

// ---- gamma family ----

namespace {

// The value of a gamma draw of shape a from its factors, and its logarithm.
double gamma_value(double base, double u, bool boosted, double a) noexcept {
  return boosted ? base * std::pow(u, 1.0 / a) : base;
}

double gamma_log(double base, double u, bool boosted, double a) noexcept {
  return boosted ? std::log(base) + std::log(u) / a : std::log(base);
}

}  // namespace

double Generator::marsaglia_tsang(double a) noexcept {
  const double d = a - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  Stream st(s_);
  double result;
  for (;;) {
    const double u1 = st.next_f64();
    const double u2 = st.next_f64();
    // The cosine half of a Box-Muller pair; u1 = 0 gives an infinite x, which is never accepted.
    const double x = std::sqrt(std::log(u1) * -2.0) * std::cos(u2 * kTwoPi);
    double v = c * x + 1.0;
    if (!(v > 0.0)) continue;
    v = v * (v * v);
    const double u = st.next_f64();
    if (u < 1.0 + x * (x * (x * (x * -0.0331)))) {
      result = d * v;
      break;
    }
    if (std::log(u) < (x * 0.5) * x + d * ((1.0 - v) + std::log(v))) {
      result = d * v;
      break;
    }
  }
  s_ = st.state();
  return result;
}

Generator::GammaDraw Generator::draw_gamma(double a) noexcept {
  if (a < 1.0) {
    const double base = marsaglia_tsang(a + 1.0);
    return {base, next_f64(), true};
  }
  return {marsaglia_tsang(a), 0.0, false};
}

double Generator::sample_gamma_single(double a) {
  if (!(a > 0.0)) panic("shape parameter must be positive");
  const GammaDraw g = draw_gamma(a);
  return gamma_value(g.base, g.u, g.boosted, a);
}

NdArray<double> Generator::gamma(double shape_param, double scale, Shape shape) {
  if (!(shape_param > 0.0)) panic("shape parameter must be positive");
  if (!(scale > 0.0)) panic("scale must be positive");
  OwnedVec<double> out = result_vec<double>(shape);
  const std::size_t n = out.size();
  if (shape_param < 1.0) {
    const double inv = 1.0 / shape_param;
    const double boosted = shape_param + 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = marsaglia_tsang(boosted);
      out[i] = scale * (x * std::pow(next_f64(), inv));
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = scale * marsaglia_tsang(shape_param);
  }
  return NdArray<double>::from_vec(std::move(shape), std::move(out));
}

NdArray<double> Generator::beta(double alpha, double beta, Shape shape) {
  if (!(alpha > 0.0)) panic("alpha must be positive");
  if (!(beta > 0.0)) panic("beta must be positive");
  OwnedVec<double> out = result_vec<double>(shape);
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n; ++i) {
    const GammaDraw gx = draw_gamma(alpha);
    const GammaDraw gy = draw_gamma(beta);
    const double x = gamma_value(gx.base, gx.u, gx.boosted, alpha);
    const double y = gamma_value(gy.base, gy.u, gy.boosted, beta);
    const double sum = x + y;
    if (sum > 0.0 && sum < std::numeric_limits<double>::infinity()) {
      out[i] = x / sum;
      continue;
    }
    // Both draws underflowed to 0 (tiny parameters) or the sum overflowed: x / (x + y) would be
    // 0/0 or inf/inf. The same ratio from the logarithms, 1 / (1 + y/x), stays defined.
    const double log_ratio = gamma_log(gy.base, gy.u, gy.boosted, beta) - gamma_log(gx.base, gx.u, gx.boosted, alpha);
    out[i] = std::isnan(log_ratio) ? 0.5 : 1.0 / (1.0 + std::exp(log_ratio));
  }
  return NdArray<double>::from_vec(std::move(shape), std::move(out));
}

}  // namespace marrowdale
