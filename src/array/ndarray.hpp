// NdArray<T>: the one n-d array type of the library, for T = double, float and int64_t.
//
// An array is a Shape, one stride per axis (in elements, never negative) and a Storage. Every array
// whose storage is Owned, External or Buffer has row-major strides; only views (Strided storage,
// cut by slice_view) carry others. The element at multi-index (i_0, ..., i_{n-1}) lies at position
// p = sum i_k * strides[k] of the storage (for a view, counted from its offset). "The elements" of
// an array always means its elements in row-major logical order (last axis fastest).
//
// Arrays are move-only; `clone()` is the explicit deep copy, always contiguous, Owned, row-major.
// Template bodies live in ndarray.cpp and are instantiated there for the three element types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "array/shape.hpp"
#include "array/storage.hpp"

namespace marrowdale {

// One axis of a view: `len` elements from `start`, `step` apart.
struct SliceRange {
  std::size_t start;
  std::size_t step;
  std::size_t len;
};

// A contiguous run of an array's elements: borrowed when the storage is contiguous, else an owned
// gathered copy. `values` is valid as long as both this object and the array live.
template <class T>
struct ContiguousElements {
  OwnedVec<T> owned;
  std::span<const T> values;
};

template <class T>
class NdArray {
 public:
  using value_type = T;

  NdArray(NdArray&&) noexcept = default;
  NdArray& operator=(NdArray&&) noexcept = default;
  NdArray(const NdArray&) = delete;
  NdArray& operator=(const NdArray&) = delete;

  // ---- constructors ----
  // The array with `shape`, row-major strides and `storage`; stops unless the storage holds
  // exactly shape.size() elements.
  static NdArray create(Shape shape, Storage<T> storage);
  static NdArray from_vec(Shape shape, OwnedVec<T> data) { return create(std::move(shape), Storage<T>::owned(std::move(data))); }
  static NdArray zeros(Shape shape);
  static NdArray filled(Shape shape, T value);
  // Zero-copy over `shape.size()` contiguous C-order elements at `data`, owned by `owner`.
  static NdArray from_external(ForeignRef owner, const T* data, Shape shape);
  // Zero-copy over a held buffer view of `len` elements at `data` (C-contiguous or 0-d).
  static NdArray from_buffer_view(ForeignBuffer view, const T* data, std::size_t len, Shape shape);
  // A view assembled from its parts (used by slice_view).
  static NdArray from_view_parts(Shape shape, std::vector<std::size_t> strides, typename Storage<T>::Strided storage);

  // A second array over the same elements where that costs no copy (External storage: a new
  // reference to the owner, interpreter lock needed); a copy otherwise.
  NdArray as_view() const;
  // Contiguous Owned row-major copy.
  NdArray clone() const;

  // ---- shape ----
  const Shape& shape() const noexcept { return shape_; }
  std::span<const std::size_t> dims() const noexcept { return shape_.dims; }
  std::size_t ndim() const noexcept { return shape_.dims.size(); }
  std::size_t size() const noexcept { return size_; }
  const std::vector<std::size_t>& strides() const noexcept { return strides_; }
  const Storage<T>& storage() const noexcept { return storage_; }
  Storage<T>&& take_storage() && noexcept { return std::move(storage_); }

  // ---- element access ----
  // The element sequence of contiguous storage; stops on a view.
  std::span<const T> as_slice_unchecked() const;
  // Writable elements of Owned storage; stops for every other storage.
  std::span<T> as_mut_slice();
  ContiguousElements<T> as_contiguous_slice() const;
  OwnedVec<T> to_owned_vec() const;
  std::optional<T> element_at(std::size_t position) const noexcept { return storage_.element_at(position); }
  std::optional<T> get(std::span<const std::size_t> indices) const noexcept;
  T* get_mut(std::span<const std::size_t> indices) noexcept;
  T item() const;
  std::span<const T> row(std::size_t i) const;
  void set_row(std::size_t i, std::span<const T> values);

  // Position (in storage elements) of the flat row-major index q.
  std::size_t position_of(std::size_t q) const noexcept;

  // ---- views and layout ----
  NdArray slice_view(std::span<const SliceRange> ranges) const;
  NdArray to_contiguous() const;
  NdArray reshape(Shape new_shape) const;
  NdArray ravel() const;
  NdArray transpose() const;
  std::optional<NdArray> broadcast_to(const Shape& target) const;

 private:
  NdArray(Shape shape, std::vector<std::size_t> strides, Storage<T> storage)
      : shape_(std::move(shape)), strides_(std::move(strides)), storage_(std::move(storage)), size_(shape_.size()) {}

  Shape shape_;
  std::vector<std::size_t> strides_;
  Storage<T> storage_;
  std::size_t size_;  // shape_.size(), fixed for the array's life
};

extern template class NdArray<double>;
extern template class NdArray<float>;
extern template class NdArray<std::int64_t>;

// Calls f(pointer, length, stride) for the runs of an array's elements in row-major logical order:
// one run for contiguous storage, one per run of the last axis for a view (walked with a running
// multi-index, no division per step). Stops and returns false as soon as f returns false.
template <class T, class F>
bool for_each_run(const NdArray<T>& a, F&& f) {
  const RawElements<T> raw = a.storage().raw();
  const std::size_t n = a.size();
  if (n == 0) return true;
  if (!a.storage().is_strided()) return f(raw.base, n, std::size_t{1});
  const std::size_t nd = a.ndim();
  if (nd == 0) return f(raw.base, std::size_t{1}, std::size_t{1});
  const auto dims = a.dims();
  const auto& strides = a.strides();
  const std::size_t last = nd - 1;
  const std::size_t inner_len = dims[last];
  const std::size_t inner_stride = strides[last];
  std::vector<std::size_t> index(nd, 0);
  std::size_t base = 0;  // position of the current run's first element
  for (std::size_t done = 0; done < n; done += inner_len) {
    if (!f(raw.base + base, inner_len, inner_stride)) return false;
    for (std::size_t k = last; k-- > 0;) {
      base += strides[k];
      if (++index[k] < dims[k]) break;
      base -= index[k] * strides[k];
      index[k] = 0;
    }
  }
  return true;
}

// Calls f(element) for every element in row-major logical order, whatever the strides.
template <class T, class F>
void for_each_element(const NdArray<T>& a, F&& f) {
  for_each_run(a, [&](const T* p, std::size_t len, std::size_t stride) {
    if (stride == 1) {
      for (std::size_t j = 0; j < len; ++j) f(p[j]);
    } else {
      for (std::size_t j = 0; j < len; ++j) f(p[j * stride]);
    }
    return true;
  });
}

// Copies the elements in row-major logical order to `out` (which holds at least a.size()).
template <class T>
void copy_elements(const NdArray<T>& a, T* out) {
  std::size_t i = 0;
  for_each_element(a, [&](T v) { out[i++] = v; });
}

}  // namespace marrowdale
