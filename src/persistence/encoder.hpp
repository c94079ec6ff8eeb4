// Encoder: the MessagePack writer behind every saved index and reducer.
//
// Values are appended to one byte sink through msgpack-cxx's packer, which already picks the
// shortest header and unsigned-integer forms. Floats are written here rather than by the packer:
// it stores an integral float (1.0, and -0.0 too) as an integer, while a saved record keeps every
// float in its own width, float32 as 0xca and float64 as 0xcb, never narrowed or widened.
//
// The sink either grows its own buffer, or only counts the bytes (`measuring`), or fills a buffer
// of exactly the measured size (`into`): a large state is measured first and then written once,
// straight into the memory that holds it (a Python bytes object, a file buffer), with no growing
// and no second copy.
//
// Records are written as arrays of their fields unless `struct_map` is set, which writes them as
// maps keyed by field name (readers accept both; saving never sets it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

#include <msgpack/pack.hpp>

#include "base/panic.hpp"

namespace marrowdale::persistence {

// A value MessagePack cannot hold (a list or string of 2^32 entries or more).
class EncodeError : public StateError {
 public:
  using StateError::StateError;
};

// Where encoded bytes go (the packer's stream).
class ByteSink {
 public:
  enum class Mode { kGrowing, kMeasuring, kFixed };

  ByteSink() = default;
  ByteSink(Mode mode, std::uint8_t* fixed, std::size_t capacity) noexcept
      : data_(fixed), capacity_(capacity), mode_(mode) {}
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  ~ByteSink() {
    if (mode_ == Mode::kGrowing) std::free(data_);
  }

  void write(const char* p, std::size_t n) {
    if (std::uint8_t* at = claim(n)) std::memcpy(at, p, n);
  }
  // Room for n more bytes, to be filled by the caller; null when only measuring.
  std::uint8_t* claim(std::size_t n) {
    if (mode_ == Mode::kMeasuring) {
      size_ += n;
      return nullptr;
    }
    if (capacity_ - size_ < n) make_room(n);
    std::uint8_t* at = data_ + size_;
    size_ += n;
    return at;
  }
  bool measuring() const noexcept { return mode_ == Mode::kMeasuring; }
  std::size_t size() const noexcept { return size_; }
  const std::uint8_t* data() const noexcept { return data_; }

 private:
  void make_room(std::size_t n);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  Mode mode_ = Mode::kGrowing;
};

class Encoder {
 public:
  // Grows its own buffer.
  explicit Encoder(bool struct_map = false) : packer_(sink_), struct_map_(struct_map) {}
  // Counts the bytes that would be written.
  static Encoder measuring(bool struct_map = false) { return Encoder(ByteSink::Mode::kMeasuring, nullptr, 0, struct_map); }
  // Fills exactly [out, out + size); writing past it is a broken precondition (a measuring pass
  // over the same value gave the size).
  static Encoder into(std::uint8_t* out, std::size_t size, bool struct_map = false) {
    return Encoder(ByteSink::Mode::kFixed, out, size, struct_map);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  bool struct_map() const noexcept { return struct_map_; }
  std::size_t size() const noexcept { return sink_.size(); }

  void write_unsigned(std::uint64_t v) { packer_.pack_uint64(v); }
  void write_f64(double v) { write_f64_run(std::span<const double>(&v, 1)); }
  void write_f32(float v) { write_f32_run(std::span<const float>(&v, 1)); }
  void write_bool(bool v) { v ? packer_.pack_true() : packer_.pack_false(); }
  void write_nil() { packer_.pack_nil(); }
  void write_str(std::string_view s);
  void write_array_header(std::size_t n);
  void write_map_header(std::size_t n);
  // One raw byte outside any MessagePack value (the element-type tag of a saved index).
  void write_raw_byte(std::uint8_t b) { sink_.write(reinterpret_cast<const char*>(&b), 1); }

  // Runs of list elements, each in its own form, written in one pass.
  void write_f64_run(std::span<const double> values);
  void write_f32_run(std::span<const float> values);
  void write_unsigned_run(std::span<const std::uint64_t> values);

  // The bytes written (not while measuring).
  std::span<const std::uint8_t> bytes() const noexcept { return {sink_.data(), sink_.size()}; }

 private:
  Encoder(ByteSink::Mode mode, std::uint8_t* out, std::size_t size, bool struct_map)
      : sink_(mode, out, size), packer_(sink_), struct_map_(struct_map) {}

  ByteSink sink_;
  msgpack::packer<ByteSink> packer_;
  bool struct_map_;
};

// Encodes a value twice with `write(encoder)`: once to measure it, once into the `size` bytes that
// `allocate(size)` provides. Both passes must write the same bytes.
template <class Write, class Allocate>
void encode_measured(Write&& write, Allocate&& allocate, bool struct_map = false) {
  Encoder measure = Encoder::measuring(struct_map);
  write(measure);
  const std::size_t size = measure.size();
  std::uint8_t* out = allocate(size);
  Encoder encoder = Encoder::into(out, size, struct_map);
  write(encoder);
  if (encoder.size() != size) throw std::logic_error("encoded state is shorter than the size measured for it");
}

}  // namespace marrowdale::persistence
