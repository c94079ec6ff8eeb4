// Array methods that rearrange or convert a whole array (transpose/t, ravel, reshape, astype,
// diagonal, matmul/dot) and the static constructors (zeros, ones, full, eye, diag).
//
// Instance methods bind their arguments, take the shared borrow of self, convert the arguments and
// only then apply the consumed-array check, so a bad argument is reported even on a consumed Array.
#include "python/array/shape.hpp"

#include "array/constructors.hpp"
#include "array/element_convert.hpp"
#include "linalg/basic.hpp"

namespace marrowdale::py {

namespace {

using I64 = std::int64_t;

// Shared borrow of self; converted arguments; consumed check; body(data, args...).
template <class Body>
Ref with_self(PyObject* self, Body&& body) {
  // Fetches the PyArray behind self and holds a shared borrow for the whole body, so the lambda's
  // conversions, checks and work all run under it; the borrow ends when body returns or throws.
  PyArray* a = as_array(self);
  SharedBorrow borrow(a->borrow);
  return body(a);
}

// Raises RuntimeError with the shared consumed message when the Array no longer holds its data;
// each method calls it only after converting its arguments.
void check_alive(PyArray* a) {
  if (!a->alive) raise_error(PyExc_RuntimeError, kConsumedMessage);
}

template <class F>
Ref visit_wrap(const ArrayData& data, F&& f) {
  // ArrayData is a variant over element types; the visitor runs f on whichever NdArray it holds
  // and wraps the result, so one generic lambda serves every dtype.
  return std::visit([&](const auto& x) { return wrap_array(f(x)); }, data);
}

// Backs both the transpose and the t entries of the method table.
Ref transpose(PyObject* self) {
  return with_self(self, [](PyArray* a) {
    check_alive(a);
    return visit_wrap(a->data, [](const auto& x) { return x.transpose(); });
  });
}

Ref ravel(PyObject* self) {
  return with_self(self, [](PyArray* a) {
    check_alive(a);
    return visit_wrap(a->data, [](const auto& x) { return x.ravel(); });
  });
}

Ref reshape(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"shape"};
  auto [shape_obj] = bind("reshape", kParams, 1, call);
  return with_self(self, [&](PyArray* a) {
    // Accepts any non-str sequence of non-negative integers; a negative length raises
    // OverflowError through to_u64, reported as argument 'shape'.
    Shape shape(convert("shape", shape_obj, to_size_vector));
    check_alive(a);
    const std::size_t n = std::visit([](const auto& x) { return x.size(); }, a->data);
    // The element counts must agree: an array of 6 elements can be reshaped to (3, 2) or (6,),
    // while (4, 2) raises ValueError naming size 6 and the requested shape.
    if (shape.size() != n) {
      raise_error(PyExc_ValueError, str_cat("Cannot reshape array of size ", n, " into shape ", shape.to_string()));
    }
    return visit_wrap(a->data, [&](const auto& x) { return x.reshape(shape); });
  });
}

template <class To, class From>
NdArray<To> converted(const NdArray<From>& x) {
  // The buffer starts uninitialized; for_each_element visits x.size() elements and each one writes
  // the next slot, so every slot is filled before from_vec takes the buffer with x's shape.
  OwnedVec<To> out = OwnedVec<To>::uninitialized(x.size());
  std::size_t i = 0;
  for_each_element(x, [&](From v) { out[i++] = convert_element<To>(v); });
  return NdArray<To>::from_vec(x.shape(), std::move(out));
}

Ref astype(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"dtype"};
  auto [dtype_obj] = bind("astype", kParams, 1, call);
  return with_self(self, [&](PyArray* a) {
    const std::string name = convert("dtype", dtype_obj, to_str);
    check_alive(a);
    // Because parsing comes after the consumed check, a consumed Array reports the consumed error
    // before its dtype name is looked at.
    const DType target = parse_dtype(name);
    return std::visit(
        [&](const auto& x) {
          // The visit supplies the source element type and the switch the target: Float64 and
          // Float32 select double and float, and any other parsed dtype gives int64 elements.
          switch (target) {
            case DType::Float64: return wrap_array(converted<double>(x));
            case DType::Float32: return wrap_array(converted<float>(x));
            default: return wrap_array(converted<I64>(x));
          }
        },
        a->data);
  });
}

Ref diagonal(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"k"};
  // k is optional (required = 0); to_offset turns an omitted or None k into 0.
  auto [k_obj] = bind("diagonal", kParams, 0, call);
  return with_self(self, [&](PyArray* a) {
    const I64 k = convert("k", k_obj, to_offset);
    check_alive(a);
    // Integer arrays are refused by dtype before the visit; the int64 branch below exists only so
    // that the generic lambda compiles for every element type.
    if (a->dtype() == DType::Int64) raise_error(PyExc_TypeError, "diagonal not supported for integer arrays");
    return std::visit(
        [&](const auto& x) -> Ref {
          using T = typename std::decay_t<decltype(x)>::value_type;
          if constexpr (std::is_same_v<T, I64>) {
            return Ref();  // refused above
          } else {
            // Only 2-D float arrays reach linalg::diagonal; any other number of dimensions raises
            // ValueError.
            if (x.ndim() != 2) raise_error(PyExc_ValueError, "diagonal requires a 2D array");
            return wrap_array(linalg::diagonal(x, k));
          }
        },
        a->data);
  });
}

Ref matmul(PyObject* self, const CallArgs& call, const char* name) {
  static constexpr std::array<const char*, 1> kParams{"other"};
  auto [other_obj] = bind(name, kParams, 1, call);
  return with_self(self, [&](PyArray* a) {
    PyObject* other = convert("other", other_obj, require_array);
    PyArray* b = as_array(other);
    // The other operand's data is borrowed as well, so both operands stay borrowed until the
    // product has been wrapped.
    SharedBorrow borrow_other(b->borrow);
    check_alive(a);
    // Only matching float pairs are multiplied, float64 with float64 or float32 with float32;
    // mixed or int64 operands fall through to the TypeError.
    if (a->dtype() == DType::Float64 && b->dtype() == DType::Float64) {
      return wrap_array(linalg::matmul(std::get<NdArray<double>>(a->data), std::get<NdArray<double>>(b->data)));
    }
    if (a->dtype() == DType::Float32 && b->dtype() == DType::Float32) {
      return wrap_array(linalg::matmul(std::get<NdArray<float>>(a->data), std::get<NdArray<float>>(b->data)));
    }
    raise_error(PyExc_TypeError, "operation not supported for non-float64 arrays");
  });
}

// matmul and dot share one body; the name passed in is the one bind puts in its error messages.
Ref matmul_method(PyObject* self, const CallArgs& call) { return matmul(self, call, "matmul"); }
Ref dot_method(PyObject* self, const CallArgs& call) { return matmul(self, call, "dot"); }

// The static methods ignore their first argument and forward to the shared *_call bodies, passing
// the name their argument errors report.
Ref static_zeros(PyObject*, const CallArgs& call) { return zeros_call("zeros", call); }
Ref static_ones(PyObject*, const CallArgs& call) { return ones_call("ones", call); }
Ref static_full(PyObject*, const CallArgs& call) { return full_call("full", call); }
Ref static_eye(PyObject*, const CallArgs& call) { return eye_call("eye", call); }
Ref static_diag(PyObject*, const CallArgs& call) { return diag_call("diag", call); }

// Each docstring begins with a signature ended by the "--" line, the CPython convention for
// __text_signature__; METH_STATIC entries are called without an instance.
const PyMethodDef g_shape_methods[] = {
    {"zeros", fastcall_function<static_zeros>(), kFastcall | METH_STATIC, "zeros(shape, dtype=None)\n--\n\n"},
    {"ones", fastcall_function<static_ones>(), kFastcall | METH_STATIC, "ones(shape, dtype=None)\n--\n\n"},
    {"full", fastcall_function<static_full>(), kFastcall | METH_STATIC, "full(shape, fill_value, dtype=None)\n--\n\n"},
    {"eye", fastcall_function<static_eye>(), kFastcall | METH_STATIC, "eye(n, m=None, k=None, dtype=None)\n--\n\n"},
    {"diag", fastcall_function<static_diag>(), kFastcall | METH_STATIC, "diag(v, k=None)\n--\n\n"},
    {"diagonal", fastcall_function<diagonal>(), kFastcall, "diagonal($self, k=None)\n--\n\n"},
    {"matmul", fastcall_function<matmul_method>(), kFastcall, "matmul($self, other)\n--\n\n"},
    {"dot", fastcall_function<dot_method>(), kFastcall, "dot($self, other)\n--\n\n"},
    {"transpose", noargs<transpose>, METH_NOARGS, "transpose($self)\n--\n\n"},
    {"t", noargs<transpose>, METH_NOARGS, "t($self)\n--\n\n"},
    {"ravel", noargs<ravel>, METH_NOARGS, "ravel($self)\n--\n\n"},
    {"reshape", fastcall_function<reshape>(), kFastcall, "reshape($self, shape)\n--\n\n"},
    {"astype", fastcall_function<astype>(), kFastcall, "astype($self, dtype)\n--\n\n"},
};

}  // namespace

// ---- shared constructor operations ----

std::optional<std::size_t> to_optional_u64(PyObject* obj) {
  // Omitted and None both give no value; anything else must be an integer that fits an unsigned
  // 64-bit value.
  if (is_omitted_or_none(obj)) return std::nullopt;
  return static_cast<std::size_t>(to_u64(obj));
}

// Omitted or None gives offset 0; a given value may be negative.
std::int64_t to_offset(PyObject* obj) { return is_omitted_or_none(obj) ? 0 : to_i64(obj); }

ArrayData array_zeros(Lengths shape, const std::optional<std::string>& dtype) {
  // Float64 and Float32 select their element types and every other result of parse_dtype gives an
  // int64 array; the constructors below split the same way.
  switch (parse_dtype(dtype)) {
    case DType::Float64: return NdArray<double>::zeros(Shape(std::move(shape)));
    case DType::Float32: return NdArray<float>::zeros(Shape(std::move(shape)));
    default: return NdArray<I64>::zeros(Shape(std::move(shape)));
  }
}

ArrayData array_ones(Lengths shape, const std::optional<std::string>& dtype) {
  switch (parse_dtype(dtype)) {
    case DType::Float64: return ones(Shape(std::move(shape)));
    case DType::Float32: return NdArray<float>::filled(Shape(std::move(shape)), 1.0f);
    default: return NdArray<I64>::filled(Shape(std::move(shape)), 1);
  }
}

ArrayData array_full(Lengths shape, double fill_value, const std::optional<std::string>& dtype) {
  switch (parse_dtype(dtype)) {
    case DType::Float64: return full(Shape(std::move(shape)), fill_value);
    // fill_value is converted once to the element type, and that single converted value fills
    // every element.
    case DType::Float32: return NdArray<float>::filled(Shape(std::move(shape)), convert_element<float>(fill_value));
    default: return NdArray<I64>::filled(Shape(std::move(shape)), convert_element<I64>(fill_value));
  }
}

ArrayData array_eye(std::size_t n, std::optional<std::size_t> m, std::int64_t k, const std::optional<std::string>& dtype) {
  switch (parse_dtype(dtype)) {
    case DType::Float64: return eye<double>(n, m, k);
    case DType::Float32: return eye<float>(n, m, k);
    default: return eye<I64>(n, m, k);
  }
}

ArrayData array_diag(ArrayLike v, std::int64_t k) {
  // v is moved into FloatNdArray, itself a variant, and from_diag runs on whichever alternative it
  // holds, with k as the offset.
  FloatNdArray values = std::move(v).into_float_ndarray();
  return std::visit([&](const auto& x) { return ArrayData(from_diag(x, k)); }, values);
}

namespace {

// zeros(shape, dtype=None) and ones(shape, dtype=None): one signature, two fills.
Ref filled_call(const char* name, const CallArgs& call, ArrayData (*make)(Lengths, const std::optional<std::string>&)) {
  // Only shape is required; an omitted dtype becomes no value through to_optional_str.
  static constexpr std::array<const char*, 2> kParams{"shape", "dtype"};
  auto [shape, dtype] = bind(name, kParams, 1, call);
  // Arguments are converted in signature order, so a bad shape is reported before a bad dtype.
  Lengths lengths = convert("shape", shape, to_size_vector);
  auto dtype_name = convert("dtype", dtype, to_optional_str);
  return wrap_array(make(std::move(lengths), dtype_name));
}

}  // namespace

Ref zeros_call(const char* name, const CallArgs& call) { return filled_call(name, call, array_zeros); }
Ref ones_call(const char* name, const CallArgs& call) { return filled_call(name, call, array_ones); }

Ref full_call(const char* name, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"shape", "fill_value", "dtype"};
  // shape and fill_value are required (required = 2): full((2, 2), 7) binds both and leaves dtype
  // omitted.
  auto [shape, fill, dtype] = bind(name, kParams, 2, call);
  Lengths lengths = convert("shape", shape, to_size_vector);
  // The value is taken as a double here; conversion to the element type happens later, in
  // array_full.
  const double value = convert("fill_value", fill, to_f64);
  auto dtype_name = convert("dtype", dtype, to_optional_str);
  return wrap_array(array_full(std::move(lengths), value, dtype_name));
}

Ref eye_call(const char* name, const CallArgs& call) {
  static constexpr std::array<const char*, 4> kParams{"n", "m", "k", "dtype"};
  // Only n is required: eye(3) leaves m omitted, which becomes no value, and k omitted, which
  // becomes 0.
  auto [n_obj, m_obj, k_obj, dtype] = bind(name, kParams, 1, call);
  const std::size_t n = convert("n", n_obj, to_u64);
  const auto m = convert("m", m_obj, to_optional_u64);
  const std::int64_t k = convert("k", k_obj, to_offset);
  auto dtype_name = convert("dtype", dtype, to_optional_str);
  return wrap_array(array_eye(n, m, k, dtype_name));
}

Ref diag_call(const char* name, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"v", "k"};
  auto [v_obj, k_obj] = bind(name, kParams, 1, call);
  ArrayLike v = convert("v", v_obj, ArrayLike::extract);
  const std::int64_t k = convert("k", k_obj, to_offset);
  return wrap_array(array_diag(std::move(v), k));
}

std::span<const PyMethodDef> array_shape_methods() { return g_shape_methods; }

}  // namespace marrowdale::py
