// Array arithmetic operators (+ - * / ** @, unary -) and the six rich comparisons.
//
// Each binary slot runs the forward method with the left operand as self; only when that answers
// NotImplemented does it run the reflected method with the operands swapped. The element type of a
// result follows from self's element type and the kind of the other operand, never from values:
//   - a Python int / float is applied as a scalar; any other input goes through the array-like
//     conversion and is broadcast (float64, int64 + int64) or paired one to one (float32 with
//     float32 operands, array exponents, comparisons);
//   - int64 arithmetic wraps; int64 data meeting a float, and every division, is computed in
//     float64; float32 self with anything but float32 operands is widened to float64.
// Comparisons compare as float64 and answer 1/0 in self's element type and shape.
#include <cmath>
#include <optional>

#include "array/map.hpp"
#include "linalg/basic.hpp"
#include "ops/arithmetic.hpp"
#include "ops/elementwise.hpp"
#include "ops/scalar.hpp"
#include "python/array/array.hpp"
#include "python/interop/array_like.hpp"

namespace marrowdale::py {

namespace {

using Kind = ArrayLike::Kind;
using I64 = std::int64_t;

Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }

bool is_scalar(const ArrayLike& v) { return v.kind() == Kind::Float || v.kind() == Kind::Int; }
double scalar_value(const ArrayLike& v) {
  return v.kind() == Kind::Int ? static_cast<double>(v.int_value()) : v.float_value();
}

// The element type of an Array operand (read under a momentary shared borrow).
DType operand_dtype(const ArrayLike& v) {
  return read_array_unchecked(v.object(), [&](const ArrayData&) { return as_array(v.object())->dtype(); });
}
bool is_int64_array(const ArrayLike& v) { return v.kind() == Kind::Array && operand_dtype(v) == DType::Int64; }

// Paired operands must hold as many elements as self: fewer cannot fill self's shape, and more
// would silently leave elements out.
void check_pairing(std::size_t self_count, std::size_t other_count) {
  if (other_count < self_count) {
    panic(str_cat("Storage length ", other_count, " doesn't match shape size ", self_count));
  }
  if (other_count > self_count) {
    raise_error(PyExc_ValueError, str_cat("operands must hold the same number of elements to be paired; got ",
                                          self_count, " and ", other_count));
  }
}

template <class T, class U, class Op>
auto paired(const NdArray<T>& x, const NdArray<U>& y, Op op) {
  check_pairing(x.size(), y.size());
  return ops::paired_op(x, y, op);
}

NdArray<double> to_float64(const NdArray<I64>& x) { return map(x, ops::IntToFloat{}); }
NdArray<double> to_float64(const NdArray<float>& x) {
  return map(x, [](float v) { return static_cast<double>(v); });
}

// ---- the operand protocol of forward operators ----

// Runs body(self data, other) when self is an Array that can be borrowed and other is array-like;
// NotImplemented otherwise. The consumed check comes after the conversion of other.
template <class Body>
Ref forward(PyObject* self, PyObject* other, Body&& body) {
  if (!is_array(self)) return not_implemented();
  PyArray* a = as_array(self);
  if (!a->borrow.try_shared()) return not_implemented();
  HeldSharedBorrow held(a->borrow);
  std::optional<ArrayLike> operand;
  try {
    operand.emplace(ArrayLike::extract(other));
  } catch (const PythonError&) {
    discard_ordinary_error();  // an interruption or MemoryError is not a declined operand
    return not_implemented();
  }
  if (!a->alive) raise_error(PyExc_RuntimeError, kConsumedMessage);
  return body(static_cast<const ArrayData&>(a->data), std::move(*operand));
}

// Runs body(self data) for a reflected operator (the other operand is converted by the body).
template <class Body>
Ref reflected(PyObject* self, Body&& body) {
  if (!is_array(self)) return not_implemented();
  PyArray* a = as_array(self);
  if (!a->borrow.try_shared()) return not_implemented();
  HeldSharedBorrow held(a->borrow);
  if (!a->alive) raise_error(PyExc_RuntimeError, kConsumedMessage);
  return body(static_cast<const ArrayData&>(a->data));
}

// ---- + - * / ----

template <class Op>
Ref arithmetic_forward(const ArrayData& data, ArrayLike other, Op op) {
  constexpr bool kDivision = std::is_same_v<Op, ops::Div>;
  switch (static_cast<DType>(data.index())) {
    case DType::Float64: {
      const auto& x = std::get<NdArray<double>>(data);
      if (is_scalar(other)) return wrap_array(ops::scalar_op_copy(x, scalar_value(other), op));
      if (other.kind() == Kind::Array && operand_dtype(other) == DType::Float64) {
        // Read in place: the conversion's copy of a float64 Array would hold the same elements.
        return read_array_unchecked(other.object(), [&](const ArrayData& y) {
          return wrap_array(ops::binary_op_copy(x, std::get<NdArray<double>>(y), op));
        });
      }
      return wrap_array(ops::binary_op_copy(x, std::move(other).into_ndarray(), op));
    }
    case DType::Float32: {
      const auto& x = std::get<NdArray<float>>(data);
      if (other.is_f32()) return wrap_array(paired(x, std::move(other).into_f32_ndarray(), op));
      NdArray<double> wide = to_float64(x);
      if (is_scalar(other)) return wrap_array(ops::scalar_op_inplace(std::move(wide), scalar_value(other), op));
      return wrap_array(ops::binary_op_inplace(std::move(wide), std::move(other).into_ndarray(), op));
    }
    default: {
      const auto& x = std::get<NdArray<I64>>(data);
      if constexpr (!kDivision) {
        if (other.kind() == Kind::Int || is_int64_array(other)) {
          return wrap_array(ops::binary_op_copy(x, std::move(other).into_i64_ndarray(), op));
        }
      }
      NdArray<double> wide = to_float64(x);
      if (is_scalar(other) && (kDivision || other.kind() == Kind::Float)) {
        return wrap_array(ops::scalar_op_inplace(std::move(wide), scalar_value(other), op));
      }
      return wrap_array(ops::binary_op_inplace(std::move(wide), std::move(other).into_ndarray(), op));
    }
  }
}

// The left operand of a reflected operator as a float64 / int64, raising the interpreter's error.
double float_operand(PyObject* obj) { return to_f64(obj); }
std::optional<I64> int_operand(PyObject* obj) {
  if (PyFloat_Check(obj)) return std::nullopt;
  try {
    return to_i64(obj);
  } catch (const PythonError&) {
    discard_refusal();
    return std::nullopt;
  }
}

template <class Op>
Ref arithmetic_reflected(const ArrayData& data, PyObject* left, Op op) {
  constexpr bool kDivision = std::is_same_v<Op, ops::Div>;
  switch (static_cast<DType>(data.index())) {
    case DType::Float64:
      return wrap_array(ops::scalar_op_left(float_operand(left), std::get<NdArray<double>>(data), op));
    case DType::Float32: {
      const float s = static_cast<float>(float_operand(left));
      return wrap_array(ops::scalar_op_left(s, std::get<NdArray<float>>(data), op));
    }
    default: {
      const auto& x = std::get<NdArray<I64>>(data);
      if constexpr (!kDivision) {
        if (const auto s = int_operand(left)) return wrap_array(ops::scalar_op_left(*s, x, op));
      }
      const double s = float_operand(left);
      return wrap_array(ops::scalar_op_left(s, to_float64(x), op));
    }
  }
}

template <class Op>
Ref forward_method(PyObject* self, PyObject* other) {
  return forward(self, other, [](const ArrayData& d, ArrayLike o) { return arithmetic_forward(d, std::move(o), Op{}); });
}
template <class Op>
Ref reflected_method(PyObject* self, PyObject* left) {
  return reflected(self, [&](const ArrayData& d) { return arithmetic_reflected(d, left, Op{}); });
}

template <class Op>
PyObject* binary_slot(PyObject* left, PyObject* right) {
  return entry<PyObject*>(nullptr, [&] {
    Ref result = forward_method<Op>(left, right);
    if (result.get() != Py_NotImplemented) return result.release();
    return reflected_method<Op>(right, left).release();
  });
}

// ---- ** ----

// pow's third argument: None or an integer that fits in 64 bits (its value is not used).
bool acceptable_modulo(PyObject* modulo) {
  if (modulo == nullptr || modulo == Py_None) return true;
  if (!PyLong_Check(modulo)) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(modulo, &overflow);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return overflow == 0;
}

// x ** y per element for an exponent Array read in its own element type.
template <class T>
Ref pow_by_array(const NdArray<T>& x, PyObject* exponent) {
  return read_array_unchecked(exponent, [&](const ArrayData& e) {
    return std::visit(
        [&](const auto& y) {
          using U = typename std::decay_t<decltype(y)>::value_type;
          return wrap_array(paired(x, y, [](T a, U b) { return std::pow(static_cast<double>(a), static_cast<double>(b)); }));
        },
        e);
  });
}

Ref pow_forward(const ArrayData& data, ArrayLike exponent) {
  switch (static_cast<DType>(data.index())) {
    case DType::Float32: {
      const auto& x = std::get<NdArray<float>>(data);
      if (is_scalar(exponent)) {
        const float e = exponent.kind() == Kind::Int ? static_cast<float>(exponent.int_value())
                                                     : static_cast<float>(exponent.float_value());
        return wrap_array(map(x, [e](float v) { return ::powf(v, e); }));
      }
      return wrap_array(paired(x, std::move(exponent).into_ndarray(),
                               [](float v, double y) { return ::powf(v, static_cast<float>(y)); }));
    }
    case DType::Float64: {
      const auto& x = std::get<NdArray<double>>(data);
      if (is_scalar(exponent)) {
        const double e = scalar_value(exponent);
        return wrap_array(map(x, [e](double v) { return std::pow(v, e); }));
      }
      if (exponent.kind() == Kind::Array) return pow_by_array(x, exponent.object());
      return wrap_array(paired(x, std::move(exponent).into_ndarray(), [](double v, double y) { return std::pow(v, y); }));
    }
    default: {
      const auto& x = std::get<NdArray<I64>>(data);
      if (is_scalar(exponent)) {
        const double e = scalar_value(exponent);
        return wrap_array(map(x, [e](I64 v) { return std::pow(static_cast<double>(v), e); }));
      }
      if (exponent.kind() == Kind::Array) return pow_by_array(x, exponent.object());
      return wrap_array(paired(x, std::move(exponent).into_ndarray(),
                               [](I64 v, double y) { return std::pow(static_cast<double>(v), y); }));
    }
  }
}

// The base of b ** x: the float conversion, else the integer conversion, else its error.
double pow_base(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  if (!(v == -1.0 && PyErr_Occurred())) return v;
  discard_refusal();
  return static_cast<double>(to_i64(obj));
}

Ref pow_reflected(const ArrayData& data, PyObject* left) {
  const double b = pow_base(left);
  switch (static_cast<DType>(data.index())) {
    case DType::Float64: return wrap_array(map(std::get<NdArray<double>>(data), ops::Rpow{b}));
    case DType::Float32: {
      const float base = static_cast<float>(b);
      return wrap_array(map(std::get<NdArray<float>>(data), [base](float v) { return ::powf(base, v); }));
    }
    default:
      return wrap_array(map(std::get<NdArray<I64>>(data), [b](I64 v) { return std::pow(b, static_cast<double>(v)); }));
  }
}

PyObject* power_slot(PyObject* left, PyObject* right, PyObject* modulo) {
  return entry<PyObject*>(nullptr, [&] {
    if (!acceptable_modulo(modulo)) return Py_NewRef(Py_NotImplemented);
    Ref result = forward(left, right, [](const ArrayData& d, ArrayLike e) { return pow_forward(d, std::move(e)); });
    if (result.get() != Py_NotImplemented) return result.release();
    return reflected(right, [&](const ArrayData& d) { return pow_reflected(d, left); }).release();
  });
}

// ---- @ and unary - ----

PyObject* matmul_slot(PyObject* left, PyObject* right) {
  return entry<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!is_array(left) || !is_array(right)) return Py_NewRef(Py_NotImplemented);
    PyArray* a = as_array(left);
    PyArray* b = as_array(right);
    if (!a->borrow.try_shared()) return Py_NewRef(Py_NotImplemented);
    HeldSharedBorrow held_a(a->borrow);
    if (!b->borrow.try_shared()) return Py_NewRef(Py_NotImplemented);
    HeldSharedBorrow held_b(b->borrow);
    if (!a->alive) raise_error(PyExc_RuntimeError, kConsumedMessage);
    if (a->dtype() == DType::Float64 && b->dtype() == DType::Float64) {
      return wrap_array(linalg::matmul(std::get<NdArray<double>>(a->data), std::get<NdArray<double>>(b->data))).release();
    }
    if (a->dtype() == DType::Float32 && b->dtype() == DType::Float32) {
      return wrap_array(linalg::matmul(std::get<NdArray<float>>(a->data), std::get<NdArray<float>>(b->data))).release();
    }
    raise_error(PyExc_TypeError, "operation not supported for non-float64 arrays");
  });
}

PyObject* negative_slot(PyObject* self) {
  return entry<PyObject*>(nullptr, [&] {
    return read_array(self, [](const ArrayData& data) {
      switch (static_cast<DType>(data.index())) {
        case DType::Float64: return wrap_array(map(std::get<NdArray<double>>(data), ops::Neg{}));
        case DType::Float32: return wrap_array(map(std::get<NdArray<float>>(data), ops::Neg{}));
        default: return wrap_array(map(std::get<NdArray<I64>>(data), ops::NegInt{}));
      }
    }).release();
  });
}

// ---- comparisons ----

struct Lt { bool operator()(double a, double b) const { return a < b; } };
struct Le { bool operator()(double a, double b) const { return a <= b; } };
struct Eq { bool operator()(double a, double b) const { return a == b; } };
struct Ne { bool operator()(double a, double b) const { return !(a == b); } };
struct Gt { bool operator()(double a, double b) const { return a > b; } };
struct Ge { bool operator()(double a, double b) const { return a >= b; } };

// Calls f(relation) with the function object for an operator code 0..5.
template <class F>
Ref with_relation(int op, F&& f) {
  switch (op) {
    case Py_LT: return f(Lt{});
    case Py_LE: return f(Le{});
    case Py_EQ: return f(Eq{});
    case Py_NE: return f(Ne{});
    case Py_GT: return f(Gt{});
    default: return f(Ge{});
  }
}

template <class T, class Rel>
NdArray<T> compare_to_scalar(const NdArray<T>& x, double value, Rel rel) {
  return map(x, [value, rel](T v) { return rel(static_cast<double>(v), value) ? T(1) : T(0); });
}

template <class T, class U, class Rel>
NdArray<T> compare_paired(const NdArray<T>& x, const NdArray<U>& y, Rel rel) {
  return paired(x, y, [rel](T a, U b) { return rel(static_cast<double>(a), static_cast<double>(b)) ? T(1) : T(0); });
}

template <class T, class Rel>
Ref compare(const NdArray<T>& x, ArrayLike other, Rel rel) {
  if (is_scalar(other)) return wrap_array(compare_to_scalar(x, scalar_value(other), rel));
  // float64 and int64 arrays read an Array operand directly, in its own element type.
  if (other.kind() == Kind::Array && !std::is_same_v<T, float>) {
    return read_array_unchecked(other.object(), [&](const ArrayData& o) {
      return std::visit([&](const auto& y) { return wrap_array(compare_paired(x, y, rel)); }, o);
    });
  }
  if constexpr (std::is_same_v<T, I64>) {
    return wrap_array(compare_paired(x, std::move(other).into_i64_ndarray(), rel));
  } else {
    return wrap_array(compare_paired(x, std::move(other).into_ndarray(), rel));
  }
}

PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) {
  return entry<PyObject*>(nullptr, [&] {
    if (op < Py_LT || op > Py_GE) return Py_NewRef(Py_NotImplemented);
    return forward(self, other, [&](const ArrayData& data, ArrayLike o) {
      return with_relation(op, [&](auto rel) {
        return std::visit([&](const auto& x) { return compare(x, std::move(o), rel); }, data);
      });
    }).release();
  });
}

const PyType_Slot g_operator_slots[] = {
    {Py_nb_add, reinterpret_cast<void*>(binary_slot<ops::Add>)},
    {Py_nb_subtract, reinterpret_cast<void*>(binary_slot<ops::Sub>)},
    {Py_nb_multiply, reinterpret_cast<void*>(binary_slot<ops::Mul>)},
    {Py_nb_true_divide, reinterpret_cast<void*>(binary_slot<ops::Div>)},
    {Py_nb_power, reinterpret_cast<void*>(power_slot)},
    {Py_nb_matrix_multiply, reinterpret_cast<void*>(matmul_slot)},
    {Py_nb_negative, reinterpret_cast<void*>(negative_slot)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_slot)},
};

}  // namespace

std::span<const PyType_Slot> array_operator_slots() { return g_operator_slots; }

}  // namespace marrowdale::py
