// The Z-order of a batch's rows: bounds, keys and a stable radix sort, each spread over the pool in
// fixed blocks so that the order is the same for every worker count.
#include "spatial/queries/query_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "parallel/pool.hpp"

namespace marrowdale::spatial {

namespace {

using Bounds = std::array<double, kOrderMaxDim>;

// Rows per block of the parallel passes: large enough that a block's work dwarfs handing it out.
constexpr std::size_t kBlockRows = std::size_t{1} << 14;

// Bits of one radix digit: 256 buckets, whose counts and write positions stay in L1.
constexpr unsigned kDigitBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

// Key bits beyond log2(n): about sixteen cells per row, so that rows sharing a cell are close on
// every scale a search cares about, while the sort stays at few digits.
constexpr unsigned kSpareKeyBits = 4;

std::size_t block_count(std::size_t n) noexcept { return (n + kBlockRows - 1) / kBlockRows; }

// The smallest and largest finite value of every column (lo > hi where a column has none).
template <class T>
void column_bounds(const T* rows, std::size_t n, std::size_t dim, Bounds& lo, Bounds& hi) {
  const std::size_t blocks = block_count(n);
  std::vector<Bounds> block_lo(blocks), block_hi(blocks);
  parallel::parallel_for(blocks, [&](std::size_t b) {
    Bounds l, h;
    l.fill(std::numeric_limits<double>::infinity());
    h.fill(-std::numeric_limits<double>::infinity());
    const std::size_t end = std::min(n, (b + 1) * kBlockRows);
    for (std::size_t i = b * kBlockRows; i < end; ++i) {
      const T* row = rows + i * dim;
      for (std::size_t c = 0; c < dim; ++c) {
        const double v = static_cast<double>(row[c]);
        if (!std::isfinite(v)) continue;
        l[c] = v < l[c] ? v : l[c];
        h[c] = v > h[c] ? v : h[c];
      }
    }
    block_lo[b] = l;
    block_hi[b] = h;
  });
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t c = 0; c < dim; ++c) {
      lo[c] = std::min(lo[c], block_lo[b][c]);
      hi[c] = std::max(hi[c], block_hi[b][c]);
    }
  }
}

// The cell of value v among `cells` equal cells from lo on (scale = cells / width): values outside
// the box, infinities and NaN land in a cell at its edge, never outside the range.
std::uint64_t cell_of(double v, double lo, double scale, std::uint64_t cells) noexcept {
  const double c = (v - lo) * scale;
  if (!(c >= 0.0)) return 0;  // below the box, or NaN
  if (c >= static_cast<double>(cells)) return cells - 1;
  return static_cast<std::uint64_t>(c);
}

// Stable LSD radix sort of `items` on the `key_bits` bits above the low `low_bits`, in passes of
// one digit; each pass counts per block and scatters per block on the pool, from each block's
// own start in every bucket, so the result is that of a serial stable pass.
void radix_sort(OwnedVec<std::uint64_t>& items, unsigned low_bits, unsigned key_bits) {
  const std::size_t n = items.size();
  const std::size_t blocks = block_count(n);
  OwnedVec<std::uint64_t> other = OwnedVec<std::uint64_t>::uninitialized(n);
  std::vector<std::array<std::size_t, kBuckets>> starts(blocks);
  for (unsigned shift = low_bits; shift < low_bits + key_bits; shift += kDigitBits) {
    const std::uint64_t* from = items.data();
    std::uint64_t* to = other.data();
    parallel::parallel_for(blocks, [&](std::size_t b) {
      std::array<std::size_t, kBuckets>& count = starts[b];
      count.fill(0);
      const std::size_t end = std::min(n, (b + 1) * kBlockRows);
      for (std::size_t i = b * kBlockRows; i < end; ++i) ++count[(from[i] >> shift) & (kBuckets - 1)];
    });
    std::size_t at = 0;
    for (std::size_t d = 0; d < kBuckets; ++d) {
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t c = starts[b][d];
        starts[b][d] = at;
        at += c;
      }
    }
    parallel::parallel_for(blocks, [&](std::size_t b) {
      std::array<std::size_t, kBuckets> next = starts[b];  // a block's starts stay as they are
      const std::size_t end = std::min(n, (b + 1) * kBlockRows);
      for (std::size_t i = b * kBlockRows; i < end; ++i) to[next[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
    });
    std::swap(items, other);
  }
}

}  // namespace

bool worth_ordering(std::size_t n, std::size_t dim) noexcept {
  // Row numbers must leave room for a key in the 64-bit items.
  return n >= kOrderMinRows && dim >= 1 && dim <= kOrderMaxDim && n <= (std::uint64_t{1} << 40);
}

template <class T>
RowOrder locality_order(const T* rows, std::size_t n, std::size_t dim) {
  if (!worth_ordering(n, dim)) panic(str_cat("no locality order for ", n, " rows of ", dim, " columns"));
  const auto row_bits = static_cast<unsigned>(std::bit_width(n - 1));
  const unsigned wanted = row_bits + kSpareKeyBits;
  const unsigned per_column =
      std::max(1u, std::min<unsigned>((64 - row_bits) / static_cast<unsigned>(dim),
                                      (wanted + static_cast<unsigned>(dim) - 1) / static_cast<unsigned>(dim)));
  const std::uint64_t cells = std::uint64_t{1} << per_column;

  Bounds lo, hi, scale;
  column_bounds(rows, n, dim, lo, hi);
  for (std::size_t c = 0; c < dim; ++c) {
    // A column of one value (or none finite) puts every row in cell 0; so does a width that
    // overflows, whose scale is then 0.
    scale[c] = hi[c] > lo[c] ? static_cast<double>(cells) / (hi[c] - lo[c]) : 0.0;
    if (!(hi[c] > lo[c])) lo[c] = 0.0;
  }

  RowOrder order;
  order.row_mask = (std::uint64_t{1} << row_bits) - 1;
  order.items = OwnedVec<std::uint64_t>::uninitialized(n);
  std::uint64_t* items = order.items.data();
  parallel::parallel_for(block_count(n), [&](std::size_t b) {
    const std::size_t end = std::min(n, (b + 1) * kBlockRows);
    std::array<std::uint64_t, kOrderMaxDim> cell{};
    for (std::size_t i = b * kBlockRows; i < end; ++i) {
      const T* row = rows + i * dim;
      for (std::size_t c = 0; c < dim; ++c) cell[c] = cell_of(static_cast<double>(row[c]), lo[c], scale[c], cells);
      std::uint64_t key = 0;
      for (unsigned t = per_column; t-- > 0;) {
        for (std::size_t c = 0; c < dim; ++c) key = (key << 1) | ((cell[c] >> t) & 1u);
      }
      items[i] = (key << row_bits) | i;
    }
  });
  radix_sort(order.items, row_bits, per_column * static_cast<unsigned>(dim));
  return order;
}

template RowOrder locality_order(const double*, std::size_t, std::size_t);
template RowOrder locality_order(const float*, std::size_t, std::size_t);

}  // namespace marrowdale::spatial
