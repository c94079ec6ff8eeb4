// The submodule marrowdale._core.stats.
//
// Every function but quantile takes its arguments as array-likes (a, then b: each recognised first,
// then each converted to a float64 array; the conversion reads a consumed Array as its empty
// placeholder and never checks `alive`) and reduces over all elements. quantile takes an Array
// object as `a` and reads its float64 data in place.
#include "python/submodules/stats.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "python/array/array.hpp"
#include "python/bind/args.hpp"
#include "python/bind/types.hpp"
#include "python/interop/array_like.hpp"
#include "stats/correlation.hpp"
#include "stats/stats.hpp"

namespace marrowdale::py::stats {

namespace {

namespace core = ::marrowdale::stats;

// Returned by max and min for an empty input, in place of calling the core fold.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Ref py_float(double v) { return Ref::check(PyFloat_FromDouble(v)); }
Ref py_bool(bool v) { return Ref::check(PyBool_FromLong(v)); }

// function is only the name handed to bind; the one required parameter is always a.
NdArray<double> one_input(const char* function, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"a"};
  auto [a_obj] = bind(function, kParams, 1, call);
  ArrayLike a = convert("a", a_obj, ArrayLike::extract);
  return std::move(a).into_ndarray();
}

// Both arguments are recognised before either is converted, so an unrecognisable b fails before
// a's conversion runs.
std::pair<NdArray<double>, NdArray<double>> two_inputs(const char* function, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"a", "b"};
  auto [a_obj, b_obj] = bind(function, kParams, 2, call);
  ArrayLike a = convert("a", a_obj, ArrayLike::extract);
  ArrayLike b = convert("b", b_obj, ArrayLike::extract);
  NdArray<double> x = std::move(a).into_ndarray();
  NdArray<double> y = std::move(b).into_ndarray();
  return {std::move(x), std::move(y)};
}

Ref stats_sum(PyObject*, const CallArgs& call) { return py_float(core::sum(one_input("sum", call))); }
Ref stats_mean(PyObject*, const CallArgs& call) { return py_float(core::mean(one_input("mean", call))); }
Ref stats_var(PyObject*, const CallArgs& call) { return py_float(core::var(one_input("var", call))); }
// std is the square root of core::var, so it inherits var's normalisation and any NaN that var
// returns.
Ref stats_std(PyObject*, const CallArgs& call) { return py_float(std::sqrt(core::var(one_input("std", call)))); }
Ref stats_median(PyObject*, const CallArgs& call) { return py_float(core::median(one_input("median", call))); }

// NaN for no elements; otherwise the fold from -inf / +inf that skips NaN, -0.0 below +0.0.
Ref stats_max(PyObject*, const CallArgs& call) {
  const NdArray<double> x = one_input("max", call);
  // The empty case is handled here, so core::maximum only ever sees at least one element.
  return py_float(x.size() == 0 ? kNaN : core::maximum(x));
}

Ref stats_min(PyObject*, const CallArgs& call) {
  const NdArray<double> x = one_input("min", call);
  return py_float(x.size() == 0 ? kNaN : core::minimum(x));
}

Ref stats_quantile(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"a", "q"};
  auto [a_obj, q_obj] = bind("quantile", kParams, 2, call);
  PyArray* a = as_array(convert("a", a_obj, require_array));
  // The shared borrow spans q's recognition and conversion and the read of a's data, which is used
  // in place rather than copied.
  SharedBorrow borrow(a->borrow);
  ArrayLike q = convert("q", q_obj, ArrayLike::extract);
  // The dtype check comes after q is recognised, so a bad q is reported before a non-float64 a.
  if (a->dtype() != DType::Float64) raise_error(PyExc_TypeError, "operation not supported for non-float64 arrays");
  const auto& x = std::get<NdArray<double>>(a->data);
  // A Python float or int q gives one Python float, e.g. q = 1 is read as 1.0; any other q is
  // converted to a float64 array whose contiguous elements give the levels for the returned Array.
  if (q.kind() == ArrayLike::Kind::Float) return py_float(core::quantile(x, q.float_value()));
  if (q.kind() == ArrayLike::Kind::Int) return py_float(core::quantile(x, static_cast<double>(q.int_value())));
  const NdArray<double> levels = std::move(q).into_ndarray();
  const ContiguousElements<double> values = levels.as_contiguous_slice();
  return wrap_array(core::quantiles(x, values.values));
}

// any and all return Python bools rather than floats.
Ref stats_any(PyObject*, const CallArgs& call) { return py_bool(core::any(one_input("any", call))); }
Ref stats_all(PyObject*, const CallArgs& call) { return py_bool(core::all(one_input("all", call))); }

Ref stats_pearson(PyObject*, const CallArgs& call) {
  // The shapes of a and b are not compared here.
  const auto [x, y] = two_inputs("pearson", call);
  return py_float(core::pearson(x, y));
}

Ref stats_spearman(PyObject*, const CallArgs& call) {
  const auto [x, y] = two_inputs("spearman", call);
  return py_float(core::spearman(x, y));
}

// Functions are added in the order of this table; the null entry ends it.
PyMethodDef g_functions[] = {
    {"sum", fastcall_function<stats_sum>(), kFastcall, "sum(a)\n--\n\n"},
    {"mean", fastcall_function<stats_mean>(), kFastcall, "mean(a)\n--\n\n"},
    {"var", fastcall_function<stats_var>(), kFastcall, "var(a)\n--\n\n"},
    {"std", fastcall_function<stats_std>(), kFastcall, "std(a)\n--\n\n"},
    {"median", fastcall_function<stats_median>(), kFastcall, "median(a)\n--\n\n"},
    {"max", fastcall_function<stats_max>(), kFastcall, "max(a)\n--\n\n"},
    {"min", fastcall_function<stats_min>(), kFastcall, "min(a)\n--\n\n"},
    {"quantile", fastcall_function<stats_quantile>(), kFastcall, "quantile(a, q)\n--\n\n"},
    {"any", fastcall_function<stats_any>(), kFastcall, "any(a)\n--\n\n"},
    {"all", fastcall_function<stats_all>(), kFastcall, "all(a)\n--\n\n"},
    {"pearson", fastcall_function<stats_pearson>(), kFastcall, "pearson(a, b)\n--\n\n"},
    {"spearman", fastcall_function<stats_spearman>(), kFastcall, "spearman(a, b)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds every entry of g_functions to module.
void register_module(PyObject* module) {
  add_functions(module, g_functions);
}

}  // namespace marrowdale::py::stats
