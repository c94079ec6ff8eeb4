// Argument binding and conversion for functions and methods called by the interpreter.
//
// A call arrives either in vectorcall form (FASTCALL | KEYWORDS: a positional array plus a tuple of
// keyword names whose values follow the positionals) or, for constructors, as a tuple and a dict;
// `CallArgs` holds either. `bind` matches it to a signature: parameters are positional-or-keyword,
// the first `required` ones must be given, the rest default to "omitted" (a null pointer), which is
// distinct from an explicit None. Conversion happens afterwards, parameter by parameter in signature
// order, through `convert(name, obj, converter)`: a TypeError raised by the converter is raised again
// as TypeError "argument '{name}': {message}"; other exceptions pass unchanged. Converters for the
// common parameter kinds follow: integers (a negative value for an unsigned parameter is an
// OverflowError), floats, optional strings, and sequences (a str is never taken as a sequence).
//
//   static constexpr std::array<const char*, 3> kParams{"shape", "data", "dtype"};
//   auto [shape_obj, data_obj, dtype_obj] = bind("Array", kParams, 2, call);
//   auto shape = convert("shape", shape_obj, to_size_vector);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/bind/errors.hpp"
#include "python/bind/python.hpp"

namespace marrowdale::py {

struct CallArgs {
  PyObject* const* positional = nullptr;
  std::size_t npositional = 0;
  PyObject* kwnames = nullptr;  // vectorcall form: names tuple, values after the positionals
  PyObject* kwdict = nullptr;   // tuple/dict form

  static CallArgs fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return {args, static_cast<std::size_t>(PyVectorcall_NARGS(nargs)), kwnames, nullptr};
  }
  static CallArgs tuple_dict(PyObject* args, PyObject* kwargs) noexcept {
    return {&PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(args)), nullptr, kwargs};
  }
};

// Binds `call` to the parameters; out[i] receives a borrowed reference or null (omitted).
void bind_into(const char* function, std::span<const char* const> params, std::size_t required,
               const CallArgs& call, PyObject** out);

template <std::size_t N>
std::array<PyObject*, N> bind(const char* function, const std::array<const char*, N>& params,
                              std::size_t required, const CallArgs& call) {
  std::array<PyObject*, N> out{};
  bind_into(function, params, required, call, out.data());
  return out;
}

template <class Converter>
auto convert(const char* name, PyObject* obj, Converter&& converter) -> decltype(converter(obj)) {
  try {
    return converter(obj);
  } catch (const PythonError&) {
    annotate_argument_error(name);
    throw;
  }
}

// ---- converters (each throws PythonError with the Python exception set) ----
bool is_omitted_or_none(PyObject* obj) noexcept;
std::int64_t to_i64(PyObject* obj);
std::uint64_t to_u64(PyObject* obj);
double to_f64(PyObject* obj);
std::string to_str(PyObject* obj);
std::optional<std::string> to_optional_str(PyObject* obj);  // omitted or None -> none

// Refuses a str and any object without the sequence protocol (TypeError).
void require_sequence(PyObject* obj);
// RuntimeError "sequence changed size during conversion".
[[noreturn]] void raise_sequence_changed_size();
// Calls f(item) for every item of a sequence, each item held for the duration of its call (list and
// tuple read directly).
template <class F>
void for_each_item(PyObject* seq, F&& f);

std::vector<std::size_t> to_size_vector(PyObject* obj);  // a sequence of non-negative integers
std::vector<double> to_f64_vector(PyObject* obj);         // a flat sequence of numbers

// ---- template bodies ----
template <class F>
void for_each_item(PyObject* seq, F&& f) {
  if (PyList_Check(seq) || PyTuple_Check(seq)) {
    // f may run Python code (an element's __float__) that empties or refills the list: each item is
    // held while f looks at it, so it cannot be freed under f, and a length that moves is refused
    // rather than read as a shorter or longer sequence.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PySequence_Fast_GET_SIZE(seq) != n) raise_sequence_changed_size();
      PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
      Py_INCREF(item);
      try {
        f(item);
      } catch (...) {
        Py_DECREF(item);
        throw;
      }
      Py_DECREF(item);
    }
    if (PySequence_Fast_GET_SIZE(seq) != n) raise_sequence_changed_size();
    return;
  }
  // PyObject_Size also serves sequences that report their length through the mapping slot.
  const Py_ssize_t n = PyObject_Size(seq);
  if (n < 0) throw PythonError();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(seq, i);
    if (!item) throw PythonError();
    try {
      f(item);
    } catch (...) {
      Py_DECREF(item);
      throw;
    }
    Py_DECREF(item);
  }
}

}  // namespace marrowdale::py
