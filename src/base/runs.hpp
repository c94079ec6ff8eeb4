// Long passes cut into runs, with an interruption point between two runs.
//
// A pass over millions of rows (a tree build's passes over its root, a scan of every point) would
// otherwise keep a stopped call running until the pass ends: a second or more when sanitized. The
// runs change nothing else: the items are still visited in order, so every sum, maximum and
// arrangement comes out as one uncut pass makes it.
#pragma once

#include <cstddef>

#include "base/interrupt.hpp"

namespace marrowdale {

// Items (rows, points) a pass handles between two interruption points: a few milliseconds of work
// at most, and so many that the check (a clock read) costs nothing beside them.
inline constexpr std::size_t kItemsPerRun = std::size_t{1} << 16;

// Calls body(from, to) for consecutive runs of at most kItemsPerRun items covering [start, end), in
// order, with an interruption point between two runs (a pass of one run has none).
template <class Body>
void for_each_run(std::size_t start, std::size_t end, Body&& body) {
  for (std::size_t from = start; from < end;) {
    const std::size_t to = end - from > kItemsPerRun ? from + kItemsPerRun : end;
    body(from, to);
    from = to;
    if (from < end) interruption_point();
  }
}

}  // namespace marrowdale
