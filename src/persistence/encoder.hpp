// Encoder: the MessagePack writer behind every saved index and reducer.
//
// Values are appended to one growing byte buffer through msgpack-cxx's packer, which already picks
// the shortest header and unsigned-integer forms. Floats are written here rather than by the
// packer: it stores an integral float (1.0, and -0.0 too) as an integer, while a saved record keeps
// every float in its own width, float32 as 0xca and float64 as 0xcb, never narrowed or widened.
//
// Records are written as arrays of their fields unless `struct_map` is set, which writes them as
// maps keyed by field name (readers accept both; saving never sets it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include <msgpack/pack.hpp>
#include <msgpack/sbuffer.hpp>

namespace marrowdale::persistence {

// A value MessagePack cannot hold (a list or string of 2^32 entries or more). Raised as ValueError.
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Encoder {
 public:
  explicit Encoder(bool struct_map = false) : packer_(buffer_), struct_map_(struct_map) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  bool struct_map() const noexcept { return struct_map_; }

  void write_unsigned(std::uint64_t v) { packer_.pack_uint64(v); }
  void write_f64(double v);
  void write_f32(float v);
  void write_bool(bool v) { v ? packer_.pack_true() : packer_.pack_false(); }
  void write_nil() { packer_.pack_nil(); }
  void write_str(std::string_view s);
  void write_array_header(std::size_t n);
  void write_map_header(std::size_t n);
  // One raw byte outside any MessagePack value (the element-type tag of a saved index).
  void write_raw_byte(std::uint8_t b) { buffer_.write(reinterpret_cast<const char*>(&b), 1); }

  // Float lists in one pass: every element as its marker and big-endian bytes.
  void write_f64_run(std::span<const double> values);
  void write_f32_run(std::span<const float> values);

  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()};
  }

 private:
  msgpack::sbuffer buffer_;
  msgpack::packer<msgpack::sbuffer> packer_;
  bool struct_map_;
};

}  // namespace marrowdale::persistence
