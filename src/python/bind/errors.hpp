// Errors across the C++/Python boundary.
//
// Inside the binding, a failure is a C++ exception: `PythonError` when a Python exception is already
// set (raise_error() sets one and throws), or whatever the core threw. Every function the interpreter
// calls runs its body through `entry(...)`, the one place where C++ exceptions become Python ones:
//   PythonError           the exception already set
//   Panic (core)          a short report on stderr, then PanicException(message)
//   SizeError (core)      ValueError (an element count that cannot be represented)
//   StateError (core)     ValueError (a saved state that cannot be written or read back)
//   std::bad_alloc,
//   std::length_error     MemoryError
//   anything else         SystemError naming it
// `entry` also applies deferred releases of Python objects dropped by worker threads.
#pragma once

#include <string>

#include "python/bind/python.hpp"

namespace marrowdale::py {

// Thrown when a Python exception is set and the call must unwind.
struct PythonError {};

[[noreturn]] void raise_error(PyObject* type, const std::string& message);
[[noreturn]] inline void throw_python_error() { throw PythonError(); }

// The panic exception class (a BaseException subclass), created on first use.
PyObject* panic_exception_type();

// Turns the exception being handled (inside a catch block) into a Python exception.
void set_python_error_from_current_exception() noexcept;

// Applies releases of Python objects that threads without the interpreter lock deferred.
void drain_deferred_releases() noexcept;

template <class R, class F>
R entry(R failure, F&& body) noexcept {
  drain_deferred_releases();
  try {
    return body();
  } catch (...) {
    set_python_error_from_current_exception();
    return failure;
  }
}

// Conversions that try one form after another may drop a failure only when it says "not this
// form". A refusal is a TypeError, ValueError, OverflowError, IndexError or BufferError: what the
// interpreter raises for an object that has no such conversion. Anything else (KeyboardInterrupt,
// SystemExit, MemoryError, an error of the caller's own code) must reach the caller unchanged.
// Clears a pending refusal; throws PythonError, the exception left set, for anything else.
void discard_refusal();
// The looser rule where any ordinary error may be dropped (an optional attribute that cannot be
// read, an operand declined): an Exception other than MemoryError and RecursionError.
bool pending_error_is_ordinary() noexcept;
// Clears a pending ordinary error; throws PythonError, the exception left set, otherwise.
void discard_ordinary_error();

// Runs the interpreter's pending signal handlers (Ctrl-C: KeyboardInterrupt); throws PythonError when
// one raises. Needs the interpreter lock: an InterruptCheck for core loops run on the calling thread.
void raise_pending_signals();

// A TypeError raised while converting parameter `name` becomes TypeError "argument '{name}': {msg}".
void annotate_argument_error(const char* name) noexcept;

}  // namespace marrowdale::py
