// Big-endian loads and stores of the fixed-width numbers MessagePack carries.
#pragma once

#include <cstdint>
#include <cstring>

namespace marrowdale::persistence {

inline std::uint16_t byte_swap(std::uint16_t v) noexcept { return __builtin_bswap16(v); }
inline std::uint32_t byte_swap(std::uint32_t v) noexcept { return __builtin_bswap32(v); }
inline std::uint64_t byte_swap(std::uint64_t v) noexcept { return __builtin_bswap64(v); }

// Swaps and then copies through memcpy, so out needs no particular alignment; on a little-endian
// host the std::uint16_t 0x0102 is stored as byte 01 then byte 02.
template <class Bits>
void store_big_endian(std::uint8_t* out, Bits bits) noexcept {
  bits = byte_swap(bits);
  std::memcpy(out, &bits, sizeof bits);
}

// The reverse of store_big_endian; Bits must be one of the three widths byte_swap takes.
template <class Bits>
Bits load_big_endian(const std::uint8_t* p) noexcept {
  Bits bits;
  std::memcpy(&bits, p, sizeof bits);
  return byte_swap(bits);
}

}  // namespace marrowdale::persistence
