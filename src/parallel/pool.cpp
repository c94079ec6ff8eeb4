// The worker pool: a oneTBB task arena created on first use, and the calling thread's wait on it.
//
// A loop started outside the pool is handed to the arena whole, and the calling thread waits for
// it on a condition variable instead of inside the scheduler: every few milliseconds it wakes to
// run its call's interruption check, which it alone may run. The arena has one slot per worker and
// none kept for outside threads, so the workers alone make up the configured parallelism. A loop
// started inside an item (a nested loop) runs on the scheduler directly, as work of the same call.
#include "parallel/pool.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace marrowdale::parallel {

namespace {

int configured_workers() {
  if (const char* text = std::getenv("MARROWDALE_NUM_THREADS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= 4096) return static_cast<int>(value);
  }
  return tbb::info::default_concurrency();
}

struct Pool {
  explicit Pool(int workers)
      : parallelism(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers) + 1),
        arena(workers, 0) {}
  // The scheduler starts at most (allowed parallelism - 1) workers; the calling thread counts as the
  // extra one although it only waits.
  tbb::global_control parallelism;
  tbb::task_arena arena;
};

// Never destroyed: workers may still be winding down while the process exits.
Pool& pool() {
  static Pool* instance = new Pool(configured_workers());
  return *instance;
}

// True while this thread runs an item of the pool: a loop started there is nested.
thread_local bool t_in_pool = false;

class InPool {
 public:
  explicit InPool(InterruptibleCall* call) noexcept : work_(call), saved_(t_in_pool) { t_in_pool = true; }
  ~InPool() { t_in_pool = saved_; }
  InPool(const InPool&) = delete;
  InPool& operator=(const InPool&) = delete;

 private:
  WorkForCall work_;
  bool saved_;
};

// How often a waiting calling thread runs its call's check.
constexpr auto kWaitCheckInterval = std::chrono::milliseconds(4);

// Work handed to the arena that the calling thread waits for.
class PendingWork {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
  }
  // Notifies under the lock, so that the waiter (whose stack holds this object) cannot return
  // before the notification is done.
  void finish_one() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--pending_ == 0) done_.notify_one();
  }
  // Waits until every piece has finished. A check that stops the call is only recorded in the
  // call: its workers then end early, and the caller throws after this returns.
  void wait(InterruptibleCall* call) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (pending_ != 0) {
      if (done_.wait_for(lock, kWaitCheckInterval, [this] { return pending_ == 0; })) break;
      if (!call || !on_calling_thread()) continue;
      lock.unlock();
      try {
        call->check_now();
      } catch (const Interrupted&) {
      }
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t pending_ = 0;
};

void throw_if_stopped(const InterruptibleCall* call) {
  if (call && call->stop_requested()) throw Interrupted{};
}

}  // namespace

std::size_t worker_count() { return static_cast<std::size_t>(pool().arena.max_concurrency()); }

void parallel_for_ranges(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  InterruptibleCall* const call = current_call();
  const auto run_piece = [&](const tbb::blocked_range<std::size_t>& r) {
    if (call && call->stop_requested()) return;
    InPool in_pool(call);
    body(r.begin(), r.end());
  };
  if (t_in_pool) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), run_piece);
    throw_if_stopped(call);
    return;
  }
  PendingWork pending;
  std::exception_ptr error;
  pending.add();
  pool().arena.enqueue([&] {
    try {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), run_piece);
    } catch (...) {
      error = std::current_exception();
    }
    pending.finish_one();
  });
  pending.wait(call);
  throw_if_stopped(call);
  if (error) std::rethrow_exception(error);
}

void produce_and_consume(std::size_t n, const std::function<void(std::size_t)>& produce,
                         const std::function<void(std::size_t)>& consume) {
  if (n == 0) return;
  InterruptibleCall* const call = current_call();
  if (t_in_pool) {
    tbb::task_group group;
    for (std::size_t i = 0; i < n; ++i) {
      produce(i);
      group.run([&consume, i] { consume(i); });
    }
    group.wait();
    return;
  }
  PendingWork pending;
  std::mutex error_mutex;
  std::exception_ptr error;  // a consume that broke its promise not to throw
  try {
    for (std::size_t i = 0; i < n; ++i) {
      interruption_point();
      produce(i);
      pending.add();
      pool().arena.enqueue([&, i] {
        if (!call || !call->stop_requested()) {
          try {
            InPool in_pool(call);
            consume(i);
          } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
          }
        }
        pending.finish_one();
      });
    }
  } catch (const Interrupted&) {
  }
  pending.wait(call);
  throw_if_stopped(call);
  if (error) std::rethrow_exception(error);
}

}  // namespace marrowdale::parallel
