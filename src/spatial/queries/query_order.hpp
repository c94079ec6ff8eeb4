// A locality order for the rows of a large batch in few dimensions.
//
// A search of one row walks from the root to the leaves around it; rows taken in input order land
// anywhere in the index, so on a tree larger than a core's cache every row pays cold misses on
// its way down and in its leaves. Taking the rows along a Z-order curve over their bounding box
// instead puts rows that lie close together one after another: consecutive rows on one worker
// then walk through the nodes and leaves its previous rows have just brought into cache.
//
// The order changes only when each row is searched, never how: every row's search is independent
// of every other and writes only its own slots, so the answers are the same in any order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "array/owned_vec.hpp"

namespace marrowdale::spatial {

// Batches are ordered only from this many rows on: a smaller batch touches too little of the
// index for cache reuse between its rows to matter against the cost of ordering them.
inline constexpr std::size_t kOrderMinRows = std::size_t{1} << 11;

// Rows of more columns than this are taken in input order: a key of a few bits more than log2(n)
// then gives each column too few bits for neighbouring keys to mean neighbouring rows.
inline constexpr std::size_t kOrderMaxDim = 8;

// A batch in locality order: entry j of `items` holds the input row searched j-th in its low
// `row_bits` bits (its Z-order key above them, which no caller needs).
struct RowOrder {
  OwnedVec<std::uint64_t> items;
  std::uint64_t row_mask = 0;
  std::size_t size() const noexcept { return items.size(); }
  std::size_t row(std::size_t j) const noexcept { return static_cast<std::size_t>(items[j] & row_mask); }
};

// Whether a batch of n rows of dim columns is worth ordering.
bool worth_ordering(std::size_t n, std::size_t dim) noexcept;

// The n rows of dim columns at `rows` (row-major) in Z-order of their coordinates, quantised over
// the bounding box of their finite values; NaN and infinite coordinates are clamped into the box
// (NaN to its low side), so every row has a key and appears exactly once. Rows of equal key keep
// their input order. Needs worth_ordering(n, dim).
template <class T>
RowOrder locality_order(const T* rows, std::size_t n, std::size_t dim);

extern template RowOrder locality_order(const double*, std::size_t, std::size_t);
extern template RowOrder locality_order(const float*, std::size_t, std::size_t);

}  // namespace marrowdale::spatial
