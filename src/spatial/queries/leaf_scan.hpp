// The leaf scan shared by the searches: every point of a leaf with its distance in the index's unit.
//
// Points of eight or more columns are measured eight at a time, one point per vector lane:
// coordinate j of the eight points lands in one vector, so each lane keeps that point's own sum,
// accumulated in coordinate order with every difference, product and sum rounded on its own. The distances are
// therefore bit for bit those of the one-point formula (Distance<M>::reduced), while eight
// independent sums run side by side instead of one sum waiting on each add. Rows are read wherever
// get_point finds them, so rows in tree order and rows read in place through `indices` take the
// same path (eight short contiguous reads per block either way). A last block of fewer than eight
// points repeats its first point in the unused lanes, whose distances are dropped. Without 512-bit
// vectors the same eight sums run as eight scalar chains side by side.
//
// A search that wants no point beyond some distance (the k-nearest search once it holds k points)
// passes that limit: a block then stops as soon as all eight partial sums lie above it, and its
// points are not visited. Terms are never negative, so those points could not have come nearer.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "base/interrupt.hpp"
#include "base/runs.hpp"
#include "spatial/queries/query_rows.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

namespace detail {

inline constexpr std::size_t kScanLanes = 8;

#if defined(__AVX512F__)
// GCC 12's 512-bit shuffles, max and sqrt start from _mm512_undefined_pd(), a deliberately
// self-initialised register, and its -Wmaybe-uninitialized then flags that register inside the
// intrinsic wherever these helpers are inlined (a false alarm in the compiler's own header, fixed
// in later releases). Silenced for the helpers below only; our own variables are all initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// One lane step of the working distance: acc + term(q - x), rounded as the one-point form rounds.
template <class D>
[[gnu::always_inline]] inline __m512d lane_step(__m512d acc, __m512d q, __m512d x) {
  const __m512d diff = _mm512_sub_pd(q, x);
  const __m512d sign = _mm512_set1_pd(-0.0);
  if constexpr (D::kFold == Fold::SquaredSum) {
    return _mm512_add_pd(acc, _mm512_mul_pd(diff, diff));
  } else if constexpr (D::kFold == Fold::AbsoluteSum) {
    return _mm512_add_pd(acc, _mm512_andnot_pd(sign, diff));
  } else if constexpr (D::kFold == Fold::LargestAbsolute) {
    // max(a, acc) yields a only when a > acc: a NaN difference leaves acc, as in the one-point form.
    return _mm512_max_pd(_mm512_andnot_pd(sign, diff), acc);
  } else {
    static_assert(kUnhandled<D::kFold>, "lane_step: a fold without its lane step");
  }
}
template <class D>
[[gnu::always_inline]] inline __m256 lane_step(__m256 acc, __m256 q, __m256 x) {
  const __m256 diff = _mm256_sub_ps(q, x);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  if constexpr (D::kFold == Fold::SquaredSum) {
    return _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
  } else if constexpr (D::kFold == Fold::AbsoluteSum) {
    return _mm256_add_ps(acc, _mm256_andnot_ps(sign, diff));
  } else if constexpr (D::kFold == Fold::LargestAbsolute) {
    return _mm256_max_ps(_mm256_andnot_ps(sign, diff), acc);
  } else {
    static_assert(kUnhandled<D::kFold>, "lane_step: a fold without its lane step");
  }
}

// Eight rows' coordinates j .. j+7 (the first `live` of them; the rest read as 0 and are never
// used), transposed so that c[m] holds coordinate j+m of the eight rows, row l in lane l.
[[gnu::always_inline]] inline void load_transposed(const double* const* rows, std::size_t j, __mmask8 live, __m512d* c) {
  __m512d r[8];
  for (int l = 0; l < 8; ++l) r[l] = _mm512_maskz_loadu_pd(live, rows[l] + j);
  __m512d t[8];
  for (int l = 0; l < 8; l += 2) {
    t[l] = _mm512_unpacklo_pd(r[l], r[l + 1]);      // per 128-bit lane: (rl, rl+1) at an even column
    t[l + 1] = _mm512_unpackhi_pd(r[l], r[l + 1]);  // and at the odd column after it
  }
  const __m512i even_lanes = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i odd_lanes = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  // u[0]: columns 0|4 of rows 0-3, u[1]: 1|5, u[2]: 2|6, u[3]: 3|7; u[4..7] the same for rows 4-7.
  __m512d u[8];
  for (int h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm512_permutex2var_pd(t[4 * h + 0], even_lanes, t[4 * h + 2]);
    u[4 * h + 1] = _mm512_permutex2var_pd(t[4 * h + 1], even_lanes, t[4 * h + 3]);
    u[4 * h + 2] = _mm512_permutex2var_pd(t[4 * h + 0], odd_lanes, t[4 * h + 2]);
    u[4 * h + 3] = _mm512_permutex2var_pd(t[4 * h + 1], odd_lanes, t[4 * h + 3]);
  }
  for (int m = 0; m < 4; ++m) {
    c[m] = _mm512_shuffle_f64x2(u[m], u[4 + m], 0x44);      // low halves: column m
    c[m + 4] = _mm512_shuffle_f64x2(u[m], u[4 + m], 0xEE);  // high halves: column m + 4
  }
}
[[gnu::always_inline]] inline void load_transposed(const float* const* rows, std::size_t j, __mmask8 live, __m256* c) {
  __m256 r[8];
  for (int l = 0; l < 8; ++l) r[l] = _mm256_maskz_loadu_ps(live, rows[l] + j);
  __m256 t[8];
  for (int l = 0; l < 8; l += 2) {
    t[l] = _mm256_unpacklo_ps(r[l], r[l + 1]);      // per 128-bit half: columns 0,1 (4,5) of rl, rl+1
    t[l + 1] = _mm256_unpackhi_ps(r[l], r[l + 1]);  // columns 2,3 (6,7)
  }
  __m256 s4[8];  // s4[m]: column m|m+4 of rows 0-3; s4[4+m]: of rows 4-7
  for (int h = 0; h < 2; ++h) {
    s4[4 * h + 0] = _mm256_shuffle_ps(t[4 * h + 0], t[4 * h + 2], _MM_SHUFFLE(1, 0, 1, 0));
    s4[4 * h + 1] = _mm256_shuffle_ps(t[4 * h + 0], t[4 * h + 2], _MM_SHUFFLE(3, 2, 3, 2));
    s4[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(1, 0, 1, 0));
    s4[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int m = 0; m < 4; ++m) {
    c[m] = _mm256_permute2f128_ps(s4[m], s4[4 + m], 0x20);
    c[m + 4] = _mm256_permute2f128_ps(s4[m], s4[4 + m], 0x31);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

// A working distance w as the tree's unit (as Distance<M>::metric computes the metric distance).
template <class Tree, class D, class T>
T unit_from_reduced(T w) {
  if constexpr (Tree::kUnit == DistanceUnit::Working) return w;
  else return D::metric_from_reduced(w);
}

#if defined(__AVX512F__)
// Whether every lane's partial working sum, taken in the tree's unit, lies strictly above `above`.
template <class Tree, class D, class Vec, class T>
[[gnu::always_inline]] inline bool all_lanes_above(Vec acc, T above) {
  constexpr bool root = Tree::kUnit == DistanceUnit::Metric && D::kSumOfSquares;
  if constexpr (sizeof(T) == 8) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // _mm512_sqrt_pd: the false alarm above
#endif
    if constexpr (root) acc = _mm512_sqrt_pd(acc);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return _mm512_cmp_pd_mask(acc, _mm512_set1_pd(above), _CMP_GT_OQ) == 0xFF;
  } else {
    if constexpr (root) acc = _mm256_sqrt_ps(acc);
    return _mm256_cmp_ps_mask(acc, _mm256_set1_ps(above), _CMP_GT_OQ) == 0xFF;
  }
}
#endif

// Rows shorter than this are measured one at a time: their few serial adds already overlap from
// one point to the next, and moving short rows into lanes would cost more than it saves.
inline constexpr std::size_t kBlockMinDim = 8;

// No limit: every point of a scan is measured in full and visited.
struct NoLimit {};

// The working distances of the query q to eight rows (dim values each), into out[0, 8). Each row
// is read with plain vector loads of eight coordinates, and the eight loads are transposed in
// registers so that each lane carries one row: the columns are then added to the lanes in order.
//
// With a limit (a callable giving the value in the tree's unit above which no point is wanted),
// the block stops after any eight columns at which every lane's partial sum already lies strictly
// above it, and returns false: every term added later is non-negative and each rounded add is
// monotone, so the finished distances could only be larger still. A NaN sum never lies above, so
// its block runs to the end. Returns true when out holds the eight distances.
template <class Tree, class D, class T, class Limit>
bool reduced_block(const T* q, std::size_t dim, const T* const* rows, T* out, const Limit& limit) {
  constexpr bool bounded = !std::is_same_v<Limit, NoLimit>;
#if defined(__AVX512F__)
  auto broadcast = [](T v) {
    if constexpr (sizeof(T) == 8) return _mm512_set1_pd(v);
    else return _mm256_set1_ps(v);
  };
  // The register type named through the broadcast: as a template argument (std::conditional_t)
  // the vector type would lose its alignment attribute.
  using Vec = decltype(broadcast(T{}));
  Vec acc = broadcast(D::template start<T>());
  Vec c[8];
  std::size_t j = 0;
  for (; j + 8 <= dim; j += 8) {
    load_transposed(rows, j, 0xFF, c);
    for (std::size_t m = 0; m < 8; ++m) acc = lane_step<D>(acc, broadcast(q[j + m]), c[m]);
    if constexpr (bounded) {
      if (j + 8 < dim && all_lanes_above<Tree, D>(acc, limit())) return false;
    }
  }
  if (j < dim) {
    const std::size_t left = dim - j;
    load_transposed(rows, j, static_cast<__mmask8>((1u << left) - 1u), c);
    for (std::size_t m = 0; m < left; ++m) acc = lane_step<D>(acc, broadcast(q[j + m]), c[m]);
  }
  if constexpr (sizeof(T) == 8) _mm512_storeu_pd(out, acc);
  else _mm256_storeu_ps(out, acc);
#else
  T acc[kScanLanes];
  for (std::size_t l = 0; l < kScanLanes; ++l) acc[l] = D::template start<T>();
  for (std::size_t j = 0; j < dim; ++j) {
    for (std::size_t l = 0; l < kScanLanes; ++l) acc[l] = D::add(acc[l], q[j] - rows[l][j]);
    if constexpr (bounded) {
      if ((j + 1) % kScanLanes == 0 && j + 1 < dim) {
        const T above = limit();
        bool all = true;
        for (std::size_t l = 0; l < kScanLanes; ++l) all = all && unit_from_reduced<Tree, D>(acc[l]) > above;
        if (all) return false;
      }
    }
  }
  for (std::size_t l = 0; l < kScanLanes; ++l) out[l] = acc[l];
#endif
  return true;
}

}  // namespace detail

// Asks the memory system for rows [from, to) of the tree (positions clipped to `end`).
template <SpatialTree Tree>
void fetch_rows(const Tree& tree, std::size_t from, std::size_t to, std::size_t end) {
  const std::size_t row_bytes = tree.dim() * sizeof(typename Tree::value_type);
  for (std::size_t i = from; i < to && i < end; ++i) {
    const char* row = reinterpret_cast<const char*>(tree.get_point(i));
    for (std::size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(row + b);
  }
}

// Rows fetched ahead of their use in a leaf scan: two blocks.
inline constexpr std::size_t kFetchAhead = 2 * detail::kScanLanes;

// Rows of at least this many columns make a far leaf worth fetching early: in fewer dimensions
// the far child is mostly pruned, and the fetch would only add traffic.
inline constexpr std::size_t kFetchFarLeafMinDim = 8;

// Starts fetching the first rows of `node` when it is a leaf: a search calls it for the far child
// before it searches the near one, which in many dimensions it is usually about to scan next.
template <SpatialTree Tree>
void fetch_leaf(const Tree& tree, std::size_t node) {
  if (tree.dim() < kFetchFarLeafMinDim || !tree.is_leaf(node)) return;
  const std::size_t start = tree.node_start(node);
  fetch_rows(tree, start, start + kFetchAhead, tree.node_end(node));
}

namespace detail {

// scan_positions_within over one run of positions.
template <SpatialTree Tree, class D, class Limit, class Visit>
void scan_run_within(const Tree& tree, D d, std::size_t start, std::size_t end, const typename Tree::value_type* q,
                     const Limit& limit, Visit& visit) {
  using T = typename Tree::value_type;
  constexpr std::size_t lanes = detail::kScanLanes;
  const std::size_t dim = tree.dim();
  count_points_scanned(end - start);
  if (dim < detail::kBlockMinDim) {
    for (std::size_t i = start; i < end; ++i) visit(unit_distance<Tree>(d, q, tree.get_point(i), dim), i);
    return;
  }
  // Rows are asked for two blocks ahead of their use, so that their cache misses overlap (a
  // short leaf's rows all at once) rather than stalling one block at a time; rows read in place
  // through `indices` lie anywhere in the caller's array, and even rows in tree order arrive
  // faster this way than through the hardware's own sequential fetching.
  fetch_rows(tree, start, start + kFetchAhead, end);
  const T* rows[lanes];
  alignas(64) T dist[lanes];
  for (std::size_t i = start; i < end; i += lanes) {
    fetch_rows(tree, i + kFetchAhead, i + kFetchAhead + lanes, end);
    const std::size_t live = end - i < lanes ? end - i : lanes;
    for (std::size_t l = 0; l < lanes; ++l) rows[l] = tree.get_point(i + (l < live ? l : 0));
    if (!detail::reduced_block<Tree, D>(q, dim, rows, dist, limit)) continue;
    for (std::size_t l = 0; l < live; ++l) visit(detail::unit_from_reduced<Tree, D>(dist[l]), i + l);
  }
}

}  // namespace detail

// Positions scanned between two interruption points where one scan covers more (the one leaf of
// a brute-force index holds every point); a tree's leaves are far smaller and never pay for one.
inline constexpr std::size_t kScanRunPoints = kItemsPerRun;

// Calls visit(distance, tree position) for the points at tree positions [start, end), in order.
// With a limit (see reduced_block), points whose distance is sure to exceed limit() may be passed
// over without a visit.
template <SpatialTree Tree, class D, class Limit, class Visit>
void scan_positions_within(const Tree& tree, D d, std::size_t start, std::size_t end,
                           const typename Tree::value_type* q, const Limit& limit, Visit&& visit) {
  if (end - start <= kScanRunPoints) {
    detail::scan_run_within(tree, d, start, end, q, limit, visit);
    return;
  }
  for (std::size_t from = start; from < end; from += kScanRunPoints) {
    interruption_point();
    const std::size_t to = end - from < kScanRunPoints ? end : from + kScanRunPoints;
    detail::scan_run_within(tree, d, from, to, q, limit, visit);
  }
}

// Calls visit(distance, input row) for the points of leaf `node` in tree-position order. With a
// limit, as scan_positions_within; the k-nearest searches give the k-th distance once k points are
// held, since only a strictly nearer point can enter then.
template <SpatialTree Tree, class D, class Limit, class Visit>
void scan_leaf_within(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q, const Limit& limit,
                      Visit&& visit) {
  const auto& indices = tree.indices();
  scan_positions_within(tree, d, tree.node_start(node), tree.node_end(node), q, limit,
                        [&](typename Tree::value_type dist, std::size_t i) { visit(dist, indices[i]); });
}

// Every point of the leaf, each visited with its distance.
template <SpatialTree Tree, class D, class Visit>
void scan_leaf(const Tree& tree, D d, std::size_t node, const typename Tree::value_type* q, Visit&& visit) {
  scan_leaf_within(tree, d, node, q, detail::NoLimit{}, visit);
}

}  // namespace marrowdale::spatial
