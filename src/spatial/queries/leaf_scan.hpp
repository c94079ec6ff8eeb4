// The leaf scan shared by the searches: every point of a leaf with its distance in the index's unit.
//
// A leaf's points are measured eight at a time, one point per vector lane: coordinate j of the
// eight points lands in one vector, so each lane keeps that point's own sum, accumulated in
// coordinate order with every difference, product and sum rounded on its own. The distances are
// therefore bit for bit those of the one-point formula (Distance<M>::reduced), while eight
// independent sums run side by side instead of one sum waiting on each add. Rows are read wherever
// get_point finds them, so rows in tree order and rows read in place through `indices` take the
// same path (eight short contiguous reads per block either way). A last block of fewer than eight
// points repeats its first point in the unused lanes, whose distances are dropped. Without 512-bit
// vectors the same eight sums run as eight scalar chains side by side.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "spatial/queries/query_rows.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

namespace detail {

inline constexpr std::size_t kScanLanes = 8;

#if defined(__AVX512F__)
// One lane step of the working distance: acc + term(q - x), rounded as the one-point form rounds.
template <DistanceMetric M>
[[gnu::always_inline]] inline __m512d lane_step(__m512d acc, __m512d q, __m512d x) {
  const __m512d diff = _mm512_sub_pd(q, x);
  const __m512d sign = _mm512_set1_pd(-0.0);
  if constexpr (M == DistanceMetric::Euclidean || M == DistanceMetric::Cosine) {
    return _mm512_add_pd(acc, _mm512_mul_pd(diff, diff));
  } else if constexpr (M == DistanceMetric::Manhattan) {
    return _mm512_add_pd(acc, _mm512_andnot_pd(sign, diff));
  } else {
    // max(a, acc) yields a only when a > acc: a NaN difference leaves acc, as in the one-point form.
    return _mm512_max_pd(_mm512_andnot_pd(sign, diff), acc);
  }
}
template <DistanceMetric M>
[[gnu::always_inline]] inline __m256 lane_step(__m256 acc, __m256 q, __m256 x) {
  const __m256 diff = _mm256_sub_ps(q, x);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  if constexpr (M == DistanceMetric::Euclidean || M == DistanceMetric::Cosine) {
    return _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
  } else if constexpr (M == DistanceMetric::Manhattan) {
    return _mm256_add_ps(acc, _mm256_andnot_ps(sign, diff));
  } else {
    return _mm256_max_ps(_mm256_andnot_ps(sign, diff), acc);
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

// Rows of at most four values: the block's first `live` rows, when they follow each other in
// memory, are at most 32 values read with a few masked loads (rows elsewhere are first copied
// together); coordinate j of row l, value l·dim + j, is then picked into lane l by one or two
// permutes. The same sums as the general path, with far fewer shuffles for short rows.
template <DistanceMetric M>
[[gnu::always_inline]] inline void narrow_block(const double* q, std::size_t dim, const double* const* rows,
                                                std::size_t live, double* out) {
  alignas(64) double packed[32];
  const double* src = rows[0];
  for (std::size_t l = 1; l < live; ++l) {
    if (rows[l] != rows[0] + l * dim) {
      for (std::size_t r = 0; r < live; ++r) {
        for (std::size_t j = 0; j < dim; ++j) packed[r * dim + j] = rows[r][j];
      }
      src = packed;
      break;
    }
  }
  const std::size_t count = live * dim;  // values to read; the lanes past `live` are dropped
  auto part = [&](std::size_t v) {
    const std::size_t from = 8 * v;
    const std::size_t n = count > from ? (count - from < 8 ? count - from : 8) : 0;
    return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << n) - 1u), src + from);
  };
  const __m512d v0 = part(0), v1 = part(1), v2 = part(2), v3 = part(3);
  const __m512i lane_start = _mm512_mullo_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7),
                                                _mm512_set1_epi64(static_cast<long long>(dim)));
  __m512d acc = _mm512_set1_pd(Distance<M>::template start<double>());
  for (std::size_t j = 0; j < dim; ++j) {
    const __m512i at = _mm512_add_epi64(lane_start, _mm512_set1_epi64(static_cast<long long>(j)));
    __m512d x = _mm512_permutex2var_pd(v0, at, v1);  // the low four bits of `at` pick from v0, v1
    if (dim > 2) {
      const __mmask8 high = _mm512_cmpge_epu64_mask(at, _mm512_set1_epi64(16));
      x = _mm512_mask_blend_pd(high, x, _mm512_permutex2var_pd(v2, at, v3));
    }
    acc = lane_step<M>(acc, _mm512_set1_pd(q[j]), x);
  }
  _mm512_storeu_pd(out, acc);
}
template <DistanceMetric M>
[[gnu::always_inline]] inline void narrow_block(const float* q, std::size_t dim, const float* const* rows,
                                                std::size_t live, float* out) {
  alignas(64) float packed[32];
  const float* src = rows[0];
  for (std::size_t l = 1; l < live; ++l) {
    if (rows[l] != rows[0] + l * dim) {
      for (std::size_t r = 0; r < live; ++r) {
        for (std::size_t j = 0; j < dim; ++j) packed[r * dim + j] = rows[r][j];
      }
      src = packed;
      break;
    }
  }
  const std::size_t count = live * dim;
  auto part = [&](std::size_t v) {
    const std::size_t from = 16 * v;
    const std::size_t n = count > from ? (count - from < 16 ? count - from : 16) : 0;
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1u), src + from);
  };
  const __m512 v0 = part(0), v1 = part(1);
  const __m512i lane_start = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0),
                                                _mm512_set1_epi32(static_cast<int>(dim)));
  __m256 acc = _mm256_set1_ps(Distance<M>::template start<float>());
  for (std::size_t j = 0; j < dim; ++j) {
    const __m512i at = _mm512_add_epi32(lane_start, _mm512_set1_epi32(static_cast<int>(j)));
    const __m256 x = _mm512_castps512_ps256(_mm512_permutex2var_ps(v0, at, v1));
    acc = lane_step<M>(acc, _mm256_set1_ps(q[j]), x);
  }
  _mm256_storeu_ps(out, acc);
}
#endif

// Rows up to this long take the narrow path above.
inline constexpr std::size_t kNarrowRow = 4;

// The working distances of the query q to eight rows (dim values each; the rows past the first
// `live` repeat the first and their distances are not used), into out[0, 8). Each row is read with
// plain vector loads of eight coordinates, and the eight loads are transposed in registers so that
// each lane carries one row: the columns are then added to the lanes in order.
template <class D, class T>
void reduced_block(const T* q, std::size_t dim, const T* const* rows, std::size_t live, T* out) {
#if defined(__AVX512F__)
  constexpr DistanceMetric M = D::kMetric;
  if (dim <= kNarrowRow) return narrow_block<M>(q, dim, rows, live, out);
  using Vec = std::conditional_t<sizeof(T) == 8, __m512d, __m256>;
  auto broadcast = [](T v) {
    if constexpr (sizeof(T) == 8) return _mm512_set1_pd(v);
    else return _mm256_set1_ps(v);
  };
  Vec acc = broadcast(D::template start<T>());
  Vec c[8];
  std::size_t j = 0;
  for (; j + 8 <= dim; j += 8) {
    load_transposed(rows, j, 0xFF, c);
    for (std::size_t m = 0; m < 8; ++m) acc = lane_step<M>(acc, broadcast(q[j + m]), c[m]);
  }
  if (j < dim) {
    const std::size_t left = dim - j;
    load_transposed(rows, j, static_cast<__mmask8>((1u << left) - 1u), c);
    for (std::size_t m = 0; m < left; ++m) acc = lane_step<M>(acc, broadcast(q[j + m]), c[m]);
  }
  if constexpr (sizeof(T) == 8) _mm512_storeu_pd(out, acc);
  else _mm256_storeu_ps(out, acc);
#else
  (void)live;
  T acc[kScanLanes];
  for (std::size_t l = 0; l < kScanLanes; ++l) acc[l] = D::template start<T>();
  for (std::size_t j = 0; j < dim; ++j) {
    for (std::size_t l = 0; l < kScanLanes; ++l) acc[l] = D::add(acc[l], q[j] - rows[l][j]);
  }
  for (std::size_t l = 0; l < kScanLanes; ++l) out[l] = acc[l];
#endif
}

// A working distance w as the tree's unit: the metric distance is its square root under Euclidean
// and Cosine (as Distance<M>::metric computes it).
template <class Tree, class D, class T>
T unit_from_reduced(T w) {
  if constexpr (Tree::kUnit == DistanceUnit::Working) {
    return w;
  } else {
    constexpr DistanceMetric M = D::kMetric;
    if constexpr (M == DistanceMetric::Euclidean || M == DistanceMetric::Cosine) return std::sqrt(w);
    else return w;
  }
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

// Calls visit(distance, input row) for the points of leaf `node` in tree-position order.
template <SpatialTree Tree, class D, class Visit>
void scan_leaf(const Tree& tree, D, std::size_t node, const typename Tree::value_type* q, Visit&& visit) {
  using T = typename Tree::value_type;
  constexpr std::size_t lanes = detail::kScanLanes;
  const std::size_t dim = tree.dim();
  const auto& indices = tree.indices();
  const std::size_t start = tree.node_start(node);
  const std::size_t end = tree.node_end(node);
  count_points_scanned(end - start);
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
    detail::reduced_block<D>(q, dim, rows, live, dist);
    for (std::size_t l = 0; l < live; ++l) visit(detail::unit_from_reduced<Tree, D>(dist[l]), indices[i + l]);
  }
}

}  // namespace marrowdale::spatial
