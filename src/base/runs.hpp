// Long passes cut into runs, with an interruption point between two runs.
//
// A pass over millions of rows (a tree build's passes over its root, a scan of every point) would
// otherwise keep a stopped call running until the pass ends: a second or more when sanitized. The
// runs change nothing else: the items are still visited in order, so every sum, maximum and
// arrangement comes out as one uncut pass makes it. The loop body stays in the caller's function,
// so its locals stay in registers:
//
//   for (const auto [from, to] : runs(start, end)) {
//     for (std::size_t i = from; i < to; ++i) ...
//   }
#pragma once

#include <cstddef>
#include <iterator>

#include "base/interrupt.hpp"

namespace marrowdale {

// Items (rows, points) a pass handles between two interruption points: a few milliseconds of work
// at most, and so many that the check (a clock read) costs nothing beside them.
inline constexpr std::size_t kItemsPerRun = std::size_t{1} << 16;

// [from, to): one run of items.
struct Run {
  std::size_t from, to;
};

// The runs of at most kItemsPerRun items that cover [start, end), in order. Stepping from one run
// to the next is an interruption point, so a pass of one run has none.
class Runs {
 public:
  class Iterator {
   public:
    Iterator(std::size_t from, std::size_t end) noexcept : from_(from), end_(end) {}
    Run operator*() const noexcept { return {from_, end_ - from_ > kItemsPerRun ? from_ + kItemsPerRun : end_}; }
    Iterator& operator++() {
      from_ = (**this).to;
      if (from_ < end_) interruption_point();
      return *this;
    }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) noexcept { return it.from_ >= it.end_; }

   private:
    std::size_t from_, end_;
  };

  Runs(std::size_t start, std::size_t end) noexcept : start_(start), end_(end) {}
  Iterator begin() const noexcept { return {start_, end_}; }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  std::size_t start_, end_;
};

inline Runs runs(std::size_t start, std::size_t end) noexcept { return {start, end}; }

}  // namespace marrowdale
