// Interruptible calls without Python: a check that throws stops the pool's loops (run between the
// calling thread's own items, and while it waits for the workers' last ones) and the one long scan
// of a brute-force index; the call's own exception comes back in place of Interrupted, and the pool
// serves the next loop as usual. A blocking section gives up what the call's hooks hold (the
// interpreter lock) on its calling thread only, and the check takes it back for its run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <thread>
#include <vector>

#include <pthread.h>


#include "base/interrupt.hpp"
#include "parallel/pool.hpp"
#include "spatial_testing.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;

// What the test's check throws, as the binding's check throws its own error.
struct Stop {};

std::atomic<int> g_checks{0};

void stop_at_once() {
  ++g_checks;
  throw Stop{};
}

void never_stop() { ++g_checks; }

TEST(Interrupt, ACheckThatThrowsStopsAPoolLoopAndItsExceptionComesBack) {
  constexpr std::size_t n = std::size_t{1} << 20;  // 50 µs each: seconds of work on any pool
  std::atomic<std::size_t> ran{0};
  {
    InterruptibleCall call(stop_at_once);
    EXPECT_THROW(run_interruptible(call,
                                   [&] {
                                     parallel::parallel_for(n, [&](std::size_t) {
                                       ran.fetch_add(1, std::memory_order_relaxed);
                                       std::this_thread::sleep_for(std::chrono::microseconds(50));
                                     });
                                   }),
                 Stop);
  }
  EXPECT_LT(ran.load(), n / 2);
  // The pool is free again, and a call whose check never throws runs every item.
  std::vector<std::size_t> out(5000, 0);
  InterruptibleCall call(never_stop);
  run_interruptible(call, [&] { parallel::parallel_for(out.size(), [&](std::size_t i) { out[i] = i + 1; }); });
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i + 1);
}

// The calling thread, out of items while a worker runs a long one, goes on checking as it waits.
std::atomic<bool> g_stop_now{false};

void stop_when_asked() {
  if (g_stop_now.load()) throw Stop{};
}

TEST(Interrupt, ALongItemOnAWorkerDoesNotHideAStop) {
  if (parallel::worker_count() < 2) GTEST_SKIP() << "needs a worker besides the calling thread";
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(60);  // only a hang gets this far
  const auto nap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  std::atomic<bool> worker_item_started{false};
  std::atomic<bool> caller_item_done{false};
  g_stop_now = false;
  InterruptibleCall call(stop_when_asked);
  EXPECT_THROW(run_interruptible(call,
                                 [&] {
                                   parallel::parallel_for(2, [&](std::size_t) {
                                     if (on_calling_thread()) {  // leaves the other item to a worker
                                       while (!worker_item_started && Clock::now() < give_up) nap();
                                       caller_item_done = true;
                                       return;
                                     }
                                     worker_item_started = true;
                                     while (!caller_item_done && Clock::now() < give_up) nap();
                                     // The stop comes once the calling thread has (most likely) begun
                                     // to wait; the item runs until it is seen.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     g_stop_now = true;
                                     while (!call.stop_requested() && Clock::now() < give_up) nap();
                                   });
                                 }),
               Stop);
}

TEST(Interrupt, ProduceAndConsumeStopsProducing) {
  constexpr std::size_t n = 100000;
  std::atomic<std::size_t> produced{0};
  InterruptibleCall call(stop_at_once);
  EXPECT_THROW(run_interruptible(call,
                                 [&] {
                                   parallel::produce_and_consume(
                                       n, [&](std::size_t) { produced.fetch_add(1); }, [](std::size_t) {});
                                 }),
               Stop);
  EXPECT_LT(produced.load(), n);
}

TEST(Interrupt, TheOneLeafOfABruteForceIndexIsScannedInInterruptibleRuns) {
  const std::size_t n = 3 * spatial::kScanRunPoints;
  const std::vector<double> values = random_values<double>(n, 2, 7);
  const auto index = spatial::BruteForce<double>::build(matrix_of<double>(n, 2, values), spatial::DistanceMetric::Euclidean);
  const double q[2] = {0.5, 0.5};
  g_checks = 0;
  InterruptibleCall call(stop_at_once);
  EXPECT_THROW(run_interruptible(call, [&] { return spatial::query_knn(index, q, 3); }), Stop);
  EXPECT_EQ(g_checks.load(), 1);
}

TEST(Interrupt, WithoutACallNothingIsChecked) {
  g_checks = 0;
  std::vector<int> out(3000, 0);
  parallel::parallel_for(out.size(), [&](std::size_t i) { out[i] = 1; });
  interruption_point();
  for (int v : out) ASSERT_EQ(v, 1);
  EXPECT_EQ(g_checks.load(), 0);
}

// A stand-in for the interpreter lock: 1 while the calling thread holds it.
int g_lock_held = 1;
int g_held_during_check = -1;
bool g_check_stops = false;

void* release_lock() noexcept {
  --g_lock_held;
  return &g_lock_held;
}
void resume_lock(void* token) {
  EXPECT_EQ(token, &g_lock_held);
  ++g_lock_held;
}
bool g_lock_out_of_reach = false;
bool try_resume_lock(void* token) {
  if (g_lock_out_of_reach) return false;
  resume_lock(token);
  return true;
}
void check_holding_lock() {
  g_held_during_check = g_lock_held;
  if (g_check_stops) throw Stop{};
}

const BlockingHooks kLockHooks{release_lock, try_resume_lock, resume_lock};

TEST(Interrupt, ABlockingSectionGivesUpTheLockThatItsChecksTakeBack) {
  g_lock_held = 1;
  g_check_stops = false;
  InterruptibleCall call(check_holding_lock, &kLockHooks);
  while_blocking([&] {
    EXPECT_EQ(g_lock_held, 0);
    while_blocking([&] { EXPECT_EQ(g_lock_held, 0); });  // nothing more to give up
    EXPECT_EQ(g_lock_held, 0);
    g_held_during_check = -1;
    interruption_point_now();
    EXPECT_EQ(g_held_during_check, 1);
    EXPECT_EQ(g_lock_held, 0);
  });
  EXPECT_EQ(g_lock_held, 1);
  // Where the lock can't be taken back for a check, the check is skipped and the wait goes on.
  while_blocking([&] {
    g_lock_out_of_reach = true;
    g_held_during_check = -1;
    interruption_point_now();
    g_lock_out_of_reach = false;
    EXPECT_EQ(g_held_during_check, -1);
    EXPECT_EQ(g_lock_held, 0);
  });
  EXPECT_EQ(g_lock_held, 1);
  // A check that stops the call leaves the lock taken back, once, for the unwinding.
  g_check_stops = true;
  g_held_during_check = -1;
  EXPECT_THROW(run_interruptible(call, [&] { while_blocking([&] { interruption_point_now(); }); }), Stop);
  EXPECT_EQ(g_held_during_check, 1);
  EXPECT_EQ(g_lock_held, 1);
  g_check_stops = false;
}

TEST(Interrupt, AFailureInsideABlockingSectionGoesOnWithTheLockTakenBack) {
  g_lock_held = 1;
  InterruptibleCall call(never_stop, &kLockHooks);
  int held_when_caught = -1;
  try {
    while_blocking([&]() -> int { throw std::runtime_error("disk gone"); });
  } catch (const std::runtime_error&) {
    held_when_caught = g_lock_held;
  }
  EXPECT_EQ(held_when_caught, 1);
  EXPECT_EQ(while_blocking([&] { return g_lock_held; }), 0);
  EXPECT_EQ(g_lock_held, 1);
}

TEST(Interrupt, ABlockingSectionGivesUpNothingOnAWorkerOrWithoutHooks) {
  g_lock_held = 1;
  {
    InterruptibleCall call(never_stop);  // no hooks
    while_blocking([&] { EXPECT_EQ(g_lock_held, 1); });
  }
  InterruptibleCall call(never_stop, &kLockHooks);
  std::thread worker([&] {
    WorkForCall working(&call);
    while_blocking([&] { EXPECT_EQ(g_lock_held, 1); });
  });
  worker.join();
  EXPECT_EQ(g_lock_held, 1);
  while_blocking([&] { EXPECT_EQ(g_lock_held, 0); });  // the calling thread's own
  EXPECT_EQ(g_lock_held, 1);
}

// The interpreter ends a thread that asks for the lock once it shuts down, by the C library's
// thread exit: a forced unwinding that must pass every frame between the hook and the thread's
// start, running their destructors, without the process aborting.
struct ThreadExitRun {
  bool body_throws = false;
  bool end_in_check = false;  // ended by a check's taking back rather than the section's end
  std::atomic<int> destroyed{0};
  std::atomic<bool> returned{false};
};
ThreadExitRun* g_exit_run = nullptr;

void* give_up() noexcept { return nullptr; }
[[noreturn]] void end_thread(void*) { ::pthread_exit(nullptr); }
bool end_thread_for_check(void* token) { end_thread(token); }
void run_nothing() {}

struct CountsDestruction {
  ~CountsDestruction() { ++g_exit_run->destroyed; }
};

MARROWDALE_LETS_THREAD_EXIT_THROUGH void* thread_ended_while_taking_back(void*) {
  const BlockingHooks hooks{give_up, end_thread_for_check, end_thread};
  ThreadExitRun& run = *g_exit_run;
  InterruptibleCall call(run_nothing, &hooks);
  CountsDestruction outside;
  try {
    run_interruptible(call, [&] {
      while_blocking([&] {
        CountsDestruction inside;
        if (run.end_in_check) interruption_point_now();
        if (run.body_throws) throw std::runtime_error("read failed");
      });
    });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  run.returned = true;
  return nullptr;
}

TEST(Interrupt, AThreadEndedWhereItTakesTheLockBackUnwindsThroughABlockingSection) {
  for (const auto& [throws, in_check] : {std::pair{false, false}, {true, false}, {false, true}}) {
    ThreadExitRun run;
    run.body_throws = throws;
    run.end_in_check = in_check;
    g_exit_run = &run;
    pthread_t thread;
    ASSERT_EQ(::pthread_create(&thread, nullptr, thread_ended_while_taking_back, nullptr), 0);
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
    EXPECT_FALSE(run.returned.load());
    EXPECT_EQ(run.destroyed.load(), 2) << "body throws: " << throws << ", ended in a check: " << in_check;
  }
  g_exit_run = nullptr;
}

}  // namespace
}  // namespace marrowdale
