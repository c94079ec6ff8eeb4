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
// `entry` also applies deferred releases of Python objects dropped by worker threads, and opens the
// core's interruptible call for the body: long core loops then stop on Ctrl-C, raising
// KeyboardInterrupt (the exception the signal handler set) once their work has wound down. The call
// carries the interpreter lock's hooks: where the core waits in a blocking system call
// (`while_blocking`: a state file on a FIFO or a slow device) other Python threads run, and each
// check takes the lock back for its run.
#pragma once

#include <string>

#include "base/interrupt.hpp"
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

// Runs the interpreter's pending signal handlers (Ctrl-C: KeyboardInterrupt); throws PythonError when
// one raises. Needs the interpreter lock: the check of every interruptible call (see entry).
void raise_pending_signals();

// Gives up and takes back the calling thread's interpreter lock, for the core's blocking sections.
extern const BlockingHooks kInterpreterLockHooks;

// Lets through the forced unwinding that ends a thread where it takes the interpreter lock back
// (base/interrupt.hpp), and so is not `noexcept`.
template <class R, class F>
MARROWDALE_LETS_THREAD_EXIT_THROUGH R entry(R failure, F&& body) {
  drain_deferred_releases();
  InterruptibleCall call(raise_pending_signals, &kInterpreterLockHooks);
  try {
    return run_interruptible(call, body);
  } catch (abi::__forced_unwind&) {
    throw;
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

// A TypeError raised while converting parameter `name` becomes TypeError "argument '{name}': {msg}".
void annotate_argument_error(const char* name) noexcept;

}  // namespace marrowdale::py
