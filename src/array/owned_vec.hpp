// OwnedVec<T>: the element vector of an array that owns its memory.
//
// A fixed-length heap block rather than std::vector, for two reasons: results are written into
// uninitialised memory (std::vector would zero it first, a whole extra pass over large arrays), and
// zero-filled arrays come from calloc, which the OS serves with untouched zero pages. The block can
// also be released to a new owner (the base object of a NumPy array), which frees it with
// free_owned_block.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace marrowdale {

// Large blocks start on a 2 MiB boundary and span whole 2 MiB units, so that the kernel can back
// every byte of them with transparent huge pages. A large result is written once from end to end,
// and with 4 KiB pages that first write costs a page fault per 512 float64 elements, often more
// than the work itself; several large results alive at once each come from fresh memory and pay it
// in full.
//
// The block is carved out of an ordinary malloc'd (or calloc'd) region one 2 MiB unit larger, with
// the region's own address stored just below the aligned start. aligned_alloc would do the carving
// itself, but glibc then sizes its next requests past its adaptive mmap threshold, so every large
// result would come from a fresh mapping; a plain region of the same size each time is served again
// from the heap once one has been freed, and a result that replaces the last one reuses its pages.
namespace large_block {

inline constexpr std::size_t kUnit = std::size_t{2} << 20;
// From this size on a block is aligned and advised; below it the extra unit would waste too much.
inline constexpr std::size_t kMinBytes = std::size_t{4} << 20;

inline bool is_large(std::size_t bytes) noexcept { return bytes >= kMinBytes; }

inline std::size_t round_up(std::size_t bytes) noexcept { return (bytes + kUnit - 1) & ~(kUnit - 1); }

// Asks the kernel to back [p, p + bytes), p on a unit boundary, with transparent huge pages where
// it allows them on request. Only a hint: nothing changes where it is refused.
inline void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// A block of `bytes` (is_large) on a unit boundary, all zero when `zero`; null when out of memory.
inline void* allocate(std::size_t bytes, bool zero) noexcept {
  if (bytes > SIZE_MAX - 2 * kUnit) return nullptr;
  const std::size_t span = round_up(bytes);
  // malloc aligns to 16, so the first unit boundary at least 16 bytes in lies within one unit.
  const std::size_t region_bytes = span + kUnit;
  void* region = zero ? std::calloc(1, region_bytes) : std::malloc(region_bytes);
  if (!region) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(region);
  const std::uintptr_t aligned = (start + 16 + kUnit - 1) & ~std::uintptr_t{kUnit - 1};
  void* block = reinterpret_cast<void*>(aligned);
  std::memcpy(static_cast<unsigned char*>(block) - sizeof(void*), &region, sizeof(void*));
  advise_huge_pages(block, span);
  return block;
}

inline void free(void* block) noexcept {
  void* region;
  std::memcpy(&region, static_cast<unsigned char*>(block) - sizeof(void*), sizeof(void*));
  std::free(region);
}

}  // namespace large_block

// Frees a block of `bytes` bytes that OwnedVec allocated (and perhaps released); null is ignored.
inline void free_owned_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (large_block::is_large(bytes)) {
    large_block::free(block);
  } else {
    std::free(block);
  }
}

template <class T>
class OwnedVec {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied as raw memory");

 public:
  OwnedVec() noexcept = default;
  OwnedVec(std::initializer_list<T> values) : OwnedVec(copy_of(std::span<const T>(values.begin(), values.size()))) {}
  ~OwnedVec() { free_owned_block(data_, size_ * sizeof(T)); }

  OwnedVec(OwnedVec&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  OwnedVec& operator=(OwnedVec&& other) noexcept {
    if (this != &other) {
      free_owned_block(data_, size_ * sizeof(T));
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  OwnedVec(const OwnedVec&) = delete;
  OwnedVec& operator=(const OwnedVec&) = delete;

  // n elements whose values are unspecified until written.
  static OwnedVec uninitialized(std::size_t n) { return OwnedVec(allocate(n, false), n); }
  // n elements, every byte zero.
  static OwnedVec zeroed(std::size_t n) { return OwnedVec(allocate(n, true), n); }
  static OwnedVec filled(std::size_t n, T value) {
    if (is_all_zero_bits(value)) return zeroed(n);
    OwnedVec v = uninitialized(n);
    for (std::size_t i = 0; i < n; ++i) v.data_[i] = value;
    return v;
  }
  static OwnedVec copy_of(std::span<const T> values) {
    OwnedVec v = uninitialized(values.size());
    if (!values.empty()) std::memcpy(v.data_, values.data(), values.size_bytes());
    return v;
  }
  OwnedVec clone() const { return copy_of(span()); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::span<T> span() noexcept { return {data_, size_}; }
  std::span<const T> span() const noexcept { return {data_, size_}; }

  // Gives up the block; the caller frees it with free_owned_block(block, size() * sizeof(T)), the
  // size read before the call. Null for an empty vector.
  T* release() noexcept {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  OwnedVec(T* data, std::size_t size) noexcept : data_(data), size_(size) {}

  static bool is_all_zero_bits(T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes)
      if (b != 0) return false;
    return true;
  }

  static T* allocate(std::size_t n, bool zero) {
    if (n == 0) return nullptr;
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    void* p = large_block::is_large(bytes) ? large_block::allocate(bytes, zero)
              : zero                       ? std::calloc(n, sizeof(T))
                                           : std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace marrowdale
