// The four arithmetic operations as function objects shared by the scalar and the broadcasting
// forms. int64 addition, subtraction and multiplication wrap in two's complement (computed in
// unsigned arithmetic, so overflow is defined); there is no integer division.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace marrowdale::ops {

template <class T>
constexpr T wrap(std::uint64_t v) {
  return static_cast<T>(v);
}

struct Add {
  template <class T>
  T operator()(T x, T y) const {
    if constexpr (std::is_same_v<T, std::int64_t>) return wrap<T>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y));
    else return x + y;
  }
};
struct Sub {
  template <class T>
  T operator()(T x, T y) const {
    if constexpr (std::is_same_v<T, std::int64_t>) return wrap<T>(static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(y));
    else return x - y;
  }
};
struct Mul {
  template <class T>
  T operator()(T x, T y) const {
    if constexpr (std::is_same_v<T, std::int64_t>) return wrap<T>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y));
    else return x * y;
  }
};
struct Div {
  template <class T>
  T operator()(T x, T y) const {
    static_assert(std::is_floating_point_v<T>, "no integer division");
    return x / y;
  }
};
// pow of the C mathematics library, in the element type (powf for float32).
struct Pow {
  template <class T>
  T operator()(T x, T y) const {
    if constexpr (std::is_same_v<T, float>) return ::powf(x, y);
    else return std::pow(x, y);
  }
};

// The operation with its operands swapped: scalar-on-the-left forms reuse the right-hand loops.
template <class Op>
struct Swapped {
  Op op;
  template <class T>
  T operator()(T x, T y) const { return op(y, x); }
};

}  // namespace marrowdale::ops
