// The k-d tree's node table: its cell size and allocation, and writing a header.
#include "spatial/trees/kd_node_table.hpp"

#include <cstdint>
#include <limits>

#include "base/panic.hpp"

namespace marrowdale::spatial {

template <class T>
KDNodeTable<T>::KDNodeTable(std::size_t count, std::size_t box_values, bool wide)
    : count_(count), half_box_(box_values / 2), wide_(wide) {
  header_bytes_ = wide ? sizeof(Header<W>) : sizeof(Header<N>);
  const std::size_t align = wide ? alignof(Header<W>) : alignof(Header<N>);
  // Box values of T follow the header; the cell is padded so that the next header is aligned.
  // The caller's box_values was checked to fit in memory as values of T, so this cannot wrap.
  const std::size_t unpadded = header_bytes_ + box_values * sizeof(T);
  stride_ = (unpadded + align - 1) / align * align;
  const std::size_t total = checked_mul(count, stride_);
  if (total > static_cast<std::size_t>(PTRDIFF_MAX)) {
    throw SizeError(str_cat("too many columns for a spatial index: ", count, " node records of ", stride_,
                            " bytes do not fit in memory"));
  }
  // Raw storage: the headers and box values are created in it as they are first written (storage
  // from operator new holds objects of such trivial types as soon as they are used).
  bytes_.reset(static_cast<std::byte*>(::operator new(total == 0 ? 1 : total, std::align_val_t{kAlign})));
}

template <class T>
bool KDNodeTable<T>::needs_wide(std::size_t n_points, std::size_t count, std::uint64_t largest_axis) noexcept {
  constexpr std::uint64_t kNarrowMax = std::numeric_limits<N>::max();
  return n_points > kNarrowMax || count > kNarrowMax || largest_axis > kNarrowMax;
}

template <class T>
T* KDNodeTable<T>::box(std::size_t k) noexcept {
  return std::launder(reinterpret_cast<T*>(cell(k) + header_bytes_));
}

template <class T>
void KDNodeTable<T>::set_header(std::size_t k, const KDHeaderFields& f, T split) {
  if (wide_) {
    ::new (cell(k)) Header<W>{f.start, f.end, f.right, f.axis, split};
  } else {
    constexpr std::uint64_t kNarrowMax = std::numeric_limits<N>::max();
    if (f.start > kNarrowMax || f.end > kNarrowMax || f.right > kNarrowMax || f.axis > kNarrowMax) {
      panic(str_cat("k-d node ", k, " does not fit a 32-bit header"));
    }
    ::new (cell(k)) Header<N>{static_cast<N>(f.start), static_cast<N>(f.end), static_cast<N>(f.right),
                                static_cast<N>(f.axis), split};
  }
}

template class KDNodeTable<double>;
template class KDNodeTable<float>;

}  // namespace marrowdale::spatial
