// The Python class `Array`: object lifetime, constructor, dtype names, properties, length, repr,
// the object copy and the accessors through which spatial indexes take or share the data.
#include "python/array/array.hpp"

#include <new>
#include <string>

#include "array/element_convert.hpp"
#include "python/interop/array_like.hpp"
#include "python/interop/float_format.hpp"
#include "python/interop/gc_support.hpp"

namespace marrowdale::py {

// Float64 and Float32 are named explicitly; Int64 and any other value fall to the default and read
// as "int64".
const char* dtype_name(DType dtype) noexcept {
  switch (dtype) {
    case DType::Float64: return "float64";
    case DType::Float32: return "float32";
    default: return "int64";
  }
}

// A missing dtype means float64. Names are matched exactly and case-sensitively, so "f32" gives
// Float32 while "Float" raises ValueError.
DType parse_dtype(const std::optional<std::string>& name) {
  if (!name) return DType::Float64;
  const std::string& n = *name;
  if (n == "float" || n == "float64" || n == "f64") return DType::Float64;
  if (n == "float32" || n == "f32") return DType::Float32;
  if (n == "int" || n == "int64" || n == "i64") return DType::Int64;
  raise_error(PyExc_ValueError, str_cat("unsupported dtype '", n, "'; expected 'float', 'float32', or 'int'"));
}

// ---- object lifetime ----

Ref wrap_array(ArrayData data) {
  PyTypeObject* type = array_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw PythonError();
  PyArray* a = as_array(obj);
  // tp_alloc returns raw memory with no C++ objects in it, so each member is constructed in place
  // here. array_dealloc destroys the same two members, data and borrow.
  new (&a->borrow) BorrowFlag();
  a->alive = true;
  a->exports = 0;
  new (&a->data) ArrayData(std::move(data));
  // Only an array over a Python object's memory can be part of a reference cycle; the others are
  // kept out of the collector's work.
  if (!std::visit([](const auto& x) { return holds_python_object(x); }, a->data)) PyObject_GC_UnTrack(obj);
  // The new reference from tp_alloc is handed to the Ref without an extra increment.
  return Ref::steal(obj);
}

namespace {

void array_dealloc(PyObject* self) {
  // The object is untracked before its members are destroyed, so the collector never traverses a
  // half-destroyed array.
  PyObject_GC_UnTrack(self);
  PyArray* a = as_array(self);
  // The type is saved before tp_free because `self` cannot be read afterwards. Its reference is
  // dropped last.
  PyTypeObject* type = Py_TYPE(self);
  a->data.~ArrayData();
  a->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

int array_traverse(PyObject* self, visitproc visit, void* arg) {
  // The type is visited as well as any Python objects the data holds.
  Py_VISIT(Py_TYPE(self));
  return std::visit([&](const auto& x) { return visit_python_objects(x, visit, arg); }, as_array(self)->data);
}

// Breaks a cycle through the array's owner by dropping the storage (the array then reads as an empty
// (0, 0) array). Memory that a live export or a running call still reads is left alone.
int array_clear(PyObject* self) {
  PyArray* a = as_array(self);
  if (a->exports > 0 || !a->borrow.is_free()) return 0;
  // Data over native memory holds no Python object, so it cannot be part of a cycle and is left in
  // place.
  if (!std::visit([](const auto& x) { return holds_python_object(x); }, a->data)) return 0;
  ArrayData dropped = std::visit(
      [](auto& x) {
        using T = typename std::decay_t<decltype(x)>::value_type;
        // The empty placeholder keeps the same element type as the current data, so the variant's
        // alternative does not change.
        return ArrayData(NdArray<T>::from_vec(Shape::d2(0, 0), OwnedVec<T>()));
      },
      a->data);
  std::swap(dropped, a->data);
  return 0;  // the owner's reference goes with `dropped`, after the object is consistent again
}

// ---- constructor ----

template <class T>
NdArray<T> build_from_values(Shape shape, const std::vector<double>& values) {
  OwnedVec<T> data = OwnedVec<T>::uninitialized(values.size());
  // Every value arrives as float64 and is converted once per element by convert_element into the
  // target type.
  for (std::size_t i = 0; i < values.size(); ++i) data[i] = convert_element<T>(values[i]);
  return NdArray<T>::from_vec(std::move(shape), std::move(data));
}

Ref array_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"shape", "data", "dtype"};
  // Only shape and data are required; dtype may be omitted.
  auto [shape_obj, data_obj, dtype_obj] = bind("Array", kParams, 2, call);
  std::vector<std::size_t> dims = convert("shape", shape_obj, to_size_vector);
  std::vector<double> values = convert("data", data_obj, to_f64_vector);
  std::optional<std::string> dtype_text = convert("dtype", dtype_obj, to_optional_str);
  Shape shape(std::move(dims));
  const std::size_t expected = shape.size();  // SizeError (a ValueError) when it overflows
  // For example, shape (2, 3) with five values raises a ValueError reporting length 5 and expected
  // 6.
  if (values.size() != expected) {
    raise_error(PyExc_ValueError, str_cat("Data length ", values.size(), " doesn't match shape ", shape.to_string(),
                                          " (expected ", expected, ")"));
  }
  // Values were collected as float64 before this choice, so int64 arrays are built from doubles as
  // well.
  switch (parse_dtype(dtype_text)) {
    case DType::Float64: return wrap_array(build_from_values<double>(std::move(shape), values));
    case DType::Float32: return wrap_array(build_from_values<float>(std::move(shape), values));
    default: return wrap_array(build_from_values<std::int64_t>(std::move(shape), values));
  }
}

// ---- properties, length, repr ----

Ref array_shape(PyObject* self) {
  return read_array(self, [](const ArrayData& data) {
    return std::visit(
        [](const auto& a) {
          Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(a.ndim())));
          for (std::size_t k = 0; k < a.ndim(); ++k) {
            PyObject* length = PyLong_FromSize_t(a.dims()[k]);
            if (!length) throw PythonError();
            // PyList_SET_ITEM steals `length`. If a later element fails, the Ref releases the
            // list, and CPython's list deallocation skips the slots not yet filled.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), length);
          }
          return list;
        },
        data);
  });
}

Ref array_ndim(PyObject* self) {
  const std::size_t ndim =
      peek_array(self, [](const ArrayData& data) { return std::visit([](const auto& a) { return a.ndim(); }, data); });
  return Ref::check(PyLong_FromSize_t(ndim));
}

Ref array_dtype(PyObject* self) {
  const char* name = peek_array(self, [&](const ArrayData&) { return dtype_name(as_array(self)->dtype()); });
  return Ref::check(PyUnicode_FromString(name));
}

// The flag is read without a borrow. It turns false once take_data has moved the data out.
Ref array_alive(PyObject* self) { return Ref::check(PyBool_FromLong(as_array(self)->alive)); }

Py_ssize_t array_length(PyObject* self) {
  return entry<Py_ssize_t>(-1, [&] {
    return peek_array(self, [](const ArrayData& data) {
      // size() is the total element count, not the first dimension: a (2, 3) array has length 6.
      // The -1 passed to entry is the value CPython reads as an error from a length slot.
      return static_cast<Py_ssize_t>(std::visit([](const auto& a) { return a.size(); }, data));
    });
  });
}

PyObject* array_repr(PyObject* self) {
  return entry<PyObject*>(nullptr, [&] {
    const std::string text = peek_array(self, [&](const ArrayData& data) {
      std::string out = str_cat("Array(dtype=", dtype_name(as_array(self)->dtype()), ", shape=");
      std::visit(
          [&](const auto& a) {
            out += format_dims(a.dims());
            out += ", data=[";
            bool first = true;
            // Every element is written with no truncation, so the repr grows with the array.
            for_each_element(a, [&](auto v) {
              if (!first) out += ", ";
              first = false;
              append_number(out, v);
            });
          },
          data);
      out += "])";
      return out;
    });
    // release hands the new string reference to the caller of the repr slot.
    return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).release();
  });
}

// ---- static constructors ----

Ref array_static_asarray(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"data", "shape", "dtype"};
  auto [data, shape, dtype] = bind("asarray", kParams, 1, call);
  return array_asarray(data, shape, dtype);
}

// CPython reads entries up to the all-null sentinel, which must stay last; the getset table below
// follows the same rule.
PyMethodDef g_methods[] = {
    {"asarray", fastcall_function<array_static_asarray>(),
     kFastcall | METH_STATIC, "asarray(data, shape=None, dtype=None)\n--\n\n"},
    {"to_numpy", noargs<array_to_numpy>, METH_NOARGS, "to_numpy($self)\n--\n\n"},
    {"__array__", fastcall_function<array_dunder_array>(), kFastcall,
     "__array__($self, dtype=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"shape", getter<array_shape>, nullptr, nullptr, nullptr},
    {"ndim", getter<array_ndim>, nullptr, nullptr, nullptr},
    {"dtype", getter<array_dtype>, nullptr, nullptr, nullptr},
    {"alive", getter<array_alive>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_main_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<array_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(array_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(array_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(array_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(array_repr)},
    {Py_mp_length, reinterpret_cast<void*>(array_length)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
};

ClassSpec array_class_spec() {
  return ClassSpec{
      "builtins.Array",
      "Array(shape, data, dtype=None)\n--\n\n",
      static_cast<int>(sizeof(PyArray)),
      Py_TPFLAGS_HAVE_GC,
      {std::span<const PyType_Slot>(g_main_slots), array_operator_slots(), array_indexing_slots(),
       array_buffer_slots()},
      g_methods,
      g_getset,
      {array_shape_methods(), array_indexing_methods(), array_math_methods()},
  };
}

ClassObject g_array_class(array_class_spec);

// ---- taking and sharing the data ----

template <class T>
NdArray<T> take_data(PyObject* self, const char* wrong_dtype_message) {
  PyArray* a = as_array(self);
  // The exclusive borrow keeps any other access out while the data is checked and moved.
  ExclusiveBorrow borrow(a->borrow);
  // The checks run in a fixed order: a consumed array raises RuntimeError before any dtype or
  // export check is made.
  if (!a->alive) raise_error(PyExc_RuntimeError, kConsumedMessage);
  if (a->dtype() != dtype_of<T>()) raise_error(PyExc_TypeError, wrong_dtype_message);
  // Buffer exports read the current storage directly, so taking it while they exist is refused.
  if (a->exports > 0) {
    raise_error(PyExc_BufferError, "Array data is exported through the buffer protocol; release the exports "
                                   "(memoryview, NumPy arrays over it) before an index takes it");
  }
  NdArray<T> placeholder = NdArray<T>::from_vec(Shape::d2(0, 0), OwnedVec<T>());
  NdArray<T> taken = std::move(std::get<NdArray<T>>(a->data));
  // The array is left holding an empty (0, 0) array of the same type, and is marked not alive so
  // later takes and views raise.
  a->data = ArrayData(std::move(placeholder));
  a->alive = false;
  return taken;
}

template <class T>
NdArray<T> view_data(PyObject* self, const char* wrong_dtype_message) {
  PyArray* a = as_array(self);
  SharedBorrow borrow(a->borrow);
  if (!a->alive) raise_error(PyExc_RuntimeError, kConsumedMessage);
  if (a->dtype() != dtype_of<T>()) raise_error(PyExc_TypeError, wrong_dtype_message);
  // The borrow covers only the creation of the view; the array stays alive and keeps its data.
  return std::get<NdArray<T>>(a->data).as_view();
}

constexpr const char* kNotFloat64 = "operation not supported for non-float64 arrays";
constexpr const char* kNotFloat32 = "operation not supported for non-float32 arrays";

}  // namespace

PyTypeObject* array_type() { return g_array_class.get(); }

PyObject* require_array(PyObject* obj) {
  if (!is_array(obj)) {
    // The Python error is set before throwing, so the code that catches PythonError only needs to
    // report failure.
    PyErr_Format(PyExc_TypeError, "expected Array, got '%s'", Py_TYPE(obj)->tp_name);
    throw PythonError();
  }
  return obj;
}

Ref copy_array(PyObject* self) {
  PyArray* a = as_array(self);
  SharedBorrow borrow(a->borrow);
  // Each element type is cloned into new storage, independent of the original.
  ArrayData copy = std::visit([](const auto& arr) { return ArrayData(arr.clone()); }, a->data);
  Ref result = wrap_array(std::move(copy));
  // The alive flag is carried over, so a copy of a consumed array is also not alive and holds only
  // the empty placeholder.
  as_array(result.get())->alive = a->alive;
  return result;
}

NdArray<double> take_float(PyObject* self) { return take_data<double>(self, kNotFloat64); }
NdArray<float> take_float32(PyObject* self) { return take_data<float>(self, kNotFloat32); }
NdArray<double> as_view_float(PyObject* self) { return view_data<double>(self, kNotFloat64); }
NdArray<float> as_view_float32(PyObject* self) { return view_data<float>(self, kNotFloat32); }

}  // namespace marrowdale::py
