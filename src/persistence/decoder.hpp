// Decoder: the pull reader of saved MessagePack bytes, and the texts of its errors.
//
// A general MessagePack reader turns bytes into values and loses what the error texts of a saved
// record must name: the wire marker met ("wrong msgpack marker U8"), which of three ways the input
// ran out, the exact float that stood where an integer was due. This reader walks the bytes in
// place and lets the record readers (record_io.hpp) ask for exactly the kind they expect, so every
// refusal can say what it met and what it wanted.
//
// Nesting: entering an array, a map or an extension value costs one level of a budget of 1024;
// reaching 0 stops with "depth limit exceeded", so forged input cannot recurse without bound.
// Failures throw DecodeError; the record entry points (model_state.hpp) turn it into a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marrowdale::persistence {

class DecodeError : public std::exception {
 public:
  explicit DecodeError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The fixed wordings that name a kind of value in error texts, shared by every reader.
namespace phrase {
inline constexpr std::string_view kCount = "an unsigned integer";          // counts, sizes, positions
inline constexpr std::string_view kWord64 = "an unsigned 64-bit integer";  // generator state words
inline constexpr std::string_view kFloat64 = "a 64-bit float";
inline constexpr std::string_view kFloat32 = "a 32-bit float";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kFieldIdentifier = "field identifier";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kExtension = "an extension value";
inline constexpr std::string_view kBareVariant = "a variant name without its data";
inline constexpr std::string_view kOneValueVariant = "a variant with one value";
inline constexpr std::string_view kFieldsVariant = "a variant with named fields";
}  // namespace phrase

// Error texts.
DecodeError invalid_type(std::string_view found, std::string_view expected);
DecodeError invalid_length(std::size_t present, std::string_view expected);
DecodeError incorrect_length(std::size_t expected_count);
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
DecodeError wrong_marker(std::uint8_t marker);
[[noreturn]] void fail_eof_marker();
[[noreturn]] void fail_eof_data();

// Found parts naming a value met.
std::string found_integer(std::int64_t v);
std::string found_unsigned(std::uint64_t v);
std::string found_float(double v);
// Plain decimal, shortest digits that read back as the same double, ".0" when no point: 2.0, 0.1.
std::string format_plain_float(double v);
// `name` with its invalid UTF-8 sequences shown as U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// "one of `A`, `B`, `C`", "`A` or `B`", "`A`": the names an unknown variant could have been.
std::string variant_alternatives(std::span<const std::string_view> names);

// Names of "struct X" and "struct X with N elements".
std::string struct_expected(std::string_view name);
std::string struct_with(std::string_view name, std::size_t n_fields);

class Decoder {
 public:
  static constexpr int kDepthBudget = 1024;

  explicit Decoder(std::span<const std::uint8_t> bytes) noexcept : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  // ---- raw steps ----
  std::uint8_t peek() const {
    if (p_ == end_) fail_eof_marker();
    return *p_;
  }
  std::uint8_t take() {
    if (p_ == end_) fail_eof_marker();
    return *p_++;
  }
  // A big-endian number of n bytes (a length or a number's payload).
  std::uint64_t take_be(std::size_t n) {
    if (remaining() < n) fail_eof_data();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
    p_ += n;
    return v;
  }
  // The payload of a string, binary or extension value.
  std::span<const std::uint8_t> take_payload(std::size_t n);

  void enter() {
    if (--depth_ == 0) throw DecodeError("depth limit exceeded");
  }
  void leave() noexcept { ++depth_; }

  // Length of the array or map whose marker m was just taken (reads its count bytes).
  std::size_t container_length(std::uint8_t m);
  // Payload of the string or binary value whose marker m was just taken.
  std::span<const std::uint8_t> bytes_payload(std::uint8_t m);

  // ---- field kinds ----
  // Every unsigned form, and the signed forms holding 0 or more. `kind` names the field's kind.
  std::uint64_t read_unsigned(std::string_view kind = phrase::kCount) {
    if (p_ != end_) {
      const std::uint8_t m = *p_;
      if (m <= 0x7f) {
        ++p_;
        return m;
      }
      if (m >= 0xcc && m <= 0xcf) {
        const std::size_t width = std::size_t{1} << (m - 0xcc);
        if (remaining() > width) {
          ++p_;
          return take_be(width);
        }
      }
    }
    return read_unsigned_slow(kind);
  }
  // Every float and integer form; a float32 widens exactly, an integer rounds to nearest.
  double read_f64() {
    if (remaining() >= 9 && *p_ == 0xcb) {
      ++p_;
      return bits_to_f64(take_be(8));
    }
    return read_f64_slow();
  }
  // Every float and integer form; a float64 rounds to nearest (infinite beyond the range).
  float read_f32() {
    if (remaining() >= 5 && *p_ == 0xca) {
      ++p_;
      return bits_to_f32(static_cast<std::uint32_t>(take_be(4)));
    }
    return read_f32_slow();
  }
  bool read_bool();
  // True (and consumed) when the next value is nil.
  bool take_nil();
  // The value of a variant without data in the one-entry map form: nil, nothing else.
  void expect_nil();

  // ---- runs of list elements ----
  // Whether the next n values are all float64 forms (all float32 forms, all unsigned forms), every
  // one of them present in the input: a list of them can then be sized exactly before it is read.
  bool has_f64_run(std::size_t n) const noexcept;
  bool has_f32_run(std::size_t n) const noexcept;
  bool has_unsigned_run(std::size_t n) const noexcept;
  // Reads such a run (after the matching has_*_run).
  void take_f64_run(double* out, std::size_t n) noexcept;
  void take_f32_run(float* out, std::size_t n) noexcept;
  void take_unsigned_run(std::uint64_t* out, std::size_t n) noexcept;

  // The read position, to return to after looking ahead.
  const std::uint8_t* position() const noexcept { return p_; }
  void rewind(const std::uint8_t* position) noexcept { p_ = position; }

  // Reads and drops one complete value of any form.
  void skip_value();

  // A key of a record's map form: the position of the field it names, or none (a key naming no
  // field, whose value the caller skips).
  std::optional<std::size_t> read_field_key(std::span<const std::string_view> names);

  // An enumeration's identifier: a variant name (string or binary) or a position.
  std::size_t read_variant_identifier(std::span<const std::string_view> names);

  // Consumes the value at marker m (already taken) and throws the error for a value of the wrong
  // form where `expected` was due. Arrays, maps and extension values enter a nesting level first
  // when `counts_nesting` (records, lists and groups); keys and identifiers do not.
  [[noreturn]] void fail_unexpected(std::uint8_t m, std::string_view expected, bool counts_nesting);

 private:
  static double bits_to_f64(std::uint64_t bits) noexcept;
  static float bits_to_f32(std::uint32_t bits) noexcept;
  std::uint64_t read_unsigned_slow(std::string_view kind);
  double read_f64_slow();
  float read_f32_slow();

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  int depth_ = kDepthBudget;
};

}  // namespace marrowdale::persistence
