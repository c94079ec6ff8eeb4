// OwnedVec<T>: the element vector of an array that owns its memory.
//
// A fixed-length heap block rather than std::vector, for two reasons: results are written into
// uninitialised memory (std::vector would zero it first, a whole extra pass over large arrays), and
// zero-filled arrays come from calloc, which the OS serves with untouched zero pages. The block can
// also be released to a new owner (the base object of a NumPy array), which frees it with std::free.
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

// Asks the kernel to back the untouched block [p, p + bytes) with transparent huge pages where it
// allows them on request. A large result is written once from end to end, and with 4 KiB pages
// that first write costs a page fault per 512 float64 elements, often more than the work itself.
// Only a hint: nothing changes where it is refused.
inline void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (bytes < 4 * kHugePage) return;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

template <class T>
class OwnedVec {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied as raw memory");

 public:
  OwnedVec() noexcept = default;
  OwnedVec(std::initializer_list<T> values) : OwnedVec(copy_of(std::span<const T>(values.begin(), values.size()))) {}
  ~OwnedVec() { std::free(data_); }

  OwnedVec(OwnedVec&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  OwnedVec& operator=(OwnedVec&& other) noexcept {
    if (this != &other) {
      std::free(data_);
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
  // Takes over a block of at least n elements from std::malloc or std::realloc (null when n is 0),
  // so a reader that grows its block as elements arrive hands it on without a copy.
  static OwnedVec adopt(T* data, std::size_t n) noexcept { return OwnedVec(data, n); }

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

  // Gives up the block; the caller frees it with std::free. Null for an empty vector.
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
    void* p = zero ? std::calloc(n, sizeof(T)) : std::malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    advise_huge_pages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace marrowdale
