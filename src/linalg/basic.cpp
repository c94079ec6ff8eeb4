// Matrix products, outer products and diagonals.
//
// Every output element of a product is one sum that starts from -0.0 and adds a(i, t)·b(t, j) for
// t = 0, 1, 2, ... in turn, each product and each sum rounded on its own. Within that rule the
// loops are free to visit the (i, j, t) triples in any order that keeps t ascending for each output
// element, which is what makes the matrix product fast:
//
//   - Small products run in i-t-j order: for a row i, each inner step t adds a(i, t)·b(t, j) to all
//     outputs of the row at once, a contiguous pass over row t of b that vectorises across j.
//   - Large products are blocked for the caches. The inner dimension is cut into slabs taken in
//     increasing order; a slab of b is copied into column strips and a slab of a into row strips,
//     and a register-tiled kernel adds one slab's terms to a tile of outputs, starting from -0.0
//     on the first slab and from the stored partial sums after it. A partial sum round-trips
//     through memory as the same float64 (or float32), so each output sees exactly the sequence
//     of roundings of the plain loop.
//
// The vector code uses the compiler's generic vector types; the build never contracts a*b + c into
// a fused multiply-add, so every lane rounds exactly as the scalar loop would.
#include "linalg/basic.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/interrupt.hpp"

namespace marrowdale::linalg {

namespace {

void assert_equal(std::size_t left, std::size_t right, const char* message) {
  if (left != right) panic(str_cat(message, " (left: ", left, ", right: ", right, ")"));
}

template <class T>
T dot(const T* x, const T* y, std::size_t n) {
  T sum = T(-0.0);
  for (std::size_t t = 0; t < n; ++t) sum = sum + x[t] * y[t];
  return sum;
}

// out[i] = row i of the m x n matrix a (row-major) times x, four rows at a time so that four
// independent sums are in flight.
template <class T>
void matrix_times_vector(const T* a, const T* x, std::size_t m, std::size_t n, T* out) {
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const T* r0 = a + i * n;
    const T* r1 = r0 + n;
    const T* r2 = r1 + n;
    const T* r3 = r2 + n;
    T s0 = T(-0.0), s1 = T(-0.0), s2 = T(-0.0), s3 = T(-0.0);
    for (std::size_t t = 0; t < n; ++t) {
      const T v = x[t];
      s0 = s0 + r0[t] * v;
      s1 = s1 + r1[t] * v;
      s2 = s2 + r2[t] * v;
      s3 = s3 + r3[t] * v;
    }
    out[i] = s0;
    out[i + 1] = s1;
    out[i + 2] = s2;
    out[i + 3] = s3;
  }
  for (; i < m; ++i) out[i] = dot(a + i * n, x, n);
}

// out[0..p) = row a[0..n) times the n x p matrix b (row-major), in t-j order.
template <class T>
void row_times_matrix(const T* a, const T* b, std::size_t n, std::size_t p, T* out) {
  std::fill(out, out + p, T(-0.0));
  for (std::size_t t = 0; t < n; ++t) {
    const T x = a[t];
    const T* brow = b + t * p;
    for (std::size_t j = 0; j < p; ++j) out[j] = out[j] + x * brow[j];
  }
}

// ---- the blocked matrix product ----

#if defined(__AVX512F__)
constexpr std::size_t kVectorBytes = 64;
#elif defined(__AVX__)
constexpr std::size_t kVectorBytes = 32;
#else
constexpr std::size_t kVectorBytes = 16;
#endif

// Register tile of the kernel: kRows output rows by kVectors vectors of output columns. With 32
// vector registers (AVX-512) a 6 x 4 tile keeps 24 sums in registers; with 16, a 6 x 2 tile.
constexpr std::size_t kRows = 6;
constexpr std::size_t kVectors = kVectorBytes == 64 ? 4 : 2;

// The generic vector type of kVectorBytes (the attribute needs a concrete element type).
template <class T>
struct VectorOf;
template <>
struct VectorOf<double> {
  typedef double type __attribute__((vector_size(kVectorBytes)));
};
template <>
struct VectorOf<float> {
  typedef float type __attribute__((vector_size(kVectorBytes)));
};

template <class T>
struct Tile {
  using Vec = typename VectorOf<T>::type;
  static constexpr std::size_t kLanes = kVectorBytes / sizeof(T);
  static constexpr std::size_t kCols = kVectors * kLanes;  // output columns of one tile
};

// Cache blocking, in elements: a slab of the inner dimension is kDepth long; kBlockRows rows of a
// are packed at a time (kBlockRows x kDepth stays in L2) and kBlockCols columns of b (kDepth x
// kBlockCols in L2 / L3); one column strip of b (kDepth x kCols) is reused from L1 across the row
// strips of a.
template <class T>
struct Blocking {
  static constexpr std::size_t kDepth = 256;
  static constexpr std::size_t kBlockRows = 96;
  static constexpr std::size_t kBlockCols = 2048;
};

// Products with fewer multiply-adds than this run as the plain i-t-j loop: packing would cost more
// than it saves.
constexpr std::size_t kBlockedMinWork = std::size_t{48} * 48 * 48;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
std::unique_ptr<T[], FreeDeleter> aligned_buffer(std::size_t n) {
  const std::size_t bytes = (checked_mul(n, sizeof(T)) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes == 0 ? 64 : bytes);
  if (!p) throw std::bad_alloc();
  return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(p));
}

// Copies rows [r0, r0 + rows) x columns [t0, t0 + depth) of a (row-major, n columns) into strips of
// kRows rows: strip s holds, for each t in order, the kRows elements a(r0 + s·kRows + r, t0 + t).
// Rows past the end of the block are filled with zeros (their outputs are never stored).
template <class T>
void pack_rows(const T* a, std::size_t n, std::size_t r0, std::size_t rows, std::size_t t0, std::size_t depth,
               T* out) {
  for (std::size_t s = 0; s < rows; s += kRows) {
    const std::size_t live = std::min(kRows, rows - s);
    for (std::size_t t = 0; t < depth; ++t) {
      T* dst = out + t * kRows;
      std::size_t r = 0;
      for (; r < live; ++r) dst[r] = a[(r0 + s + r) * n + t0 + t];
      for (; r < kRows; ++r) dst[r] = T(0);
    }
    out += depth * kRows;
  }
}

// Copies rows [t0, t0 + depth) x columns [c0, c0 + cols) of b (row-major, p columns) into strips of
// kCols columns: strip s holds, for each t in order, the kCols elements b(t0 + t, c0 + s·kCols + j),
// zero-filled past the last column.
template <class T>
void pack_cols(const T* b, std::size_t p, std::size_t t0, std::size_t depth, std::size_t c0, std::size_t cols,
               T* out) {
  constexpr std::size_t kCols = Tile<T>::kCols;
  for (std::size_t s = 0; s < cols; s += kCols) {
    const std::size_t live = std::min(kCols, cols - s);
    for (std::size_t t = 0; t < depth; ++t) {
      const T* src = b + (t0 + t) * p + c0 + s;
      T* dst = out + t * kCols;
      std::memcpy(dst, src, live * sizeof(T));
      for (std::size_t j = live; j < kCols; ++j) dst[j] = T(0);
    }
    out += depth * kCols;
  }
}

// The register-tiled kernel: adds the terms t = 0 .. depth-1 of one slab to a kRows x kCols tile of
// outputs at c (row stride ldc). `first` starts every sum from -0.0, otherwise from the values in c.
// a: a packed row strip; b: a packed column strip.
template <class T>
__attribute__((always_inline)) inline void kernel(std::size_t depth, const T* __restrict a, const T* __restrict b,
                                                  T* c, std::size_t ldc, bool first) {
  using Vec = typename Tile<T>::Vec;
  constexpr std::size_t kLanes = Tile<T>::kLanes;
  Vec acc[kRows][kVectors];
  if (first) {
#pragma GCC unroll 8
    for (std::size_t r = 0; r < kRows; ++r)
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) acc[r][v] = -Vec{};  // -0.0 in every lane
  } else {
#pragma GCC unroll 8
    for (std::size_t r = 0; r < kRows; ++r)
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) std::memcpy(&acc[r][v], c + r * ldc + v * kLanes, sizeof(Vec));
  }
  for (std::size_t t = 0; t < depth; ++t) {
    Vec bv[kVectors];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kVectors; ++v) bv[v] = *reinterpret_cast<const Vec*>(b + v * kLanes);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < kRows; ++r) {
      const T x = a[r];
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kVectors; ++v) acc[r][v] = acc[r][v] + bv[v] * x;
    }
    a += kRows;
    b += Tile<T>::kCols;
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < kRows; ++r)
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kVectors; ++v) std::memcpy(c + r * ldc + v * kLanes, &acc[r][v], sizeof(Vec));
}

// The kernel for a tile that hangs over the last row or column of the output: runs on a local tile
// and copies the live part in and out.
template <class T>
void edge_kernel(std::size_t depth, const T* a, const T* b, T* c, std::size_t ldc, bool first, std::size_t rows,
                 std::size_t cols) {
  constexpr std::size_t kCols = Tile<T>::kCols;
  alignas(64) T local[kRows * kCols];
  if (!first) {
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(local + r * kCols, c + r * ldc, cols * sizeof(T));
  }
  kernel(depth, a, b, local, kCols, first);
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(c + r * ldc, local + r * kCols, cols * sizeof(T));
}

// out (m x p) = a (m x n) · b (n x p), all row-major, n > 0.
template <class T>
void blocked_matmul(const T* a, const T* b, std::size_t m, std::size_t n, std::size_t p, T* out) {
  using B = Blocking<T>;
  constexpr std::size_t kCols = Tile<T>::kCols;
  const std::size_t depth_max = std::min(n, B::kDepth);
  const std::size_t cols_max = std::min(p, B::kBlockCols);
  const std::size_t rows_max = std::min(m, B::kBlockRows);
  auto packed_b = aligned_buffer<T>(depth_max * ((cols_max + kCols - 1) / kCols * kCols));
  auto packed_a = aligned_buffer<T>(depth_max * ((rows_max + kRows - 1) / kRows * kRows));
  for (std::size_t c0 = 0; c0 < p; c0 += B::kBlockCols) {
    const std::size_t cols = std::min(B::kBlockCols, p - c0);
    // Slabs of the inner dimension in increasing order: this is what keeps each sum in order.
    for (std::size_t t0 = 0; t0 < n; t0 += B::kDepth) {
      const std::size_t depth = std::min(B::kDepth, n - t0);
      const bool first = t0 == 0;
      pack_cols(b, p, t0, depth, c0, cols, packed_b.get());
      for (std::size_t r0 = 0; r0 < m; r0 += B::kBlockRows) {
        interruption_point();
        const std::size_t rows = std::min(B::kBlockRows, m - r0);
        pack_rows(a, n, r0, rows, t0, depth, packed_a.get());
        for (std::size_t js = 0; js < cols; js += kCols) {
          const T* bs = packed_b.get() + js * depth;
          const std::size_t live_cols = std::min(kCols, cols - js);
          for (std::size_t is = 0; is < rows; is += kRows) {
            const T* as = packed_a.get() + is * depth;
            T* c = out + (r0 + is) * p + c0 + js;
            const std::size_t live_rows = std::min(kRows, rows - is);
            if (live_rows == kRows && live_cols == kCols) {
              kernel(depth, as, bs, c, p, first);
            } else {
              edge_kernel(depth, as, bs, c, p, first, live_rows, live_cols);
            }
          }
        }
      }
    }
  }
}

}  // namespace

template <class T>
NdArray<T> matmul(const NdArray<T>& a, const NdArray<T>& b) {
  const std::size_t da = a.ndim(), db = b.ndim();
  if (da < 1 || da > 2 || db < 1 || db > 2) panic("matmul requires 1D or 2D arrays");
  const ContiguousElements<T> ea = a.as_contiguous_slice();
  const ContiguousElements<T> eb = b.as_contiguous_slice();
  const T* pa = ea.values.data();
  const T* pb = eb.values.data();
  if (da == 1 && db == 1) {
    assert_equal(a.dims()[0], b.dims()[0], "Vectors must have same length");
    OwnedVec<T> out = OwnedVec<T>::uninitialized(1);
    out[0] = dot(pa, pb, a.dims()[0]);
    return NdArray<T>::from_vec(Shape::d1(1), std::move(out));
  }
  if (da == 1) {
    const std::size_t m = a.dims()[0], n = b.dims()[1];
    assert_equal(m, b.dims()[0], "Inner dimensions must match");
    OwnedVec<T> out = OwnedVec<T>::uninitialized(n);
    row_times_matrix(pa, pb, m, n, out.data());
    return NdArray<T>::from_vec(Shape::d1(n), std::move(out));
  }
  const std::size_t m = a.dims()[0], n = a.dims()[1];
  if (db == 1) {
    assert_equal(n, b.dims()[0], "Inner dimensions must match");
    OwnedVec<T> out = OwnedVec<T>::uninitialized(m);
    matrix_times_vector(pa, pb, m, n, out.data());
    return NdArray<T>::from_vec(Shape::d1(m), std::move(out));
  }
  if (n != b.dims()[0]) panic(str_cat("Inner dimensions must match: ", n, " vs ", b.dims()[0]));
  const std::size_t p = b.dims()[1];
  OwnedVec<T> out = OwnedVec<T>::uninitialized(checked_mul(m, p));
  if (n == 0) {
    std::fill(out.begin(), out.end(), T(-0.0));
  } else if (m * p < kBlockedMinWork / n || m < kRows) {
    for (std::size_t i = 0; i < m; ++i) {
      interruption_point();
      row_times_matrix(pa + i * n, pb, n, p, out.data() + i * p);
    }
  } else {
    blocked_matmul(pa, pb, m, n, p, out.data());
  }
  return NdArray<T>::from_vec(Shape::d2(m, p), std::move(out));
}

template <class T>
NdArray<T> outer(const NdArray<T>& a, const NdArray<T>& b) {
  if (a.ndim() != 1) panic(str_cat("First input must be 1D (left: ", a.ndim(), ", right: 1)"));
  if (b.ndim() != 1) panic(str_cat("Second input must be 1D (left: ", b.ndim(), ", right: 1)"));
  const ContiguousElements<T> ea = a.as_contiguous_slice();
  const ContiguousElements<T> eb = b.as_contiguous_slice();
  const std::size_t m = ea.values.size(), n = eb.values.size();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(checked_mul(m, n));
  for (std::size_t i = 0; i < m; ++i) {
    const T x = ea.values[i];
    for (std::size_t j = 0; j < n; ++j) out[i * n + j] = x * eb.values[j];
  }
  return NdArray<T>::from_vec(Shape::d2(m, n), std::move(out));
}

template <class T>
NdArray<T> diagonal(const NdArray<T>& a, std::int64_t k) {
  if (a.ndim() != 2) panic(str_cat("Input must be 2D (left: ", a.ndim(), ", right: 2)"));
  const std::size_t rows = a.dims()[0], cols = a.dims()[1];
  // |k| in unsigned arithmetic: -k overflows for the most negative k.
  const std::uint64_t magnitude = k < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(k) : static_cast<std::uint64_t>(k);
  const std::uint64_t r0 = k < 0 ? magnitude : 0;
  const std::uint64_t c0 = k < 0 ? 0 : magnitude;
  if (r0 >= rows || c0 >= cols) return NdArray<T>::from_vec(Shape::d1(0), OwnedVec<T>());
  const std::size_t len = std::min(cols - c0, rows - r0);
  OwnedVec<T> out = OwnedVec<T>::uninitialized(len);
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t idx[2] = {r0 + i, c0 + i};
    out[i] = *a.get(idx);
  }
  return NdArray<T>::from_vec(Shape::d1(len), std::move(out));
}

template NdArray<double> matmul(const NdArray<double>&, const NdArray<double>&);
template NdArray<float> matmul(const NdArray<float>&, const NdArray<float>&);
template NdArray<double> outer(const NdArray<double>&, const NdArray<double>&);
template NdArray<float> outer(const NdArray<float>&, const NdArray<float>&);
template NdArray<double> diagonal(const NdArray<double>&, std::int64_t);
template NdArray<float> diagonal(const NdArray<float>&, std::int64_t);

}  // namespace marrowdale::linalg
