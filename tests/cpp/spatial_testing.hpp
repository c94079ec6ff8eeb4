// Shared helpers for the spatial tests: point matrices from literals or a seeded generator, a naive
// neighbour reference computed straight from the metric functions, and neighbour-list printing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "array_testing.hpp"
#include "spatial/indexes.hpp"

namespace marrowdale::spatial {

// gtest prints failing neighbour lists with this.
template <class T>
void PrintTo(const Neighbor<T>& n, std::ostream* os) {
  *os << "(" << n.row << ", " << n.distance << ")";
}

}  // namespace marrowdale::spatial

namespace marrowdale::testing {

using spatial::DistanceMetric;
using FloatTypes = ::testing::Types<double, float>;

// The capability table's lists as typed-test lists (a leading void lets every entry start with a
// comma, and is dropped).
template <class... Ts>
struct IndexList {};
template <class List>
struct AsTestTypes;
template <class... Ts>
struct AsTestTypes<IndexList<void, Ts...>> {
  using type = ::testing::Types<Ts...>;
};
#define MARROWDALE_INDEX_TYPE(Index, T) , spatial::Index<T>
using ExactSearchIndexTypes =
    typename AsTestTypes<IndexList<void MARROWDALE_EXACT_SEARCH_INDEXES(MARROWDALE_INDEX_TYPE)>>::type;
#undef MARROWDALE_INDEX_TYPE

inline constexpr DistanceMetric kAllMetrics[] = {DistanceMetric::Euclidean, DistanceMetric::Manhattan,
                                                  DistanceMetric::Chebyshev, DistanceMetric::Cosine};

// Owned (rows, cols) matrix holding `xs` (given as doubles) in row-major order.
template <class T>
NdArray<T> matrix(std::size_t rows, std::size_t cols, std::initializer_list<double> xs) {
  EXPECT_EQ(xs.size(), rows * cols);
  OwnedVec<T> data = OwnedVec<T>::uninitialized(rows * cols);
  std::size_t i = 0;
  for (double x : xs) data[i++] = static_cast<T>(x);
  return NdArray<T>::from_vec(Shape::d2(rows, cols), std::move(data));
}

template <class T>
NdArray<T> matrix_of(std::size_t rows, std::size_t cols, const std::vector<T>& xs) {
  return NdArray<T>::from_vec(Shape::d2(rows, cols), OwnedVec<T>::copy_of(xs));
}

// rows x cols values uniform in [lo, hi), reproducible from the seed.
template <class T>
std::vector<T> random_values(std::size_t rows, std::size_t cols, std::uint64_t seed, double lo = 0.0,
                             double hi = 1.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<T> out(rows * cols);
  for (T& x : out) x = static_cast<T>(u(gen));
  return out;
}

// rows x cols small integers in [0, levels): many exactly equal distances.
template <class T>
std::vector<T> grid_values(std::size_t rows, std::size_t cols, std::uint64_t seed, int levels) {
  std::mt19937_64 gen(seed);
  std::vector<T> out(rows * cols);
  for (T& x : out) x = static_cast<T>(gen() % static_cast<std::uint64_t>(levels));
  return out;
}

template <class T>
std::span<const T> row_of(const std::vector<T>& xs, std::size_t dim, std::size_t i) {
  return std::span<const T>(xs.data() + i * dim, dim);
}

// What the searches compare for query row q and input row p: both scaled to unit length under
// Cosine (the index scales its rows when built, the searches scale the query).
template <class T>
T working_distance(DistanceMetric metric, std::span<const T> q, std::span<const T> p) {
  if (metric == DistanceMetric::Cosine) {
    const std::vector<T> uq = spatial::normalize(q);
    const std::vector<T> up = spatial::normalize(p);
    return spatial::reduced_distance<T>(metric, uq, up);
  }
  return spatial::reduced_distance<T>(metric, q, p);
}

// The k nearest input rows by a full sort (ascending distance, then row): a reference for data
// without ties.
template <class T>
spatial::NeighborList<T> naive_knn(DistanceMetric metric, const std::vector<T>& points, std::size_t dim,
                                   std::span<const T> q, std::size_t k) {
  const std::size_t n = dim == 0 ? 0 : points.size() / dim;
  spatial::NeighborList<T> all;
  for (std::size_t i = 0; i < n; ++i) all.push_back({i, working_distance(metric, q, row_of(points, dim, i))});
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.row < b.row);
  });
  if (all.size() > k) all.resize(k);
  for (auto& nb : all) nb.distance = spatial::output_distance(metric, nb.distance);
  return all;
}

template <class T>
std::vector<std::uint64_t> rows_of(const spatial::NeighborList<T>& list) {
  std::vector<std::uint64_t> out;
  for (const auto& nb : list) out.push_back(nb.row);
  return out;
}

template <class T>
std::vector<T> distances_of(const spatial::NeighborList<T>& list) {
  std::vector<T> out;
  for (const auto& nb : list) out.push_back(nb.distance);
  return out;
}

// Exact equality of two lists, NaN distances counting as equal to each other.
template <class T>
::testing::AssertionResult same_list(const spatial::NeighborList<T>& a, const spatial::NeighborList<T>& b) {
  auto fail = [&](std::size_t i) {
    auto r = ::testing::AssertionFailure() << "lists differ at entry " << i << ":";
    for (const char* name : {" got", " want"}) {
      const auto& l = name[1] == 'g' ? a : b;
      r << name;
      for (const auto& nb : l) r << " (" << nb.row << ", " << nb.distance << ")";
    }
    return r;
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool both_nan = std::isnan(a[i].distance) && std::isnan(b[i].distance);
    if (a[i].row != b[i].row || (!both_nan && a[i].distance != b[i].distance)) return fail(i);
  }
  if (a.size() != b.size()) return fail(n);
  return ::testing::AssertionSuccess();
}

// The candidate heap's rules written out plainly, slot by slot (a max-heap on `key`; keys that
// are unordered compare equal): the reference that the search heap must match.
template <class Entry>
class ReferenceMaxHeap {
 public:
  void push(Entry e) {
    slots_.push_back(e);
    move_up(slots_.size() - 1);
  }

  void pop() {
    Entry taken = slots_.back();
    slots_.pop_back();
    if (slots_.empty()) return;
    std::size_t hole = 0;
    for (;;) {
      const std::size_t l = 2 * hole + 1, r = 2 * hole + 2;
      if (r < slots_.size()) {
        const std::size_t better = greater(slots_[l].key, slots_[r].key) ? l : r;  // right when equal
        slots_[hole] = slots_[better];
        hole = better;
      } else if (l < slots_.size()) {
        slots_[hole] = slots_[l];
        hole = l;
        break;
      } else {
        break;
      }
    }
    slots_[hole] = taken;
    move_up(hole);
  }

  std::vector<Entry> sorted() {
    std::vector<Entry> a = slots_;
    for (std::size_t end = a.size(); end-- > 1;) {
      std::swap(a[0], a[end]);
      std::size_t j = 0;
      for (;;) {
        const std::size_t l = 2 * j + 1, r = 2 * j + 2;
        if (r < end) {
          const std::size_t c = greater(a[l].key, a[r].key) ? l : r;
          if (!greater(a[c].key, a[j].key)) break;
          std::swap(a[c], a[j]);
          j = c;
        } else {
          if (l < end && greater(a[l].key, a[j].key)) std::swap(a[l], a[j]);
          break;
        }
      }
    }
    return a;
  }

  const Entry& top() const { return slots_[0]; }
  std::size_t size() const { return slots_.size(); }

 private:
  template <class K>
  static bool greater(K a, K b) { return a > b; }  // false when either is NaN
  void move_up(std::size_t j) {
    while (j > 0 && greater(slots_[j].key, slots_[(j - 1) / 2].key)) {
      std::swap(slots_[j], slots_[(j - 1) / 2]);
      j = (j - 1) / 2;
    }
  }
  std::vector<Entry> slots_;
};

}  // namespace marrowdale::testing
