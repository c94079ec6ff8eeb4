// ArrayLike: recognising Python inputs and converting them to arrays of a chosen element type.
#include "python/interop/array_like.hpp"

#include <cstring>
#include <optional>

#include "array/element_convert.hpp"
#include "python/array/array.hpp"
#include "python/bind/args.hpp"
#include "python/interop/numpy_api.hpp"

namespace marrowdale::py {

namespace {

// ValueError text that extract raises once every accepted form has been tried on the object and
// refused.
constexpr const char* kNotArrayLike = "Expected Array, NumPy array, list, or scalar";
// TypeError text from from_array when an int64 Array is asked for as float32 or float64; only the
// int64 target takes int64 Arrays.
constexpr const char* kIntegerArray = "expected float array; got integer array";

// ---- recognising numbers and sequences ----

// The value of a number (what float() accepts without parsing a string), or none.
std::optional<double> as_number(PyObject* obj) {
  // An exact float is read without a call; text and byte objects are refused outright, so a string
  // is never taken as a number here.
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return std::nullopt;
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is a legal result, so only -1.0 together with a pending error marks a failure; a plain
  // -1.0 input passes through as its value.
  if (v == -1.0 && PyErr_Occurred()) {
    // The refusal is cleared so that the caller can go on to try another form.
    discard_refusal();
    return std::nullopt;
  }
  return v;
}

// Strings are Python sequences but are excluded, so "abc" is never walked as a sequence of
// characters.
bool is_sequence(PyObject* obj) { return !PyUnicode_Check(obj) && PySequence_Check(obj); }

// Ends a walk over a sequence early, with no Python exception set: the sequence is not of the form
// being tried.
struct NotThisForm {};

// Appends the items of a sequence of numbers to `out`; false (nothing kept) when it is not one.
// Failures other than refusals propagate (see discard_refusal).
bool append_numbers(PyObject* seq, std::vector<double>& out) {
  if (!is_sequence(seq)) return false;
  // The size before this call is kept so that a failed walk can drop only its own items and leave
  // the earlier ones in `out` untouched.
  const std::size_t start = out.size();
  try {
    for_each_item(seq, [&](PyObject* item) {
      const auto v = as_number(item);
      // The walk stops at the first item that is not a number: for [1, "a", 3] the 1 is appended
      // and then dropped again.
      if (!v) throw NotThisForm();
      out.push_back(*v);
    });
  } catch (const NotThisForm&) {
    // Rolling back to `start`, not clearing, matters because extract appends row after row into
    // the same vector.
    out.resize(start);
    return false;
  } catch (const PythonError&) {
    // An error raised while iterating ends the walk the same way, after its partial items are
    // dropped.
    out.resize(start);
    discard_refusal();
    return false;
  }
  return true;
}

std::optional<std::int64_t> as_int64(PyObject* obj) {
  // A float, or a float subclass, is never taken as an integer; bool passes the index check, so
  // True becomes Int 1.
  if (PyFloat_Check(obj) || !PyIndex_Check(obj)) return std::nullopt;
  PyObject* index = PyNumber_Index(obj);
  if (!index) {
    discard_refusal();
    return std::nullopt;
  }
  const long long v = PyLong_AsLongLong(index);
  // PyNumber_Index returned a new reference, released once its value has been read.
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) {
    discard_refusal();  // an integer beyond 64 bits: tried next as a float
    return std::nullopt;
  }
  return v;
}

// ---- buffers ----

enum class ItemKind { Float64, Float32, Int64, Other };

ItemKind classify(const Py_buffer& view) {
  // A missing format means unsigned bytes under the buffer protocol, which falls through to Other.
  const char* f = view.format ? view.format : "B";
  // '@' and '=' mean native order; '<' is accepted only on a little-endian host and '>' or '!'
  // only on a big-endian one, so a byte-swapped buffer is never read as native.
  if (*f == '@' || *f == '=') {
    ++f;
  } else if (*f == '<') {
    if constexpr (std::endian::native != std::endian::little) return ItemKind::Other;
    ++f;
  } else if (*f == '>' || *f == '!') {
    if constexpr (std::endian::native != std::endian::big) return ItemKind::Other;
    ++f;
  }
  // Exactly one format character must remain: a bare prefix, "2d" or a struct layout such as "dd"
  // is Other.
  if (f[0] == '\0' || f[1] != '\0') return ItemKind::Other;
  if (*f == 'd' && view.itemsize == 8) return ItemKind::Float64;
  if (*f == 'f' && view.itemsize == 4) return ItemKind::Float32;
  // 'l' counts as int64 only when the view reports 8-byte items, since its size differs by
  // platform and prefix.
  if ((*f == 'q' || *f == 'l') && view.itemsize == 8) return ItemKind::Int64;
  return ItemKind::Other;
}

// A buffer-protocol view on the heap, released on drop unless handed to an array.
class HeldView {
 public:
  // Requests shape, strides and format; none when the object exports no such buffer.
  static std::optional<HeldView> request(PyObject* obj, int flags = PyBUF_RECORDS_RO) {
    // The Py_buffer lives on the heap so that hand_over can pass this same pointer on to
    // ForeignBuffer after the HeldView has moved.
    auto* view = new Py_buffer();
    if (PyObject_GetBuffer(obj, view, flags) < 0) {
      // On refusal nothing was exported, so the struct is freed without PyBuffer_Release.
      delete view;
      discard_refusal();
      return std::nullopt;
    }
    return HeldView(view);
  }
  // The source is left null, so only one of the two objects releases the view.
  HeldView(HeldView&& other) noexcept : view_(std::exchange(other.view_, nullptr)) {}
  HeldView& operator=(HeldView&&) = delete;
  ~HeldView() {
    // A view that was handed over is null here, and its release is then left to its new owner.
    if (view_) {
      PyBuffer_Release(view_);
      delete view_;
    }
  }
  Py_buffer& operator*() const { return *view_; }
  Py_buffer* operator->() const { return view_; }
  // After this the destructor does nothing; the exporter stays referenced through view->obj for as
  // long as the array keeps the buffer.
  ForeignBuffer hand_over() { return ForeignBuffer::adopt(std::exchange(view_, nullptr)); }

 private:
  explicit HeldView(Py_buffer* view) : view_(view) {}
  Py_buffer* view_;
};

Shape buffer_shape(const Py_buffer& view) {
  std::vector<std::size_t> dims(static_cast<std::size_t>(view.ndim));
  for (int k = 0; k < view.ndim; ++k) dims[k] = static_cast<std::size_t>(view.shape[k]);
  return Shape(std::move(dims));
}

// Element count of a view, checked against its byte length so that a misreporting exporter can
// never make us read past its memory.
std::size_t buffer_count(const Py_buffer& view, const Shape& shape) {
  const std::size_t n = shape.size();
  // For shape (3, 4) with 8-byte items the length must be exactly 96 bytes; any other length
  // raises BufferError before a byte is read.
  if (view.len < 0 || checked_mul(n, static_cast<std::size_t>(view.itemsize)) != static_cast<std::size_t>(view.len)) {
    raise_error(PyExc_BufferError, "buffer length does not match its shape and item size");
  }
  return n;
}

// The elements of a view of S items in C order, each converted to T.
template <class T, class S>
NdArray<T> copy_buffer_as(HeldView& view) {
  Shape shape = buffer_shape(*view);
  const std::size_t n = buffer_count(*view, shape);
  OwnedVec<S> raw = OwnedVec<S>::uninitialized(n);
  // PyBuffer_ToContiguous gathers a strided view into C order in `raw`; an empty view skips the
  // call.
  if (n != 0 && PyBuffer_ToContiguous(raw.data(), view.operator->(), view->len, 'C') < 0) throw PythonError();
  // When the item type is already T, the gathered vector becomes the array without a second pass.
  if constexpr (std::is_same_v<T, S>) {
    return NdArray<T>::from_vec(std::move(shape), std::move(raw));
  } else {
    OwnedVec<T> out = OwnedVec<T>::uninitialized(n);
    // Each item goes through the library's element conversion, e.g. float64 items narrowed to
    // float32 or turned into int64.
    for (std::size_t i = 0; i < n; ++i) out[i] = convert_element<T>(raw[i]);
    return NdArray<T>::from_vec(std::move(shape), std::move(out));
  }
}

// A view of T items: read in place when C-contiguous (or 0-d) and aligned, else copied in C order.
template <class T>
NdArray<T> from_buffer(HeldView view) {
  // A 0-d view has one element and counts as contiguous without asking the buffer API.
  const bool contiguous = view->ndim == 0 || PyBuffer_IsContiguous(view.operator->(), 'C');
  // A misaligned start, e.g. a memoryview sliced at an odd byte offset, cannot be read as T in
  // place, so it is copied instead.
  const bool aligned = reinterpret_cast<std::uintptr_t>(view->buf) % alignof(T) == 0;
  if (!contiguous || !aligned) return copy_buffer_as<T, T>(view);
  Shape shape = buffer_shape(*view);
  // The length check runs before the pointer is trusted for n elements.
  const std::size_t n = buffer_count(*view, shape);
  const T* data = static_cast<const T*>(view->buf);
  // The array takes over the view, which keeps the exporter's memory alive while the array reads
  // it in place.
  return NdArray<T>::from_buffer_view(view.hand_over(), data, n, std::move(shape));
}

// ---- NumPy ----

// ---- Array objects ----

template <class T, class S>
NdArray<T> converted_copy(const NdArray<S>& source) {
  if constexpr (std::is_same_v<T, S>) {
    // Same element type: a plain clone of the source.
    return source.clone();
  } else {
    OwnedVec<T> out = OwnedVec<T>::uninitialized(source.size());
    std::size_t i = 0;
    // `i` fills `out` in the order for_each_element visits the source, and the result takes the
    // source's shape.
    for_each_element(source, [&](S v) { out[i++] = convert_element<T>(v); });
    return NdArray<T>::from_vec(source.shape(), std::move(out));
  }
}

template <class T>
NdArray<T> from_values(Shape shape, const std::vector<double>& values) {
  // Every list value arrives here as a double, so an int64 target receives its values through
  // convert_element of a double.
  OwnedVec<T> out = OwnedVec<T>::uninitialized(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = convert_element<T>(values[i]);
  return NdArray<T>::from_vec(std::move(shape), std::move(out));
}

}  // namespace

// ---- the conversions, per target element type ----

template <class T>
struct Conversion {
  static NdArray<T> from_array(PyObject* obj) {
    return read_array_unchecked(obj, [](const ArrayData& data) {
      return std::visit(
          [](const auto& a) -> NdArray<T> {
            using S = typename std::decay_t<decltype(a)>::value_type;
            // int64 sources are refused for float targets; float sources convert to any target,
            // e.g. a float64 Array into int64.
            if constexpr (std::is_same_v<S, std::int64_t> && !std::is_same_v<T, std::int64_t>) {
              raise_error(PyExc_TypeError, kIntegerArray);
            } else {
              return converted_copy<T>(a);
            }
          },
          data);
    });
  }

  static NdArray<T> from_sequence_fallback(PyObject* obj, const char* refusal) {
    std::vector<double> values;
    // A buffer of another item type can still be a sequence of numbers: bytes or array.array('i',
    // [1, 2]) give a one-dimensional array of their items.
    if (!append_numbers(obj, values)) raise_error(PyExc_TypeError, refusal);
    const std::size_t n = values.size();
    // The result is always one-dimensional, of length n.
    return from_values<T>(Shape::d1(n), values);
  }

  static NdArray<T> from_list(const ArrayLike& in) {
    const std::size_t n = in.values_.size();
    // A list gives shape (n,); an empty list gives an empty one-dimensional array.
    return from_values<T>(Shape::d1(n), in.values_);
  }

  static NdArray<T> from_nested(const ArrayLike& in) {
    // values_ already holds the rows one after another, i.e. C order: [[1, 2], [3, 4]] gives
    // values 1, 2, 3, 4, row sizes [2, 2] and shape (2, 2).
    const auto [rows, cols] = validate_vec2d(in.row_sizes_);
    return from_values<T>(Shape::d2(rows, cols), in.values_);
  }
};

NdArray<double> ArrayLike::into_ndarray() && {
  using C = Conversion<double>;
  switch (kind_) {
    case Kind::Array: return C::from_array(object_.get());
    case Kind::NumPy: {
      auto* arr = reinterpret_cast<PyArrayObject*>(object_.get());
      // Only an aligned, C-contiguous float64 array in native order is read in place.
      if (numpy_holds<double>(arr)) {
        if (numpy_readable_in_place(arr)) {
          std::vector<std::size_t> dims(PyArray_DIMS(arr), PyArray_DIMS(arr) + PyArray_NDIM(arr));
          const auto* data = static_cast<const double*>(PyArray_DATA(arr));
          // release() passes the reference on to ForeignRef, so the array keeps the NumPy object
          // alive and *this is left without it; hence the rvalue qualifier.
          return NdArray<double>::from_external(ForeignRef::adopt(object_.release()), data, Shape(std::move(dims)));
        }
        return numpy_copy<double, double>(arr);
      }
      if (numpy_holds<float>(arr)) return numpy_copy<double, float>(arr);
      // NumPy integer arrays are refused for a float target, unlike lists of integers.
      raise_error(PyExc_TypeError, "expected float32 or float64 numpy array");
    }
    case Kind::Buffer: {
      auto view = HeldView::request(object_.get());
      if (view && classify(**view) == ItemKind::Float64) return from_buffer<double>(std::move(*view));
      // The export is released before the object is walked as a sequence, so no buffer stays held
      // during the fallback.
      view.reset();
      return C::from_sequence_fallback(object_.get(), "buffer contents are not compatible with f64");
    }
    // Scalars become 0-d arrays.
    case Kind::Float: return NdArray<double>::filled(Shape(), float_);
    case Kind::Int: return NdArray<double>::filled(Shape(), static_cast<double>(int_));
    case Kind::List: return C::from_list(*this);
    default: return C::from_nested(*this);
  }
}

NdArray<float> ArrayLike::into_f32_ndarray() && {
  using C = Conversion<float>;
  switch (kind_) {
    case Kind::Array: return C::from_array(object_.get());
    case Kind::NumPy: {
      auto* arr = reinterpret_cast<PyArrayObject*>(object_.get());
      // For the float32 target NumPy input is always copied, float32 included.
      if (numpy_holds<float>(arr)) return numpy_copy<float, float>(arr);
      if (numpy_holds<double>(arr)) return numpy_copy<float, double>(arr);
      raise_error(PyExc_TypeError, "expected float32 or float64 numpy array");
    }
    case Kind::Buffer: {
      auto view = HeldView::request(object_.get());
      if (view) {
        const ItemKind kind = classify(**view);
        if (kind == ItemKind::Float32) return from_buffer<float>(std::move(*view));
        // A float64 buffer is copied and narrowed item by item.
        if (kind == ItemKind::Float64) return copy_buffer_as<float, double>(*view);
      }
      view.reset();
      return C::from_sequence_fallback(object_.get(), "buffer not compatible with f32 or f64");
    }
    case Kind::Float: return NdArray<float>::filled(Shape(), static_cast<float>(float_));
    case Kind::Int: return NdArray<float>::filled(Shape(), static_cast<float>(int_));
    case Kind::List: return C::from_list(*this);
    default: return C::from_nested(*this);
  }
}

NdArray<std::int64_t> ArrayLike::into_i64_ndarray() && {
  using C = Conversion<std::int64_t>;
  switch (kind_) {
    case Kind::Array: return C::from_array(object_.get());
    case Kind::NumPy: {
      auto* arr = reinterpret_cast<PyArrayObject*>(object_.get());
      // The int64 target takes int64 or float64 NumPy arrays; float32 ones are refused.
      if (numpy_holds<std::int64_t>(arr)) return numpy_copy<std::int64_t, std::int64_t>(arr);
      if (numpy_holds<double>(arr)) return numpy_copy<std::int64_t, double>(arr);
      raise_error(PyExc_TypeError, "expected int64 or float64 numpy array");
    }
    case Kind::Buffer: {
      auto view = HeldView::request(object_.get());
      if (view) {
        const ItemKind kind = classify(**view);
        if (kind == ItemKind::Int64) return from_buffer<std::int64_t>(std::move(*view));
        if (kind == ItemKind::Float64) return copy_buffer_as<std::int64_t, double>(*view);
      }
      view.reset();
      return C::from_sequence_fallback(object_.get(), "buffer contents are not compatible with i64 or f64");
    }
    // Unlike the float targets, int64 scalars become one-element arrays of shape (1,), not 0-d
    // ones.
    case Kind::Float: return NdArray<std::int64_t>::filled(Shape::d1(1), convert_element<std::int64_t>(float_));
    case Kind::Int: return NdArray<std::int64_t>::filled(Shape::d1(1), int_);
    case Kind::List: return C::from_list(*this);
    default: return C::from_nested(*this);
  }
}

FloatNdArray ArrayLike::into_float_ndarray() && {
  if (kind_ == Kind::Array) {
    // Index 1 of ArrayData is the alternative that goes on to Conversion<float>; every other Array
    // goes through into_ndarray below.
    const bool f32 = read_array_unchecked(object_.get(), [](const ArrayData& d) { return d.index() == 1; });
    if (f32) return Conversion<float>::from_array(object_.get());
  } else if (kind_ == Kind::NumPy) {
    auto* arr = reinterpret_cast<PyArrayObject*>(object_.get());
    if (numpy_holds<float>(arr)) {
      // A float32 NumPy array laid out neither in C nor in Fortran order, e.g. arr[::2], is
      // refused here; strided float64 arrays are copied by into_ndarray.
      if (!PyArray_IS_C_CONTIGUOUS(arr) && !PyArray_IS_F_CONTIGUOUS(arr)) {
        raise_error(PyExc_TypeError, "The given array is not contiguous");
      }
      return numpy_copy<float, float>(arr);
    }
  }
  // Everything not kept as float32 becomes float64.
  return std::move(*this).into_ndarray();
}

namespace {

template <class T>
NdArray<T> as_query_rows(NdArray<T> array, std::size_t dim) {
  // With dim 3, [1, 2, 3] becomes shape (1, 3); a one-dimensional array of length 2 raises
  // ValueError.
  if (array.ndim() == 1) {
    const std::size_t n = array.dims()[0];
    if (n != dim) {
      raise_error(PyExc_ValueError,
                  str_cat("Query dimension ", n, " doesn't match expected dimension ", dim));
    }
    return NdArray<T>::from_vec(Shape::d2(1, dim), array.to_owned_vec());
  }
  // A matrix passes unchanged when it has `dim` columns, whatever its row count, zero rows
  // included.
  if (array.ndim() == 2) {
    const std::size_t c = array.dims()[1];
    if (c != dim) {
      raise_error(PyExc_ValueError,
                  str_cat("Query dimension ", c, " doesn't match expected dimension ", dim));
    }
    return array;
  }
  // 0-d and three-or-more-dimensional input is refused.
  raise_error(PyExc_ValueError, "queries must be 1D or 2D array");
}

}  // namespace

NdArray<double> ArrayLike::into_spatial_query_ndarray(std::size_t dim) && {
  return as_query_rows(std::move(*this).into_ndarray(), dim);
}

NdArray<float> ArrayLike::into_f32_spatial_query_ndarray(std::size_t dim) && {
  return as_query_rows(std::move(*this).into_f32_ndarray(), dim);
}

std::size_t ArrayLike::ndim() const {
  switch (kind_) {
    case Kind::Array:
      return read_array_unchecked(object_.get(), [](const ArrayData& d) {
        return std::visit([](const auto& a) { return a.ndim(); }, d);
      });
    case Kind::NumPy: return static_cast<std::size_t>(PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object_.get())));
    case Kind::Buffer: {
      // The view is requested only to read ndim and is released when the case ends; a refused
      // request reports 0.
      const auto view = HeldView::request(object_.get(), PyBUF_FULL_RO);
      return view ? static_cast<std::size_t>((*view)->ndim) : 0;
    }
    case Kind::Float:
    case Kind::Int: return 0;
    case Kind::List: return 1;
    // The default case is NestedList.
    default: return 2;
  }
}

bool ArrayLike::is_f32() const {
  if (kind_ == Kind::Array) return as_array(object_.get())->dtype() == DType::Float32;
  if (kind_ == Kind::NumPy) return numpy_holds<float>(reinterpret_cast<PyArrayObject*>(object_.get()));
  // Buffers and lists always report false, even a buffer of float32 items.
  return false;
}

// The first three tries: an Array, a NumPy array, an object whose to_numpy gives a NumPy array.
bool ArrayLike::try_array_inputs(PyObject* obj) {
  if (is_array(obj) || is_numpy_array(obj)) {
    // An Array is recognised before a NumPy array, and the object is borrowed as it is.
    kind_ = is_array(obj) ? Kind::Array : Kind::NumPy;
    object_ = Ref::borrow(obj);
    return true;
  }
  PyObject* method = nullptr;
  if (PyObject_GetOptionalAttrString(obj, "to_numpy", &method) < 0) discard_ordinary_error();  // counts as absent
  if (!method) return false;
  Ref to_numpy = Ref::steal(method);
  // NumPy is imported here, and errors from the import or the call propagate as PythonError.
  Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
  Ref float64 = getattr(numpy.get(), "float64");
  Ref result = Ref::check(PyObject_CallOneArg(to_numpy.get(), float64.get()));
  // A result that is not a NumPy array sends extract on to the later forms, tried on the original
  // object.
  if (!is_numpy_array(result.get())) return false;
  kind_ = Kind::NumPy;
  object_ = std::move(result);
  return true;
}

ArrayLike ArrayLike::extract(PyObject* obj) {
  ArrayLike out;
  // Exact floats, ints, lists and tuples have no to_numpy and no buffer slots: they skip ahead.
  const bool plain = PyFloat_CheckExact(obj) || PyLong_CheckExact(obj) || PyBool_Check(obj) ||
                     PyList_CheckExact(obj) || PyTuple_CheckExact(obj);
  if (!plain) {
    if (out.try_array_inputs(obj)) return out;
    // Buffer slots only make the object a Buffer; whether it exports a usable buffer is found out
    // at conversion, which falls back to walking it as a sequence.
    if (Py_TYPE(obj)->tp_as_buffer != nullptr) {
      out.kind_ = Kind::Buffer;
      out.object_ = Ref::borrow(obj);
      return out;
    }
  }
  if (is_sequence(obj)) {
    // A sequence of sequences of numbers (an empty sequence counts, with no rows) ...
    bool nested = true;
    try {
      for_each_item(obj, [&](PyObject* row) {
        const std::size_t before = out.values_.size();
        if (!append_numbers(row, out.values_)) throw NotThisForm();
        out.row_sizes_.push_back(out.values_.size() - before);
      });
    } catch (const NotThisForm&) {
      nested = false;
    } catch (const PythonError&) {
      discard_refusal();
      nested = false;
    }
    if (nested) {
      out.kind_ = Kind::NestedList;
      return out;
    }
    // ... else a sequence of numbers.
    out.values_.clear();
    out.row_sizes_.clear();
    if (append_numbers(obj, out.values_)) {
      out.kind_ = Kind::List;
      return out;
    }
  }
  // Integers are tried before floats so that they stay exact: 5 becomes Int and 5.0 becomes Float.
  if (const auto i = as_int64(obj)) {
    out.kind_ = Kind::Int;
    out.int_ = *i;
    return out;
  }
  if (!PyUnicode_Check(obj)) {
    if (const auto v = as_number(obj)) {
      out.kind_ = Kind::Float;
      out.float_ = *v;
      return out;
    }
  }
  raise_error(PyExc_ValueError, kNotArrayLike);
}

std::pair<std::size_t, std::size_t> validate_vec2d(const std::vector<std::size_t>& row_sizes) {
  // Rows are checked against the first: sizes [3, 3] give (2, 3), and [[], []] gives (2, 0).
  if (row_sizes.empty()) raise_error(PyExc_ValueError, "Cannot create array from empty nested list");
  for (std::size_t r : row_sizes) {
    if (r != row_sizes[0]) raise_error(PyExc_ValueError, "Nested lists must have consistent dimensions");
  }
  return {row_sizes.size(), row_sizes[0]};
}

Ref array_by_value(PyObject* element) {
  if (!is_array(element)) {
    PyErr_Format(PyExc_TypeError, "expected Array, got '%s'", Py_TYPE(element)->tp_name);
    throw PythonError();
  }
  PyArray* a = as_array(element);
  // An Array whose borrow is exclusive is refused before it is copied.
  if (a->borrow.is_exclusive()) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  return copy_array(element);
}

}  // namespace marrowdale::py
