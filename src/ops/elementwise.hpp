// Element functions run through map(): one small function object per operation, inlined into the
// map loop. Float results are those of IEEE arithmetic and the C mathematics library.
#pragma once

#include <cmath>
#include <cstdint>

namespace marrowdale::ops {

struct Exp { double operator()(double x) const { return std::exp(x); } };
struct Log { double operator()(double x) const { return std::log(x); } };
struct Sqrt { double operator()(double x) const { return std::sqrt(x); } };
struct Sin { double operator()(double x) const { return std::sin(x); } };
struct Cos { double operator()(double x) const { return std::cos(x); } };
struct Tan { double operator()(double x) const { return std::tan(x); } };
struct Arcsin { double operator()(double x) const { return std::asin(x); } };
struct Arccos { double operator()(double x) const { return std::acos(x); } };
struct Arctan { double operator()(double x) const { return std::atan(x); } };
// The sign bit cleared (abs of -0.0 is +0.0, of NaN a NaN).
struct Abs { double operator()(double x) const { return std::fabs(x); } };
// 1.0 above zero, -1.0 below, +0.0 for both zeros and NaN.
struct Sign {
  double operator()(double x) const { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }
};
// lo below lo, hi above hi, x otherwise: a NaN element stays NaN and a NaN bound never applies;
// with lo > hi every element not below lo becomes hi.
struct Clip {
  double lo, hi;
  double operator()(double x) const {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
  }
};
// The sign bit flipped.
struct Neg {
  template <class F>
  F operator()(F x) const { return -x; }
};
// Two's-complement negation, wrapping (the most negative value stays itself).
struct NegInt {
  std::int64_t operator()(std::int64_t x) const {
    return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(x));
  }
};
// pow(base, x): the captured scalar is the base, the element the exponent.
struct Rpow {
  double base;
  double operator()(double x) const { return std::pow(base, x); }
};
// The nearest float64 (ties to even).
struct IntToFloat { double operator()(std::int64_t x) const { return static_cast<double>(x); } };

}  // namespace marrowdale::ops
