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
#pragma once

#include <atomic>
#include <chrono>
#include <exception>

namespace marrowdale {

using InterruptCheck = void (*)();

inline void check_interrupt(InterruptCheck check) {
  if (check) check();
}

// Thrown where the work of a stopped call ends early.
struct Interrupted {};

class InterruptibleCall {
 public:
  // Opens the call on this thread (inside any call already open there); `check` may be null.
  explicit InterruptibleCall(InterruptCheck check) noexcept;
  ~InterruptibleCall();
  InterruptibleCall(const InterruptibleCall&) = delete;
  InterruptibleCall& operator=(const InterruptibleCall&) = delete;

  bool stop_requested() const noexcept { return stop_.load(std::memory_order_relaxed); }

  // Runs the check (calling thread only). When it throws, the call is stopped with that exception
  // as its reason and Interrupted is thrown.
  void check_now();

  // Where an Interrupted is caught at the call's end: throws the reason instead.
  [[noreturn]] void rethrow_reason() const;

 private:
  friend void interruption_point();
  void check_when_due();

  InterruptCheck check_;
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
