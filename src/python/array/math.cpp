// Array element mathematics and reductions: abs, sin, ..., sign, clip; sum, mean, var, std, median,
// quantile, mode, min, max, any, all; item and tolist.
//
// Every method takes a shared borrow of self, converts its arguments (so that a bad argument is
// reported even for a consumed or int64 array), checks that self is alive and dispatches on the
// element type. int64 arrays are refused with "<name> not supported for integer arrays" by every
// method but mode, item and tolist.
//
// float32 data: abs, sign, log, arccos, arcsin and arctan compute in float32; sin, cos, tan, exp
// and sqrt compute in float64 and round each result to float32. Sums, means and the statistics work
// in float64 on the widened elements; min and max compare in float32 and widen the result.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "array/map.hpp"
#include "ops/elementwise.hpp"
#include "python/array/array.hpp"
#include "python/interop/array_like.hpp"
#include "python/interop/float_format.hpp"
#include "stats/stats.hpp"

namespace marrowdale::py {

namespace {

namespace core = ::marrowdale::stats;
using I64 = std::int64_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void refuse_integer(const char* method) {
  raise_error(PyExc_TypeError, str_cat(method, " not supported for integer arrays"));
}

Ref py_float(double v) { return Ref::check(PyFloat_FromDouble(v)); }
Ref py_int(I64 v) { return Ref::check(PyLong_FromLongLong(v)); }
Ref py_bool(bool v) { return Ref::check(PyBool_FromLong(v)); }

NdArray<double> widen(const NdArray<float>& x) {
  return map(x, [](float v) { return static_cast<double>(v); });
}

// ---- element functions ----

// float32 forms computed in float32.
struct Abs32 { float operator()(float x) const { return std::fabs(x); } };
struct Sign32 {
  float operator()(float x) const { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
};
struct Log32 { float operator()(float x) const { return ::logf(x); } };
struct Arccos32 { float operator()(float x) const { return ::acosf(x); } };
struct Arcsin32 { float operator()(float x) const { return ::asinf(x); } };
struct Arctan32 { float operator()(float x) const { return ::atanf(x); } };

// float32 forms computed in float64: the float64 function of the widened element, rounded.
template <class F64>
struct ViaFloat64 {
  float operator()(float x) const { return static_cast<float>(F64{}(static_cast<double>(x))); }
};

template <const char* Name, class F64, class F32>
Ref element_method(PyObject* self) {
  return read_array(self, [](const ArrayData& data) -> Ref {
    switch (static_cast<DType>(data.index())) {
      case DType::Float64: return wrap_array(map(std::get<NdArray<double>>(data), F64{}));
      case DType::Float32: return wrap_array(map(std::get<NdArray<float>>(data), F32{}));
      default: refuse_integer(Name);
    }
  });
}

constexpr char kAbs[] = "abs";
constexpr char kSin[] = "sin";
constexpr char kCos[] = "cos";
constexpr char kTan[] = "tan";
constexpr char kArcsin[] = "arcsin";
constexpr char kArccos[] = "arccos";
constexpr char kArctan[] = "arctan";
constexpr char kExp[] = "exp";
constexpr char kLog[] = "log";
constexpr char kSqrt[] = "sqrt";
constexpr char kSign[] = "sign";

Ref array_abs(PyObject* self) { return element_method<kAbs, ops::Abs, Abs32>(self); }
Ref array_sign(PyObject* self) { return element_method<kSign, ops::Sign, Sign32>(self); }
Ref array_log(PyObject* self) { return element_method<kLog, ops::Log, Log32>(self); }
Ref array_arccos(PyObject* self) { return element_method<kArccos, ops::Arccos, Arccos32>(self); }
Ref array_arcsin(PyObject* self) { return element_method<kArcsin, ops::Arcsin, Arcsin32>(self); }
Ref array_arctan(PyObject* self) { return element_method<kArctan, ops::Arctan, Arctan32>(self); }
Ref array_sin(PyObject* self) { return element_method<kSin, ops::Sin, ViaFloat64<ops::Sin>>(self); }
Ref array_cos(PyObject* self) { return element_method<kCos, ops::Cos, ViaFloat64<ops::Cos>>(self); }
Ref array_tan(PyObject* self) { return element_method<kTan, ops::Tan, ViaFloat64<ops::Tan>>(self); }
Ref array_exp(PyObject* self) { return element_method<kExp, ops::Exp, ViaFloat64<ops::Exp>>(self); }
Ref array_sqrt(PyObject* self) { return element_method<kSqrt, ops::Sqrt, ViaFloat64<ops::Sqrt>>(self); }

// ---- clip ----

// The refusal of unordered float32 bounds, each bound in its shortest float32 text.
[[noreturn]] void unordered_bounds(float lo, float hi) {
  std::string message = "min > max, or either was NaN. min = ";
  append_number(message, lo);
  message += ", max = ";
  append_number(message, hi);
  panic(std::move(message));
}

Ref array_clip(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"min", "max"};
  auto [min_obj, max_obj] = bind("clip", kParams, 2, call);
  PyArray* a = as_array(self);
  SharedBorrow borrow(a->borrow);
  const double lo = convert("min", min_obj, to_f64);
  const double hi = convert("max", max_obj, to_f64);
  if (!a->alive) raise_error(PyExc_RuntimeError, kConsumedMessage);
  switch (a->dtype()) {
    case DType::Float64:
      // The bounds are not compared with each other: with min > max the element test decides.
      return wrap_array(map(std::get<NdArray<double>>(a->data), ops::Clip{lo, hi}));
    case DType::Float32: {
      const auto& x = std::get<NdArray<float>>(a->data);
      const float lo32 = static_cast<float>(lo);
      const float hi32 = static_cast<float>(hi);
      // The bounds are only tested while there is an element to clip.
      if (x.size() != 0 && !(lo32 <= hi32)) unordered_bounds(lo32, hi32);
      return wrap_array(map(x, [lo32, hi32](float v) { return v < lo32 ? lo32 : (v > hi32 ? hi32 : v); }));
    }
    default: refuse_integer("clip");
  }
}

// ---- reductions ----

// A float reduction of float64 and float32 data; int64 refused with the method's name.
template <const char* Name, class F>
Ref float_reduction(PyObject* self, F&& f) {
  return read_array(self, [&](const ArrayData& data) -> Ref {
    switch (static_cast<DType>(data.index())) {
      case DType::Float64: return f(std::get<NdArray<double>>(data));
      case DType::Float32: return f(std::get<NdArray<float>>(data));
      default: refuse_integer(Name);
    }
  });
}

constexpr char kSum[] = "sum";
constexpr char kMean[] = "mean";
constexpr char kVar[] = "var";
constexpr char kStd[] = "std";
constexpr char kMedian[] = "median";
constexpr char kMin[] = "min";
constexpr char kMax[] = "max";
constexpr char kAny[] = "any";
constexpr char kAll[] = "all";
constexpr char kQuantile[] = "quantile";

Ref array_sum(PyObject* self) {
  return float_reduction<kSum>(self, [](const auto& x) { return py_float(core::sum(x)); });
}

Ref array_mean(PyObject* self) {
  return float_reduction<kMean>(self, [](const auto& x) { return py_float(core::mean(x)); });
}

Ref array_var(PyObject* self) {
  return float_reduction<kVar>(self, [](const auto& x) { return py_float(core::var(x)); });
}

Ref array_std(PyObject* self) {
  return float_reduction<kStd>(self, [](const auto& x) { return py_float(std::sqrt(core::var(x))); });
}

double median_of(const NdArray<double>& x) { return core::median(x); }
double median_of(const NdArray<float>& x) { return core::median(widen(x)); }

Ref array_median(PyObject* self) {
  return float_reduction<kMedian>(self, [](const auto& x) { return py_float(median_of(x)); });
}

// min and max fold from +inf / -inf in the element type; an empty float64 array gives NaN, an
// empty float32 array the starting value.
template <bool kMin, class T>
double extreme_of(const NdArray<T>& x) {
  if constexpr (std::is_same_v<T, double>) {
    if (x.size() == 0) return kNaN;
  }
  return static_cast<double>(kMin ? core::minimum(x) : core::maximum(x));
}

Ref array_min(PyObject* self) {
  return float_reduction<kMin>(self, [](const auto& x) { return py_float(extreme_of<true>(x)); });
}

Ref array_max(PyObject* self) {
  return float_reduction<kMax>(self, [](const auto& x) { return py_float(extreme_of<false>(x)); });
}

Ref array_any(PyObject* self) {
  return float_reduction<kAny>(self, [](const auto& x) { return py_bool(core::any(x)); });
}

Ref array_all(PyObject* self) {
  return float_reduction<kAll>(self, [](const auto& x) { return py_bool(core::all(x)); });
}

Ref array_mode(PyObject* self) {
  return read_array(self, [](const ArrayData& data) -> Ref {
    switch (static_cast<DType>(data.index())) {
      case DType::Float64: return py_float(core::mode(std::get<NdArray<double>>(data)));
      case DType::Float32: return py_float(core::mode(widen(std::get<NdArray<float>>(data))));
      default: return py_int(core::mode(std::get<NdArray<I64>>(data)));
    }
  });
}

// A scalar level (a Python float or int) gives a float; any other input a 1-D float64 Array of one
// value per level, the levels being q's elements in row-major order.
Ref quantile_of(const NdArray<double>& x, ArrayLike q) {
  if (q.kind() == ArrayLike::Kind::Float) return py_float(core::quantile(x, q.float_value()));
  if (q.kind() == ArrayLike::Kind::Int) return py_float(core::quantile(x, static_cast<double>(q.int_value())));
  const NdArray<double> levels = std::move(q).into_ndarray();
  const ContiguousElements<double> values = levels.as_contiguous_slice();
  return wrap_array(core::quantiles(x, values.values));
}

Ref array_quantile(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"q"};
  auto [q_obj] = bind("quantile", kParams, 1, call);
  PyArray* a = as_array(self);
  SharedBorrow borrow(a->borrow);
  ArrayLike q = convert("q", q_obj, ArrayLike::extract);
  if (!a->alive) raise_error(PyExc_RuntimeError, kConsumedMessage);
  switch (a->dtype()) {
    case DType::Float64: return quantile_of(std::get<NdArray<double>>(a->data), std::move(q));
    case DType::Float32: return quantile_of(widen(std::get<NdArray<float>>(a->data)), std::move(q));
    default: refuse_integer(kQuantile);
  }
}

// ---- item and tolist ----

Ref array_item(PyObject* self) {
  return read_array(self, [](const ArrayData& data) -> Ref {
    return std::visit(
        [](const auto& x) -> Ref {
          using T = typename std::decay_t<decltype(x)>::value_type;
          if (x.ndim() >= 1 && x.size() != 1) {
            raise_error(PyExc_ValueError, str_cat("item() can only be called on arrays with exactly one element, got ",
                                                  x.size(), " elements"));
          }
          if constexpr (std::is_same_v<T, I64>) {
            return py_int(x.item());
          } else {
            return py_float(static_cast<double>(x.item()));
          }
        },
        data);
  });
}

Ref element_object(double v) { return py_float(v); }
Ref element_object(I64 v) { return py_int(v); }

// The nested list of the row-major elements `values` of an array with lengths `dims` (at least one
// axis). Built without recursion: an array may have any number of axes, and a native frame per axis
// would run out of stack long before memory runs out.
template <class T>
Ref nested_list(const T* values, std::span<const std::size_t> dims) {
  const std::size_t last = dims.size() - 1;
  std::vector<Ref> open(dims.size());             // open[k]: the list being filled at depth k
  std::vector<std::size_t> filled(dims.size(), 0);  // items already set in open[k]
  const T* next = values;
  std::size_t depth = 0;
  open[0] = Ref::check(PyList_New(static_cast<Py_ssize_t>(dims[0])));
  for (;;) {
    if (depth == last) {
      for (std::size_t i = 0; i < dims[last]; ++i) {
        PyList_SET_ITEM(open[last].get(), static_cast<Py_ssize_t>(i), element_object(*next++).release());
      }
      filled[last] = dims[last];
    }
    if (filled[depth] == dims[depth]) {
      if (depth == 0) return std::move(open[0]);
      PyList_SET_ITEM(open[depth - 1].get(), static_cast<Py_ssize_t>(filled[depth - 1]++), open[depth].release());
      --depth;
      continue;
    }
    ++depth;
    open[depth] = Ref::check(PyList_New(static_cast<Py_ssize_t>(dims[depth])));
    filled[depth] = 0;
  }
}

template <class T>
Ref to_list(const NdArray<T>& x) {
  const ContiguousElements<T> elements = x.as_contiguous_slice();
  if (x.ndim() == 0) return element_object(elements.values[0]);
  return nested_list(elements.values.data(), x.dims());
}

Ref array_tolist(PyObject* self) {
  return read_array(self, [](const ArrayData& data) -> Ref {
    switch (static_cast<DType>(data.index())) {
      case DType::Float64: return to_list(std::get<NdArray<double>>(data));
      case DType::Float32: return to_list(widen(std::get<NdArray<float>>(data)));
      default: return to_list(std::get<NdArray<I64>>(data));
    }
  });
}

const PyMethodDef g_math_methods[] = {
    {"tolist", noargs<array_tolist>, METH_NOARGS, "tolist($self)\n--\n\n"},
    {"sin", noargs<array_sin>, METH_NOARGS, "sin($self)\n--\n\n"},
    {"cos", noargs<array_cos>, METH_NOARGS, "cos($self)\n--\n\n"},
    {"exp", noargs<array_exp>, METH_NOARGS, "exp($self)\n--\n\n"},
    {"sqrt", noargs<array_sqrt>, METH_NOARGS, "sqrt($self)\n--\n\n"},
    {"clip", fastcall_function<array_clip>(), kFastcall, "clip($self, min, max)\n--\n\n"},
    {"tan", noargs<array_tan>, METH_NOARGS, "tan($self)\n--\n\n"},
    {"arcsin", noargs<array_arcsin>, METH_NOARGS, "arcsin($self)\n--\n\n"},
    {"arccos", noargs<array_arccos>, METH_NOARGS, "arccos($self)\n--\n\n"},
    {"arctan", noargs<array_arctan>, METH_NOARGS, "arctan($self)\n--\n\n"},
    {"log", noargs<array_log>, METH_NOARGS, "log($self)\n--\n\n"},
    {"abs", noargs<array_abs>, METH_NOARGS, "abs($self)\n--\n\n"},
    {"sign", noargs<array_sign>, METH_NOARGS, "sign($self)\n--\n\n"},
    {"sum", noargs<array_sum>, METH_NOARGS, "sum($self)\n--\n\n"},
    {"mean", noargs<array_mean>, METH_NOARGS, "mean($self)\n--\n\n"},
    {"mode", noargs<array_mode>, METH_NOARGS, "mode($self)\n--\n\n"},
    {"var", noargs<array_var>, METH_NOARGS, "var($self)\n--\n\n"},
    {"std", noargs<array_std>, METH_NOARGS, "std($self)\n--\n\n"},
    {"median", noargs<array_median>, METH_NOARGS, "median($self)\n--\n\n"},
    {"max", noargs<array_max>, METH_NOARGS, "max($self)\n--\n\n"},
    {"min", noargs<array_min>, METH_NOARGS, "min($self)\n--\n\n"},
    {"quantile", fastcall_function<array_quantile>(), kFastcall, "quantile($self, q)\n--\n\n"},
    {"any", noargs<array_any>, METH_NOARGS, "any($self)\n--\n\n"},
    {"all", noargs<array_all>, METH_NOARGS, "all($self)\n--\n\n"},
    {"item", noargs<array_item>, METH_NOARGS, "item($self)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> array_math_methods() { return g_math_methods; }

}  // namespace marrowdale::py
