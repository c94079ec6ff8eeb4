// Shortest round-trip decimal text, laid out positionally or in scientific form.
#include "python/interop/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace marrowdale::py {

namespace {

// Appends a finite, non-zero magnitude given its shortest scientific text ("d.ddde[+-]xx"),
// positionally or in scientific form.
void lay_out(std::string& out, std::string_view scientific, bool positional) {
  const std::size_t e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at))
    if (c != '.') digits += c;
  const int exponent = std::atoi(std::string(scientific.substr(e_at + 1)).c_str());
  if (positional) {
    if (exponent >= 0) {
      const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += std::to_string(exponent);
}

template <class F>
void append_float(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::signbit(value)) out += '-';
  const F magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    out += "inf";
    return;
  }
  if (magnitude == 0) {
    out += "0.0";
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  // The range is judged in the element's own type: a float32 equal to 1e-4 as a float32 is positional.
  const bool positional = magnitude >= static_cast<F>(1e-4) && magnitude < static_cast<F>(1e16);
  lay_out(out, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)), positional);
}

}  // namespace

void append_number(std::string& out, double value) { append_float(out, value); }
void append_number(std::string& out, float value) { append_float(out, value); }
void append_number(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace marrowdale::py
