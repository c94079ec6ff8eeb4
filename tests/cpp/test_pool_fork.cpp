// A process forked while a pool loop runs (a check on the calling thread forks, as a Python signal
// handler may): the child finishes the loop on its calling thread, running again the item a worker
// of the parent held, or refuses with LostWork when the loop's items may not run twice; it never
// waits for the parent's workers. Each child reports through its exit status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/interrupt.hpp"
#include "base/panic.hpp"
#include "parallel/pool.hpp"

namespace marrowdale {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<pid_t> g_forked{-1};  // fork()'s answer once the check has forked: 0 in the child
// Set only around the forking item's own check: the loop's other checks (the first of the call
// comes as soon as it starts taking pieces) must not fork before a worker holds an item.
std::atomic<bool> g_fork_armed{false};

// When set, the child's checks after the one that forked stop its call: a stop pending in the
// child when the fork returns, as a signal that the forking handler sent would be.
std::atomic<bool> g_child_stops{false};

struct ChildStopped {};

void fork_once() {
  if (g_child_stops.load() && g_forked.load() == 0) throw ChildStopped{};
  if (g_fork_armed.load() && g_forked.load() == -1) g_forked = fork();
}

void nap() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Forks inside a two-item loop while a worker holds one item, then: in the child, `child()` gives
// its exit status; in the parent, the child's exit status (-1 if it had not ended within minutes).
// With `child_stops`, the child's checks after the one that forked throw ChildStopped.
template <class Loop, class Child>
int status_of_child_forked_in(Loop&& loop, Child&& child, bool child_stops = false) {
  const pid_t parent = getpid();
  const auto give_up = Clock::now() + std::chrono::seconds(120);  // only a hang gets this far
  std::atomic<bool> worker_started{false};
  g_forked = -1;
  g_fork_armed = false;
  g_child_stops = child_stops;
  auto item = [&](std::size_t) {
    if (getpid() != parent) return;  // the child, running again the item it lost
    if (on_calling_thread()) {       // waits for a worker to hold the other item, then forks
      while (!worker_started && Clock::now() < give_up) nap();
      g_fork_armed = true;
      interruption_point_now();
      g_fork_armed = false;
    } else {
      worker_started = true;
      while (g_forked.load() == -1 && Clock::now() < give_up) nap();
    }
  };
  try {
    InterruptibleCall call(fork_once);
    run_interruptible(call, [&] { loop(item); });
  } catch (...) {
    if (getpid() != parent) _exit(child(std::current_exception()));
    throw;
  }
  if (getpid() != parent) _exit(child(nullptr));
  const pid_t pid = g_forked.load();
  if (pid <= 0) return -2;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    nap();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PoolFork, AChildForkedInsideALoopRunsAgainTheItemAWorkerOfItsParentHeld) {
  if (parallel::worker_count() < 2) GTEST_SKIP() << "needs a worker besides the calling thread";
  std::vector<int> out(2, 0);
  const int status = status_of_child_forked_in(
      [&](auto& item) {
        parallel::parallel_for(out.size(), [&](std::size_t i) {
          item(i);
          out[i] = static_cast<int>(i) + 1;
        });
      },
      [&](std::exception_ptr failure) { return !failure && out == std::vector<int>{1, 2} ? 0 : 1; });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
}

TEST(PoolFork, AChildForkedInsideALoopWhoseItemsMayNotRunTwiceRefuses) {
  if (parallel::worker_count() < 2) GTEST_SKIP() << "needs a worker besides the calling thread";
  const int status = status_of_child_forked_in(
      [&](auto& item) { parallel::parallel_for(2, item, parallel::Rerun::refused); },
      [&](std::exception_ptr failure) {
        try {
          if (failure) std::rethrow_exception(failure);
        } catch (const LostWork&) {
          return 0;
        } catch (...) {
        }
        return 1;
      });
  EXPECT_EQ(status, 0);
}

// A child whose stop is pending when its loop would refuse ends with the stop: the refusal runs the
// call's check first, due or not (the check that forked ran a moment before), in a loop and in one
// that consumes pieces as they are produced.
TEST(PoolFork, AChildForkedInsideALoopWhoseItemsMayNotRunTwiceStopsWhenItsStopIsPending) {
  if (parallel::worker_count() < 2) GTEST_SKIP() << "needs a worker besides the calling thread";
  auto ends_with_the_stop = [](std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const ChildStopped&) {
      return 0;
    } catch (const LostWork&) {
      return 2;
    } catch (...) {
    }
    return 1;
  };
  auto items = [](auto& item) { parallel::parallel_for(2, item, parallel::Rerun::refused); };
  auto pieces = [](auto& item) {
    parallel::produce_and_consume(2, [](std::size_t) {}, [&item](std::size_t i) { item(i); });
  };
  EXPECT_EQ(status_of_child_forked_in(items, ends_with_the_stop, true), 0);
  EXPECT_EQ(status_of_child_forked_in(pieces, ends_with_the_stop, true), 0);
}

}  // namespace
}  // namespace marrowdale
