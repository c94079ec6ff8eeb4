// The worker pool: a oneTBB task arena created on first use, and how a loop is shared out on it.
//
// A loop started outside the pool is cut into pieces that threads take in turn from a shared
// counter, large ones first. The calling thread enters the arena (so that a loop started inside one
// of its items runs on the same arena's workers), spawns a few helper tasks for the workers to
// steal, and takes pieces itself, running its call's interruption check between them, which it
// alone may run. Once no piece is left it waits for those still running on workers: it watches for
// a moment, then sleeps, waking every few milliseconds to run the check again, so that a long item
// on a worker cannot hide a stop. Only then does it join the helper tasks, which by that time have
// nothing left to do. The arena has one
// slot kept for the calling thread and one per further worker: the configured count is the number
// of threads computing. A loop started inside an item (a nested loop) runs on the scheduler
// directly, as work of the same call.
//
// Workers exist only in the process that started them. A process forked from one whose pool had
// started (or was starting) runs every loop on its calling thread alone, and never touches the
// scheduler state it inherited; the parent's pool goes on as before.
#include "parallel/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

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
  // The scheduler starts at most (allowed parallelism - 1) workers; the calling thread is the
  // last of the configured threads.
  explicit Pool(int threads)
      : threads(static_cast<std::size_t>(threads)),
        parallelism(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads)),
        arena(threads, 1) {}
  const std::size_t threads;
  tbb::global_control parallelism;
  tbb::task_arena arena;
};

// ---- which process owns the pool ----
//
// The first thread to need the pool claims it, then builds it; a fork after the claim, even while
// another thread is still building it or running a loop on it, leaves a child without workers.

std::atomic<bool> g_claimed{false};
std::atomic<bool> g_inherited{false};  // this process is a fork of one that had claimed the pool
std::atomic<Pool*> g_pool{nullptr};    // never destroyed: workers may wind down while the process exits

void note_fork_in_child() noexcept {
  if (g_claimed.load(std::memory_order_relaxed)) g_inherited.store(true, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, note_fork_in_child);

Pool* start_pool() {
  bool expected = false;
  if (g_claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    try {
      Pool* pool = new Pool(configured_workers());
      g_pool.store(pool, std::memory_order_release);
      return pool;
    } catch (...) {
      g_claimed.store(false, std::memory_order_release);
      throw;
    }
  }
  for (;;) {  // another thread of this process is building it
    if (Pool* pool = g_pool.load(std::memory_order_acquire)) return pool;
    if (!g_claimed.load(std::memory_order_acquire)) return start_pool();  // its build failed
    std::this_thread::yield();
  }
}

// The pool of this process, started if needed; null in a process forked after its parent claimed
// the pool: loops there run on the calling thread alone.
Pool* pool_here() {
  if (g_inherited.load(std::memory_order_relaxed)) return nullptr;
  if (Pool* pool = g_pool.load(std::memory_order_acquire)) return pool;
  return start_pool();
}

// ---- pieces of one loop ----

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

// How often the calling thread, left waiting for workers, runs its call's check.
constexpr auto kWaitCheckInterval = std::chrono::milliseconds(4);

// The workers' last pieces of a small loop are often shorter than the time a sleeping thread takes
// to wake on a busy machine: the calling thread watches for them this long before it sleeps. (It
// does not yield the processor meanwhile: on a busy machine a yield can cost a whole time slice.)
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(500);

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A piece takes about 1/kGuidedShare of the items left per thread: large pieces while much is left,
// small ones near the end, where they even out the threads' finishing times. Not too large at the
// start either: a thread descheduled in the middle of its piece holds up the whole loop.
constexpr std::size_t kGuidedShare = 4;

struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const noexcept { return begin == end; }
};

using PieceWork = std::function<void(std::size_t, std::size_t)>;

// What a loop shares between its calling thread and its helper tasks. A helper that starts once the
// calling thread has begun its final wait (its worker was slow to wake) finds the loop closed and
// leaves at once: the wait need only cover the helpers at work.
class Loop {
 public:
  // Pieces of `size` items (0: guided sizes for `threads` threads) over the first `available`
  // items, and over more as make_available says.
  Loop(const PieceWork& work, InterruptibleCall* call, std::size_t threads, std::size_t size, std::size_t available)
      : work_(&work), call_(call), divisor_(threads * kGuidedShare), size_(size), available_(available) {}

  void make_available(std::size_t n) noexcept { available_.store(n, std::memory_order_release); }

  // The next piece of the items available, or an empty one when none is left or the loop is ending
  // (the call stopped, an item failed).
  Piece take() noexcept {
    if (failed_.load(std::memory_order_relaxed) || (call_ && call_->stop_requested())) return {};
    std::size_t begin = next_.load(std::memory_order_relaxed);
    for (;;) {
      const std::size_t limit = available_.load(std::memory_order_acquire);
      if (begin >= limit) return {};
      const std::size_t size = size_ != 0 ? std::min(size_, limit - begin)
                                          : std::max<std::size_t>(1, (limit - begin) / divisor_);
      if (next_.compare_exchange_weak(begin, begin + size, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return {begin, begin + size};
      }
    }
  }

  // Runs one piece as work of the loop's call; a failure is kept and ends the loop.
  void run(Piece piece) noexcept {
    try {
      InPool in_pool(call_);
      (*work_)(piece.begin, piece.end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }

  // A helper task: takes pieces until none is left, unless the loop has closed before it started.
  void help() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      active_.fetch_add(1, std::memory_order_relaxed);
    }
    for (Piece piece = take(); !piece.empty(); piece = take()) run(piece);
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1 && closed_) done_.notify_one();
  }

  // The calling thread, once it finds no piece left: admits no further helper and waits for those
  // at work. A check that stops the call is only recorded in the call: the helpers then take no
  // further piece, and the caller throws after this returns.
  void close_and_wait() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    const auto watch_until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= watch_until) return sleep_until_done();
      cpu_relax();
    }
  }

  // After close_and_wait: the call's stop first, else the first failure of an item.
  void rethrow() const {
    if (call_ && call_->stop_requested()) throw Interrupted{};
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  bool done() const noexcept { return active_.load(std::memory_order_acquire) == 0; }

  void sleep_until_done() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
      if (done_.wait_for(lock, kWaitCheckInterval, [this] { return done(); })) break;
      if (!call_ || !on_calling_thread()) continue;
      lock.unlock();
      try {
        call_->check_now();
      } catch (const Interrupted&) {
      }
      lock.lock();
    }
  }

  const PieceWork* work_;  // valid until the loop closes
  InterruptibleCall* const call_;
  const std::size_t divisor_;
  const std::size_t size_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> available_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::atomic<std::size_t> active_{0};  // helpers at work; changed under the mutex
  bool closed_ = false;
  std::exception_ptr failure_;
};

// The calling thread's share: pieces until none is left or the call is stopped.
void take_part(Loop& loop) {
  while (detail::call_goes_on()) {
    const Piece piece = loop.take();
    if (piece.empty()) return;
    loop.run(piece);
  }
}

void throw_if_stopped(const InterruptibleCall* call) {
  if (call && call->stop_requested()) throw Interrupted{};
}

// Pieces a thread alone works through, so that its check runs between them.
constexpr std::size_t kPiecesAlone = 64;

// A loop in a process without workers: every piece on this thread.
void run_alone(std::size_t n, const PieceWork& body) {
  InterruptibleCall* const call = current_call();
  Loop loop(body, call, 1, std::max<std::size_t>(1, n / kPiecesAlone), n);
  take_part(loop);
  loop.rethrow();
}

}  // namespace

std::size_t worker_count() {
  const Pool* const pool = pool_here();
  return pool ? pool->threads : 1;
}

void parallel_for_ranges(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  Pool* const pool = pool_here();
  if (!pool) return run_alone(n, body);
  InterruptibleCall* const call = current_call();
  if (t_in_pool) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      if (call && call->stop_requested()) return;
      InPool in_pool(call);
      body(r.begin(), r.end());
    });
    throw_if_stopped(call);
    return;
  }
  Loop loop(body, call, pool->threads, 0, n);
  pool->arena.execute([&] {
    tbb::task_group helpers;
    for (std::size_t h = 1; h < std::min(pool->threads, n); ++h) helpers.run([&loop] { loop.help(); });
    take_part(loop);
    loop.close_and_wait();
    helpers.wait();  // only helpers that found the loop closed are left
  });
  loop.rethrow();
}

void produce_and_consume(std::size_t n, const std::function<void(std::size_t)>& produce,
                         const std::function<void(std::size_t)>& consume) {
  if (n == 0) return;
  Pool* const pool = pool_here();
  InterruptibleCall* const call = current_call();
  if (!pool) {
    for (std::size_t i = 0; i < n && detail::call_goes_on(); ++i) {
      produce(i);
      consume(i);
    }
    throw_if_stopped(call);
    return;
  }
  if (t_in_pool) {
    tbb::task_group group;
    for (std::size_t i = 0; i < n; ++i) {
      produce(i);
      group.run([&consume, i] { consume(i); });
    }
    group.wait();
    return;
  }
  const PieceWork work = [&consume](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) consume(i);
  };
  Loop loop(work, call, pool->threads, 1, 0);
  pool->arena.execute([&] {
    tbb::task_group helpers;
    // Each piece produced may go to a helper; the calling thread consumes what is left at the end.
    for (std::size_t i = 0; i < n && detail::call_goes_on(); ++i) {
      produce(i);
      loop.make_available(i + 1);
      if (pool->threads > 1) helpers.run([&loop] { loop.help(); });
    }
    take_part(loop);
    loop.close_and_wait();
    helpers.wait();
  });
  loop.rethrow();
}

}  // namespace marrowdale::parallel
