// NdArray<T>: constructors, element access, views and layout operations, instantiated for
// double, float and int64_t.
#include "array/ndarray.hpp"

#include <algorithm>
#include <cstring>

namespace marrowdale {

namespace {

// Largest position that a view's multi-indices reach; the view is readable iff it is below bound.
std::size_t last_position(std::span<const std::size_t> dims, std::span<const std::size_t> strides) {
  std::size_t p = 0;
  // The furthest element sits at index dims[k] - 1 on every axis. Example: dims (2, 3) with
  // strides (6, 2) reach 6 + 4 = 10. Callers skip empty arrays, where dims[k] - 1 would wrap.
  for (std::size_t k = 0; k < dims.size(); ++k) p += (dims[k] - 1) * strides[k];
  return p;
}

}  // namespace

template <class T>
NdArray<T> NdArray<T>::create(Shape shape, Storage<T> storage) {
  const std::size_t size = shape.size();
  // Storage must hold exactly the shape's element count, and the strides are always row-major
  // here, so create cannot describe a view.
  if (storage.len() != size) {
    panic(str_cat("Storage length ", storage.len(), " doesn't match shape size ", size));
  }
  auto strides = shape.strides_row_major();
  return NdArray(std::move(shape), std::move(strides), std::move(storage));
}

template <class T>
NdArray<T> NdArray<T>::zeros(Shape shape) {
  const std::size_t n = shape.size();
  return from_vec(std::move(shape), OwnedVec<T>::zeroed(n));
}

template <class T>
NdArray<T> NdArray<T>::filled(Shape shape, T value) {
  const std::size_t n = shape.size();
  return from_vec(std::move(shape), OwnedVec<T>::filled(n, value));
}

template <class T>
NdArray<T> NdArray<T>::from_external(ForeignRef owner, const T* data, Shape shape) {
  const std::size_t n = shape.size();
  auto strides = shape.strides_row_major();
  return NdArray(std::move(shape), std::move(strides),
                 Storage<T>(typename Storage<T>::External{data, n, std::move(owner)}));
}

template <class T>
NdArray<T> NdArray<T>::from_buffer_view(ForeignBuffer view, const T* data, std::size_t len, Shape shape) {
  auto strides = shape.strides_row_major();
  return NdArray(std::move(shape), std::move(strides),
                 Storage<T>(typename Storage<T>::Buffer{data, len, std::move(view)}));
}

template <class T>
NdArray<T> NdArray<T>::from_view_parts(Shape shape, std::vector<std::size_t> strides,
                                       typename Storage<T>::Strided storage) {
  return NdArray(std::move(shape), std::move(strides), Storage<T>(std::move(storage)));
}

template <class T>
NdArray<T> NdArray<T>::as_view() const {
  // Only External storage is shared: the result holds a second reference to the same Python-owned
  // memory, and share() needs the interpreter lock. Any other storage gives an owned copy.
  if (storage_.kind() == Storage<T>::kExternal) {
    const auto& e = std::get<Storage<T>::kExternal>(storage_.variant());
    return NdArray(shape_, strides_, Storage<T>(typename Storage<T>::External{e.data, e.len, e.owner.share()}));
  }
  return clone();
}

template <class T>
NdArray<T> NdArray<T>::clone() const {
  return NdArray(shape_, shape_.strides_row_major(), Storage<T>::owned(to_owned_vec()));
}

template <class T>
std::span<const T> NdArray<T>::as_slice_unchecked() const {
  if (storage_.is_strided()) {
    panic("as_slice_unchecked() called on Strided storage; call to_contiguous() first");
  }
  const RawElements<T> r = storage_.raw();
  return {r.base, r.bound};
}

template <class T>
std::span<T> NdArray<T>::as_mut_slice() {
  if (!storage_.is_owned()) panic("as_mut_slice() requires owned (mutable) storage");
  return std::get<Storage<T>::kOwned>(storage_.variant()).data.span();
}

template <class T>
ContiguousElements<T> NdArray<T>::as_contiguous_slice() const {
  // Non-strided storage is already row-major contiguous, so values points into it and owned stays
  // empty. A strided view is gathered into owned, which values then spans.
  if (!storage_.is_strided()) return {OwnedVec<T>(), as_slice_unchecked()};
  ContiguousElements<T> out{to_owned_vec(), {}};
  out.values = out.owned.span();
  return out;
}

template <class T>
OwnedVec<T> NdArray<T>::to_owned_vec() const {
  if (!storage_.is_strided()) return OwnedVec<T>::copy_of(as_slice_unchecked());
  const std::size_t n = size();
  // The view's furthest element is checked against the backing store once, before the gather, and
  // not per element.
  if (n != 0 && last_position(dims(), strides_) >= storage_.raw().bound) {
    panic("index out of bounds in to_contiguous");
  }
  OwnedVec<T> out = OwnedVec<T>::uninitialized(n);
  copy_elements(*this, out.data());
  return out;
}

template <class T>
std::size_t NdArray<T>::position_of(std::size_t q) const noexcept {
  // Splits the row-major logical index q into per-axis indices by dividing by the product of the
  // later dims, then sums index times stride. Example: dims (2, 3), strides (6, 2), q = 4: suffix
  // 3 gives index 1 with remainder 1, suffix 1 gives index 1, so p = 6 + 2 = 8. A zero later
  // extent counts as 1, so it never divides by zero.
  std::size_t p = 0;
  const std::size_t nd = ndim();
  for (std::size_t k = 0; k < nd; ++k) {
    std::size_t suffix = 1;
    for (std::size_t j = k + 1; j < nd; ++j) suffix *= shape_.dims[j];
    if (suffix == 0) suffix = 1;
    p += (q / suffix) * strides_[k];
    q %= suffix;
  }
  return p;
}

template <class T>
std::optional<T> NdArray<T>::get(std::span<const std::size_t> indices) const noexcept {
  if (indices.size() != ndim()) return std::nullopt;
  std::size_t p = 0;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] >= shape_.dims[k]) return std::nullopt;
    p += indices[k] * strides_[k];
  }
  return storage_.element_at(p);
}

template <class T>
T* NdArray<T>::get_mut(std::span<const std::size_t> indices) noexcept {
  if (!storage_.is_owned() || indices.size() != ndim()) return nullptr;
  std::size_t p = 0;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] >= shape_.dims[k]) return nullptr;
    p += indices[k] * strides_[k];
  }
  auto& data = std::get<Storage<T>::kOwned>(storage_.variant()).data;
  // A final check against the owned buffer's length; a bad index or non-owned storage gives null
  // and does not stop.
  return p < data.size() ? &data[p] : nullptr;
}

template <class T>
T NdArray<T>::item() const {
  // A 0-d array skips the size check and relies on element_at(0) holding a value.
  if (ndim() >= 1 && size() != 1) {
    panic(str_cat("item() can only be called on arrays with exactly one element, got ", size(), " elements"));
  }
  const auto v = storage_.element_at(0);
  if (!v) panic("item() called on an array without elements");
  return *v;
}

template <class T>
std::span<const T> NdArray<T>::row(std::size_t i) const {
  if (ndim() < 2) panic("row() requires at least 2 dimensions");
  if (i >= shape_.dims[0]) {
    panic(str_cat("Row index ", i, " out of bounds for axis 0 with size ", shape_.dims[0]));
  }
  const std::span<const T> all = as_slice_unchecked();
  // The row is strides_[0] contiguous elements starting at i * strides_[0], which matches
  // row-major layout. Strided views stop inside as_slice_unchecked.
  return all.subspan(i * strides_[0], strides_[0]);
}

template <class T>
void NdArray<T>::set_row(std::size_t i, std::span<const T> values) {
  panic_unless(ndim() >= 2, "self.ndim() >= 2");
  panic_unless(i < shape_.dims[0], "i < self.shape.dims()[0]");
  if (!storage_.is_owned()) panic("set_row() requires owned (mutable) storage");
  // The row width is strides_[0], which in row-major owned storage is the element count of one
  // axis-0 slice.
  const std::size_t width = strides_[0];
  if (values.size() != width) {
    panic(str_cat("set_row(): row length ", width, " doesn't match the ", values.size(), " values given"));
  }
  auto& data = std::get<Storage<T>::kOwned>(storage_.variant()).data;
  std::copy(values.begin(), values.end(), data.begin() + i * width);
}

template <class T>
NdArray<T> NdArray<T>::slice_view(std::span<const SliceRange> ranges) const {
  if (ranges.size() != ndim()) panic("axes.len() must equal ndim");
  std::vector<std::size_t> dims(ranges.size());
  std::vector<std::size_t> strides(ranges.size());
  std::size_t delta = 0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    dims[k] = ranges[k].len;
    // Each range's step multiplies the existing stride, and each start moves the base offset by
    // start * stride. Example: strides (4, 1) with start 1, step 2 on axis 0 and start 2, step 1
    // on axis 1 give strides (8, 1) and offset 6.
    strides[k] = ranges[k].step * strides_[k];
    delta += ranges[k].start * strides_[k];
  }
  Shape shape(std::move(dims));
  const std::size_t len = shape.size();
  switch (storage_.kind()) {
    case Storage<T>::kOwned: {
      // The view gets its own immutable copy, so later writes to this array never show in it.
      const auto& data = std::get<Storage<T>::kOwned>(storage_.variant()).data;
      auto shared = std::make_shared<const OwnedVec<T>>(data.clone());
      return from_view_parts(std::move(shape), std::move(strides), {delta, len, std::move(shared)});
    }
    case Storage<T>::kStrided: {
      const auto& s = std::get<Storage<T>::kStrided>(storage_.variant());
      // A view of a view keeps sharing the same immutable buffer and adds its offset to the
      // existing one.
      return from_view_parts(std::move(shape), std::move(strides), {s.offset + delta, len, s.data});
    }
    default:
      // Python-owned memory is never aliased by a view: slice a contiguous copy instead.
      return to_contiguous().slice_view(ranges);
  }
}

template <class T>
NdArray<T> NdArray<T>::to_contiguous() const {
  return NdArray(shape_, shape_.strides_row_major(), Storage<T>::owned(to_owned_vec()));
}

template <class T>
NdArray<T> NdArray<T>::reshape(Shape new_shape) const {
  if (new_shape.size() != size()) {
    panic(str_cat("Cannot reshape array of size ", size(), " into shape ", new_shape.to_string()));
  }
  // Elements are taken in row-major logical order, so a view is gathered first and its data then
  // gets the new shape.
  return from_vec(std::move(new_shape), to_owned_vec());
}

template <class T>
NdArray<T> NdArray<T>::ravel() const {
  const std::size_t n = size();
  return from_vec(Shape::d1(n), to_owned_vec());
}

template <class T>
NdArray<T> NdArray<T>::transpose() const {
  if (ndim() != 2) panic("transpose requires 2D array");
  const std::size_t rows = shape_.dims[0];
  const std::size_t cols = shape_.dims[1];
  OwnedVec<T> out = OwnedVec<T>::uninitialized(checked_mul(rows, cols));
  if (out.size() == 0) return from_vec(Shape::d2(cols, rows), std::move(out));  // no per-row work on empty data
  const ContiguousElements<T> src = as_contiguous_slice();
  // Blocked so that both the reads and the writes stay within a few cache lines.
  constexpr std::size_t kBlock = 32;
  // Element (r, c) moves to (c, r) of the (cols, rows) result, at flat offset c * rows + r.
  for (std::size_t r0 = 0; r0 < rows; r0 += kBlock) {
    const std::size_t r1 = std::min(rows, r0 + kBlock);
    for (std::size_t c0 = 0; c0 < cols; c0 += kBlock) {
      const std::size_t c1 = std::min(cols, c0 + kBlock);
      for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t c = c0; c < c1; ++c) out[c * rows + r] = src.values[r * cols + c];
    }
  }
  return from_vec(Shape::d2(cols, rows), std::move(out));
}

template <class T>
std::optional<NdArray<T>> NdArray<T>::broadcast_to(const Shape& target) const {
  const auto b = Shape::broadcast(shape_, target);
  // Only a target that broadcasting leaves unchanged is accepted. Example: shape (1, 3) against
  // target (2, 1) broadcasts to (2, 3), which is not the target, so the result is none.
  if (!b || *b != target) return std::nullopt;
  const ContiguousElements<T> src = as_contiguous_slice();
  const auto source_strides = shape_.strides_row_major();
  const std::size_t m = target.ndim();
  const std::size_t n = ndim();
  const std::size_t total = target.size();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(total);
  // A 0-d target passes the check above only when the source is 0-d too, so its single element is
  // copied.
  if (m == 0) {
    out[0] = src.values[0];
    return from_vec(target, std::move(out));
  }
  // Per target axis, the step in the source: 0 on broadcast axes.
  std::vector<std::size_t> step(m, 0);
  for (std::size_t k = 0; k < m; ++k) {
    // Source axes align to the right: target axis k maps to source axis k - (m - n), and leading
    // target axes with no source axis keep step 0. Example: source (3, 1) into target (2, 3, 4)
    // gives steps (0, 1, 0).
    if (k + n < m) continue;
    const std::size_t j = k - (m - n);
    step[k] = shape_.dims[j] == 1 ? 0 : source_strides[j];
  }
  std::vector<std::size_t> index(m, 0);
  std::size_t pos = 0;
  // pos advances with the last axis and, when an axis wraps, rewinds by index * step before the
  // carry moves to the axis before it.
  for (std::size_t q = 0; q < total; ++q) {
    out[q] = src.values[pos];
    for (std::size_t k = m; k-- > 0;) {
      pos += step[k];
      if (++index[k] < target.dims[k]) break;
      pos -= index[k] * step[k];
      index[k] = 0;
    }
  }
  return from_vec(target, std::move(out));
}

// The member definitions exist only in this file, so these three element types are the ones
// instantiated.
template class NdArray<double>;
template class NdArray<float>;
template class NdArray<std::int64_t>;

}  // namespace marrowdale
