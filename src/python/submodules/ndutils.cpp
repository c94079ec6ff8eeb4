// The submodule marrowdale._core.ndutils: array-building utilities. Six functions share their
// operations with the Array static methods of the same names; outer, column_stack and linspace are
// its own.
#include "python/submodules/ndutils.hpp"

#include "array/constructors.hpp"
#include "linalg/basic.hpp"
#include "python/array/shape.hpp"
#include "python/bind/types.hpp"
#include "python/interop/array_like.hpp"

namespace marrowdale::py {

namespace {

// Both arguments are recognised as array-likes before either is converted to float64, so an
// unrecognisable b is reported before a's conversion runs.
Ref outer(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"a", "b"};
  auto [a_obj, b_obj] = bind("outer", kParams, 2, call);
  ArrayLike a = convert("a", a_obj, ArrayLike::extract);
  ArrayLike b = convert("b", b_obj, ArrayLike::extract);
  NdArray<double> x = std::move(a).into_ndarray();
  NdArray<double> y = std::move(b).into_ndarray();
  return wrap_array(linalg::outer(x, y));
}

// The items of a sequence of Arrays, each copied.
std::vector<Ref> array_copies(PyObject* obj) {
  // Each item goes through array_by_value, so column_stack can move data out of the results
  // without emptying the caller's Arrays.
  require_sequence(obj);
  std::vector<Ref> out;
  for_each_item(obj, [&](PyObject* item) { out.push_back(array_by_value(item)); });
  return out;
}

Ref column_stack(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"arrays"};
  auto [arrays_obj] = bind("column_stack", kParams, 1, call);
  const std::vector<Ref> copies = convert("arrays", arrays_obj, array_copies);
  // An empty sequence is rejected here, before any dtype is looked at.
  if (copies.empty()) raise_error(PyExc_ValueError, "Need at least one array");
  std::vector<NdArray<double>> arrays;
  arrays.reserve(copies.size());
  for (const Ref& copy : copies) {
    PyArray* a = as_array(copy.get());
    // The first non-float64 copy stops the call; arrays already moved belong only to the copies,
    // so nothing the caller holds has changed.
    if (a->dtype() != DType::Float64) raise_error(PyExc_TypeError, "operation not supported for non-float64 arrays");
    arrays.push_back(std::move(std::get<NdArray<double>>(a->data)));
  }
  return wrap_array(marrowdale::column_stack(arrays));
}

// linspace reports a failed conversion of start or stop as a stop carrying the error's text.
NdArray<double> endpoint(ArrayLike value, const char* name) {
  // Only a PythonError is caught, and it becomes a panic whose text names the endpoint, e.g.
  // "linspace: cannot convert stop to a float64 array: ValueError: ...", with "error" and "?"
  // standing in when the exception or its text is missing.
  try {
    return std::move(value).into_ndarray();
  } catch (const PythonError&) {
    if (!pending_error_is_ordinary()) throw;  // an interruption or MemoryError stays what it is
    PyObject* exc = PyErr_GetRaisedException();
    // If PyObject_Str fails, text is null and the message falls back to "?".
    Ref text = Ref::steal(exc ? PyObject_Str(exc) : nullptr);
    const std::string type = exc ? Py_TYPE(exc)->tp_name : "error";
    Py_XDECREF(exc);
    // Any error left by PyObject_Str is dropped so that no error is pending when panic runs.
    PyErr_Clear();
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // A failed UTF-8 conversion sets its own error, which is dropped so that only the panic
    // surfaces.
    if (!message) PyErr_Clear();
    panic(str_cat("linspace: cannot convert ", name, " to a float64 array: ", type, ": ", message ? message : "?"));
  }
}

// The output has shape (num, *broadcast(start, stop)) and row j is start + j/(num − 1)·(stop −
// start); e.g. start of shape (3,), a scalar stop and num 5 give shape (5, 3), m = 3 and fractions
// 0, 0.25, 0.5, 0.75, 1.
Ref linspace(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"start", "stop", "num"};
  auto [start_obj, stop_obj, num_obj] = bind("linspace", kParams, 3, call);
  ArrayLike start_like = convert("start", start_obj, ArrayLike::extract);
  ArrayLike stop_like = convert("stop", stop_obj, ArrayLike::extract);
  const std::int64_t num = convert("num", num_obj, to_i64);
  // Endpoints are converted before num is checked, so a bad endpoint panics even when num is also
  // below 2.
  NdArray<double> start = endpoint(std::move(start_like), "start");
  NdArray<double> stop = endpoint(std::move(stop_like), "stop");
  // num of at least 2 keeps last = num − 1 nonzero for the division in the loop.
  if (num < 2) raise_error(PyExc_ValueError, "num must be >= 2");
  const auto shape = Shape::broadcast(start.shape(), stop.shape());
  if (!shape) raise_error(PyExc_ValueError, "start and stop shapes are not broadcastable");
  const NdArray<double> s = *start.broadcast_to(*shape);
  const NdArray<double> e = *stop.broadcast_to(*shape);
  const std::size_t m = shape->size();
  // num becomes the new leading axis, ahead of the broadcast dims.
  std::vector<std::size_t> dims{static_cast<std::size_t>(num)};
  dims.insert(dims.end(), shape->dims.begin(), shape->dims.end());
  Shape out_shape(std::move(dims));
  OwnedVec<double> out = OwnedVec<double>::uninitialized(out_shape.size());
  const double* ps = s.as_slice_unchecked().data();
  const double* pe = e.as_slice_unchecked().data();
  const double last = static_cast<double>(num - 1);
  // A zero-element broadcast shape gives an output of num × 0 = 0 elements, returned without
  // writing to its storage.
  if (m == 0) return wrap_array(NdArray<double>::from_vec(std::move(out_shape), std::move(out)));
  for (std::int64_t j = 0; j < num; ++j) {
    const double fraction = static_cast<double>(j) / last;
    // Rows are contiguous runs of m values, so row j starts at offset j·m.
    double* row = out.data() + static_cast<std::size_t>(j) * m;
    // At fraction 1 the value is ps + (pe − ps), which rounding can leave slightly off pe.
    for (std::size_t k = 0; k < m; ++k) row[k] = ps[k] + fraction * (pe[k] - ps[k]);
  }
  return wrap_array(NdArray<double>::from_vec(std::move(out_shape), std::move(out)));
}

Ref ndutils_from_numpy(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"arr"};
  auto [arr] = bind("from_numpy", kParams, 1, call);
  return from_numpy(arr);
}

Ref ndutils_to_numpy(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"arr"};
  auto [arr] = bind("to_numpy", kParams, 1, call);
  // Only an Array object is accepted here; other array-likes are not converted.
  return array_to_numpy(convert("arr", arr, require_array));
}

Ref ndutils_asarray(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 3> kParams{"data", "shape", "dtype"};
  // Only data is required; shape and dtype may be omitted and are passed on as bind leaves them.
  auto [data, shape, dtype] = bind("asarray", kParams, 1, call);
  return array_asarray(data, shape, dtype);
}

// Each passes its public name to the helper it shares with the Array static method of the same
// name.
Ref zeros(PyObject*, const CallArgs& call) { return zeros_call("zeros", call); }
Ref ones(PyObject*, const CallArgs& call) { return ones_call("ones", call); }
Ref full(PyObject*, const CallArgs& call) { return full_call("full", call); }
Ref eye(PyObject*, const CallArgs& call) { return eye_call("eye", call); }
Ref diag(PyObject*, const CallArgs& call) { return diag_call("diag", call); }

// Entries are added in this order and the null entry ends the table; each docstring's
// "name(...)\n--\n\n" head is CPython's text-signature form.
PyMethodDef g_functions[] = {
    {"outer", fastcall_function<outer>(), kFastcall, "outer(a, b)\n--\n\n"},
    {"from_numpy", fastcall_function<ndutils_from_numpy>(), kFastcall, "from_numpy(arr)\n--\n\n"},
    {"to_numpy", fastcall_function<ndutils_to_numpy>(), kFastcall, "to_numpy(arr)\n--\n\n"},
    {"zeros", fastcall_function<zeros>(), kFastcall, "zeros(shape, dtype=None)\n--\n\n"},
    {"ones", fastcall_function<ones>(), kFastcall, "ones(shape, dtype=None)\n--\n\n"},
    {"full", fastcall_function<full>(), kFastcall, "full(shape, fill_value, dtype=None)\n--\n\n"},
    {"asarray", fastcall_function<ndutils_asarray>(), kFastcall, "asarray(data, shape=None, dtype=None)\n--\n\n"},
    {"eye", fastcall_function<eye>(), kFastcall, "eye(n, m=None, k=None, dtype=None)\n--\n\n"},
    {"diag", fastcall_function<diag>(), kFastcall, "diag(v, k=None)\n--\n\n"},
    {"column_stack", fastcall_function<column_stack>(), kFastcall, "column_stack(arrays)\n--\n\n"},
    {"linspace", fastcall_function<linspace>(), kFastcall, "linspace(start, stop, num)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void ndutils::register_module(PyObject* module) {
  add_functions(module, g_functions);
}

}  // namespace marrowdale::py
