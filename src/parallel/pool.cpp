// The worker pool: a oneTBB task arena created on first use.
#include "parallel/pool.hpp"

#include <cstdlib>

#include <tbb/blocked_range.h>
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

tbb::task_arena& arena() {
  static tbb::task_arena instance(configured_workers());
  return instance;
}

}  // namespace

std::size_t worker_count() { return static_cast<std::size_t>(arena().max_concurrency()); }

void parallel_for_ranges(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

void produce_and_consume(std::size_t n, const std::function<void(std::size_t)>& produce,
                         const std::function<void(std::size_t)>& consume) {
  if (n == 0) return;
  arena().execute([&] {
    tbb::task_group group;
    for (std::size_t i = 0; i < n; ++i) {
      produce(i);
      group.run([&consume, i] { consume(i); });
    }
    group.wait();
  });
}

}  // namespace marrowdale::parallel
