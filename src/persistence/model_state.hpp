// ModelState: the bytes of a saved or pickled index, and the entry points that turn bytes into
// values.
//
//   offset 0   element-type tag: 0 for an index over float64 points, 1 over float32 points
//   offset 1   one MessagePack value, the index's record
//
// No magic number, version or length: the tag alone picks the reader's element type and the class
// being loaded picks the record. Bytes after the record are never looked at. A projection
// reducer's state is its record alone, without the tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "persistence/decoder.hpp"
#include "persistence/encoder.hpp"

namespace marrowdale::persistence {

enum class ElementTag : std::uint8_t { Float64 = 0, Float32 = 1 };

template <class T>
constexpr ElementTag element_tag_of() noexcept {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>, "indexes hold float64 or float32 points");
  return std::is_same_v<T, double> ? ElementTag::Float64 : ElementTag::Float32;
}

// A decoded value or the text of the reason it could not be decoded.
template <class V>
class Decoded {
 public:
  Decoded(V value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Decoded failure(std::string message) { return Decoded(std::in_place_index<1>, std::move(message)); }

  bool ok() const noexcept { return v_.index() == 0; }
  V& value() & { return std::get<0>(v_); }
  const V& value() const& { return std::get<0>(v_); }
  V&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <class... A>
  explicit Decoded(std::in_place_index_t<1> tag, A&&... a) : v_(tag, std::forward<A>(a)...) {}
  std::variant<V, std::string> v_;
};

// Runs read(decoder) over `bytes`; a DecodeError becomes the failure's text.
template <class V, class Read>
Decoded<V> decode(std::span<const std::uint8_t> bytes, Read&& read) {
  try {
    Decoder d(bytes);
    return Decoded<V>(read(d));
  } catch (const DecodeError& e) {
    return Decoded<V>::failure(e.message());
  }
}

// The tag and the record bytes of an index state. Refuses an empty input with `empty_text`
// ("Empty file", "Empty state") and any tag but 0 and 1 with "Unknown dtype tag: {}".
struct TaggedRecord {
  ElementTag tag;
  std::span<const std::uint8_t> record;
};
Decoded<TaggedRecord> split_index_state(std::span<const std::uint8_t> bytes, std::string_view empty_text);

// Starts an index state: the tag byte, after which the caller writes the record.
inline void begin_index_state(Encoder& e, ElementTag tag) { e.write_raw_byte(static_cast<std::uint8_t>(tag)); }

}  // namespace marrowdale::persistence
