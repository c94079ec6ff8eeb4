// Array subscript, item assignment, membership, iteration, get and take; the iterator classes
// PyArrayIter and PyIntArrayIter.
//
// A subscript key is tried against these forms, in order; the first that matches decides:
//   1. a sequence whose items are all booleans (Python bool or NumPy bool scalar; not a str): a
//      mask along axis 0. Every empty sequence qualifies, so a[[]] and a[()] apply an empty mask;
//   2. a NumPy bool array of any shape: its elements in memory order are the mask (C- or
//      Fortran-contiguous arrays only);
//   3. an Array that can be read: int64 selects axis-0 blocks, float is refused;
//   4. a tuple: one item per leading axis; anything else: the item for axis 0. An item is a slice
//      (the interpreter's slice rules) or an integer; axes left out are taken whole.
// Every axis a slice with a positive step gives a view (slice_view); every axis an integer gives a
// Python number; anything else gives a new array gathered in row-major order. Index errors are
// ValueError. Assignment sets one element of Owned storage.
//
// Membership and iteration see the array as the flat sequence of its elements in row-major
// logical order, whatever its shape. An iterator holds its own copy of the elements.
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "array/constructors.hpp"
#include "array/strided_iter.hpp"
#include "python/array/array.hpp"
#include "python/interop/numpy_api.hpp"

namespace marrowdale::py {

namespace {

// ---- Python numbers and common errors ----

inline PyObject* new_number(double v) noexcept { return PyFloat_FromDouble(v); }
inline PyObject* new_number(float v) noexcept { return PyFloat_FromDouble(static_cast<double>(v)); }
inline PyObject* new_number(std::int64_t v) noexcept { return PyLong_FromLongLong(v); }

template <class T>
Ref number(T v) {
  return Ref::check(new_number(v));
}

// The element at a storage position that the array's own shape and strides produced.
template <class T>
T element_at_position(const NdArray<T>& a, std::size_t position) {
  const std::optional<T> v = a.element_at(position);
  if (!v) panic(str_cat("element position ", position, " lies outside the array's storage"));
  return *v;
}

[[noreturn]] void too_many_indices(std::size_t ndim, std::size_t given) {
  raise_error(PyExc_ValueError, str_cat("too many indices for array: array is ", ndim, "-dimensional, but ", given,
                                        " were indexed"));
}

[[noreturn]] void raise_consumed() { raise_error(PyExc_RuntimeError, kConsumedMessage); }

// The position that index v (negative: counted from the end) names on an axis of `length`
// elements; ValueError when it lies outside. Unsigned arithmetic: any length, any v.
std::size_t resolve_index(std::int64_t v, std::size_t axis, std::size_t length) {
  const auto u = static_cast<std::uint64_t>(v);
  const std::size_t back = v < 0 ? std::size_t{0} - u : 0;
  if (v < 0 ? back > length : u >= length) {
    raise_error(PyExc_ValueError,
                str_cat("index ", v, " is out of bounds for axis ", axis, " with size ", length));
  }
  return v < 0 ? length - back : u;
}

// The interpreter's integer conversion to a signed 64-bit value (int, bool, or any object with
// __index__); false, with no exception left set, when it fails with an ordinary error. An
// interruption or MemoryError raised by an __index__ propagates.
bool index_value(PyObject* obj, std::int64_t* out) {
  int overflow = 0;
  long long v;
  if (PyLong_Check(obj)) {
    v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  } else {
    PyObject* index = PyNumber_Index(obj);
    if (!index) {
      discard_ordinary_error();
      return false;
    }
    v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
  }
  if (v == -1 && PyErr_Occurred()) {
    discard_ordinary_error();
    return false;
  }
  if (overflow != 0) return false;
  *out = v;
  return true;
}

// ---- axis selections ----

// One axis of a parsed key: a single position, or `len` positions start, start + step, ...
// Positions are unsigned; start + j * step is evaluated modulo 2^64, exact for every position
// that lies on the axis (a negative step is stored in two's complement).
struct AxisIndex {
  bool is_slice;
  std::size_t start;
  std::int64_t step;
  std::size_t len;

  static AxisIndex index(std::size_t p) { return {false, p, 1, 1}; }
  static AxisIndex whole(std::size_t length) { return {true, 0, 1, length}; }
};

// slice.indices(length) for an axis longer than Py_ssize_t can count (possible only beside an
// empty axis). The interpreter's own rule stands in None for Py_ssize_t limits, which lie inside
// such an axis, so the bounds are read from the slice afresh and the rule is applied wide.
using Wide = __int128;

// A slice bound or step as a wide integer: `none` for None, values beyond 128 bits saturated
// (the types were checked by PySlice_Unpack already).
Wide wide_slice_field(PyObject* field, Wide none) {
  if (field == Py_None) return none;
  constexpr Wide kFar = Wide(1) << 66;  // beyond every axis length
  Ref index = Ref::check(PyNumber_Index(field));
  Wide v = 0;
  const Py_ssize_t needed = PyLong_AsNativeBytes(index.get(), &v, sizeof(v), -1);
  if (needed < 0) throw PythonError();
  if (static_cast<std::size_t>(needed) <= sizeof(v)) return v;
  const int negative = PyObject_RichCompareBool(index.get(), Ref::check(PyLong_FromLong(0)).get(), Py_LT);
  if (negative < 0) throw PythonError();
  return negative ? -kFar : kFar;
}

AxisIndex parse_slice_wide(PyObject* item, std::size_t length) {
  const auto* slice = reinterpret_cast<const PySliceObject*>(item);
  const Wide n = static_cast<Wide>(length);
  const Wide step = wide_slice_field(slice->step, 1);
  auto clamp = [&](Wide x) -> Wide {
    if (x < 0) {
      x += n;
      if (x < 0) x = step < 0 ? -1 : 0;
    } else if (x >= n) {
      x = step < 0 ? n - 1 : n;
    }
    return x;
  };
  const Wide s = clamp(wide_slice_field(slice->start, step < 0 ? n - 1 : 0));
  const Wide e = clamp(wide_slice_field(slice->stop, step < 0 ? -n - 1 : n));
  Wide len = 0;
  if (step < 0) {
    if (e < s) len = (s - e - 1) / -step + 1;
  } else if (s < e) {
    len = (e - s - 1) / step + 1;
  }
  // Such an axis holds no elements to read: the step only needs its sign and its magnitude up
  // to the int64 range.
  constexpr Wide kMaxStep = INT64_MAX;
  const Wide stored_step = step > kMaxStep ? kMaxStep : step < -kMaxStep ? -kMaxStep : step;
  return {true, static_cast<std::size_t>(s), static_cast<std::int64_t>(stored_step), static_cast<std::size_t>(len)};
}

AxisIndex parse_slice(PyObject* item, std::size_t length) {
  Py_ssize_t start, stop, step;
  if (PySlice_Unpack(item, &start, &stop, &step) < 0) throw PythonError();  // bound types, zero step
  if (length > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return parse_slice_wide(item, length);
  const Py_ssize_t len = PySlice_AdjustIndices(static_cast<Py_ssize_t>(length), &start, &stop, step);
  return {true, static_cast<std::size_t>(start), step, static_cast<std::size_t>(len)};
}

AxisIndex parse_axis_index(PyObject* item, std::size_t axis, std::size_t length) {
  if (Py_IS_TYPE(item, &PySlice_Type)) return parse_slice(item, length);
  std::int64_t v;
  if (!index_value(item, &v)) raise_error(PyExc_ValueError, str_cat("unsupported index type for axis ", axis));
  return AxisIndex::index(resolve_index(v, axis, length));
}

// Small fixed buffer for the per-axis selections of one key (arrays rarely have many axes).
class AxisList {
 public:
  explicit AxisList(std::size_t n) : n_(n) {
    if (n > kInline) heap_.resize(n);
  }
  AxisIndex& operator[](std::size_t k) noexcept { return data()[k]; }
  const AxisIndex& operator[](std::size_t k) const noexcept { return data()[k]; }
  std::size_t size() const noexcept { return n_; }
  std::span<const AxisIndex> span() const noexcept { return {data(), n_}; }

 private:
  static constexpr std::size_t kInline = 6;
  AxisIndex* data() noexcept { return n_ > kInline ? heap_.data() : inline_; }
  const AxisIndex* data() const noexcept { return n_ > kInline ? heap_.data() : inline_; }
  std::size_t n_;
  AxisIndex inline_[kInline];
  std::vector<AxisIndex> heap_;
};

// The elements selected by one AxisIndex per axis, in row-major order of the result (last axis
// fastest), as a new array of shape `out_dims`. Positions are walked with an odometer over the
// outer axes and a strided run along the last one, read through the array's own strides (a view
// needs no contiguous copy first).
template <class T>
NdArray<T> gather(const NdArray<T>& a, std::span<const AxisIndex> entries, std::vector<std::size_t> out_dims) {
  Shape shape(std::move(out_dims));
  const std::size_t total = shape.size();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(total);
  if (total != 0) {
    const T* base = a.storage().raw().base;
    const auto& strides = a.strides();
    const std::size_t nd = entries.size();
    const std::size_t last = nd - 1;
    std::size_t pos = 0;  // storage position of the current run's first element
    for (std::size_t k = 0; k < nd; ++k) pos += entries[k].start * strides[k];
    const std::size_t run_len = entries[last].len;
    const std::size_t run_step = static_cast<std::size_t>(entries[last].step) * strides[last];
    std::vector<std::size_t> counter(nd, 0);
    T* w = out.data();
    for (;;) {
      std::size_t p = pos;
      for (std::size_t j = 0; j < run_len; ++j, p += run_step) *w++ = base[p];
      std::size_t k = last;
      for (;;) {
        if (k == 0) return NdArray<T>::from_vec(std::move(shape), std::move(out));
        --k;
        const std::size_t delta = static_cast<std::size_t>(entries[k].step) * strides[k];
        if (++counter[k] < entries[k].len) {
          pos += delta;
          break;
        }
        pos -= (entries[k].len - 1) * delta;
        counter[k] = 0;
      }
    }
  }
  return NdArray<T>::from_vec(std::move(shape), std::move(out));
}

// a[key] once the key is parsed: a view, a Python number or a gathered copy.
template <class T>
Ref select(const NdArray<T>& a, const AxisList& entries) {
  const std::size_t nd = entries.size();
  bool view = true;
  bool scalar = true;
  for (std::size_t k = 0; k < nd; ++k) {
    const AxisIndex& e = entries[k];
    if (!e.is_slice || e.step < 1) view = false;
    if (e.is_slice) scalar = false;
  }
  if (view) {
    constexpr std::size_t kInline = 6;
    SliceRange inline_ranges[kInline];
    std::vector<SliceRange> heap_ranges(nd > kInline ? nd : 0);
    SliceRange* ranges = nd > kInline ? heap_ranges.data() : inline_ranges;
    for (std::size_t k = 0; k < nd; ++k) {
      ranges[k] = {entries[k].start, static_cast<std::size_t>(entries[k].step), entries[k].len};
    }
    return wrap_array(a.slice_view(std::span<const SliceRange>(ranges, nd)));
  }
  if (scalar) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < nd; ++k) pos += entries[k].start * a.strides()[k];
    return number(element_at_position(a, pos));
  }
  std::vector<std::size_t> out_dims;
  for (std::size_t k = 0; k < nd; ++k) {
    if (entries[k].is_slice) out_dims.push_back(entries[k].len);
  }
  return wrap_array(gather(a, entries.span(), std::move(out_dims)));
}

// ---- boolean masks ----

// Whether a NumPy bool scalar can exist (NumPy is loaded) and `item` is one.
bool is_numpy_bool_scalar(PyObject* item) {
  if (PyArray_API == nullptr) {
    (void)is_numpy_array(item);  // loads the API table when NumPy has been imported
    if (PyArray_API == nullptr) return false;
  }
  return PyObject_TypeCheck(item, &PyBoolArrType_Type);
}

// A key item as a mask entry: Python bool or NumPy bool scalar; integers and floats do not count.
bool mask_entry(PyObject* item, bool* out) {
  if (item == Py_True || item == Py_False) {
    *out = item == Py_True;
    return true;
  }
  if (!is_numpy_bool_scalar(item)) return false;
  const int truth = PyObject_IsTrue(item);
  if (truth < 0) throw PythonError();
  *out = truth != 0;
  return true;
}

OwnedVec<bool> mask_of(const std::vector<char>& entries) {
  OwnedVec<bool> mask = OwnedVec<bool>::uninitialized(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) mask[i] = entries[i] != 0;
  return mask;
}

// Mask entries of a NumPy bool array read along its first axis (1-D) or in memory order.
OwnedVec<bool> numpy_bool_entries(PyArrayObject* arr, bool memory_order) {
  const auto* data = static_cast<const unsigned char*>(PyArray_DATA(arr));
  if (memory_order) {
    const std::size_t n = static_cast<std::size_t>(PyArray_SIZE(arr));
    OwnedVec<bool> mask = OwnedVec<bool>::uninitialized(n);
    for (std::size_t i = 0; i < n; ++i) mask[i] = data[i] != 0;
    return mask;
  }
  const std::size_t n = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  const npy_intp stride = PyArray_STRIDE(arr, 0);
  OwnedVec<bool> mask = OwnedVec<bool>::uninitialized(n);
  for (std::size_t i = 0; i < n; ++i) mask[i] = data[static_cast<npy_intp>(i) * stride] != 0;
  return mask;
}

// Form 1: the key as a mask when it is a sequence (not a str) whose items, in iteration order,
// are all booleans. Nothing when it is not, also when iterating it fails.
std::optional<OwnedVec<bool>> bool_sequence(PyObject* key, bool key_is_numpy) {
  if (PyUnicode_Check(key) || !PySequence_Check(key)) return std::nullopt;
  if (is_array(key)) {
    // An Array iterates as numbers, never booleans: it is a mask only when it yields nothing (an
    // empty or consumed one). One that cannot be read cannot be iterated either.
    PyArray* k = as_array(key);
    if (!k->borrow.try_shared()) return std::nullopt;
    const std::size_t n = std::visit([](const auto& arr) { return arr.size(); }, k->data);
    k->borrow.release_shared();
    if (n != 0) return std::nullopt;
    return OwnedVec<bool>();
  }
  if (key_is_numpy && PyArray_CheckExact(key)) {
    // What iterating an ndarray yields follows from its shape and element type.
    auto* arr = reinterpret_cast<PyArrayObject*>(key);
    if (PyArray_NDIM(arr) == 0) return std::nullopt;  // a 0-d array cannot be iterated
    if (PyArray_DIM(arr, 0) == 0) return OwnedVec<bool>();
    if (PyArray_NDIM(arr) == 1 && PyArray_TYPE(arr) == NPY_BOOL) return numpy_bool_entries(arr, false);
    // Rows of a 2-D or higher array are arrays, elements of other types scalars of those types;
    // only an object array may hold Python bools.
    if (PyArray_NDIM(arr) > 1 || PyArray_TYPE(arr) != NPY_OBJECT) return std::nullopt;
  }
  std::vector<char> entries;
  bool b;
  if (PyList_Check(key) || PyTuple_Check(key)) {
    // A NumPy import on the way may run Python code: the size is read afresh each step and the
    // item held while it is looked at.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(key); ++i) {
      const Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(key, i));
      if (!mask_entry(item.get(), &b)) return std::nullopt;
      entries.push_back(b);
    }
    return mask_of(entries);
  }
  Ref it = Ref::steal(PyObject_GetIter(key));
  if (!it) {
    discard_ordinary_error();
    return std::nullopt;
  }
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    if (!mask_entry(item.get(), &b)) return std::nullopt;
    entries.push_back(b);
  }
  if (PyErr_Occurred()) {
    discard_ordinary_error();
    return std::nullopt;
  }
  return mask_of(entries);
}

Ref apply_bool_mask(const ArrayData& data, std::span<const bool> mask) {
  return std::visit(
      [&](const auto& a) {
        if (a.ndim() == 0) raise_error(PyExc_ValueError, "Cannot apply boolean mask to scalar");
        if (mask.size() != a.dims()[0]) {
          raise_error(PyExc_ValueError, str_cat("Boolean mask length ", mask.size(),
                                                " doesn't match first dimension ", a.dims()[0]));
        }
        return wrap_array(boolean_mask(a, mask));
      },
      data);
}

// ---- integer-array keys ----

// The axis-0 blocks of `a` at the positions held by `key` (its elements in row-major logical
// order; its shape plays no other part). Each block is copied as one run.
template <class T>
NdArray<T> select_blocks(const NdArray<T>& a, const NdArray<std::int64_t>& key) {
  if (a.ndim() == 0) too_many_indices(0, 1);
  const std::size_t length = a.dims()[0];
  std::vector<std::size_t> positions;
  positions.reserve(key.size());
  for_each_element(key, [&](std::int64_t v) { positions.push_back(resolve_index(v, 0, length)); });
  const std::size_t count = positions.size();

  std::vector<std::size_t> dims(a.dims().begin(), a.dims().end());
  dims[0] = count;
  Shape shape(std::move(dims));
  OwnedVec<T> out = OwnedVec<T>::uninitialized(shape.size());
  if (out.empty()) return NdArray<T>::from_vec(std::move(shape), std::move(out));

  if (a.ndim() == 1) {
    const T* base = a.storage().raw().base;
    const std::size_t stride = a.strides()[0];
    for (std::size_t t = 0; t < count; ++t) out[t] = base[positions[t] * stride];
  } else {
    const std::size_t block = a.size() / length;
    const ContiguousElements<T> src = a.as_contiguous_slice();
    for (std::size_t t = 0; t < count; ++t) {
      std::memcpy(out.data() + t * block, src.values.data() + positions[t] * block, block * sizeof(T));
    }
  }
  return NdArray<T>::from_vec(std::move(shape), std::move(out));
}

// A shared borrow that may fail without raising.
class TriedSharedBorrow {
 public:
  explicit TriedSharedBorrow(BorrowFlag& flag) noexcept : flag_(flag.try_shared() ? &flag : nullptr) {}
  ~TriedSharedBorrow() {
    if (flag_) flag_->release_shared();
  }
  TriedSharedBorrow(const TriedSharedBorrow&) = delete;
  TriedSharedBorrow& operator=(const TriedSharedBorrow&) = delete;
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

// ---- __getitem__ ----

Ref getitem_general(PyArray* a, PyObject* key) {
  SharedBorrow borrow(a->borrow);
  if (!a->alive) raise_consumed();
  const ArrayData& data = a->data;

  const bool key_is_numpy = !PyLong_Check(key) && !PyTuple_Check(key) && !PyList_Check(key) && !PySlice_Check(key) &&
                            !PyUnicode_Check(key) && !is_array(key) && is_numpy_array(key);
  if (std::optional<OwnedVec<bool>> mask = bool_sequence(key, key_is_numpy)) return apply_bool_mask(data, mask->span());

  if (key_is_numpy && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(key)) == NPY_BOOL) {
    auto* arr = reinterpret_cast<PyArrayObject*>(key);
    if (!PyArray_IS_C_CONTIGUOUS(arr) && !PyArray_IS_F_CONTIGUOUS(arr)) {
      raise_error(PyExc_TypeError, "The given array is not contiguous");
    }
    return apply_bool_mask(data, numpy_bool_entries(arr, true).span());
  }

  if (is_array(key)) {
    PyArray* k = as_array(key);
    if (TriedSharedBorrow key_borrow(k->borrow); key_borrow) {
      if (k->dtype() != DType::Int64) raise_error(PyExc_ValueError, "index arrays must be integer type");
      const auto& indices = std::get<NdArray<std::int64_t>>(k->data);
      return std::visit([&](const auto& arr) { return wrap_array(select_blocks(arr, indices)); }, data);
    }
  }

  return std::visit(
      [&](const auto& arr) {
        const std::size_t n = arr.ndim();
        const auto dims = arr.dims();
        AxisList entries(n);
        std::size_t given;
        if (PyTuple_Check(key)) {
          given = static_cast<std::size_t>(PyTuple_GET_SIZE(key));
          if (given > n) too_many_indices(n, given);
          for (std::size_t k = 0; k < given; ++k) {
            entries[k] = parse_axis_index(PyTuple_GET_ITEM(key, static_cast<Py_ssize_t>(k)), k, dims[k]);
          }
        } else {
          if (n == 0) too_many_indices(0, 1);
          entries[0] = parse_axis_index(key, 0, dims[0]);
          given = 1;
        }
        for (std::size_t k = given; k < n; ++k) entries[k] = AxisIndex::whole(dims[k]);
        return select(arr, entries);
      },
      data);
}

Ref getitem(PyObject* self, PyObject* key) {
  PyArray* a = as_array(self);
  if (PyLong_CheckExact(key)) {
    // a[i] on a 1-D array reads the element in place. Nothing here runs Python code before the
    // element is read, so the borrow is only checked, not taken (see peek_array).
    struct Element {
      bool found;
      PyObject* number;
    };
    const Element e = peek_array(self, [&](const ArrayData& data) {
      return std::visit(
          [&](const auto& arr) -> Element {
            if (arr.ndim() != 1) return {false, nullptr};
            std::int64_t v;
            if (!index_value(key, &v)) raise_error(PyExc_ValueError, "unsupported index type for axis 0");
            const std::size_t p = resolve_index(v, 0, arr.dims()[0]);
            return {true, new_number(element_at_position(arr, p * arr.strides()[0]))};
          },
          data);
    });
    if (e.found) return Ref::check(e.number);
  }
  return getitem_general(a, key);
}

// ---- __setitem__ ----

template <class T>
T element_from(PyObject* value);
template <>
double element_from<double>(PyObject* value) {
  return to_f64(value);
}
template <>
float element_from<float>(PyObject* value) {
  return static_cast<float>(to_f64(value));
}
template <>
std::int64_t element_from<std::int64_t>(PyObject* value) {
  return to_i64(value);
}

template <class T>
void set_element(NdArray<T>& a, PyObject* key, PyObject* value) {
  const std::size_t n = a.ndim();
  const auto dims = a.dims();
  const auto& strides = a.strides();
  std::size_t pos = 0;
  if (PyTuple_Check(key)) {
    const auto m = static_cast<std::size_t>(PyTuple_GET_SIZE(key));
    if (m != n) raise_error(PyExc_ValueError, str_cat("cannot set item: expected ", n, " indices, got ", m));
    for (std::size_t k = 0; k < n; ++k) {
      const std::int64_t v = to_i64(PyTuple_GET_ITEM(key, static_cast<Py_ssize_t>(k)));
      pos += resolve_index(v, k, dims[k]) * strides[k];
    }
  } else {
    std::int64_t v;
    if (!index_value(key, &v)) {
      raise_error(PyExc_ValueError, "indices must be integers or tuples of integers for assignment");
    }
    if (n != 1) {
      raise_error(PyExc_ValueError,
                  "single index assignment only supported for 1D arrays; use tuple indexing for nD arrays");
    }
    pos = resolve_index(v, 0, dims[0]) * strides[0];
  }
  const T x = element_from<T>(value);
  if (!a.storage().is_owned()) panic("setitem requires owned array");
  a.as_mut_slice()[pos] = x;
}

void setitem(PyObject* self, PyObject* key, PyObject* value) {
  PyArray* a = as_array(self);
  ExclusiveBorrow borrow(a->borrow);
  if (!a->alive) raise_consumed();
  std::visit([&](auto& arr) { set_element(arr, key, value); }, a->data);
}

int refuse_delete() noexcept {
  PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
  return -1;
}

// ---- slots ----

PyObject* array_subscript(PyObject* self, PyObject* key) noexcept {
  return entry<PyObject*>(nullptr, [&] { return getitem(self, key).release(); });
}

int array_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
  if (!value) return refuse_delete();
  return entry<int>(-1, [&] {
    setitem(self, key, value);
    return 0;
  });
}

PyObject* array_sq_item(PyObject* self, Py_ssize_t i) noexcept {
  return entry<PyObject*>(nullptr, [&] {
    Ref key = Ref::check(PyLong_FromSsize_t(i));
    return getitem(self, key.get()).release();
  });
}

int array_sq_ass_item(PyObject* self, Py_ssize_t i, PyObject* value) noexcept {
  if (!value) return refuse_delete();
  return entry<int>(-1, [&] {
    Ref key = Ref::check(PyLong_FromSsize_t(i));
    setitem(self, key.get(), value);
    return 0;
  });
}

// ---- membership ----

template <class T>
T search_value(PyObject* value);
template <>
double search_value<double>(PyObject* value) {
  return to_f64(value);
}
template <>
float search_value<float>(PyObject* value) {
  return static_cast<float>(to_f64(value));
}
template <>
std::int64_t search_value<std::int64_t>(PyObject* value) {
  return to_i64(value);
}

// Whether some element equals x (IEEE equality for floats: NaN is never found, -0.0 == 0.0).
template <class T>
bool contains(const NdArray<T>& a, T x) {
  if (a.storage().is_strided()) {
    StridedIter<T> it(a);
    while (const std::optional<T> v = it.next()) {
      if (*v == x) return true;
    }
    return false;
  }
  const T* p = a.storage().raw().base;
  const std::size_t n = a.size();
  // Chunks of a fixed length count their matches without a branch per element (the compiler
  // turns this into vector compares); the first chunk with a match ends the scan.
  constexpr std::size_t kChunk = 64;
  std::size_t i = 0;
  for (; i + kChunk <= n; i += kChunk) {
    unsigned hits = 0;
    for (std::size_t j = 0; j < kChunk; ++j) hits += p[i + j] == x;
    if (hits != 0) return true;
  }
  for (; i < n; ++i) {
    if (p[i] == x) return true;
  }
  return false;
}

int array_contains(PyObject* self, PyObject* value) noexcept {
  return entry<int>(-1, [&] {
    return read_array(self, [&](const ArrayData& data) {
      return std::visit(
          [&](const auto& a) {
            using T = typename std::decay_t<decltype(a)>::value_type;
            return contains(a, search_value<T>(value)) ? 1 : 0;
          },
          data);
    });
  });
}

// ---- iterators ----

// An iterator object: the elements copied when it was made and the position of the next.
template <class T>
struct PyElementIter {
  PyObject_HEAD
  BorrowFlag borrow;
  OwnedVec<T> items;
  std::size_t index;
};

template <class T>
PyObject* new_iterator(PyTypeObject* type, OwnedVec<T> items) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw PythonError();
  auto* it = reinterpret_cast<PyElementIter<T>*>(obj);
  new (&it->borrow) BorrowFlag();
  new (&it->items) OwnedVec<T>(std::move(items));
  it->index = 0;
  return obj;
}

template <class T>
void iterator_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<PyElementIter<T>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  it->items.~OwnedVec<T>();
  it->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// The next element, or null with no exception set once every element has been yielded.
//
// A step needs the iterator exclusively. No Python code runs within a step (creating a float or
// int runs none), so no other call can start on the iterator meanwhile and holding the borrow
// would be unobservable: the step only confirms that no borrow is held, which spares an atomic
// read-modify-write per element. Iterators are never borrowed shared, so a held borrow is an
// exclusive one.
template <class T>
PyObject* iterator_next(PyObject* self) noexcept {
  return entry<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* it = reinterpret_cast<PyElementIter<T>*>(self);
    if (it->borrow.is_exclusive()) raise_error(PyExc_RuntimeError, "Already borrowed");
    if (it->index >= it->items.size()) return nullptr;
    PyObject* value = new_number(it->items[it->index]);
    if (!value) throw PythonError();
    ++it->index;
    return value;
  });
}

const PyType_Slot g_float_iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc<double>)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next<double>)},
};

const PyType_Slot g_int_iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc<std::int64_t>)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next<std::int64_t>)},
};

// Iterators come only from iter() on an Array: the classes cannot be instantiated from Python.
ClassSpec float_iter_spec() {
  return ClassSpec{"builtins.PyArrayIter", nullptr, static_cast<int>(sizeof(PyElementIter<double>)),
                   Py_TPFLAGS_DISALLOW_INSTANTIATION, {std::span<const PyType_Slot>(g_float_iter_slots)},
                   nullptr, nullptr};
}

ClassSpec int_iter_spec() {
  return ClassSpec{"builtins.PyIntArrayIter", nullptr, static_cast<int>(sizeof(PyElementIter<std::int64_t>)),
                   Py_TPFLAGS_DISALLOW_INSTANTIATION, {std::span<const PyType_Slot>(g_int_iter_slots)},
                   nullptr, nullptr};
}

ClassObject g_float_iter_class(float_iter_spec);
ClassObject g_int_iter_class(int_iter_spec);

// iter(a): a copy of the elements in row-major logical order, float32 widened to float64. The
// consumed check is left out on purpose: a consumed array holds an empty placeholder and so
// iterates as empty.
PyObject* array_iter(PyObject* self) noexcept {
  return entry<PyObject*>(nullptr, [&] {
    PyArray* a = as_array(self);
    SharedBorrow borrow(a->borrow);
    return std::visit(
        [](const auto& arr) -> PyObject* {
          using T = typename std::decay_t<decltype(arr)>::value_type;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            return new_iterator(g_int_iter_class.get(), arr.to_owned_vec());
          } else if constexpr (std::is_same_v<T, double>) {
            return new_iterator(g_float_iter_class.get(), arr.to_owned_vec());
          } else {
            OwnedVec<double> items = OwnedVec<double>::uninitialized(arr.size());
            std::size_t i = 0;
            for_each_element(arr, [&](float v) { items[i++] = static_cast<double>(v); });
            return new_iterator(g_float_iter_class.get(), std::move(items));
          }
        },
        a->data);
  });
}

// ---- get, take ----

// `indices` of get and take: a sequence (not a str) of non-negative integers, read in iteration
// order. Negative values raise OverflowError, non-integers TypeError.
std::vector<std::size_t> to_index_list(PyObject* obj) {
  require_sequence(obj);
  std::vector<std::size_t> out;
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj)));
    // An item's __index__ may run Python code that changes a list: its size is read each step
    // and the item held while it converts.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
      const Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(obj, i));
      out.push_back(static_cast<std::size_t>(to_u64(item.get())));
    }
    return out;
  }
  Ref it = Ref::check(PyObject_GetIter(obj));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    out.push_back(static_cast<std::size_t>(to_u64(item.get())));
  }
  if (PyErr_Occurred()) throw PythonError();
  return out;
}

Ref array_get(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"indices"};
  auto [indices_obj] = bind("get", kParams, 1, call);
  const std::vector<std::size_t> indices = convert("indices", indices_obj, to_index_list);
  return read_array(self, [&](const ArrayData& data) {
    return std::visit(
        [&](const auto& a) {
          const auto v = a.get(indices);
          if (!v) raise_error(PyExc_ValueError, "Index out of bounds");
          return number(*v);
        },
        data);
  });
}

Ref array_take(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"indices"};
  auto [indices_obj] = bind("take", kParams, 1, call);
  const std::vector<std::size_t> indices = convert("indices", indices_obj, to_index_list);
  return read_array(self, [&](const ArrayData& data) {
    return std::visit([&](const auto& a) { return wrap_array(marrowdale::take(a, indices)); }, data);
  });
}

const PyMethodDef g_methods[] = {
    {"get", fastcall_function<array_get>(), kFastcall, "get($self, indices)\n--\n\n"},
    {"take", fastcall_function<array_take>(), kFastcall, "take($self, indices)\n--\n\n"},
};

const PyType_Slot g_slots[] = {
    {Py_mp_subscript, reinterpret_cast<void*>(array_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(array_ass_subscript)},
    {Py_sq_item, reinterpret_cast<void*>(array_sq_item)},
    {Py_sq_ass_item, reinterpret_cast<void*>(array_sq_ass_item)},
    {Py_sq_contains, reinterpret_cast<void*>(array_contains)},
    {Py_tp_iter, reinterpret_cast<void*>(array_iter)},
};

}  // namespace

std::span<const PyType_Slot> array_indexing_slots() { return g_slots; }
std::span<const PyMethodDef> array_indexing_methods() { return g_methods; }

PyTypeObject* array_iter_type() { return g_float_iter_class.get(); }
PyTypeObject* int_array_iter_type() { return g_int_iter_class.get(); }

}  // namespace marrowdale::py
