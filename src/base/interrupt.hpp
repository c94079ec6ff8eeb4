// How a long core call lets its caller stop it without the core knowing why.
//
// The binding opens an `InterruptibleCall` on the thread that enters the core, holding its check
// (a function that throws when the call must end: Ctrl-C pending, with KeyboardInterrupt already
// set). Long loops call `interruption_point()` once per row, tree, probe or node, never per
// element. On the calling thread that runs the check every few milliseconds; on the pool's workers
// (which see the call their loop came from) it only reads the call's stop flag. A check that throws
// stops the call: its exception is kept as the call's reason, the flag is set, every thread throws
// `Interrupted` at its next point, and the call's end (`run_interruptible`) turns that back into
// the reason. Work that ends early leaves nothing behind: results are written into objects
// that only a finished call hands out.
//
// A call may also carry the means to let its caller's other threads run while the calling thread
// waits in a system call that can block for good (a FIFO, a pipe, a slow device): the binding's
// hooks give up and take back the interpreter lock. The core runs such a wait through
// `while_blocking`; the check, which needs the lock, takes it back for its run.
//
// Taking the lock back may not return: once the interpreter shuts down, a thread other than the one
// shutting it down is ended where it asks for the lock, by a forced unwinding of its stack (the C
// library's thread exit). Every frame from there up to the interpreter lets it pass: no `noexcept`
// function or destructor on that road, and a `catch (...)` there lets `abi::__forced_unwind`
// through first (swallowing it aborts the process). The lock is therefore taken back by ordinary
// functions, never by a destructor and never while another exception is in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <cxxabi.h>

// On a function whose handler names `abi::__forced_unwind` to let the thread's exit pass: that
// unwinding carries no C++ object, and the undefined-behaviour sanitizer's null check would stop
// at the binding of the handler's reference (to nothing, which the handler never reads).
#define MARROWDALE_LETS_THREAD_EXIT_THROUGH [[gnu::no_sanitize("null")]]

namespace marrowdale {

using InterruptCheck = void (*)();

inline void check_interrupt(InterruptCheck check) {
  if (check) check();
}

// Thrown where the work of a stopped call ends early.
struct Interrupted {};

// What the calling thread gives up while it waits (the interpreter lock): `release` gives it up
// and returns what the others need to take it back. `try_resume` takes it back for a check and
// returns true, or returns false having taken nothing where it can no longer be had (the
// interpreter shutting down) or where the check would do nothing with it (a thread that runs no
// signal handlers): the check is skipped, and the wait goes on to its end. `resume`
// takes it back at the section's end, whatever that needs. Both may end the thread instead of
// returning (see the head of this file), so neither is `noexcept`.
struct BlockingHooks {
  void* (*release)() noexcept;
  bool (*try_resume)(void*);
  void (*resume)(void*);
};

class BlockingSection;

class InterruptibleCall {
 public:
  // Opens the call on this thread (inside any call already open there); `check` and `blocking`
  // may be null (then a blocking section gives nothing up).
  explicit InterruptibleCall(InterruptCheck check, const BlockingHooks* blocking = nullptr) noexcept;
  ~InterruptibleCall();
  InterruptibleCall(const InterruptibleCall&) = delete;
  InterruptibleCall& operator=(const InterruptibleCall&) = delete;

  bool stop_requested() const noexcept { return stop_.load(std::memory_order_relaxed); }

  // Runs the check (calling thread only), inside a blocking section with what it gave up taken
  // back. When it throws, the call is stopped with that exception as its reason and Interrupted is
  // thrown, the section staying resumed for the unwinding.
  void check_now();

  // Where an Interrupted is caught at the call's end: throws the reason instead.
  [[noreturn]] void rethrow_reason() const;

 private:
  friend void interruption_point();
  friend class BlockingSection;
  void check_when_due();

  InterruptCheck check_;
  const BlockingHooks* blocking_;
  BlockingSection* section_ = nullptr;  // the blocking section open on the calling thread
  std::atomic<bool> stop_{false};
  std::exception_ptr reason_;
  std::chrono::steady_clock::time_point last_check_;
  InterruptibleCall* outer_;  // what this thread worked for before the call opened
  bool outer_owned_;
};

// The call whose work this thread is doing, or null (no Python caller: never interrupted).
InterruptibleCall* current_call() noexcept;

// True on the thread that opened the current call (false on workers and where there is none).
bool on_calling_thread() noexcept;

// Makes a pool worker work for `call` for the scope's duration (the previous state comes back).
class WorkForCall {
 public:
  explicit WorkForCall(InterruptibleCall* call) noexcept;
  ~WorkForCall();
  WorkForCall(const WorkForCall&) = delete;
  WorkForCall& operator=(const WorkForCall&) = delete;

 private:
  InterruptibleCall* saved_call_;
  bool saved_owner_;
};

// Throws Interrupted when the current call has been stopped; on the calling thread, runs the check
// when the last one is a few milliseconds old.
void interruption_point();

// The same, with the check run at once on the calling thread: for a blocking system call that a
// signal may have just cut short (EINTR, or a read or write that moved fewer bytes than asked),
// where the signal is most likely the one asking to stop and going on without a look would block
// again, perhaps for good.
void interruption_point_now();

// A stretch of the calling thread's work that may wait in blocking system calls and touches
// nothing of the caller's (no Python object): the caller's other threads run meanwhile, as they do
// while the interpreter's own file objects wait. The check of `interruption_point_now` (and of
// `interruption_point`) takes back what the section gave up for its run and gives it up again
// after (and is skipped where it can't be taken back); a check that throws leaves it taken back,
// so that the unwinding and whatever catches Interrupted hold it as they would outside the
// section. Gives up nothing on a pool worker, without a call, for a call without hooks, or inside
// another section of the same call. Opened and closed by `while_blocking` only.
class BlockingSection {
 public:
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  friend class InterruptibleCall;
  template <class F>
  friend auto while_blocking(F&& body) -> decltype(body());

  BlockingSection() noexcept;
  // Takes back what is still given up: the end of the section, outside any exception's unwinding.
  void end();
  // Only after end(), or after a check that threw and left everything taken back; a section still
  // given up here (which no road leads to) is taken back, at the risk of the lock's loss ending the
  // process rather than this thread.
  ~BlockingSection();
  void release() noexcept;
  bool try_resume();  // for a check: false when nothing could be taken back
  void resume();

  InterruptibleCall* call_ = nullptr;  // null: this section gives nothing up
  void* token_ = nullptr;              // what `resume` needs, while released
  bool released_ = false;
};

namespace detail {
// Runs f() and returns what it threw, or null; the unwinding that ends the thread goes on.
template <class F>
MARROWDALE_LETS_THREAD_EXIT_THROUGH std::exception_ptr failure_of(F&& f) {
  try {
    f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}
}  // namespace detail

// Runs body() inside a blocking section and returns what it returns. Whatever body() throws is
// held until the section has ended, so the lock is taken back on an ordinary road (where the
// interpreter may end the thread) and the exception then goes on with the lock held.
template <class F>
auto while_blocking(F&& body) -> decltype(body()) {
  using Result = decltype(body());
  static_assert(!std::is_reference_v<Result>, "while_blocking returns values");
  BlockingSection section;
  if constexpr (std::is_void_v<Result>) {
    const std::exception_ptr failure = detail::failure_of(body);
    section.end();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    const std::exception_ptr failure = detail::failure_of([&] { result.emplace(body()); });
    section.end();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// Runs body() as the current call's work from its calling thread; an Interrupted that ends it
// becomes the call's reason.
template <class F>
decltype(auto) run_interruptible(InterruptibleCall& call, F&& body) {
  try {
    return body();
  } catch (const Interrupted&) {
    call.rethrow_reason();
  }
}

}  // namespace marrowdale
