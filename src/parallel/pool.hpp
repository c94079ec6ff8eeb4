// The process-wide worker pool and its parallel loop.
//
// One work-stealing pool (oneTBB), started by the first parallel loop of the process, with one
// thread per available processor, or MARROWDALE_NUM_THREADS threads when that variable holds a
// positive integer at start; the thread that starts a loop is one of them. parallel_for(n, body)
// runs body(i) for i in [0, n), each item exactly once, on the workers and the calling thread (a
// loop started inside an item is shared out the same way, the thread that started it helping).
// Items write only their own result slots. A failure inside an item does not stop the others;
// after the loop the failure of the lowest item index is rethrown on the calling thread, so a
// failing batch reports what a serial run would.
//
// Loops are interruptible (base/interrupt.hpp): the calling thread runs its call's check between
// its items and every few milliseconds while it waits for the workers' last ones; once the call is
// stopped, no thread takes a further item, the loop waits for the items in progress and throws
// Interrupted, whatever else failed.
//
// A process forked from one whose pool had started has no workers: its loops run on the calling
// thread alone, with the same results, since no item's answer depends on where it ran. A process
// forked in the middle of a loop (a signal handler on the calling thread, run by its check) goes on
// with that loop on its calling thread: the items that the parent's other threads had begun and
// not finished are run again there, unless the loop says its items may not run twice (Rerun);
// then the loop throws LostWork, or Interrupted when its call is stopped: the calling thread runs
// the call's check before it refuses, so that a stop pending in the child (a signal that the
// handler which forked sent) is the child's answer. Either way it never waits for threads it does
// not have.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>

#include "base/interrupt.hpp"

namespace marrowdale::parallel {

// Batches of this many rows or more go to the pool; smaller ones run on the calling thread.
inline constexpr std::size_t kParallelThreshold = 512;

// Whether an item may run a second time, as a process forked in the middle of a loop needs for the
// items it lost with the parent's threads: allowed when an item writes only its own slots from
// inputs that no item changes (a second run, even over a first one cut short, writes the same);
// refused when an item changes its inputs in place.
enum class Rerun : bool { allowed, refused };

// Number of threads that run a loop: the pool's workers and the calling thread (starting the pool
// if needed); 1 in a forked process without workers.
std::size_t worker_count();

// Runs body(begin, end) over contiguous pieces of [0, n) on the pool, the calling thread taking
// pieces too, and returns once all have run. Pieces not yet begun when the current call is stopped
// are skipped, and the loop then throws Interrupted.
void parallel_for_ranges(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body,
                         Rerun rerun = Rerun::allowed);

// For i = 0, 1, ..., n - 1 in order, runs produce(i) on the calling thread and then hands
// consume(i) to the pool, so that the pool works on earlier pieces while later ones are produced
// (the calling thread consumes those still waiting once all are produced); returns when every
// consume has run. For work whose inputs come from one sequential source (a
// random stream) but whose pieces are then independent (a consume may change its piece in place,
// so none runs twice: Rerun::refused). Neither function may throw. A stopped call
// produces no further piece and consumes none not yet begun; the loop then throws Interrupted.
void produce_and_consume(std::size_t n, const std::function<void(std::size_t)>& produce,
                         const std::function<void(std::size_t)>& consume);

// body(j) for every j in [0, n) on the pool, in contiguous pieces; when items fail, rethrows the
// failure of the item of lowest rank(j) (ranks distinct). After a failure, the rest of its piece
// runs only items of lower rank: a higher one's failure could not be the one reported. Once the
// current call is stopped, a piece takes no further item.
namespace detail {

// Before an item: false once the current call has been stopped. On the calling thread this runs
// the call's check when one is due, so that a long run of short items still notices a stop.
inline bool call_goes_on() noexcept {
  try {
    interruption_point();
    return true;
  } catch (const Interrupted&) {
    return false;
  }
}

}  // namespace detail

template <class Rank, class F>
void parallel_for_ranked(std::size_t n, Rank&& rank, F&& body, Rerun rerun = Rerun::allowed) {
  std::mutex error_mutex;
  std::exception_ptr first_error;
  std::size_t first_rank = std::numeric_limits<std::size_t>::max();
  parallel_for_ranges(n, [&](std::size_t begin, std::size_t end) {
    std::size_t piece_failed = std::numeric_limits<std::size_t>::max();
    for (std::size_t j = begin; j < end; ++j) {
      if (!detail::call_goes_on()) return;
      const std::size_t r = rank(j);
      if (r > piece_failed) continue;
      try {
        body(j);
      } catch (...) {
        piece_failed = r;
        std::lock_guard<std::mutex> lock(error_mutex);
        if (r < first_rank) {
          first_rank = r;
          first_error = std::current_exception();
        }
      }
    }
  }, rerun);
  if (first_error) std::rethrow_exception(first_error);
}

// body(i) for every i in [0, n) on the pool; rethrows the failure of the lowest failing i.
template <class F>
void parallel_for(std::size_t n, F&& body, Rerun rerun = Rerun::allowed) {
  parallel_for_ranked(n, [](std::size_t i) { return i; }, body, rerun);
}

}  // namespace marrowdale::parallel
