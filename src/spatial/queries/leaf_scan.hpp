// The leaf scan shared by the searches: every point of a leaf with its distance in the index's unit.
//
// A leaf's points are measured eight at a time, one point per vector lane: coordinate j of the
// eight points is gathered into one vector, so each lane keeps that point's own sum, accumulated
// in coordinate order with every difference, product and sum rounded on its own. The distances are
// therefore bit for bit those of the one-point formula (Distance<M>::reduced), while eight
// independent sums run side by side instead of one sum waiting on each add. The gather reads rows
// wherever get_point finds them, so rows in tree order and rows read in place through `indices`
// take the same path. A last block of fewer than eight points repeats its first point in the
// unused lanes, whose distances are dropped.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "spatial/queries/query_rows.hpp"
#include "spatial/spatial_tree.hpp"

namespace marrowdale::spatial {

namespace detail {

inline constexpr std::size_t kScanLanes = 8;

// The working distances of the query q to eight rows: row l starts `offsets[l]` elements after p0.
// Written once per metric; the vector form is the same arithmetic lane by lane.
template <class D, class T>
void reduced_block(const T* q, std::size_t dim, const T* p0, const std::int64_t* offsets, T* out) {
#if defined(__AVX512F__)
  constexpr DistanceMetric M = D::kMetric;
  constexpr bool squares = M == DistanceMetric::Euclidean || M == DistanceMetric::Cosine;
  const __m512i at = _mm512_loadu_si512(offsets);
  if constexpr (sizeof(T) == 8) {
    const __m512d sign = _mm512_set1_pd(-0.0);
    __m512d acc = squares ? sign : _mm512_setzero_pd();
    for (std::size_t j = 0; j < dim; ++j) {
      const __m512d x = _mm512_i64gather_pd(at, p0 + j, 8);
      const __m512d diff = _mm512_sub_pd(_mm512_set1_pd(q[j]), x);
      if constexpr (squares) {
        acc = _mm512_add_pd(acc, _mm512_mul_pd(diff, diff));
      } else if constexpr (M == DistanceMetric::Manhattan) {
        acc = _mm512_add_pd(acc, _mm512_andnot_pd(sign, diff));
      } else {
        // max(a, acc) yields a only when a > acc: a NaN difference leaves acc, as in the one-point form.
        acc = _mm512_max_pd(_mm512_andnot_pd(sign, diff), acc);
      }
    }
    _mm512_storeu_pd(out, acc);
  } else {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 acc = squares ? sign : _mm256_setzero_ps();
    for (std::size_t j = 0; j < dim; ++j) {
      const __m256 x = _mm512_i64gather_ps(at, p0 + j, 4);
      const __m256 diff = _mm256_sub_ps(_mm256_set1_ps(q[j]), x);
      if constexpr (squares) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
      } else if constexpr (M == DistanceMetric::Manhattan) {
        acc = _mm256_add_ps(acc, _mm256_andnot_ps(sign, diff));
      } else {
        acc = _mm256_max_ps(_mm256_andnot_ps(sign, diff), acc);
      }
    }
    _mm256_storeu_ps(out, acc);
  }
#else
  T acc[kScanLanes];
  for (std::size_t l = 0; l < kScanLanes; ++l) acc[l] = D::template start<T>();
  for (std::size_t j = 0; j < dim; ++j) {
    for (std::size_t l = 0; l < kScanLanes; ++l) acc[l] = D::add(acc[l], q[j] - p0[offsets[l] + j]);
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
  alignas(64) std::int64_t offsets[lanes];
  alignas(64) T dist[lanes];
  for (std::size_t i = start; i < end; i += lanes) {
    const std::size_t live = end - i < lanes ? end - i : lanes;
    const T* p0 = tree.get_point(i);
    for (std::size_t l = 0; l < lanes; ++l) offsets[l] = l < live ? tree.get_point(i + l) - p0 : 0;
    detail::reduced_block<D>(q, dim, p0, offsets, dist);
    for (std::size_t l = 0; l < live; ++l) visit(detail::unit_from_reduced<Tree, D>(dist[l]), indices[i + l]);
  }
}

}  // namespace marrowdale::spatial
