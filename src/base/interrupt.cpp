// The per-thread record of the call being worked on, and the calling thread's paced check.
#include "base/interrupt.hpp"

namespace marrowdale {

namespace {

// The check costs little, but a loop point may come every few hundred nanoseconds: the calling
// thread runs it once this much time has passed since the last one (at the first point of a call
// at once: a call is opened on every entry into the module, so opening one reads no clock).
constexpr auto kCheckInterval = std::chrono::milliseconds(2);

struct ThreadCall {
  InterruptibleCall* call = nullptr;
  bool owner = false;  // this thread opened `call`
};

thread_local ThreadCall t_call;

}  // namespace

InterruptibleCall::InterruptibleCall(InterruptCheck check, const BlockingHooks* blocking) noexcept
    : check_(check), blocking_(blocking), outer_(t_call.call), outer_owned_(t_call.owner) {
  t_call = {this, true};
}

InterruptibleCall::~InterruptibleCall() { t_call = {outer_, outer_owned_}; }

MARROWDALE_LETS_THREAD_EXIT_THROUGH void InterruptibleCall::check_now() {
  last_check_ = std::chrono::steady_clock::now();
  if (!check_ || stop_requested()) return;
  BlockingSection* const section = section_;
  if (section && !section->try_resume()) return;
  try {
    check_();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended (see interrupt.hpp): no reason to keep
  } catch (...) {
    reason_ = std::current_exception();
    stop_.store(true, std::memory_order_relaxed);
    throw Interrupted{};
  }
  if (section) section->release();
}

void InterruptibleCall::check_when_due() {
  if (std::chrono::steady_clock::now() - last_check_ >= kCheckInterval) check_now();
}

void InterruptibleCall::rethrow_reason() const {
  if (reason_) std::rethrow_exception(reason_);
  throw Interrupted{};
}

BlockingSection::BlockingSection() noexcept {
  const ThreadCall here = t_call;
  if (!here.call || !here.owner || !here.call->blocking_ || here.call->section_) return;
  call_ = here.call;
  call_->section_ = this;
  release();
}

void BlockingSection::end() {
  if (!call_) return;
  resume();
  call_->section_ = nullptr;
  call_ = nullptr;
}

BlockingSection::~BlockingSection() { end(); }

void BlockingSection::release() noexcept {
  if (released_) return;
  token_ = call_->blocking_->release();
  released_ = true;
}

// Both mark the section taken back before they ask for the lock: where the interpreter ends the
// thread instead, the unwinding must not ask again.
bool BlockingSection::try_resume() {
  if (!released_) return true;
  void* const token = std::exchange(token_, nullptr);
  released_ = false;
  if (call_->blocking_->try_resume(token)) return true;
  token_ = token;
  released_ = true;
  return false;
}

void BlockingSection::resume() {
  if (!released_) return;
  void* const token = std::exchange(token_, nullptr);
  released_ = false;
  call_->blocking_->resume(token);
}

InterruptibleCall* current_call() noexcept { return t_call.call; }

bool on_calling_thread() noexcept { return t_call.owner; }

WorkForCall::WorkForCall(InterruptibleCall* call) noexcept : saved_call_(t_call.call), saved_owner_(t_call.owner) {
  // A calling thread that helps with its own call's loop stays its owner.
  if (call != saved_call_) t_call = {call, false};
}

WorkForCall::~WorkForCall() { t_call = {saved_call_, saved_owner_}; }

void interruption_point() {
  const ThreadCall here = t_call;
  if (!here.call) return;
  if (here.call->stop_requested()) throw Interrupted{};
  if (here.owner) here.call->check_when_due();
}

void interruption_point_now() {
  const ThreadCall here = t_call;
  if (!here.call) return;
  if (here.call->stop_requested()) throw Interrupted{};
  if (here.owner) here.call->check_now();
}

}  // namespace marrowdale
