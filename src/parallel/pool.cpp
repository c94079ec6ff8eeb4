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
// directly, as work of the same call, except one started by the calling thread, which shares it
// out as above: that thread never waits inside the scheduler while other work is about, since what
// it would pick up there might run its check.
//
// Workers exist only in the process that started them. A process forked from one whose pool had
// started (or was starting) runs every loop on its calling thread alone, and never touches the
// scheduler state it inherited; the parent's pool goes on as before. Only the calling thread runs
// a check, and so a Python signal handler, which may fork: a process can be forked in the middle
// of a loop, whose calling thread then finds the count of forks changed since the loop began. A
// helper writes the start of the piece it takes into its own slot before taking it and clears the
// slot once the piece is done; the pieces the slots name are those lost with the parent's threads,
// which the calling thread runs again (or, for a loop whose items may not run twice, refuses to),
// leaving the loop's lock, its helper tasks and the arena's wait alone, since threads it does not
// have may hold them.
#include "parallel/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "base/panic.hpp"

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
std::atomic<std::uint64_t> g_forks{0};  // forks that made this process (or its forebears) a child

void note_fork_in_child() noexcept {
  g_forks.fetch_add(1, std::memory_order_relaxed);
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

// No piece: a helper slot between pieces.
constexpr std::size_t kNoPiece = std::numeric_limits<std::size_t>::max();

// The piece a helper is working on, where a forked child can find it; a cache line each, so that
// helpers do not contend for them.
struct alignas(64) HelperSlot {
  std::atomic<std::size_t> begin{kNoPiece};
  bool busy = false;  // a helper holds the slot; changed under the loop's mutex
};

// Pieces a thread alone works through, so that its check runs between them.
constexpr std::size_t kPiecesAlone = 64;

// What a loop shares between its calling thread and its helper tasks. A helper that starts once the
// calling thread has begun its final wait (its worker was slow to wake) finds the loop closed and
// leaves at once: the wait need only cover the helpers at work.
class Loop {
 public:
  // Pieces of `size` items (0: guided sizes for `threads` threads) over the first `available`
  // items, and over more as make_available says; slots for `threads` helpers at work at once.
  Loop(const PieceWork& work, InterruptibleCall* call, std::size_t threads, std::size_t size, std::size_t available,
       Rerun rerun)
      : work_(&work),
        call_(call),
        divisor_(threads * kGuidedShare),
        size_(size),
        rerun_(rerun),
        forks_(g_forks.load(std::memory_order_relaxed)),
        slot_count_(threads),
        slots_(std::make_unique<HelperSlot[]>(threads)),
        available_(available) {}

  void make_available(std::size_t n) noexcept { available_.store(n, std::memory_order_release); }

  // True in a process forked since the loop began, whose calling thread is the only one left.
  bool forked() const noexcept { return g_forks.load(std::memory_order_relaxed) != forks_; }

  // The next piece of the items available, or an empty one when none is left or the loop is ending
  // (the call stopped, an item failed). A helper names its slot, which shows the piece from before
  // the piece is taken: a fork in between may have a child run an untaken piece twice, never lose
  // a taken one.
  Piece take(HelperSlot* slot = nullptr) noexcept {
    if (failed_.load(std::memory_order_acquire) || (call_ && call_->stop_requested())) return {};
    std::size_t begin = next_.load(std::memory_order_relaxed);
    for (;;) {
      const std::size_t limit = available_.load(std::memory_order_acquire);
      if (begin >= limit) {
        if (slot) slot->begin.store(kNoPiece, std::memory_order_relaxed);
        return {};
      }
      const Piece piece = piece_at(begin, limit);
      if (slot) slot->begin.store(begin, std::memory_order_relaxed);
      if (next_.compare_exchange_weak(begin, piece.end, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return piece;
      }
    }
  }

  // Runs one piece as work of the loop's call; a failure is kept and ends the loop.
  void run(Piece piece) noexcept {
    try {
      InPool in_pool(call_);
      (*work_)(piece.begin, piece.end);
    } catch (...) {
      // In a forked child the lock may be held by a thread the child does not have, and the
      // calling thread is alone there.
      std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
      if (!forked()) lock.lock();
      if (!failure_) failure_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
  }

  // A helper task: takes pieces until none is left, unless the loop has closed before it started
  // (or every slot is held, by helpers of this loop nested in one another's pieces, which finish
  // the loop without this one).
  void help() noexcept {
    HelperSlot* slot = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      for (std::size_t h = 0; h < slot_count_ && !slot; ++h) {
        if (!slots_[h].busy) slot = &slots_[h];
      }
      if (!slot) return;
      slot->busy = true;
      active_.fetch_add(1, std::memory_order_relaxed);
    }
    for (Piece piece = take(slot); !piece.empty(); piece = take(slot)) {
      run(piece);
      slot->begin.store(kNoPiece, std::memory_order_release);  // after the piece's writes
    }
    std::lock_guard<std::mutex> lock(mutex_);
    slot->busy = false;
    if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1 && closed_) done_.notify_one();
  }

  // The calling thread, once it finds no piece left: admits no further helper and waits for those
  // at work. A check that stops the call is only recorded in the call: the helpers then take no
  // further piece, and the caller throws after this returns. In a process forked since the loop
  // began, the calling thread runs the pieces lost with the parent's helpers instead.
  void close_and_wait() {
    if (forked()) return finish_alone();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    const auto watch_until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= watch_until) {
        if (sleep_until_done()) finish_alone();
        return;
      }
      cpu_relax();
    }
  }

  // After close_and_wait: the call's stop first, else the first failure of an item.
  void rethrow() const {
    if (call_ && call_->stop_requested()) throw Interrupted{};
    if (failed_.load(std::memory_order_acquire) && failure_) std::rethrow_exception(failure_);
  }

 private:
  bool done() const noexcept { return active_.load(std::memory_order_acquire) == 0; }

  Piece piece_at(std::size_t begin, std::size_t limit) const noexcept {
    const std::size_t size = size_ != 0 ? std::min(size_, limit - begin)
                                        : std::max<std::size_t>(1, (limit - begin) / divisor_);
    return {begin, begin + size};
  }

  // True when the process forked during a check: the lock is then left alone.
  bool sleep_until_done() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
      if (done_.wait_for(lock, kWaitCheckInterval, [this] { return done(); })) break;
      if (!call_ || !on_calling_thread()) continue;
      lock.unlock();
      try {
        call_->check_now();
      } catch (const Interrupted&) {
      }
      if (forked()) return true;
      lock.lock();
    }
    return false;
  }

  // In a process forked while the loop ran, on its calling thread: the pieces that helpers had
  // taken and not finished, which no thread here will finish, run again on this thread in short
  // runs with the call's check between them; or, when the items may not run twice, LostWork,
  // unless the call is stopped.
  void finish_alone() {
    if (failed_.load(std::memory_order_acquire)) return;
    std::vector<Piece> lost;
    for (std::size_t h = 0; h < slot_count_; ++h) {
      const std::size_t begin = slots_[h].begin.load(std::memory_order_acquire);
      if (begin != kNoPiece) lost.push_back(piece_at(begin, available_.load(std::memory_order_acquire)));
    }
    if (lost.empty()) return;
    if (rerun_ == Rerun::refused) {
      // A stop comes first, as it does where the pieces run again. The check that forked, or a
      // nested loop's, may have stopped the call already; or the stop is pending, a signal the
      // handler that forked sent to the child, and no check has run since: the check runs now,
      // due or not. A stopped call returns here, and the caller throws Interrupted.
      try {
        interruption_point_now();
      } catch (const Interrupted&) {
        return;
      }
      throw LostWork(
          "the process forked in the middle of a parallel loop, and the part of it that the "
          "parent's worker threads held cannot be run again here");
    }
    for (const Piece piece : lost) {
      const std::size_t step = std::max<std::size_t>(1, (piece.end - piece.begin) / kPiecesAlone);
      for (std::size_t at = piece.begin; at < piece.end;) {
        if (!detail::call_goes_on() || failed_.load(std::memory_order_relaxed)) return;
        const std::size_t to = std::min(piece.end, at + step);
        run({at, to});
        at = to;
      }
    }
  }

  const PieceWork* work_;  // valid until the loop closes
  InterruptibleCall* const call_;
  const std::size_t divisor_;
  const std::size_t size_;
  const Rerun rerun_;
  const std::uint64_t forks_;  // g_forks when the loop began
  const std::size_t slot_count_;
  const std::unique_ptr<HelperSlot[]> slots_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> available_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::atomic<std::size_t> active_{0};  // helpers at work; changed under the mutex
  bool closed_ = false;
  std::exception_ptr failure_;
};

// The helper tasks of one loop. A process forked while they ran leaves them as they are: some may
// be held by threads it does not have, so that waiting for them, or destroying the group (which
// waits), would never return; there the group is never destroyed.
class Helpers {
 public:
  explicit Helpers(const Loop& loop) : loop_(loop), group_() {}
  ~Helpers() {
    if (!loop_.forked()) group_.~task_group();
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  // Spawns a helper for the loop; none in a forked child, which must not touch the scheduler.
  void spawn(Loop& loop) {
    if (!loop_.forked()) group_.run([&loop] { loop.help(); });
  }
  void wait() {
    if (!loop_.forked()) group_.wait();
  }

 private:
  const Loop& loop_;
  union {
    tbb::task_group group_;
  };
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

// A loop in a process without workers: every piece on this thread.
void run_alone(std::size_t n, const PieceWork& body) {
  InterruptibleCall* const call = current_call();
  Loop loop(body, call, 1, std::max<std::size_t>(1, n / kPiecesAlone), n, Rerun::allowed);
  take_part(loop);
  loop.rethrow();
}

// Runs a loop on the pool: start(helpers) spawns its helpers (and may produce its pieces), then the
// calling thread takes pieces and waits for the helpers at work; all in an isolated region, so
// that the calling thread, waiting for its helper tasks, runs none but them. A loop started inside
// an item on the calling thread is in the arena already.
template <class Start>
void share_out(Pool& pool, Loop& loop, Start&& start) {
  auto body = [&] {
    tbb::this_task_arena::isolate([&] {
      Helpers helpers(loop);
      start(helpers);
      take_part(loop);
      loop.close_and_wait();
      helpers.wait();  // only helpers that found the loop closed are left
    });
  };
  if (t_in_pool) {
    body();
  } else {
    pool.arena.execute(body);
  }
}

// A loop started inside an item on a worker runs on the scheduler directly; one started on the
// calling thread is shared out like any other (see the file's head).
bool nested_on_worker() noexcept { return t_in_pool && !on_calling_thread(); }

}  // namespace

std::size_t worker_count() {
  const Pool* const pool = pool_here();
  return pool ? pool->threads : 1;
}

void parallel_for_ranges(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body, Rerun rerun) {
  if (n == 0) return;
  Pool* const pool = pool_here();
  if (!pool) return run_alone(n, body);
  InterruptibleCall* const call = current_call();
  if (nested_on_worker()) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      if (call && call->stop_requested()) return;
      InPool in_pool(call);
      body(r.begin(), r.end());
    });
    throw_if_stopped(call);
    return;
  }
  Loop loop(body, call, pool->threads, 0, n, rerun);
  share_out(*pool, loop, [&](Helpers& helpers) {
    for (std::size_t h = 1; h < std::min(pool->threads, n); ++h) helpers.spawn(loop);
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
  if (nested_on_worker()) {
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
  Loop loop(work, call, pool->threads, 1, 0, Rerun::refused);
  share_out(*pool, loop, [&](Helpers& helpers) {
    // Each piece produced may go to a helper; the calling thread consumes what is left at the end.
    for (std::size_t i = 0; i < n && detail::call_goes_on(); ++i) {
      produce(i);
      loop.make_available(i + 1);
      if (pool->threads > 1) helpers.spawn(loop);
    }
  });
  loop.rethrow();
}

}  // namespace marrowdale::parallel
