// Shape arithmetic: element counts with overflow checks, row-major strides, broadcasting.
#include "array/shape.hpp"

#include <algorithm>
#include <cstdint>

#include "base/panic.hpp"

namespace marrowdale {

std::string format_dims(std::span<const std::size_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  out += "]";
  return out;
}

namespace {

// The largest product of the non-zero lengths of an empty shape. An empty array allocates nothing,
// so no allocation failure stops an absurd shape such as [2^63, 0]; yet its lengths and row-major
// strides, in bytes of the widest element, must stay within the signed range that buffer exports and
// the interpreter use for sizes.
constexpr std::size_t kMaxEmptyExtent = static_cast<std::size_t>(PTRDIFF_MAX) / 8;

}  // namespace

std::size_t Shape::size() const {
  // A zero length empties the array whatever the other lengths, so it is looked for first.
  bool empty = false;
  for (std::size_t d : dims) empty = empty || d == 0;
  std::size_t n = 1;
  for (std::size_t d : dims) {
    if (empty && d == 0) continue;
    if (__builtin_mul_overflow(n, d, &n)) {
      throw SizeError(str_cat("array is too big: the element count of shape ", format_dims(dims), " overflows"));
    }
    if (empty && n > kMaxEmptyExtent) {
      throw SizeError(str_cat("array is too big: the lengths of shape ", format_dims(dims), " exceed the addressable range"));
    }
  }
  return empty ? 0 : n;
}

std::vector<std::size_t> Shape::strides_row_major() const {
  std::vector<std::size_t> strides(dims.size());
  std::size_t running = 1;
  for (std::size_t k = dims.size(); k-- > 0;) {
    strides[k] = running;
    running *= dims[k];  // never overflows where size() does not; a 0 length zeroes the rest
  }
  return strides;
}

std::optional<Shape> Shape::broadcast(const Shape& a, const Shape& b) {
  const std::size_t n = std::max(a.ndim(), b.ndim());
  std::vector<std::size_t> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t la = k < a.ndim() ? a.dims[a.ndim() - 1 - k] : 1;
    const std::size_t lb = k < b.ndim() ? b.dims[b.ndim() - 1 - k] : 1;
    std::size_t length;
    if (la == lb) {
      length = la;
    } else if (la == 1) {
      length = lb;
    } else if (lb == 1) {
      length = la;
    } else {
      return std::nullopt;
    }
    out[n - 1 - k] = length;
  }
  return Shape(std::move(out));
}

}  // namespace marrowdale
