// The candidate heap of the k-nearest searches: which of several equal keys sits on top after
// each push and pop, and the order in which the final sort leaves equal keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "spatial/queries/search_heap.hpp"
#include "spatial_testing.hpp"

namespace marrowdale {
namespace {

using spatial::MaxHeap;

struct Entry {
  double key;
  int id;
};
using ReferenceMaxHeap = testing::ReferenceMaxHeap<Entry>;

std::vector<int> ids(const std::vector<Entry>& es) {
  std::vector<int> out;
  for (const Entry& e : es) out.push_back(e.id);
  return out;
}

TEST(SearchHeapTest, EqualKeyDoesNotMoveAboveItsParent) {
  MaxHeap<Entry> heap(4);
  heap.push({1, 0});
  heap.push({1, 1});
  heap.push({1, 2});
  EXPECT_EQ(heap.top().id, 0);
  heap.push({2, 3});
  EXPECT_EQ(heap.top().id, 3);
}

// Pushed 5A 3B 3C 1D: array [A, B, C, D]. Popping lifts the right one of the equal children B and C.
TEST(SearchHeapTest, PopLiftsTheRightChildOfEqualChildren) {
  MaxHeap<Entry> heap(4);
  for (Entry e : {Entry{5, 'A'}, Entry{3, 'B'}, Entry{3, 'C'}, Entry{1, 'D'}}) heap.push(e);
  heap.pop();
  EXPECT_EQ(heap.top().id, 'C');
  EXPECT_EQ(heap.size(), 3u);
  // [C, B, D]: D is taken off the end, B is lifted as a lone left child and D goes below it.
  heap.pop();
  EXPECT_EQ(heap.top().id, 'B');
  heap.pop();
  EXPECT_EQ(heap.top().id, 'D');
  heap.pop();
  EXPECT_EQ(heap.size(), 0u);
}

TEST(SearchHeapTest, SortLeavesEqualKeysInHeapOrder) {
  MaxHeap<Entry> heap(4);
  for (int id = 0; id < 4; ++id) heap.push({1, id});
  ReferenceMaxHeap ref;
  for (int id = 0; id < 4; ++id) ref.push({1, id});
  const std::vector<Entry> sorted = std::move(heap).sort_ascending();
  EXPECT_EQ(ids(sorted), ids(ref.sorted()));
  // Not by id, not reversed: the order that the sort's swaps leave.
  EXPECT_EQ(ids(sorted), (std::vector<int>{1, 2, 3, 0}));
}

TEST(SearchHeapTest, NaNKeysCompareEqualToEverything) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MaxHeap<Entry> heap(3);
  heap.push({1, 0});
  heap.push({nan, 1});  // not greater than 1: stays below
  heap.push({5, 2});    // greater than 1: to the top
  EXPECT_EQ(heap.top().id, 2);
  heap.pop();  // the last entry (key 1) is taken off first; NaN is lifted as a lone left child
  EXPECT_EQ(heap.top().id, 1);
  heap.push({nan, 3});
  heap.push({0.5, 4});
  ReferenceMaxHeap ref;
  for (Entry e : {Entry{1, 0}, Entry{nan, 1}, Entry{5, 2}}) ref.push(e);
  ref.pop();
  ref.push({nan, 3});
  ref.push({0.5, 4});
  EXPECT_EQ(ids(std::move(heap).sort_ascending()), ids(ref.sorted()));
}

// Long random runs of pushes and pops over a handful of keys (NaN among them) against the reference:
// the top after every step and the final sorted order must agree.
TEST(SearchHeapTest, RandomRunsMatchTheReference) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double keys[] = {0, 1, 1, 2, 2, 2, 3, nan};
  std::mt19937_64 gen(7);
  for (int run = 0; run < 300; ++run) {
    const bool with_nan = run % 3 == 0;
    const std::size_t n_keys = with_nan ? 8 : 7;
    MaxHeap<Entry> heap(8);
    ReferenceMaxHeap ref;
    const int steps = 1 + static_cast<int>(gen() % 60);
    int next_id = 0;
    for (int s = 0; s < steps; ++s) {
      const bool do_pop = ref.size() > 0 && gen() % 3 == 0;
      if (do_pop) {
        heap.pop();
        ref.pop();
      } else {
        const Entry e{keys[gen() % n_keys], next_id++};
        heap.push(e);
        ref.push(e);
      }
      ASSERT_EQ(heap.size(), ref.size());
      if (ref.size() > 0) {
        ASSERT_EQ(heap.top().id, ref.top().id) << "run " << run << " step " << s;
      }
    }
    ASSERT_EQ(ids(std::move(heap).sort_ascending()), ids(ref.sorted())) << "run " << run;
  }
}

// Without NaN the sort is ascending whatever the ties.
TEST(SearchHeapTest, SortIsAscending) {
  std::mt19937_64 gen(3);
  MaxHeap<Entry> heap(200);
  for (int i = 0; i < 200; ++i) heap.push({static_cast<double>(gen() % 10), i});
  const std::vector<Entry> sorted = std::move(heap).sort_ascending();
  ASSERT_EQ(sorted.size(), 200u);
  for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_LE(sorted[i - 1].key, sorted[i].key);
}

}  // namespace
}  // namespace marrowdale
