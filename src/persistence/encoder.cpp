// Encoder: the byte sink, float forms, runs, string and container headers (see encoder.hpp).
#include "persistence/encoder.hpp"

#include <bit>
#include <new>

#include "base/panic.hpp"
#include "persistence/big_endian.hpp"

namespace marrowdale::persistence {
namespace {

constexpr std::size_t kMaxHeaderCount = 0xffffffffu;  // 32-bit lengths are the largest MessagePack has

// Headers take a 32-bit count, so anything longer is refused here before the casts below could cut
// it short.
void check_count(std::size_t n) {
  if (n > kMaxHeaderCount) throw EncodeError("a list or string is too long for MessagePack");
}

// Bytes of the shortest unsigned form of v (comparisons only, so a loop over many vectorises).
std::size_t unsigned_width(std::uint64_t v) noexcept {
  // Example: 300 is above 127 and 255 but not 65535, so it takes 3 bytes (0xcd and two payload
  // bytes). 70000 takes 5 bytes, and any value above 0xffffffff takes 9.
  return 1 + std::size_t{v > 127} + std::size_t{v > 255} + 2 * std::size_t{v > 65535} +
         4 * std::size_t{v > 0xffffffffu};
}

// Claims the whole run at once. Each value is its marker followed by its IEEE bits in big-endian
// order.
template <class F, class Bits>
void write_float_run(ByteSink& sink, std::span<const F> values, std::uint8_t marker) {
  constexpr std::size_t kWidth = 1 + sizeof(F);
  std::uint8_t* out = sink.claim(values.size() * kWidth);
  if (!out) return;  // measuring
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i * kWidth] = marker;
    store_big_endian(out + i * kWidth + 1, std::bit_cast<Bits>(values[i]));
  }
}

}  // namespace

void ByteSink::make_room(std::size_t n) {
  // A sink sized by a measuring pass must never need more room.
  if (mode_ == Mode::kFixed) panic("encoded state outgrew the size measured for it");
  // Growth starts at 256 bytes and doubles until n more bytes fit. With 200 used of 256 and 100
  // wanted, it grows to 512.
  std::size_t capacity = capacity_ < 256 ? 256 : capacity_;
  while (capacity - size_ < n) capacity *= 2;
  void* p = std::realloc(data_, capacity);
  if (!p) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = capacity;
}

void Encoder::write_f64_run(std::span<const double> values) {
  write_float_run<double, std::uint64_t>(sink_, values, 0xcb);
}

void Encoder::write_f32_run(std::span<const float> values) {
  write_float_run<float, std::uint32_t>(sink_, values, 0xca);
}

void Encoder::write_unsigned_run(std::span<const std::uint64_t> values) {
  std::size_t total = 0;
  // Widths are summed first so that one claim covers the run. Each branch below writes exactly
  // unsigned_width(v) bytes, so the bytes written fill the claimed size.
  for (const std::uint64_t v : values) total += unsigned_width(v);
  std::uint8_t* out = sink_.claim(total);
  if (!out) return;  // measuring
  for (const std::uint64_t v : values) {
    // Tested before the small ranges. It writes the same 5-byte form as the later 0xce branch.
    if (v > 65535 && v <= 0xffffffffu) {  // the common form of row numbers in large indexes
      out[0] = 0xce;
      store_big_endian(out + 1, static_cast<std::uint32_t>(v));
      out += 5;
    } else if (v < 128) {
      *out++ = static_cast<std::uint8_t>(v);
    } else if (v < 256) {
      out[0] = 0xcc;
      out[1] = static_cast<std::uint8_t>(v);
      out += 2;
    } else if (v < 65536) {
      out[0] = 0xcd;
      store_big_endian(out + 1, static_cast<std::uint16_t>(v));
      out += 3;
    } else if (v <= 0xffffffffu) {
      out[0] = 0xce;
      store_big_endian(out + 1, static_cast<std::uint32_t>(v));
      out += 5;
    } else {
      out[0] = 0xcf;
      store_big_endian(out + 1, v);
      out += 9;
    }
  }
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
