// Helpers of the saved-record tests: worked bytes written as hex text, and encoded values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/record_io.hpp"

namespace marrowdale::persistence::record_testing {

using Bytes = std::vector<std::uint8_t>;

// "93 91 02" -> {0x93, 0x91, 0x02}; text in double quotes becomes its ASCII bytes: "\"Cosine\"".
inline Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      for (std::size_t k = i + 1; k < close; ++k) out.push_back(static_cast<std::uint8_t>(text[k]));
      i = close + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// The bytes write(encoder) produces (map-form records when struct_map).
template <class F>
Bytes encoded_by(F&& write, bool struct_map = false) {
  Encoder e(struct_map);
  write(e);
  return Bytes(e.bytes().begin(), e.bytes().end());
}

}  // namespace marrowdale::persistence::record_testing
