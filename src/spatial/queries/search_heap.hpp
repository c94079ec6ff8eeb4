// The array-backed binary heap of the k-nearest searches, with tie rules that fix which of several
// equally distant points a search keeps.
//
// Entries compare by key alone; unordered keys (NaN) compare equal. Push appends and moves the
// entry up while it is strictly better than its parent. Pop takes the root out, moves the emptied
// slot down to the bottom by lifting the better child into it (the right one when the two are
// equal), puts the last entry there and moves it up as in push. `sort_ascending` turns a max-heap
// into ascending order in place by the matching heap sort.
//
// The same discipline serves as a min-heap (`MinHeap`, the frontier of the approximate searches) with
// "greater" read as "less".
//
// The k-nearest and approximate searches keep their candidates in `NanLastMaxHeap`, where a NaN key ranks above
// every number (and equal to another NaN). With NaN merely "equal", a pop can lift a NaN to the
// root past greater numbers; no distance is then strictly below the top, and a full heap would
// turn every later point away. Ranked above every number, a NaN sits at the root while any is held,
// is displaced first by any number, and sorts after every number. Between numbers every comparison
// is the plain one, so answers without a NaN distance are unchanged, ties included.
//
// An entry's key is its `key` member, or its `distance` for a Neighbor. A heap keeps its entries in
// its own vector, or in slots the caller provides (`over`): the k-nearest searches build the heap
// right in the row of the caller's result and sort it there, allocating nothing per query.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "base/panic.hpp"

namespace marrowdale::spatial {

template <class Entry>
auto heap_key(const Entry& e) noexcept {
  if constexpr (requires { e.key; }) return e.key;
  else return e.distance;
}

// A heap on the entries' keys whose root is the greatest key (kMinFirst false: candidates) or the
// least (kMinFirst true: a search frontier). kNanGreatest (with a greatest-first heap only) ranks a
// NaN key above every number instead of equal to every key.
//
// Such a heap holds a NaN exactly when its root is NaN, and between numbers its comparison is the
// plain one; so each push, pop and sort checks once whether a NaN is held or arriving and otherwise
// runs the plain comparisons, which leaves a heap of numbers as fast as the plain heap.
template <class Entry, bool kMinFirst = false, bool kNanGreatest = false>
class SearchHeap {
  static_assert(!(kMinFirst && kNanGreatest), "NaN ranks greatest only in a greatest-first heap");

 public:
  explicit SearchHeap(std::size_t capacity) : owned_(capacity), data_(owned_.data()), capacity_(capacity), owns_(true) {}
  // A heap over the caller's `capacity` slots, which must outlive it.
  static SearchHeap over(Entry* slots, std::size_t capacity) noexcept { return SearchHeap(slots, capacity); }

  // The entries in the heap's present array order.
  std::span<Entry> entries() noexcept { return std::span<Entry>(data_, size_); }

  std::size_t size() const noexcept { return size_; }
  const Entry& top() const noexcept { return data_[0]; }

  // Whether `key` ranks strictly nearer the bottom than the root's key (in a greatest-first heap:
  // below it), that is, whether an entry of this key would displace the root of a full heap.
  template <class Key>
  [[gnu::always_inline]] bool ranks_below_top(Key key) const noexcept {
    return ranks_below(key, heap_key(data_[0]));
  }

  // The same against a root key read before.
  template <class Key>
  [[gnu::always_inline]] static bool ranks_below(Key key, Key root) noexcept {
    if constexpr (kMinFirst) return root < key;
    // Written so that for ordered keys it is the one comparison key < root; with a NaN root any
    // number ranks below it, and a NaN key never does.
    else if constexpr (kNanGreatest) return !(key >= root) && key == key;
    else return key < root;
  }

  [[gnu::always_inline]] void push(Entry e) {
    if (size_ == capacity_) grow();
    const bool nan = holds_nan() || is_nan(e);
    data_[size_++] = e;
    if (nan) sift_up<true>(size_ - 1);
    else sift_up<false>(size_ - 1);
  }

  [[gnu::always_inline]] void pop() {
    if (holds_nan()) pop_root<true>();
    else pop_root<false>();
  }

  // pop() and then push(e), for an e that ranks below the top (ranks_below_top), so not NaN.
  [[gnu::always_inline]] void replace_top(Entry e) {
    if (holds_nan()) {
      pop_root<true>();
      data_[size_++] = e;
      sift_up<true>(size_ - 1);
    } else {
      pop_root<false>();
      data_[size_++] = e;
      sift_up<false>(size_ - 1);
    }
  }

  // Heap sort into ascending order, in place: the entries [0, size()) are then sorted.
  void sort_in_place() noexcept {
    if (holds_nan()) sort_entries<true>();
    else sort_entries<false>();
  }

  // Heap sort into ascending order; the heap is then an ordinary sorted vector.
  std::vector<Entry> sort_ascending() && {
    sort_in_place();
    if (!owns_) return std::vector<Entry>(data_, data_ + size_);
    owned_.resize(size_);
    return std::move(owned_);
  }

 private:
  SearchHeap(Entry* slots, std::size_t capacity) noexcept : data_(slots), capacity_(capacity) {}

  // Whether e's key is NaN, in a heap that ranks NaN (false in every other heap).
  static bool is_nan(const Entry& e) noexcept {
    if constexpr (kNanGreatest) return heap_key(e) != heap_key(e);
    else return false;
  }
  // Whether a NaN is held: then it is at the root.
  bool holds_nan() const noexcept { return size_ > 0 && is_nan(data_[0]); }

  // Whether key a goes nearer the root than key b. Plain: false for unordered keys. kRankNan (in a
  // NaN-greatest heap holding a NaN): for ordered keys the same one comparison a > b, otherwise
  // true exactly when b is not NaN (so a is).
  template <bool kRankNan>
  static bool before(const Entry& a, const Entry& b) noexcept {
    if constexpr (kMinFirst) return heap_key(a) < heap_key(b);
    else if constexpr (kRankNan) return !(heap_key(a) <= heap_key(b)) && heap_key(b) == heap_key(b);
    else return heap_key(a) > heap_key(b);
  }

  // Only a heap of its own grows; the caller's slots are sized for every push a search makes.
  void grow() {
    if (!owns_) panic("index out of range: push beyond the heap's slots");
    owned_.resize(std::max<std::size_t>(4, capacity_ * 2));
    data_ = owned_.data();
    capacity_ = owned_.size();
  }

  template <bool kRankNan>
  void sift_up(std::size_t pos) {
    const Entry e = data_[pos];
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (!before<kRankNan>(e, data_[parent])) break;
      data_[pos] = data_[parent];
      pos = parent;
    }
    data_[pos] = e;
  }

  template <bool kRankNan>
  void pop_root() {
    Entry last = data_[--size_];
    if (size_ == 0) return;
    // Move the hole at the root down to the bottom, lifting the greater child each level.
    std::size_t hole = 0;
    const std::size_t n = size_;
    std::size_t child = 1;
    while (child + 1 < n) {
      // The right child unless the left one is greater.
      if (!before<kRankNan>(data_[child], data_[child + 1])) ++child;
      data_[hole] = data_[child];
      hole = child;
      child = 2 * hole + 1;
    }
    if (child + 1 == n) {  // a lone left child
      data_[hole] = data_[child];
      hole = child;
    }
    data_[hole] = last;
    sift_up<kRankNan>(hole);
  }

  template <bool kRankNan>
  void sort_entries() noexcept {
    for (std::size_t end = size_; end-- > 1;) {
      std::swap(data_[0], data_[end]);
      sift_down_range<kRankNan>(0, end);
    }
  }

  // Moves the entry at pos down within [0, end).
  template <bool kRankNan>
  void sift_down_range(std::size_t pos, std::size_t end) {
    const Entry e = data_[pos];
    std::size_t child = 2 * pos + 1;
    while (child + 1 < end) {
      if (!before<kRankNan>(data_[child], data_[child + 1])) ++child;
      if (!before<kRankNan>(data_[child], e)) {
        data_[pos] = e;
        return;
      }
      data_[pos] = data_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child + 1 == end && before<kRankNan>(data_[child], e)) {
      data_[pos] = data_[child];
      pos = child;
    }
    data_[pos] = e;
  }

  std::vector<Entry> owned_;
  Entry* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool owns_ = false;
};

template <class Entry>
using MaxHeap = SearchHeap<Entry, false>;
template <class Entry>
using MinHeap = SearchHeap<Entry, true>;
// A max-heap in which a NaN key ranks above every number: its ascending sort puts NaN last.
template <class Entry>
using NanLastMaxHeap = SearchHeap<Entry, false, true>;

}  // namespace marrowdale::spatial
