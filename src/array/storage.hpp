// Storage<T>: where an array's elements live. Four variants, in this order:
//   Owned     its own vector; the only writable variant.
//   External  a read-only window on memory owned by a Python object, kept alive by a reference.
//   Strided   a view: an offset and element count into a shared, immutable, reference-counted
//             buffer; the owning array's strides say where each element lies.
//   Buffer    a read-only buffer-protocol view of a Python exporter.
// The element count `len()` is the vector's length for Owned and the recorded count otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "array/foreign.hpp"
#include "array/owned_vec.hpp"
#include "base/panic.hpp"

namespace marrowdale {

// Raw read access to a storage: element p (a position, see NdArray) lies at base[p] and exists
// when p < bound. For Strided storage base already includes the view's offset.
template <class T>
struct RawElements {
  const T* base;
  std::size_t bound;
};

template <class T>
class Storage {
 public:
  struct Owned {
    OwnedVec<T> data;
  };
  struct External {
    const T* data;
    std::size_t len;
    ForeignRef owner;
  };
  struct Strided {
    std::size_t offset;
    std::size_t len;
    std::shared_ptr<const OwnedVec<T>> data;
  };
  struct Buffer {
    const T* data;
    std::size_t len;
    ForeignBuffer view;
  };
  using Variant = std::variant<Owned, External, Strided, Buffer>;
  enum Kind : std::size_t { kOwned = 0, kExternal = 1, kStrided = 2, kBuffer = 3 };

  Storage(Owned v) : v_(std::move(v)) {}
  Storage(External v) : v_(std::move(v)) {}
  Storage(Strided v) : v_(std::move(v)) {}
  Storage(Buffer v) : v_(std::move(v)) {}
  static Storage owned(OwnedVec<T> data) { return Storage(Owned{std::move(data)}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_owned() const noexcept { return kind() == kOwned; }
  bool is_strided() const noexcept { return kind() == kStrided; }
  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  std::size_t len() const noexcept {
    switch (kind()) {
      case kOwned: return std::get<kOwned>(v_).data.size();
      case kExternal: return std::get<kExternal>(v_).len;
      case kStrided: return std::get<kStrided>(v_).len;
      default: return std::get<kBuffer>(v_).len;
    }
  }

  RawElements<T> raw() const noexcept {
    switch (kind()) {
      case kOwned: {
        const auto& o = std::get<kOwned>(v_);
        return {o.data.data(), o.data.size()};
      }
      case kExternal: {
        const auto& e = std::get<kExternal>(v_);
        return {e.data, e.len};
      }
      case kStrided: {
        const auto& s = std::get<kStrided>(v_);
        // An empty view may start past the end of its buffer; it then has no elements.
        if (s.offset >= s.data->size()) return {s.data->data(), 0};
        return {s.data->data() + s.offset, s.data->size() - s.offset};
      }
      default: {
        const auto& b = std::get<kBuffer>(v_);
        return {b.data, b.len};
      }
    }
  }

  // The handle on a Python owner that External storage holds, or null; the binding visits it for
  // the cyclic garbage collector.
  const ForeignRef* foreign_owner() const noexcept {
    return kind() == kExternal ? &std::get<kExternal>(v_).owner : nullptr;
  }
  // The buffer-protocol view that Buffer storage holds (its exporter inside), or null.
  const ForeignBuffer* foreign_view() const noexcept {
    return kind() == kBuffer ? &std::get<kBuffer>(v_).view : nullptr;
  }

  // The element at a position, or none (see RawElements).
  std::optional<T> element_at(std::size_t position) const noexcept {
    const RawElements<T> r = raw();
    if (position >= r.bound) return std::nullopt;
    return r.base[position];
  }

  // The vector of Owned storage; stops for every read-only variant.
  OwnedVec<T> into_vec() && {
    switch (kind()) {
      case kOwned: return std::move(std::get<kOwned>(v_).data);
      case kExternal:
        panic("into_vec() called on read-only External storage; clone the NdArray first to get an Owned copy");
      case kStrided:
        panic("into_vec() called on Strided storage; call to_contiguous() on the NdArray first");
      default:
        panic("into_vec() called on read-only Buffer storage; clone the NdArray first to get an Owned copy");
    }
  }

 private:
  Variant v_;
};

}  // namespace marrowdale
