// Array <-> the numeric Python world: the buffer protocol of Array, `to_numpy` / `__array__`,
// `ndutils.from_numpy`, and the shared constructor behind `asarray`.
//
// A buffer export shares the Array's element memory (writable only for Owned storage) and owns a
// small description block with the shape, byte strides and format, so the description stays valid whatever
// happens to the Array meanwhile. The Array counts its live exports; a spatial index may not take
// the elements while any is alive. `to_numpy` always copies; the copy's memory is owned by a capsule
// set as the NumPy array's base.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "python/array/array.hpp"
#include "python/interop/array_like.hpp"
#include "python/interop/numpy_api.hpp"

namespace marrowdale::py {

namespace {

template <class T>
constexpr const char* buffer_format();
template <> constexpr const char* buffer_format<double>() { return "d"; }
template <> constexpr const char* buffer_format<float>() { return "f"; }
template <> constexpr const char* buffer_format<std::int64_t>() { return "q"; }

struct BufferViewInternal {
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
  char format[2];
};

// Where a request demands a contiguous layout, a view must actually have it.
bool layout_satisfies(std::span<const std::size_t> dims, std::span<const std::size_t> strides, int flags) {
  auto contiguous = [&](bool c_order) {
    std::size_t expected = 1;
    for (std::size_t i = 0; i < dims.size(); ++i) {
      const std::size_t k = c_order ? dims.size() - 1 - i : i;
      if (dims[k] == 0) return true;
      if (dims[k] != 1 && strides[k] != expected) return false;
      expected *= dims[k];
    }
    return true;
  };
  if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS) return contiguous(true);
  if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS) return contiguous(false);
  if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS) return contiguous(true) || contiguous(false);
  return true;
}

constexpr const char* kNotContiguous =
    "Array is not contiguous; request strides (PyBUF_STRIDES) or call to_contiguous() first";

template <class T>
void fill_view(PyObject* self, const NdArray<T>& a, Py_buffer* view, int flags) {
  const Storage<T>& storage = a.storage();
  if ((flags & PyBUF_WRITABLE) && !storage.is_owned()) raise_error(PyExc_BufferError, "Object is not writable");
  if (storage.is_strided()) {
    if ((flags & 0x10) == 0) raise_error(PyExc_BufferError, kNotContiguous);
    if (!layout_satisfies(a.dims(), a.strides(), flags)) raise_error(PyExc_BufferError, kNotContiguous);
  }
  auto* held = new BufferViewInternal();
  held->shape.assign(a.dims().begin(), a.dims().end());
  for (std::size_t s : a.strides()) held->strides.push_back(static_cast<Py_ssize_t>(s * sizeof(T)));
  std::strcpy(held->format, buffer_format<T>());

  // An empty array still exports a valid, aligned address.
  alignas(16) static const unsigned char empty_storage[16] = {};
  const void* data = storage.raw().base ? static_cast<const void*>(storage.raw().base) : empty_storage;

  view->buf = const_cast<void*>(data);
  view->obj = Py_NewRef(self);
  view->len = static_cast<Py_ssize_t>(storage.len() * sizeof(T));
  view->itemsize = sizeof(T);
  view->readonly = storage.is_owned() ? 0 : 1;
  view->ndim = static_cast<int>(a.ndim());
  view->format = (flags & PyBUF_FORMAT) ? held->format : nullptr;
  view->shape = held->shape.data();
  view->strides = held->strides.data();
  view->suboffsets = nullptr;
  view->internal = held;
}

int array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  return entry<int>(-1, [&] {
    PyArray* a = as_array(self);
    // An Array in use by a mutating call (an index taking or building from its data) can be asked
    // for a buffer by Python code that call runs, such as a signal handler: refused like any other
    // buffer request, so the asker can catch it and the call goes on.
    if (!a->borrow.try_shared()) raise_error(PyExc_BufferError, "Already mutably borrowed");
    HeldSharedBorrow borrow(a->borrow);
    if (!a->alive) raise_error(PyExc_BufferError, "Array has been consumed by a tree");
    std::visit([&](const auto& arr) { fill_view(self, arr, view, flags); }, static_cast<const ArrayData&>(a->data));
    ++a->exports;
    return 0;
  });
}

void array_releasebuffer(PyObject* self, Py_buffer* view) {
  delete static_cast<BufferViewInternal*>(view->internal);
  view->internal = nullptr;
  --as_array(self)->exports;
}

const PyType_Slot g_buffer_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(array_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(array_releasebuffer)},
};

// ---- to NumPy ----

// The capsule holds a released OwnedVec block; its context holds the block's size in bytes, which
// tells how the block was allocated.
void free_capsule_block(PyObject* capsule) {
  const auto bytes = reinterpret_cast<std::uintptr_t>(PyCapsule_GetContext(capsule));
  free_owned_block(PyCapsule_GetPointer(capsule, nullptr), static_cast<std::size_t>(bytes));
}

template <class T>
Ref numpy_from_elements(std::span<const std::size_t> dims, OwnedVec<T> elements) {
  require_numpy();
  std::vector<npy_intp> shape(dims.begin(), dims.end());
  if (elements.empty()) {
    return Ref::check(PyArray_SimpleNew(static_cast<int>(shape.size()), shape.data(), numpy_typenum<T>()));
  }
  const std::size_t bytes = elements.size() * sizeof(T);
  T* block = elements.release();
  PyObject* capsule = PyCapsule_New(block, nullptr, nullptr);
  if (!capsule) {
    free_owned_block(block, bytes);
    throw PythonError();
  }
  Ref owner = Ref::steal(capsule);
  // The destructor is set only once the context holds the size that it needs.
  if (PyCapsule_SetContext(capsule, reinterpret_cast<void*>(static_cast<std::uintptr_t>(bytes))) < 0 ||
      PyCapsule_SetDestructor(capsule, free_capsule_block) < 0) {
    free_owned_block(block, bytes);
    throw PythonError();
  }
  Ref arr = Ref::check(PyArray_SimpleNewFromData(static_cast<int>(shape.size()), shape.data(), numpy_typenum<T>(), block));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), owner.release()) < 0) throw PythonError();
  return arr;
}

template <class T>
Ref to_numpy_copy(const NdArray<T>& a) {
  ContiguousElements<T> elements = a.as_contiguous_slice();
  OwnedVec<T> copy = elements.owned.empty() && !elements.values.empty() ? OwnedVec<T>::copy_of(elements.values)
                                                                        : std::move(elements.owned);
  return numpy_from_elements(a.dims(), std::move(copy));
}

// ---- from NumPy ----

template <class T>
Ref from_numpy_as(PyObject* obj, const char* refusal) {
  if (!is_numpy_array(obj) || !numpy_holds<T>(reinterpret_cast<PyArrayObject*>(obj))) {
    raise_error(PyExc_TypeError, refusal);
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (numpy_readable_in_place(arr)) {
    std::vector<std::size_t> dims(PyArray_DIMS(arr), PyArray_DIMS(arr) + PyArray_NDIM(arr));
    const T* data = static_cast<const T*>(PyArray_DATA(arr));
    return wrap_array(NdArray<T>::from_external(ForeignRef::adopt(Py_NewRef(obj)), data, Shape(std::move(dims))));
  }
  return wrap_array(numpy_copy<T, T>(arr));
}

// dtype.kind of an object, as text.
std::string dtype_kind(PyObject* obj) {
  if (PyArray_API != nullptr && PyArray_CheckExact(obj)) {
    return std::string(1, PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj))->kind);  // ndarray's own dtype
  }
  Ref dtype = getattr(obj, "dtype");
  Ref kind = getattr(dtype.get(), "kind");
  return to_str(kind.get());
}

std::uint64_t dtype_itemsize(PyObject* obj) {
  if (PyArray_API != nullptr && PyArray_CheckExact(obj)) {
    return static_cast<std::uint64_t>(PyArray_ITEMSIZE(reinterpret_cast<PyArrayObject*>(obj)));
  }
  Ref dtype = getattr(obj, "dtype");
  Ref itemsize = getattr(dtype.get(), "itemsize");
  return to_u64(itemsize.get());
}

// Runs read(obj); an AttributeError on the way (no dtype, or a dtype without kind or itemsize) means
// that obj is no NumPy array, said as the TypeError a caller expects for a wrong argument type.
template <class Read>
auto read_dtype_field(PyObject* obj, Read&& read) -> decltype(read(obj)) {
  try {
    return read(obj);
  } catch (const PythonError&) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw;
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_TypeError, "from_numpy expects a NumPy array, got '%s'", Py_TYPE(obj)->tp_name);
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, cause);  // steals cause
    PyErr_SetRaisedException(error);
    throw PythonError();
  }
}

}  // namespace

Ref from_numpy(PyObject* obj) {
  const std::string kind = read_dtype_field(obj, dtype_kind);
  if (kind.size() != 1 || (kind != "f" && kind != "i" && kind != "u")) {
    raise_error(PyExc_TypeError, str_cat("unsupported numpy dtype kind: '", kind, "'"));
  }
  if (kind != "f") return from_numpy_as<std::int64_t>(obj, "expected int64 numpy array");
  const std::uint64_t itemsize = read_dtype_field(obj, dtype_itemsize);
  if (itemsize == 4) return from_numpy_as<float>(obj, "expected float32 numpy array");
  return from_numpy_as<double>(obj, "expected float64 numpy array");
}

namespace {

template <class T>
NdArray<T> reshape_vec(NdArray<T> array, const std::optional<std::vector<std::size_t>>& shape) {
  if (!shape) return array;
  Shape target(*shape);
  const std::size_t m = target.size();
  const std::size_t n = array.size();
  if (m != n) {
    raise_error(PyExc_ValueError,
                str_cat("Data length ", n, " doesn't match shape ", target.to_string(), " (expected ", m, ")"));
  }
  return NdArray<T>::from_vec(std::move(target), array.to_owned_vec());
}

std::optional<std::vector<std::size_t>> to_optional_shape(PyObject* obj) {
  if (is_omitted_or_none(obj)) return std::nullopt;
  return to_size_vector(obj);
}

}  // namespace

std::span<const PyType_Slot> array_buffer_slots() { return g_buffer_slots; }

Ref array_to_numpy(PyObject* self) {
  return read_array(self, [](const ArrayData& data) {
    return std::visit([](const auto& a) { return to_numpy_copy(a); }, data);
  });
}

Ref array_dunder_array(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"dtype"};
  auto [dtype] = bind("__array__", kParams, 0, call);
  Ref result = array_to_numpy(self);
  if (is_omitted_or_none(dtype)) return result;
  Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
  Ref asarray = getattr(numpy.get(), "asarray");
  return Ref::check(PyObject_CallFunctionObjArgs(asarray.get(), result.get(), dtype, nullptr));
}

Ref array_asarray(PyObject* data_obj, PyObject* shape_obj, PyObject* dtype_obj) {
  ArrayLike data = convert("data", data_obj, ArrayLike::extract);
  auto shape = convert("shape", shape_obj, to_optional_shape);
  auto dtype_text = convert("dtype", dtype_obj, to_optional_str);
  DType dtype;
  if (dtype_text) {
    dtype = parse_dtype(dtype_text);
  } else if (data.kind() == ArrayLike::Kind::Int) {
    dtype = DType::Int64;
  } else if (data.kind() == ArrayLike::Kind::Array) {
    PyArray* a = as_array(data.object());
    if (a->borrow.is_exclusive()) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
    dtype = a->dtype() == DType::Int64 ? DType::Int64 : data.is_f32() ? DType::Float32 : DType::Float64;
  } else {
    dtype = data.is_f32() ? DType::Float32 : DType::Float64;
  }
  switch (dtype) {
    case DType::Float64: return wrap_array(reshape_vec(std::move(data).into_ndarray(), shape));
    case DType::Float32: return wrap_array(reshape_vec(std::move(data).into_f32_ndarray(), shape));
    default: return wrap_array(reshape_vec(std::move(data).into_i64_ndarray(), shape));
  }
}

Ref numpy_vector(OwnedVec<double> values) {
  const std::size_t n = values.size();
  return numpy_from_elements(std::span<const std::size_t>(&n, 1), std::move(values));
}

}  // namespace marrowdale::py
