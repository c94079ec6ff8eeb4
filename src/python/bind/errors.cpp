// The exception map of the binding, the panic report, and the deferred-release queue behind the
// core's foreign handles.
#include "python/bind/errors.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include <unistd.h>

#include "array/foreign.hpp"
#include "base/panic.hpp"
#include "python/bind/ref.hpp"

namespace marrowdale::py {

void raise_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PythonError();
}

PyObject* panic_exception_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "marrowdale._core.PanicException",
      "Raised when an operation of the native core stops on a broken internal precondition.",
      PyExc_BaseException, nullptr);
  return type;
}

namespace {

// Shortens an absolute source path to its part from "src/" on.
const char* project_relative(const char* path) {
  const char* at = std::strstr(path, "/src/");
  return at ? at + 1 : path;
}

void report_panic(const Panic& p) {
  const auto& where = p.where();
  std::fprintf(stderr, "marrowdale: panic at %s:%u:%u in %s\n  %s\n", project_relative(where.file_name()),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               where.function_name(), p.message().c_str());
  std::fflush(stderr);
  PyObject* type = panic_exception_type();
  PyErr_SetString(type ? type : PyExc_SystemError, p.message().c_str());
}

}  // namespace

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const Panic& p) {
    report_panic(p);
  } catch (const SizeError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const StateError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const LostWork& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error: unknown exception");
  }
}

void discard_refusal() {
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
      PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_IndexError) ||
      PyErr_ExceptionMatches(PyExc_BufferError)) {
    PyErr_Clear();
    return;
  }
  throw PythonError();
}

bool pending_error_is_ordinary() noexcept {
  return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError) &&
         !PyErr_ExceptionMatches(PyExc_RecursionError);
}

void discard_ordinary_error() {
  if (pending_error_is_ordinary()) {
    PyErr_Clear();
    return;
  }
  throw PythonError();
}

void raise_pending_signals() {
  if (PyErr_CheckSignals() < 0) throw PythonError();
}

namespace {

// Once the interpreter shuts down, a thread other than the one shutting it down that takes the lock
// back is ended there (pthread_exit), an unwinding that the C++ frames below cannot pass. A check
// then does without the lock (no Python code of that thread runs any more to handle a signal), and
// at the end of its wait the thread stays where it is until the process exits, as a daemon thread
// that asks for the lock then would. The thread shutting the interpreter down is the only one that
// runs Python code meanwhile: a lock given up by a thread while the interpreter was already
// shutting down is its own to take back.
thread_local bool t_released_in_shutdown = false;
// Only the main thread runs signal handlers; on any other a check's PyErr_CheckSignals runs none.
// Such a thread therefore does its checks without the lock, and takes it back only at the end of
// its wait: a check taking it back mid-wait could be kept waiting for it until the interpreter has
// begun shutting down, and be ended there.
thread_local bool t_runs_signal_handlers = true;

bool lock_is_lost() noexcept { return !t_released_in_shutdown && Py_IsFinalizing(); }

// Whether this thread is the one that runs signal handlers: the interpreter's main thread, which a
// fork makes the forking thread. Asked of `_thread`, a built-in module, so that nothing runs Python
// code: code run here would run the pending signal handlers, and what they raise (KeyboardInterrupt)
// would have nowhere to go. Where the answer can't be had, taken as the main thread (its checks then
// take the lock back, as every thread's did before there were others).
bool on_main_thread() noexcept {
  PyObject* const pending = PyErr_GetRaisedException();
  bool main = true;
  const Ref name = Ref::steal(PyUnicode_FromString("_thread"));
  const Ref thread_module = Ref::steal(name ? PyImport_GetModule(name.get()) : nullptr);
  const Ref ident = Ref::steal(thread_module ? PyObject_CallMethod(thread_module.get(), "_get_main_thread_ident", nullptr) : nullptr);
  if (ident && PyLong_Check(ident.get())) {
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
    main = main_ident == PyThread_get_thread_ident();
  }
  PyErr_Clear();  // anything the look-up raised: taken as the main thread
  PyErr_SetRaisedException(pending);
  return main;
}

void* release_interpreter_lock() noexcept {
  t_released_in_shutdown = Py_IsFinalizing();
  t_runs_signal_handlers = on_main_thread();
  return PyEval_SaveThread();
}

// Both may not return: see base/interrupt.hpp on a thread ended where it takes the lock back.
bool try_resume_interpreter_lock(void* state) {
  if (!t_runs_signal_handlers || lock_is_lost()) return false;
  PyEval_RestoreThread(static_cast<PyThreadState*>(state));
  return true;
}

void resume_interpreter_lock(void* state) {
  if (lock_is_lost()) {
    for (;;) ::pause();
  }
  PyEval_RestoreThread(static_cast<PyThreadState*>(state));
}

}  // namespace

const BlockingHooks kInterpreterLockHooks{release_interpreter_lock, try_resume_interpreter_lock,
                                          resume_interpreter_lock};

void annotate_argument_error(const char* name) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* text = PyObject_Str(exc);
  if (!text) {
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text);
  Py_DECREF(text);
  Py_DECREF(exc);
}

// ---- deferred releases ----
//
// A foreign handle may be dropped on a worker thread while the calling thread holds the interpreter
// lock and waits for that worker: taking the lock there would deadlock. Such releases are queued and
// applied on the next entry into the module.

namespace {

struct Deferred {
  void* pointer;
  bool is_buffer;
};

std::mutex g_queue_mutex;
std::vector<Deferred> g_queue;
std::atomic<bool> g_pending{false};

void release_now(const Deferred& d) {
  if (d.is_buffer) {
    auto* view = static_cast<Py_buffer*>(d.pointer);
    PyBuffer_Release(view);
    delete view;
  } else {
    Py_DECREF(static_cast<PyObject*>(d.pointer));
  }
}

void release_or_defer(Deferred d) {
  if (Py_IsInitialized() && PyGILState_Check()) {
    release_now(d);
    return;
  }
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  g_queue.push_back(d);
  g_pending.store(true, std::memory_order_release);
}

void retain_object(void* object) { Py_INCREF(static_cast<PyObject*>(object)); }
void release_object(void* object) { release_or_defer({object, false}); }
void release_buffer(void* view) { release_or_defer({view, true}); }

[[maybe_unused]] const bool g_hooks_installed = [] {
  install_foreign_hooks({retain_object, release_object, release_buffer});
  return true;
}();

}  // namespace

void drain_deferred_releases() noexcept {
  if (!g_pending.load(std::memory_order_acquire)) return;
  std::vector<Deferred> batch;
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    batch.swap(g_queue);
    g_pending.store(false, std::memory_order_release);
  }
  for (const Deferred& d : batch) release_now(d);
}

}  // namespace marrowdale::py
