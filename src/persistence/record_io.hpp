// Records and field kinds: how a saved value is written and read, derived from one field list.
//
// A record type declares `using Fields = F;`, where F names the record (F::kName) and lists its
// fields once, in order:
//
//   struct BFNodeFields {
//     static constexpr std::string_view kName = "BFNode";
//     template <class R, class V> static void visit(R& r, V&& v) { v("start", r.start); v("end", r.end); }
//   };
//
// From that list come the writer (an array of the fields, or a map keyed by name under the
// encoder's struct_map option), the reader of the array form, of the map form (keys by name or
// position, unknown keys skipped, duplicates and missing fields refused) and of a binary value
// read as an array of bytes, and the field count; so they cannot drift apart. Several C++ types
// may share one field list: a view of borrowed parts to write from, an owning record to read into.
//
// The kind of each field follows from its C++ type through Kind<X> (unsigned integer, float64,
// float32, boolean, optional value, list, the generator's group of four words, enumeration,
// record). A count read from the input is never trusted for an allocation: a list reserves at most
// 1 MiB before its elements have arrived and grows as they do, except that a list of numbers all in
// the form the writer uses is first scanned to the end, and only once all its elements are found
// present is it read into room sized for exactly them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "array/owned_vec.hpp"
#include "base/interrupt.hpp"
#include "base/panic.hpp"
#include "persistence/decoder.hpp"
#include "persistence/encoder.hpp"

namespace marrowdale::persistence {

static_assert(std::is_same_v<std::size_t, std::uint64_t>, "counts are saved as 64-bit unsigned integers");

// Room a list may reserve before its elements have been read.
inline constexpr std::size_t kListReserveBytes = std::size_t{1} << 20;

template <class E>
std::size_t initial_list_capacity(std::size_t declared) {
  const std::size_t cap = kListReserveBytes / sizeof(E);
  return declared < cap ? declared : cap;
}

// The field kind of a C++ type: write, read, and take one byte of a binary value read as an array.
template <class X>
struct Kind;

template <class X>
void write_value(Encoder& e, const X& x) {
  Kind<X>::write(e, x);
}
template <class X>
void read_value(Decoder& d, X& x) {
  Kind<X>::read(d, x);
}
template <class X>
void read_from_byte(std::uint8_t b, X& x) {
  Kind<X>::from_byte(b, x);
}

template <class X>
inline constexpr bool kIsOptional = false;
template <class U>
inline constexpr bool kIsOptional<std::optional<U>> = true;

// ---- numbers and booleans ----

template <>
struct Kind<std::uint64_t> {
  static void write(Encoder& e, std::uint64_t v) { e.write_unsigned(v); }
  static void read(Decoder& d, std::uint64_t& v) { v = d.read_unsigned(); }
  static void from_byte(std::uint8_t b, std::uint64_t& v) { v = b; }
};

template <>
struct Kind<double> {
  static void write(Encoder& e, double v) { e.write_f64(v); }
  static void read(Decoder& d, double& v) { v = d.read_f64(); }
  static void from_byte(std::uint8_t b, double& v) { v = b; }
};

template <>
struct Kind<float> {
  static void write(Encoder& e, float v) { e.write_f32(v); }
  static void read(Decoder& d, float& v) { v = d.read_f32(); }
  static void from_byte(std::uint8_t b, float& v) { v = b; }
};

template <>
struct Kind<bool> {
  static void write(Encoder& e, bool v) { e.write_bool(v); }
  static void read(Decoder& d, bool& v) { v = d.read_bool(); }
  static void from_byte(std::uint8_t b, bool&) { throw invalid_type(found_unsigned(b), phrase::kBoolean); }
};

// nil when absent; the value itself otherwise.
template <class U>
struct Kind<std::optional<U>> {
  static void write(Encoder& e, const std::optional<U>& v) {
    if (v) write_value(e, *v);
    else e.write_nil();
  }
  static void read(Decoder& d, std::optional<U>& v) {
    if (d.take_nil()) {
      v.reset();
      return;
    }
    U inner{};
    read_value(d, inner);
    v = std::move(inner);
  }
  static void from_byte(std::uint8_t b, std::optional<U>& v) {
    U inner{};
    read_from_byte(b, inner);
    v = std::move(inner);
  }
};

// ---- lists ----

template <class E>
void write_list(Encoder& e, std::span<const E> items) {
  e.write_array_header(items.size());
  if constexpr (std::is_same_v<E, double>) e.write_f64_run(items);
  else if constexpr (std::is_same_v<E, float>) e.write_f32_run(items);
  else if constexpr (std::is_same_v<E, std::uint64_t>) e.write_unsigned_run(items);
  else
    for (const E& item : items) write_value(e, item);
}

// A list of `size` values made on the fly by `at(i)` (for example a record view of node i).
template <class F>
struct GeneratedList {
  std::size_t size;
  F at;
};

// A long list (the nodes of a large index) is read with an interruption point every this many items.
inline constexpr std::size_t kItemsBetweenInterruptionPoints = 4096;

// Reads a list from an array or a binary value (each byte an element); every other form is
// refused. Each element is made by `make()`, read in place and handed to `push`; `reserve` is told
// how many to expect, at most 1 MiB worth before they have arrived.
template <class E, class Make, class Reserve, class Push>
void read_list_with(Decoder& d, Make&& make, Reserve&& reserve, Push&& push) {
  const std::uint8_t m = d.take();
  if ((m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd) {
    const std::size_t n = d.container_length(m);
    d.enter();
    reserve(initial_list_capacity<E>(n));
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kItemsBetweenInterruptionPoints == 0) interruption_point();
      E item = make();
      read_value(d, item);
      push(std::move(item));
    }
    d.leave();
    return;
  }
  if (m >= 0xc4 && m <= 0xc6) {
    const auto bytes = d.bytes_payload(m);
    reserve(bytes.size());
    for (const std::uint8_t b : bytes) {
      E item = make();
      read_from_byte(b, item);
      push(std::move(item));
    }
    return;
  }
  d.fail_unexpected(m, phrase::kSequence, true);
}

template <class E, class Reserve, class Push>
void read_list_elements(Decoder& d, Reserve&& reserve, Push&& push) {
  read_list_with<E>(d, [] { return E{}; }, std::forward<Reserve>(reserve), std::forward<Push>(push));
}

template <class E>
concept RunElement = std::is_same_v<E, double> || std::is_same_v<E, float> || std::is_same_v<E, std::uint64_t>;

// A list of numbers written the way the writer writes them (every element in the one form of its
// type, all of them present in the input) is read in one pass into room sized for exactly its
// elements: `exact(n)` gives that room. Returns false, having read nothing, for any other list.
template <RunElement E, class Exact>
bool read_number_run(Decoder& d, Exact&& exact) {
  const std::uint8_t m = d.peek();
  if (!((m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd)) return false;
  const std::uint8_t* start = d.position();
  d.take();
  const std::size_t n = d.container_length(m);
  bool run;
  if constexpr (std::is_same_v<E, double>) run = d.has_f64_run(n);
  else if constexpr (std::is_same_v<E, float>) run = d.has_f32_run(n);
  else run = d.has_unsigned_run(n);
  if (!run) {
    d.rewind(start);
    return false;
  }
  d.enter();
  E* out = exact(n);
  if constexpr (std::is_same_v<E, double>) d.take_f64_run(out, n);
  else if constexpr (std::is_same_v<E, float>) d.take_f32_run(out, n);
  else d.take_unsigned_run(out, n);
  d.leave();
  return true;
}

template <class E>
struct Kind<std::vector<E>> {
  static void write(Encoder& e, const std::vector<E>& v) { write_list<E>(e, v); }
  static void read(Decoder& d, std::vector<E>& v) {
    v.clear();
    if constexpr (RunElement<E>) {
      auto exact = [&](std::size_t n) {
        v.resize(n);
        return v.data();
      };
      if (read_number_run<E>(d, exact)) return;
    }
    read_list_elements<E>(
        d, [&](std::size_t n) { v.reserve(n); }, [&](E&& item) { v.push_back(std::move(item)); });
  }
  static void from_byte(std::uint8_t b, std::vector<E>&) { throw invalid_type(found_unsigned(b), phrase::kSequence); }
};

template <class E>
struct Kind<std::span<const E>> {
  static void write(Encoder& e, std::span<const E> v) { write_list<E>(e, v); }
};

template <class F>
struct Kind<GeneratedList<F>> {
  static void write(Encoder& e, const GeneratedList<F>& list) {
    e.write_array_header(list.size);
    for (std::size_t i = 0; i < list.size; ++i) write_value(e, list.at(i));
  }
};

// Elements gathered as they arrive (a list not written the writer's way, so of no known size),
// then handed on as an OwnedVec.
template <class E>
class GrowingBlock {
 public:
  void reserve(std::size_t n) { items_.reserve(n); }
  void push(E v) { items_.push_back(v); }
  OwnedVec<E> finish() const { return OwnedVec<E>::copy_of(items_); }

 private:
  std::vector<E> items_;
};

template <class E>
struct Kind<OwnedVec<E>> {
  static void write(Encoder& e, const OwnedVec<E>& v) { write_list<E>(e, v.span()); }
  static void read(Decoder& d, OwnedVec<E>& v) {
    if constexpr (RunElement<E>) {
      auto exact = [&](std::size_t n) {
        v = OwnedVec<E>::uninitialized(n);
        return v.data();
      };
      if (read_number_run<E>(d, exact)) return;
    }
    GrowingBlock<E> block;
    read_list_elements<E>(
        d, [&](std::size_t n) { block.reserve(n); }, [&](E item) { block.push(item); });
    v = block.finish();
  }
  static void from_byte(std::uint8_t b, OwnedVec<E>&) { throw invalid_type(found_unsigned(b), phrase::kSequence); }
};

// ---- the generator's group of four state words ----

using StateWords = std::array<std::uint64_t, 4>;

template <>
struct Kind<StateWords> {
  static constexpr std::string_view kExpected = "an array of length 4";
  static void write(Encoder& e, const StateWords& words) {
    e.write_array_header(4);
    for (const std::uint64_t w : words) e.write_unsigned(w);
  }
  static void read(Decoder& d, StateWords& words) {
    const std::uint8_t m = d.take();
    if ((m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd) {
      const std::size_t n = d.container_length(m);
      d.enter();
      for (std::size_t i = 0; i < 4; ++i) {
        if (i == n) throw invalid_length(n, kExpected);
        words[i] = d.read_unsigned(phrase::kWord64);
      }
      if (n > 4) throw incorrect_length(4);
      d.leave();
      return;
    }
    if (m >= 0xc4 && m <= 0xc6) {
      const auto bytes = d.bytes_payload(m);
      if (bytes.size() < 4) throw invalid_length(bytes.size(), kExpected);
      for (std::size_t i = 0; i < 4; ++i) words[i] = bytes[i];
      return;
    }
    d.fail_unexpected(m, kExpected, true);
  }
  static void from_byte(std::uint8_t b, StateWords&) { throw invalid_type(found_unsigned(b), kExpected); }
};

// ---- enumerations ----

// Specialised per enumeration: kName, kVariants (names in declaration order, the position being
// the enumerator's value). Only enumerations whose variants carry no data use Kind<E> directly;
// those with data read their head with read_variant_head and their data themselves.
template <class E>
struct EnumNames;

template <class E>
concept PlainEnum = std::is_enum_v<E> && requires { EnumNames<E>::kVariants; };

// Where an enumeration value starts: its variant, and whether its data follows (the one-entry map
// form) or not (the identifier alone).
struct VariantHead {
  std::size_t index;
  bool has_value;
};

inline VariantHead read_variant_head(Decoder& d, std::span<const std::string_view> names) {
  const std::uint8_t m = d.peek();
  if ((m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf) {
    d.take();
    const std::size_t n = d.container_length(m);
    if (n != 1) throw incorrect_length(n);
    return {d.read_variant_identifier(names), true};
  }
  return {d.read_variant_identifier(names), false};
}

template <PlainEnum E>
struct Kind<E> {
  static void write(Encoder& e, E v) { e.write_str(EnumNames<E>::kVariants[static_cast<std::size_t>(v)]); }
  static void read(Decoder& d, E& v) {
    const VariantHead head = read_variant_head(d, EnumNames<E>::kVariants);
    if (head.has_value) d.expect_nil();
    v = static_cast<E>(head.index);
  }
  static void from_byte(std::uint8_t b, E&) {
    throw invalid_type(found_unsigned(b), str_cat("enum ", EnumNames<E>::kName));
  }
};

// ---- records ----

template <class R>
concept RecordType = requires { typename R::Fields; };

inline constexpr std::size_t kMaxFields = 16;

// The names of a record's fields, in order.
struct FieldNames {
  std::array<std::string_view, kMaxFields> names{};
  std::size_t count = 0;
  std::span<const std::string_view> span() const noexcept { return {names.data(), count}; }
};

template <class R>
FieldNames field_names(R& r) {
  FieldNames out;
  R::Fields::visit(r, [&](std::string_view name, auto&) { out.names[out.count++] = name; });
  return out;
}

template <class R>
std::size_t field_count(const R& r) {
  std::size_t n = 0;
  R::Fields::visit(r, [&](std::string_view, const auto&) { ++n; });
  return n;
}

template <RecordType R>
struct Kind<R> {
  using F = typename R::Fields;

  static void write(Encoder& e, const R& r) {
    const std::size_t n = field_count(r);
    if (e.struct_map()) {
      e.write_map_header(n);
      F::visit(r, [&](std::string_view name, const auto& field) {
        e.write_str(name);
        write_value(e, field);
      });
    } else {
      e.write_array_header(n);
      F::visit(r, [&](std::string_view, const auto& field) { write_value(e, field); });
    }
  }

  static void read(Decoder& d, R& r) {
    const std::uint8_t m = d.take();
    if ((m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd) return read_array_form(d, m, r);
    if ((m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf) return read_map_form(d, m, r);
    if (m >= 0xc4 && m <= 0xc6) return read_binary_form(d, m, r);
    d.fail_unexpected(m, struct_expected(F::kName), true);
  }

  static void from_byte(std::uint8_t b, R&) { throw invalid_type(found_unsigned(b), struct_expected(F::kName)); }

 private:
  static void read_array_form(Decoder& d, std::uint8_t m, R& r) {
    const std::size_t len = d.container_length(m);
    d.enter();
    const std::size_t n_fields = field_count(r);
    std::size_t i = 0;
    F::visit(r, [&](std::string_view, auto& field) {
      if (i == len) throw invalid_length(len, struct_with(F::kName, n_fields));
      read_value(d, field);
      ++i;
    });
    if (len > n_fields) throw incorrect_length(n_fields);
    d.leave();
  }

  static void read_map_form(Decoder& d, std::uint8_t m, R& r) {
    const std::size_t entries = d.container_length(m);
    d.enter();
    const FieldNames names = field_names(r);
    std::array<bool, kMaxFields> given{};
    for (std::size_t e = 0; e < entries; ++e) {
      const std::optional<std::size_t> key = d.read_field_key(names.span());
      if (!key) {
        d.skip_value();
        continue;
      }
      if (given[*key]) throw duplicate_field(names.names[*key]);
      given[*key] = true;
      std::size_t i = 0;
      F::visit(r, [&](std::string_view, auto& field) {
        if (i++ == *key) read_value(d, field);
      });
    }
    std::size_t i = 0;
    F::visit(r, [&](std::string_view name, auto& field) {
      using X = std::remove_cvref_t<decltype(field)>;
      if (!given[i++] && !kIsOptional<X>) throw missing_field(name);
    });
    d.leave();
  }

  static void read_binary_form(Decoder& d, std::uint8_t m, R& r) {
    const auto bytes = d.bytes_payload(m);
    const std::size_t n_fields = field_count(r);
    std::size_t i = 0;
    F::visit(r, [&](std::string_view, auto& field) {
      if (i == bytes.size()) throw invalid_length(bytes.size(), struct_with(F::kName, n_fields));
      read_from_byte(bytes[i], field);
      ++i;
    });
  }
};

// Writes a record in the encoder's layout.
template <RecordType R>
void write_record(Encoder& e, const R& r) {
  Kind<R>::write(e, r);
}

// Reads one record value (array, map or binary form) into r.
template <RecordType R>
void read_record(Decoder& d, R& r) {
  Kind<R>::read(d, r);
}

}  // namespace marrowdale::persistence
