// Generator: the library's one source of random numbers, xoshiro256** over four 64-bit words.
//
// A generator is seeded from a 64-bit seed through SplitMix64 (`from_seed`) or from the real-time
// clock in nanoseconds (`from_clock`). There is no global generator: every user creates, owns and
// advances its own, and a copy of a generator is an independent generator in the same state.
//
// The sequence of draws is part of the contract: the same seed and the same sequence of calls give
// bit-identical results on every build over the same C library. So every sampler below spends its raw outputs in a fixed
// order, rounds each floating-point operation on its own (the build forbids contraction into fused
// multiply-add) and takes log, sqrt, sin, cos, exp and pow from the C mathematics library. Loops may
// be restructured (outputs drawn ahead in blocks, independent elements computed side by side) as long
// as each element sees the same raw outputs and the same operations in the same order.
//
// Every drawing operation takes the result shape by value: n = shape.size() draws (1 for a 0-d
// shape; 0 when a length is 0, which leaves the generator untouched), returned as a new Owned
// row-major array, first draw first. Parameters are checked, and the result allocated, before the
// first draw, so an operation that stops or fails to allocate leaves the generator unchanged.
#pragma once

#include <array>
#include <cstdint>

#include "array/ndarray.hpp"
#include "array/shape.hpp"

namespace marrowdale {

class Generator {
 public:
  // s0, s1, s2, s3: the persisted form of a generator.
  using State = std::array<std::uint64_t, 4>;

  // SplitMix64 from `seed`: the state words are its first four outputs.
  static Generator from_seed(std::uint64_t seed) noexcept;
  // Seeded with the real-time clock's reading in nanoseconds since the UNIX epoch (wrapping modulo
  // 2^64); two calls at the same reading give equal generators. Stops with "Time went backwards"
  // when the clock reads before the epoch.
  static Generator from_clock();
  // The nanosecond seed that from_clock uses.
  static std::uint64_t clock_seed();
  // A generator in a stored state. Stops on the all-zero state, which xoshiro256** never leaves
  // (every output would be 0 and the zero-redrawing samplers would never return).
  static Generator from_state(const State& state);

  const State& state() const noexcept { return s_; }
  // Stops on the all-zero state, as from_state.
  void set_state(const State& state);

  // One xoshiro256** step.
  std::uint64_t next_u64() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // The top 53 bits of one step as a fraction: a multiple of 2^-53 in [0, 1).
  double next_f64() noexcept { return to_unit(next_u64()); }

  // low + next_f64() * (high - low) per element, in [low, high): where rounding lands a value on
  // high (or past it), it becomes the largest double below high. Stops with "low must be less than
  // high" unless low < high (NaN bounds included), and with "high - low must be finite" when a
  // bound is infinite or the width overflows (the draws would be infinite or NaN).
  NdArray<double> uniform(double low, double high, Shape shape);
  // low + (next_u64() mod (high - low)) per element, the width taken as an unsigned word, so every
  // width up to 2^64 - 1 is exact; the small bias of the remainder is not corrected. Stops with
  // "low must be less than high" unless low < high.
  NdArray<std::int64_t> randint(std::int64_t low, std::int64_t high, Shape shape);
  // N(0, 1) by Box-Muller: each pair draws u1 then u2, each redrawn while 0, and gives
  // r sin(theta), then r cos(theta); an odd count ends with the sine of one more pair.
  NdArray<double> standard_normal(Shape shape);
  // standard_normal scaled by sigma, then shifted by mu; neither parameter is checked.
  NdArray<double> normal(double mu, double sigma, Shape shape);
  // exp of normal(mu, sigma).
  NdArray<double> lognormal(double mu, double sigma, Shape shape);
  // scale * sample_gamma_single(shape_param) per element. Stops with "shape parameter must be
  // positive" unless shape_param > 0, then with "scale must be positive" unless scale > 0.
  NdArray<double> gamma(double shape_param, double scale, Shape shape);
  // x / (x + y) with x ~ Gamma(alpha), then y ~ Gamma(beta), per element. Stops with "alpha must
  // be positive" unless alpha > 0, then with "beta must be positive" unless beta > 0. For small
  // parameters both gamma draws can underflow to 0 (or, near the top of the range, overflow); the
  // ratio is then taken from their logarithms instead of as 0/0 (same draws, no NaN).
  NdArray<double> beta(double alpha, double beta, Shape shape);
  // One Gamma(a, 1) draw: Marsaglia-Tsang for a >= 1; for a < 1 a draw of Gamma(a + 1) times
  // u^(1/a), u drawn after it. Stops with "shape parameter must be positive" unless a > 0.
  double sample_gamma_single(double a);

  friend bool operator==(const Generator&, const Generator&) = default;

 private:
  explicit Generator(const State& state) noexcept : s_(state) {}

  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  static double to_unit(std::uint64_t x) noexcept { return static_cast<double>(x >> 11) * 0x1.0p-53; }

  // One Gamma(a, 1) draw kept as its factors: the Marsaglia-Tsang draw `base` (of a + 1 when
  // boosted) and, when boosted (a < 1), the uniform `u` drawn after it.
  struct GammaDraw {
    double base;
    double u;
    bool boosted;
  };
  GammaDraw draw_gamma(double a) noexcept;
  double marsaglia_tsang(double a) noexcept;  // a >= 1

  // Box-Muller into out[0..n), each value passed through `finish` before it is stored.
  template <class Finish>
  void fill_normal(double* out, std::size_t n, Finish finish);

  State s_;
};

}  // namespace marrowdale
