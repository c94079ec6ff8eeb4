// Argument binding and the common converters.
#include "python/bind/args.hpp"

#include <cstring>

#include "base/panic.hpp"

namespace marrowdale::py {

namespace {

// Linear search over the parameter names; params.size() serves as the not-found result, since no
// valid index equals it.
std::size_t parameter_index(std::span<const char* const> params, PyObject* keyword) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, params[i]) == 0) return i;
  }
  return params.size();
}

void assign_keyword(const char* function, std::span<const char* const> params, PyObject* keyword,
                    PyObject* value, PyObject** out) {
  // Checked first because the name comparison below expects a str.
  if (!PyUnicode_Check(keyword)) raise_error(PyExc_TypeError, str_cat(function, "() keywords must be strings"));
  const std::size_t i = parameter_index(params, keyword);
  if (i == params.size()) {
    // %U formats the keyword object itself; the Python error is then already set, so PythonError
    // is thrown directly.
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, keyword);
    throw PythonError();
  }
  // A non-null slot was already filled by a positional or an earlier keyword: reshape((2, 3),
  // shape=(6,)) raises multiple values for 'shape'.
  if (out[i]) raise_error(PyExc_TypeError, str_cat(function, "() got multiple values for argument '", params[i], "'"));
  out[i] = value;
}

}  // namespace

void bind_into(const char* function, std::span<const char* const> params, std::size_t required,
               const CallArgs& call, PyObject** out) {
  // Every slot starts null, so a slot still null after binding means the argument was omitted.
  for (std::size_t i = 0; i < params.size(); ++i) out[i] = nullptr;
  if (call.npositional > params.size()) {
    if (params.empty()) {
      raise_error(PyExc_TypeError, str_cat(function, "() takes no arguments (", call.npositional, " given)"));
    }
    raise_error(PyExc_TypeError, str_cat(function, "() takes at most ", params.size(), " argument",
                                         params.size() == 1 ? "" : "s", " (", call.npositional, " given)"));
  }
  for (std::size_t i = 0; i < call.npositional; ++i) out[i] = call.positional[i];
  if (call.kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In vectorcall form the value of the k-th keyword sits right after the positionals, at
      // index npositional + k.
      assign_keyword(function, params, PyTuple_GET_ITEM(call.kwnames, k), call.positional[call.npositional + k], out);
    }
  } else if (call.kwdict) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(call.kwdict, &pos, &key, &value)) assign_keyword(function, params, key, value, out);
  }
  // Only the first required slots are checked: eye(m=3) leaves slot 0 empty and raises missing 'n'
  // (pos 1).
  for (std::size_t i = 0; i < required; ++i) {
    if (!out[i]) {
      raise_error(PyExc_TypeError,
                  str_cat(function, "() missing required argument '", params[i], "' (pos ", i + 1, ")"));
    }
  }
}

bool is_omitted_or_none(PyObject* obj) noexcept { return obj == nullptr || obj == Py_None; }

std::int64_t to_i64(PyObject* obj) {
  long long v;
  // An exact int is read directly; anything else goes through __index__, so a float argument
  // raises TypeError.
  if (PyLong_CheckExact(obj)) {
    v = PyLong_AsLongLong(obj);
  } else {
    PyObject* index = PyNumber_Index(obj);
    if (!index) throw PythonError();
    v = PyLong_AsLongLong(index);
    Py_DECREF(index);
  }
  // -1 is both a valid value and the error return, so the pending exception decides; an int out of
  // range raises OverflowError.
  if (v == -1 && PyErr_Occurred()) throw PythonError();
  return v;
}

std::uint64_t to_u64(PyObject* obj) {
  unsigned long long v;
  if (PyLong_CheckExact(obj)) {
    // A negative int raises OverflowError here, which is how a negative length is refused.
    v = PyLong_AsUnsignedLongLong(obj);
  } else {
    PyObject* index = PyNumber_Index(obj);
    if (!index) throw PythonError();
    v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
  }
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError();
  return v;
}

double to_f64(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  // PyFloat_AsDouble also accepts objects with __float__, which may run Python code; -1.0 is
  // ambiguous, so the pending error decides.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw PythonError();
  return v;
}

std::string to_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected str, got '%s'", Py_TYPE(obj)->tp_name);
    throw PythonError();
  }
  Py_ssize_t size;
  // The returned size is used so that embedded NUL characters are kept; the call fails for strings
  // that cannot be encoded as UTF-8.
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!text) throw PythonError();
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string> to_optional_str(PyObject* obj) {
  if (is_omitted_or_none(obj)) return std::nullopt;
  // Checked here so that the message names 'str or None' rather than to_str's 'str'.
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected str or None, got '%s'", Py_TYPE(obj)->tp_name);
    throw PythonError();
  }
  return to_str(obj);
}

void raise_sequence_changed_size() {
  raise_error(PyExc_RuntimeError, "sequence changed size during conversion");
}

void require_sequence(PyObject* obj) {
  // A str satisfies the sequence protocol, so it is refused by name before the general check.
  if (PyUnicode_Check(obj)) raise_error(PyExc_TypeError, "a str cannot be taken as a sequence");
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", Py_TYPE(obj)->tp_name);
    throw PythonError();
  }
}

std::vector<std::size_t> to_size_vector(PyObject* obj) {
  require_sequence(obj);
  std::vector<std::size_t> out;
  // Each item goes through to_u64: (2, 3) gives {2, 3}, while (2, -1) raises OverflowError.
  for_each_item(obj, [&](PyObject* item) { out.push_back(static_cast<std::size_t>(to_u64(item))); });
  return out;
}

std::vector<double> to_f64_vector(PyObject* obj) {
  require_sequence(obj);
  std::vector<double> out;
  // Only a list or tuple reports its length this cheaply; the reservation is just a capacity hint,
  // and for_each_item still refuses a length that changes.
  if (PyList_Check(obj) || PyTuple_Check(obj)) out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj)));
  for_each_item(obj, [&](PyObject* item) { out.push_back(to_f64(item)); });
  return out;
}

}  // namespace marrowdale::py
