// KDNodeTable<T>: the k-d tree's nodes as its searches read them.
//
// One cell per node, all of one size, in node order: the node's header (its positions, its right
// child, its split column and value) followed by its box (dim minima, then dim maxima). A search
// that tests a child's box and then steps into that child reads one place, and the header is kept
// small: the left child of an internal node is always the next cell in the pre-order, so only
// the right child is stored (0 marks a leaf: no node's right child is the root).
//
// Header fields are 32-bit whenever the point count, the node count and every split column fit, as
// they do for any tree this machine holds in practice; otherwise they are 64-bit. The width is
// chosen once per tree and read through one predictable branch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace marrowdale::spatial {

// A node's header fields at full width.
struct KDHeaderFields {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t right = 0;  // 0 in a leaf
  std::uint64_t axis = 0;
};

// What a search reads of an internal node to order its children.
template <class T>
struct KDSplit {
  std::size_t axis;
  T value;
  std::size_t right;
};

template <class T>
class KDNodeTable {
 public:
  KDNodeTable() = default;
  // Room for `count` nodes whose boxes hold `box_values` (2 × dim) values each; 64-bit headers
  // when `wide`. Cells are written by set_header and the box pointers before they are read.
  // SizeError when the table could not be held in memory.
  KDNodeTable(std::size_t count, std::size_t box_values, bool wide);

  // Whether 32-bit headers cannot hold the fields of a tree over n_points with `count` nodes whose
  // split columns are at most largest_axis.
  static bool needs_wide(std::size_t n_points, std::size_t count, std::uint64_t largest_axis) noexcept;

  std::size_t size() const noexcept { return count_; }
  bool wide() const noexcept { return wide_; }

  std::size_t start(std::size_t k) const noexcept { return wide_ ? header<W>(k).start : header<N>(k).start; }
  std::size_t end(std::size_t k) const noexcept { return wide_ ? header<W>(k).end : header<N>(k).end; }
  std::size_t right(std::size_t k) const noexcept { return wide_ ? header<W>(k).right : header<N>(k).right; }
  std::size_t axis(std::size_t k) const noexcept { return wide_ ? header<W>(k).axis : header<N>(k).axis; }
  T split(std::size_t k) const noexcept { return wide_ ? header<W>(k).split : header<N>(k).split; }
  bool is_leaf(std::size_t k) const noexcept { return right(k) == 0; }
  KDSplit<T> split_of(std::size_t k) const noexcept {
    if (wide_) {
      const Header<W>& h = header<W>(k);
      return {static_cast<std::size_t>(h.axis), h.split, static_cast<std::size_t>(h.right)};
    }
    const Header<N>& h = header<N>(k);
    return {h.axis, h.split, h.right};
  }

  const T* box_min(std::size_t k) const noexcept {
    return std::launder(reinterpret_cast<const T*>(cell(k) + header_bytes_));
  }
  const T* box_max(std::size_t k) const noexcept { return box_min(k) + half_box_; }
  // The box of node k for the build to fill (all 2 × dim values: minima, then maxima).
  T* box(std::size_t k) noexcept;

  // Writes node k's header (its box is left as it is); stops when a field does not fit the width.
  void set_header(std::size_t k, const KDHeaderFields& fields, T split);

 private:
  template <class I>
  struct Header {
    I start;
    I end;
    I right;
    I axis;
    T split;
  };
  using N = std::uint32_t;
  using W = std::uint64_t;

  struct Release {
    void operator()(std::byte* p) const noexcept { ::operator delete(p, std::align_val_t{kAlign}); }
  };
  static constexpr std::size_t kAlign = 64;  // cells start on a cache line

  const std::byte* cell(std::size_t k) const noexcept { return bytes_.get() + k * stride_; }
  std::byte* cell(std::size_t k) noexcept { return bytes_.get() + k * stride_; }
  template <class I>
  const Header<I>& header(std::size_t k) const noexcept {
    return *std::launder(reinterpret_cast<const Header<I>*>(cell(k)));
  }

  std::unique_ptr<std::byte[], Release> bytes_;
  std::size_t count_ = 0;
  std::size_t stride_ = 0;        // bytes per cell
  std::size_t header_bytes_ = 0;  // the box starts here within a cell
  std::size_t half_box_ = 0;      // dim: the maxima follow the minima
  bool wide_ = false;
};

extern template class KDNodeTable<double>;
extern template class KDNodeTable<float>;

}  // namespace marrowdale::spatial
