// Element-type conversions, the same everywhere in the library:
//   float32 -> float64 exact; float64 -> float32 and int64 -> float round to nearest, ties to even;
//   float -> int64 truncates toward zero, saturates at the int64 limits, NaN becomes 0.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <cstdint>
#include <limits>

namespace marrowdale {

template <class To, class From>
constexpr To convert_element(From value) noexcept {
  if constexpr (std::is_same_v<To, std::int64_t> && std::is_floating_point_v<From>) {
    if (std::isnan(value)) return 0;
    constexpr double kTwoTo63 = 9223372036854775808.0;
    const double v = static_cast<double>(value);
    if (v >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (v <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  } else {
    return static_cast<To>(value);
  }
}

// out[i] = convert_element<To>(in[i]) for n elements (a plain copy when the types agree).
template <class To, class From>
void convert_elements(const From* in, To* out, std::size_t n) noexcept {
  if constexpr (std::is_same_v<To, From>) {
    if (n) std::memcpy(out, in, n * sizeof(To));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = convert_element<To>(in[i]);
  }
}

}  // namespace marrowdale
