// Decoder: marker forms, number kinds, skipping, keys and identifiers, and the error texts.
#include "persistence/decoder.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/panic.hpp"
#include "persistence/big_endian.hpp"

namespace marrowdale::persistence {
namespace {

// The kinds of value a marker byte opens, following MessagePack's marker layout. kReserved is the
// one marker the format leaves unused.
enum class Form { kUnsigned, kSigned, kNil, kBool, kF32, kF64, kStr, kBin, kArray, kMap, kExt, kReserved };

// Ranges of fixed forms are tested first: positive fixint, fixmap, fixarray, fixstr and negative
// fixint. One case then covers each other marker from 0xc0 to 0xdf. For example, 0xd1 is kSigned,
// and 0xd4 falls to the default as a fixed-size extension.
Form form_of(std::uint8_t m) noexcept {
  if (m <= 0x7f) return Form::kUnsigned;
  if (m <= 0x8f) return Form::kMap;
  if (m <= 0x9f) return Form::kArray;
  if (m <= 0xbf) return Form::kStr;
  if (m >= 0xe0) return Form::kSigned;
  switch (m) {
    case 0xc0: return Form::kNil;
    case 0xc1: return Form::kReserved;
    case 0xc2:
    case 0xc3: return Form::kBool;
    case 0xc4:
    case 0xc5:
    case 0xc6: return Form::kBin;
    case 0xc7:
    case 0xc8:
    case 0xc9: return Form::kExt;
    case 0xca: return Form::kF32;
    case 0xcb: return Form::kF64;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: return Form::kUnsigned;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: return Form::kSigned;
    case 0xd9:
    case 0xda:
    case 0xdb: return Form::kStr;
    case 0xdc:
    case 0xdd: return Form::kArray;
    case 0xde:
    case 0xdf: return Form::kMap;
    default: return Form::kExt;  // 0xd4 to 0xd8, the fixed-size extensions
  }
}

// Names a marker for the wrong msgpack marker text. Fixed forms carry their embedded count or
// value, so 0x93 gives FixArray(3) and 0xff gives FixNeg(-1). Every marker from 0xc0 to 0xdf
// indexes kNames at m - 0xc0, so 0xcc gives U8.
std::string marker_name(std::uint8_t m) {
  if (m <= 0x7f) return str_cat("FixPos(", static_cast<unsigned>(m), ")");
  if (m <= 0x8f) return str_cat("FixMap(", static_cast<unsigned>(m - 0x80), ")");
  if (m <= 0x9f) return str_cat("FixArray(", static_cast<unsigned>(m - 0x90), ")");
  if (m <= 0xbf) return str_cat("FixStr(", static_cast<unsigned>(m - 0xa0), ")");
  if (m >= 0xe0) return str_cat("FixNeg(", static_cast<int>(static_cast<std::int8_t>(m)), ")");
  static constexpr const char* kNames[] = {
      "Null",     "Reserved", "False",    "True",     "Bin8",     "Bin16",   "Bin32", "Ext8",
      "Ext16",    "Ext32",    "F32",      "F64",      "U8",       "U16",     "U32",   "U64",
      "I8",       "I16",      "I32",      "I64",      "FixExt1",  "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16",    "Str32",    "Array16",  "Array32", "Map16", "Map32"};
  return kNames[m - 0xc0];
}

// The shape of a byte string as UTF-8: how many leading bytes are valid, and, where they stop,
// the length of the invalid sequence there (0 when the input merely ends inside a sequence).
struct Utf8Scan {
  // The count of leading bytes that form complete valid sequences. When ok is false, this is also
  // the index where the error starts.
  std::size_t valid_up_to;
  std::size_t error_len;
  bool ok;
};

// A continuation byte has the bit pattern 10xxxxxx.
bool is_continuation(std::uint8_t b) noexcept { return (b & 0xc0) == 0x80; }

// Walks one sequence at a time. The lead byte fixes the width and narrows the second byte's
// allowed range, which refuses overlong forms (E0, F0), surrogates (ED) and code points above
// U+10FFFF (F4). Later bytes need only be continuations. Example: ED A0 80 stops at ED with
// error_len 1, since A0 is above 9F, while E2 82 at the very end gives error_len 0.
Utf8Scan scan_utf8(std::span<const std::uint8_t> s) noexcept {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      width = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      width = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      width = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      // C0, C1, F5 to FF and stray continuation bytes can never lead a sequence, so each is a
      // one-byte error.
      return {i, 1, false};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // Input that ends inside a sequence is reported apart from a bad byte, with error_len 0.
      if (i + k >= n) return {i, 0, false};
      const std::uint8_t c = s[i + k];
      const bool good = k == 1 ? (c >= lo && c <= hi) : is_continuation(c);
      // error_len counts the lead byte and the valid continuation bytes before the bad one, so a
      // bad third byte gives 2.
      if (!good) return {i, k, false};
    }
    i += width;
  }
  return {n, 0, true};
}

// There are two wordings: an incomplete sequence at the end of the input, or an invalid sequence
// with its length. Both give the index just past the valid prefix.
[[noreturn]] void fail_invalid_utf8(const Utf8Scan& scan) {
  if (scan.error_len == 0) {
    throw DecodeError(str_cat("string found to be invalid utf8: incomplete utf-8 byte sequence from index ",
                             scan.valid_up_to));
  }
  throw DecodeError(str_cat("string found to be invalid utf8: invalid utf-8 sequence of ", scan.error_len,
                           " bytes from index ", scan.valid_up_to));
}

// Quotes a string met where another kind was due, escaping quote, backslash and control
// characters. Bytes from 0x80 up are copied as they are, because the only caller has already
// checked them as UTF-8. Example: the bytes 'a' and 0x01 become string "a\x01", with the second
// byte spelled as four characters.
std::string found_string(std::span<const std::uint8_t> bytes) {
  std::string out = "string \"";
  for (const std::uint8_t b : bytes) {
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // 0x7f is escaped along with the C0 controls, using lowercase hex digits.
        if (b < 0x20 || b == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
  return out;
}

// The expected part for an index past the last variant, as in variant index 0 <= i < 3.
std::string variant_index_expected(std::size_t n) { return str_cat("variant index 0 <= i < ", n); }

}  // namespace

// ---- texts ----

DecodeError invalid_type(std::string_view found, std::string_view expected) {
  return DecodeError(str_cat("invalid type: ", found, ", expected ", expected));
}
DecodeError invalid_length(std::size_t present, std::string_view expected) {
  return DecodeError(str_cat("invalid length ", present, ", expected ", expected));
}
DecodeError incorrect_length(std::size_t expected_count) {
  return DecodeError(str_cat("array had incorrect length, expected ", expected_count));
}
DecodeError missing_field(std::string_view name) { return DecodeError(str_cat("missing field `", name, "`")); }
DecodeError duplicate_field(std::string_view name) { return DecodeError(str_cat("duplicate field `", name, "`")); }
// Names only the marker, never the value after it.
DecodeError wrong_marker(std::uint8_t marker) { return DecodeError("wrong msgpack marker " + marker_name(marker)); }
// Input ended where a marker was due. fail_eof_data covers the bytes of a number or length, and
// take_payload has its own wording for a payload cut short.
void fail_eof_marker() { throw DecodeError("IO error while reading marker: failed to fill whole buffer"); }
void fail_eof_data() { throw DecodeError("IO error while reading data: failed to fill whole buffer"); }

std::string found_integer(std::int64_t v) { return str_cat("integer `", v, "`"); }
std::string found_unsigned(std::uint64_t v) { return str_cat("integer `", v, "`"); }
// Floats are shown in plain positional notation, so 1e20 reads floating point
// `100000000000000000000.0`.
std::string found_float(double v) { return "floating point `" + format_plain_float(v) + "`"; }

std::string format_plain_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in scientific form ("-1.2345e-7"); they are then laid out
  // in plain positional notation, padded with zeros, never with more digits than those.
  char buffer[64];
  // Scientific form with no precision argument gives the shortest digits that read back as the
  // same double, e.g. 1234.5 as 1.2345e+03.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  // The exponent text keeps its sign, e.g. +03 or -07, which stoi accepts.
  const int exponent = std::stoi(std::string(text.substr(e_pos + 1)));
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.digits × 10^(exponent + 1): `point` digits stand before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  // Worked: 1234.5 gives digits 12345 and exponent 3, so point is 4 and the last branch yields
  // 1234.5. 0.001 gives digits 1 and point -2, so this branch pads two zeros and yields 0.001.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

// Each pass copies the valid prefix, adds U+FFFD and resumes after the bad sequence. Example: 'a',
// 0xff, 'b' gives a, U+FFFD, b.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  while (!bytes.empty()) {
    const Utf8Scan scan = scan_utf8(bytes);
    out.append(reinterpret_cast<const char*>(bytes.data()), scan.valid_up_to);
    if (scan.ok) break;
    out += "\xef\xbf\xbd";
    // error_len 0 means the input ended inside a sequence, so every remaining byte is dropped and
    // the loop ends.
    const std::size_t skip = scan.error_len == 0 ? bytes.size() : scan.valid_up_to + scan.error_len;
    bytes = bytes.subspan(skip);
  }
  return out;
}

std::string struct_expected(std::string_view name) { return str_cat("struct ", name); }
std::string struct_with(std::string_view name, std::size_t n_fields) {
  // Singular only for exactly one field: struct X with 1 element, but struct X with 3 elements.
  return str_cat("struct ", name, " with ", n_fields, n_fields == 1 ? " element" : " elements");
}

// ---- decoder ----

double Decoder::bits_to_f64(std::uint64_t bits) noexcept { return std::bit_cast<double>(bits); }
float Decoder::bits_to_f32(std::uint32_t bits) noexcept { return std::bit_cast<float>(bits); }

// The length is checked against the bytes left before the span is formed, so a forged length
// larger than the input throws instead of reading past the end.
std::span<const std::uint8_t> Decoder::take_payload(std::size_t n) {
  if (remaining() < n) throw DecodeError("IO error while reading data: unexpected end of file");
  const std::span<const std::uint8_t> out(p_, n);
  p_ += n;
  return out;
}

// Precondition: m is an array or map marker. Fixed forms keep the count in the low four bits (0x93
// holds 3). Array16 and Map16 read two count bytes, and the 32-bit forms read four.
std::size_t Decoder::container_length(std::uint8_t m) {
  if ((m >= 0x80 && m <= 0x8f) || (m >= 0x90 && m <= 0x9f)) return m & 0x0f;
  if (m == 0xdc || m == 0xde) return static_cast<std::size_t>(take_be(2));
  return static_cast<std::size_t>(take_be(4));  // 0xdd, 0xdf
}

// Precondition: m is a string or binary marker. fixstr holds its length in the low five bits.
// Str8/Bin8, Str16/Bin16 and Str32/Bin32 read a 1, 2 or 4 byte length before the payload.
std::span<const std::uint8_t> Decoder::bytes_payload(std::uint8_t m) {
  std::size_t n;
  if (m >= 0xa0 && m <= 0xbf) n = m - 0xa0;
  else if (m == 0xd9 || m == 0xc4) n = static_cast<std::size_t>(take_be(1));
  else if (m == 0xda || m == 0xc5) n = static_cast<std::size_t>(take_be(2));
  else n = static_cast<std::size_t>(take_be(4));  // 0xdb, 0xc6
  return take_payload(n);
}

namespace {

// The value of an integer whose marker m was taken; signed forms as int64, unsigned as uint64.
struct Integer {
  // Only one of i and u is filled, chosen by is_signed; the other stays 0.
  bool is_signed;
  std::int64_t i;
  std::uint64_t u;
};

}  // namespace

// Precondition: m is an integer marker. Fixints need no further bytes. 0xcc to 0xcf read 1, 2, 4
// or 8 bytes, and 0xd0 to 0xd3 read the same widths as signed values.
static Integer take_integer(Decoder& d, std::uint8_t m) {
  if (m <= 0x7f) return {false, 0, m};
  if (m >= 0xe0) return {true, static_cast<std::int8_t>(m), 0};
  if (m >= 0xcc && m <= 0xcf) return {false, 0, d.take_be(std::size_t{1} << (m - 0xcc))};
  const std::size_t width = std::size_t{1} << (m - 0xd0);
  const std::uint64_t raw = d.take_be(width);
  // Example: 0xd1 with bytes FF FE has width 2 and shift 48. Moving the raw 0xfffe to the top and
  // shifting back arithmetically gives -2.
  const unsigned shift = static_cast<unsigned>(64 - 8 * width);
  // Sign-extend the width-byte two's-complement value.
  const std::int64_t v = static_cast<std::int64_t>(raw << shift) >> shift;
  return {true, v, 0};
}

// Keeps the sign of the wire form, so a U64 above the int64 range still prints exactly.
static std::string found_integer_value(const Integer& v) {
  return v.is_signed ? found_integer(v.i) : found_unsigned(v.u);
}

// Scalars and string or binary payloads are read so the text can name the value, e.g. invalid
// type: integer `7`, expected a boolean. Containers only have their count read. A string with
// invalid UTF-8 reports the UTF-8 error instead. With counts_nesting set, an exhausted depth
// budget throws its own error before the type error.
void Decoder::fail_unexpected(std::uint8_t m, std::string_view expected, bool counts_nesting) {
  switch (form_of(m)) {
    case Form::kReserved: throw wrong_marker(m);
    case Form::kNil: throw invalid_type("unit value", expected);
    case Form::kBool: throw invalid_type(m == 0xc3 ? "boolean `true`" : "boolean `false`", expected);
    case Form::kUnsigned:
    case Form::kSigned: throw invalid_type(found_integer_value(take_integer(*this, m)), expected);
    case Form::kF32: throw invalid_type(found_float(bits_to_f32(static_cast<std::uint32_t>(take_be(4)))), expected);
    case Form::kF64: throw invalid_type(found_float(bits_to_f64(take_be(8))), expected);
    case Form::kStr: {
      const auto bytes = bytes_payload(m);
      const Utf8Scan scan = scan_utf8(bytes);
      if (!scan.ok) fail_invalid_utf8(scan);
      throw invalid_type(found_string(bytes), expected);
    }
    case Form::kBin: bytes_payload(m); throw invalid_type("byte array", expected);
    case Form::kArray:
      container_length(m);
      if (counts_nesting) enter();
      throw invalid_type("sequence", expected);
    case Form::kMap:
      container_length(m);
      if (counts_nesting) enter();
      throw invalid_type("map", expected);
    case Form::kExt:
      // Ext8 to Ext32 carry a 1, 2 or 4 byte length before the type byte, while the fixed
      // extensions go straight to it.
      if (m >= 0xc7 && m <= 0xc9) take_be(std::size_t{1} << (m - 0xc7));
      take_be(1);  // the extension's type byte
      if (counts_nesting) enter();
      throw invalid_type(phrase::kExtension, expected);
  }
  // Every Form is handled above; this throw keeps control from leaving a noreturn function.
  throw wrong_marker(m);
}

// Reached when the fast path in read_unsigned did not finish: at end of input, for a wide form
// lacking bytes (take_be then throws), or for any marker that is neither a fixint nor 0xcc to
// 0xcf. Signed forms pass when not negative, so an I8 of 5 reads as 5, while -1 gives invalid
// value: integer `-1`.
std::uint64_t Decoder::read_unsigned_slow(std::string_view kind) {
  const std::uint8_t m = take();
  switch (form_of(m)) {
    case Form::kUnsigned: return take_integer(*this, m).u;
    case Form::kSigned: {
      const Integer v = take_integer(*this, m);
      if (v.i < 0) throw DecodeError(str_cat("invalid value: ", found_integer(v.i), ", expected ", kind));
      return static_cast<std::uint64_t>(v.i);
    }
    case Form::kNil:
    case Form::kBool:
    case Form::kF32:
    // Other scalars get an invalid type text naming the value. Strings, binaries, containers and
    // extensions fall to wrong_marker.
    case Form::kF64: fail_unexpected(m, kind, false);
    default: throw wrong_marker(m);
  }
}

double Decoder::read_f64_slow() {
  const std::uint8_t m = take();
  switch (form_of(m)) {
    case Form::kF64: return bits_to_f64(take_be(8));
    // A float32 widens to double exactly.
    case Form::kF32: return static_cast<double>(bits_to_f32(static_cast<std::uint32_t>(take_be(4))));
    case Form::kUnsigned:
    case Form::kSigned: {
      const Integer v = take_integer(*this, m);
      // Integers past 2^53 round to the nearest double, ties to even, so 2^53 + 1 reads as 2^53.
      return v.is_signed ? static_cast<double>(v.i) : static_cast<double>(v.u);
    }
    case Form::kNil:
    case Form::kBool: fail_unexpected(m, phrase::kFloat64, false);
    default: throw wrong_marker(m);
  }
}

float Decoder::read_f32_slow() {
  const std::uint8_t m = take();
  switch (form_of(m)) {
    case Form::kF32: return bits_to_f32(static_cast<std::uint32_t>(take_be(4)));
    // Round to nearest; a value beyond the float32 range becomes infinite (IEEE conversion).
    case Form::kF64: return static_cast<float>(bits_to_f64(take_be(8)));
    case Form::kUnsigned:
    case Form::kSigned: {
      const Integer v = take_integer(*this, m);
      // Integers past 2^24 round to nearest, so 16777217 reads as 16777216.
      return v.is_signed ? static_cast<float>(v.i) : static_cast<float>(v.u);
    }
    case Form::kNil:
    case Form::kBool: fail_unexpected(m, phrase::kFloat32, false);
    default: throw wrong_marker(m);
  }
}

bool Decoder::read_bool() {
  const std::uint8_t m = take();
  switch (form_of(m)) {
    // 0xc3 is true and 0xc2 is false. Numbers and nil are named in the text, and other forms give
    // wrong_marker.
    case Form::kBool: return m == 0xc3;
    case Form::kUnsigned:
    case Form::kSigned:
    case Form::kF32:
    case Form::kF64:
    case Form::kNil: fail_unexpected(m, phrase::kBoolean, false);
    default: throw wrong_marker(m);
  }
}

bool Decoder::take_nil() {
  // Unlike take, this never throws at end of input; it only reports whether a nil is next.
  if (p_ != end_ && *p_ == 0xc0) {
    ++p_;
    return true;
  }
  return false;
}

void Decoder::expect_nil() {
  const std::uint8_t m = take();
  // Any other marker is refused by name without its value being read.
  if (m != 0xc0) throw wrong_marker(m);
}

namespace {

template <std::size_t kWidth>
bool has_float_run(const std::uint8_t* p, std::size_t remaining, std::size_t n, std::uint8_t marker) noexcept {
  // Dividing instead of multiplying n * kWidth keeps a forged count from overflowing. Past this
  // check, every marker byte tested lies inside the input. Example: 20 bytes left with kWidth 9
  // allow at most 2 values.
  if (n > remaining / kWidth) return false;
  // Differences are gathered rather than branched on: a run is read whole or not at all.
  std::uint8_t differs = 0;
  for (std::size_t i = 0; i < n; ++i) differs |= static_cast<std::uint8_t>(p[i * kWidth] ^ marker);
  return differs == 0;
}

// Bytes taken by an unsigned value at marker m, 0 for any other form.
constexpr std::size_t unsigned_form_width(std::uint8_t m) noexcept {
  if (m <= 0x7f) return 1;
  if (m >= 0xcc && m <= 0xcf) return 1 + (std::size_t{1} << (m - 0xcc));
  return 0;
}

}  // namespace

// A float64 slot is 9 bytes (0xcb and 8 bits); a float32 slot is 5 bytes (0xca and 4 bits).
bool Decoder::has_f64_run(std::size_t n) const noexcept { return has_float_run<9>(p_, remaining(), n, 0xcb); }
bool Decoder::has_f32_run(std::size_t n) const noexcept { return has_float_run<5>(p_, remaining(), n, 0xca); }

bool Decoder::has_unsigned_run(std::size_t n) const noexcept {
  const std::size_t size = remaining();
  // Every unsigned form takes at least one byte, so more values than bytes cannot fit.
  if (n > size) return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (at >= size) return false;
    const std::uint8_t m = p_[at];
    // The common form of row numbers in large indexes first: a predicted branch lets the walk run
    // ahead of the loads, where looking every width up would wait for each one.
    if (m == 0xce) {
      at += 5;
      continue;
    }
    const std::size_t width = unsigned_form_width(m);
    if (width == 0) return false;
    at += width;
  }
  // The last form's width may run past the end, which only this final check catches. Example: 7
  // bytes holding CE, four bytes, then 05 bring at to 5 and then 6, within 7.
  return at <= size;
}

void Decoder::take_f64_run(double* out, std::size_t n) noexcept {
  // Precondition: has_f64_run(n) returned true, so each 9-byte slot exists and starts with 0xcb.
  // The marker is skipped and the 8 bytes after it are read big-endian.
  for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<double>(load_big_endian<std::uint64_t>(p_ + 9 * i + 1));
  p_ += 9 * n;
}

void Decoder::take_f32_run(float* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(load_big_endian<std::uint32_t>(p_ + 5 * i + 1));
  p_ += 5 * n;
}

// Precondition: has_unsigned_run(n) returned true. Each marker is then a fixint or 0xcc to 0xcf,
// which the switch and the width step below rely on.
void Decoder::take_unsigned_run(std::uint64_t* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t m = *p_;
    if (m == 0xce) {  // the common form of row numbers in large indexes
      out[i] = load_big_endian<std::uint32_t>(p_ + 1);
      p_ += 5;
      continue;
    }
    if (m <= 0x7f) {
      out[i] = m;
      ++p_;
      continue;
    }
    switch (m) {
      case 0xcc: out[i] = p_[1]; break;
      case 0xcd: out[i] = load_big_endian<std::uint16_t>(p_ + 1); break;
      case 0xce: out[i] = load_big_endian<std::uint32_t>(p_ + 1); break;
      default: out[i] = load_big_endian<std::uint64_t>(p_ + 1); break;
    }
    // The marker plus 1, 2, 4 or 8 payload bytes, so 0xcd advances 3.
    p_ += 1 + (std::size_t{1} << (m - 0xcc));
  }
}

// Consumes exactly one value, including everything nested in it. Each container and extension
// spends one depth level while inside, so forged deep nesting stops with depth limit exceeded
// before recursion runs unbounded.
void Decoder::skip_value() {
  const std::uint8_t m = take();
  switch (form_of(m)) {
    case Form::kUnsigned:
    case Form::kSigned: take_integer(*this, m); return;
    case Form::kNil:
    case Form::kBool: return;
    case Form::kF32: take_be(4); return;
    case Form::kF64: take_be(8); return;
    case Form::kStr:
    case Form::kBin: bytes_payload(m); return;
    case Form::kArray: {
      const std::size_t n = container_length(m);
      enter();
      for (std::size_t i = 0; i < n; ++i) skip_value();
      leave();
      return;
    }
    case Form::kMap: {
      const std::size_t n = container_length(m);
      enter();
      // A map of n entries holds 2n values, each a key followed by its value.
      for (std::size_t i = 0; i < n; ++i) {
        skip_value();
        skip_value();
      }
      leave();
      return;
    }
    case Form::kExt: {
      std::size_t len;
      // Ext8, Ext16 and Ext32 read a 1, 2 or 4 byte length. The fixed extensions 0xd4 to 0xd8 hold
      // 1, 2, 4, 8 or 16 bytes.
      if (m >= 0xc7 && m <= 0xc9) len = static_cast<std::size_t>(take_be(std::size_t{1} << (m - 0xc7)));
      else len = std::size_t{1} << (m - 0xd4);
      take_be(1);  // type
      enter();
      take_payload(len);
      leave();
      return;
    }
    case Form::kReserved: throw wrong_marker(m);
  }
}

// Accepts a field name as a string or binary, compared byte for byte without a UTF-8 check, with
// the first equal name winning. It also accepts a field position as an unsigned integer. An
// unknown name, or a position at or past names.size(), gives no value with the key already
// consumed. Any other form throws invalid type with expected field identifier.
std::optional<std::size_t> Decoder::read_field_key(std::span<const std::string_view> names) {
  const std::uint8_t m = take();
  switch (form_of(m)) {
    case Form::kStr:
    case Form::kBin: {
      const auto bytes = bytes_payload(m);
      const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key) return i;
      }
      return std::nullopt;
    }
    case Form::kUnsigned: {
      const std::uint64_t k = take_integer(*this, m).u;
      if (k < names.size()) return static_cast<std::size_t>(k);
      return std::nullopt;
    }
    default: fail_unexpected(m, phrase::kFieldIdentifier, false);
  }
}

// Three or more names give one of `A`, `B`, `C`. Two give `A` or `B`, and one gives `A`.
std::string variant_alternatives(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() >= 3) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += str_cat("`", names[i], "`");
  }
  return out;
}

// Like read_field_key, except that an unknown variant is an error. A name gives unknown variant
// with the lossy name and the alternatives. Position 5 among 3 names gives invalid value: integer
// `5`, expected variant index 0 <= i < 3.
std::size_t Decoder::read_variant_identifier(std::span<const std::string_view> names) {
  const std::uint8_t m = take();
  switch (form_of(m)) {
    case Form::kStr:
    case Form::kBin: {
      const auto bytes = bytes_payload(m);
      const std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
      }
      throw DecodeError(str_cat("unknown variant `", utf8_lossy(bytes), "`, expected ", variant_alternatives(names)));
    }
    case Form::kUnsigned: {
      const std::uint64_t k = take_integer(*this, m).u;
      if (k < names.size()) return static_cast<std::size_t>(k);
      throw DecodeError(str_cat("invalid value: ", found_unsigned(k), ", expected ", variant_index_expected(names.size())));
    }
    default: fail_unexpected(m, phrase::kVariantIdentifier, false);
  }
}

}  // namespace marrowdale::persistence
