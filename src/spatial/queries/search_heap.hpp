// The array-backed binary heap of the k-nearest searches, with tie rules that fix which of several
// equally distant points a search keeps.
//
// Entries compare by key alone; unordered keys (NaN) compare equal. Push appends and moves the
// entry up while it is strictly better than its parent. Pop takes the root out, moves the emptied
// slot down to the bottom by lifting the better child into it (the right one when the two are
// equal), puts the last entry there and moves it up as in push. `sort_ascending` turns a max-heap
// into ascending order in place by the matching heap sort.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace marrowdale::spatial {

// Max-heap on `key` (the k-nearest candidates).
template <class Entry>
class MaxHeap {
 public:
  explicit MaxHeap(std::size_t capacity) { entries_.reserve(capacity); }

  std::size_t size() const noexcept { return entries_.size(); }
  const Entry& top() const noexcept { return entries_[0]; }

  void push(Entry e) {
    entries_.push_back(e);
    sift_up(entries_.size() - 1);
  }

  void pop() {
    Entry last = entries_.back();
    entries_.pop_back();
    if (entries_.empty()) return;
    // Move the hole at the root down to the bottom, lifting the greater child each level.
    std::size_t hole = 0;
    const std::size_t n = entries_.size();
    std::size_t child = 1;
    while (child + 1 < n) {
      // The right child unless the left one is greater.
      if (!(entries_[child].key > entries_[child + 1].key)) ++child;
      entries_[hole] = entries_[child];
      hole = child;
      child = 2 * hole + 1;
    }
    if (child + 1 == n) {  // a lone left child
      entries_[hole] = entries_[child];
      hole = child;
    }
    entries_[hole] = last;
    sift_up(hole);
  }

  // Heap sort into ascending order; the heap is then an ordinary sorted vector.
  std::vector<Entry> sort_ascending() && {
    for (std::size_t end = entries_.size(); end-- > 1;) {
      std::swap(entries_[0], entries_[end]);
      sift_down_range(0, end);
    }
    return std::move(entries_);
  }

 private:
  void sift_up(std::size_t pos) {
    const Entry e = entries_[pos];
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (!(e.key > entries_[parent].key)) break;
      entries_[pos] = entries_[parent];
      pos = parent;
    }
    entries_[pos] = e;
  }

  // Moves the entry at pos down within [0, end).
  void sift_down_range(std::size_t pos, std::size_t end) {
    const Entry e = entries_[pos];
    std::size_t child = 2 * pos + 1;
    while (child + 1 < end) {
      if (!(entries_[child].key > entries_[child + 1].key)) ++child;
      if (!(entries_[child].key > e.key)) {
        entries_[pos] = e;
        return;
      }
      entries_[pos] = entries_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child + 1 == end && entries_[child].key > e.key) {
      entries_[pos] = entries_[child];
      pos = child;
    }
    entries_[pos] = e;
  }

  std::vector<Entry> entries_;
};

}  // namespace marrowdale::spatial
