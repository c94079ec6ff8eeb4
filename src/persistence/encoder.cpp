// Encoder: float forms, string and container headers (see encoder.hpp).
#include "persistence/encoder.hpp"

#include <bit>
#include <cstring>

namespace marrowdale::persistence {
namespace {

constexpr std::size_t kMaxHeaderCount = 0xffffffffu;  // 32-bit lengths are the largest MessagePack has

void check_count(std::size_t n) {
  if (n > kMaxHeaderCount) throw EncodeError("a list or string is too long for MessagePack");
}

template <class Bits>
void store_big_endian(char* out, Bits bits) {
  for (std::size_t i = 0; i < sizeof(Bits); ++i) {
    out[i] = static_cast<char>(static_cast<std::uint8_t>(bits >> (8 * (sizeof(Bits) - 1 - i))));
  }
}

template <class F, class Bits>
void write_float_run(msgpack::sbuffer& out, std::span<const F> values, char marker) {
  constexpr std::size_t kWidth = 1 + sizeof(F);
  constexpr std::size_t kChunk = 512;
  char chunk[kChunk * kWidth];
  for (std::size_t done = 0; done < values.size(); done += kChunk) {
    const std::size_t n = values.size() - done < kChunk ? values.size() - done : kChunk;
    for (std::size_t i = 0; i < n; ++i) {
      chunk[i * kWidth] = marker;
      store_big_endian(chunk + i * kWidth + 1, std::bit_cast<Bits>(values[done + i]));
    }
    out.write(chunk, n * kWidth);
  }
}

}  // namespace

void Encoder::write_f64(double v) { write_f64_run(std::span<const double>(&v, 1)); }
void Encoder::write_f32(float v) { write_f32_run(std::span<const float>(&v, 1)); }

void Encoder::write_f64_run(std::span<const double> values) {
  write_float_run<double, std::uint64_t>(buffer_, values, static_cast<char>(0xcb));
}

void Encoder::write_f32_run(std::span<const float> values) {
  write_float_run<float, std::uint32_t>(buffer_, values, static_cast<char>(0xca));
}

void Encoder::write_str(std::string_view s) {
  check_count(s.size());
  packer_.pack_str(static_cast<std::uint32_t>(s.size()));
  packer_.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

void Encoder::write_array_header(std::size_t n) {
  check_count(n);
  packer_.pack_array(static_cast<std::uint32_t>(n));
}

void Encoder::write_map_header(std::size_t n) {
  check_count(n);
  packer_.pack_map(static_cast<std::uint32_t>(n));
}

}  // namespace marrowdale::persistence
