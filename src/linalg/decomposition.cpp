// QR, eigen-decomposition and Cholesky factor of float64 matrices.
//
// The working matrices are plain row-major buffers; reading them by index is the same as reading
// the input by multi-index, since the input is first copied in row-major logical order (a view
// yields its own elements).
#include "linalg/decomposition.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "array/constructors.hpp"
#include "linalg/basic.hpp"

namespace marrowdale::linalg {

namespace {

constexpr double kQrThreshold = 1e-14;

// Element (i, j) of a 2-D array, read by multi-index.
double at(const NdArray<double>& a, std::size_t i, std::size_t j) {
  const std::size_t index[2] = {i, j};
  const std::optional<double> v = a.get(index);
  if (!v) panic("matrix element out of bounds");
  return *v;
}

// One Householder reflection: I - 2·v·vᵀ acting on coordinates k .. k + v.size() - 1.
struct Reflection {
  std::size_t k;
  std::vector<double> v;
};

// Rows of Q handled together by accumulate_q: their columns are kept as runs of kQBlock values,
// so the sums over a column index run as vector operations across the rows (kLaneGroups vectors
// of kLanesPer lanes; each lane is one row and rounds exactly as a scalar would).
constexpr std::size_t kQBlock = 32;
#if defined(__AVX512F__)
constexpr std::size_t kLanesPer = 8;
#elif defined(__AVX__)
constexpr std::size_t kLanesPer = 4;
#else
constexpr std::size_t kLanesPer = 2;
#endif
constexpr std::size_t kLaneGroups = kQBlock / kLanesPer;
typedef double Lanes __attribute__((vector_size(kLanesPer * sizeof(double))));

Lanes load(const double* p) {
  Lanes x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
void store(double* p, Lanes x) { std::memcpy(p, &x, sizeof x); }

// Q = the m x m identity with every reflection applied in order: for each reflection, every
// u(r) = sum over i of v(i)·Q(r, k+i) is formed, then Q(r, k+i) -= (u(r) + u(r))·v(i).
//
// A reflection mixes the columns of Q but never its rows, so each row goes through the same
// sequence of roundings whether the reflections are applied to the whole matrix one after the other
// or, as here, all of them to one block of rows before the next block: the block stays in cache
// instead of the whole m x m matrix streaming through memory once per reflection.
//
// Only the first `keep` columns of the result are stored (all are computed: every column takes part
// in every u).
NdArray<double> accumulate_q(std::size_t m, const std::vector<Reflection>& reflections, std::size_t keep) {
  OwnedVec<double> q = OwnedVec<double>::uninitialized(checked_mul(m, keep));
  // block[c·kQBlock + l] is Q(r0 + l, c); lanes past the last row are computed and dropped.
  std::vector<double> block(checked_mul(m, kQBlock));
  for (std::size_t r0 = 0; r0 < m; r0 += kQBlock) {
    const std::size_t rows = std::min(kQBlock, m - r0);
    std::fill(block.begin(), block.end(), 0.0);
    for (std::size_t l = 0; l < rows; ++l) block[(r0 + l) * kQBlock + l] = 1.0;
    // u of the first reflection; each later u is gathered during the update of the reflection
    // before it, whose pass runs over a superset of its columns in the same increasing order.
    Lanes u[kLaneGroups] = {};  // sums from +0.0
    if (!reflections.empty()) {
      const Reflection& h = reflections.front();
      const double* cols = block.data() + h.k * kQBlock;
      for (std::size_t i = 0; i < h.v.size(); ++i) {
        const double vi = h.v[i];
        for (std::size_t g = 0; g < kLaneGroups; ++g) u[g] = u[g] + load(cols + i * kQBlock + g * kLanesPer) * vi;
      }
    }
    for (std::size_t index = 0; index < reflections.size(); ++index) {
      interruption_point();
      const Reflection& h = reflections[index];
      const Reflection* next = index + 1 < reflections.size() ? &reflections[index + 1] : nullptr;
      Lanes twice[kLaneGroups], u_next[kLaneGroups] = {};
      for (std::size_t g = 0; g < kLaneGroups; ++g) twice[g] = u[g] + u[g];
      const std::size_t split = next ? next->k : m;  // from this column on, next's sum runs too
      for (std::size_t c = h.k; c < split; ++c) {
        const double vi = h.v[c - h.k];
        double* col = block.data() + c * kQBlock;
        for (std::size_t g = 0; g < kLaneGroups; ++g) store(col + g * kLanesPer, load(col + g * kLanesPer) - twice[g] * vi);
      }
      for (std::size_t c = split; c < m; ++c) {
        const double vi = h.v[c - h.k];
        const double wi = next->v[c - next->k];
        double* col = block.data() + c * kQBlock;
        for (std::size_t g = 0; g < kLaneGroups; ++g) {
          const Lanes updated = load(col + g * kLanesPer) - twice[g] * vi;
          store(col + g * kLanesPer, updated);
          u_next[g] = u_next[g] + updated * wi;
        }
      }
      for (std::size_t g = 0; g < kLaneGroups; ++g) u[g] = u_next[g];
    }
    // Back to row-major: reads run along the block, writes along `rows` rows at once.
    double* top = q.data() + r0 * keep;
    for (std::size_t c = 0; c < keep; ++c) {
      const double* src = block.data() + c * kQBlock;
      for (std::size_t l = 0; l < rows; ++l) top[l * keep + c] = src[l];
    }
  }
  return NdArray<double>::from_vec(Shape::d2(m, keep), std::move(q));
}

}  // namespace

Expected<QrResult> qr(const NdArray<double>& a) {
  if (a.ndim() != 2) return LinalgError{"QR decomposition requires a 2D matrix"};
  return qr_leading_columns(a, a.dims()[0]);
}

Expected<QrResult> qr_leading_columns(const NdArray<double>& a, std::size_t columns) {
  if (a.ndim() != 2) return LinalgError{"QR decomposition requires a 2D matrix"};
  const std::size_t m = a.dims()[0], n = a.dims()[1];
  NdArray<double> r_array = a.clone();
  double* r = r_array.as_mut_slice().data();
  // R is reflected column by column; the reflections are kept and applied to Q afterwards (they
  // depend on R alone).
  std::vector<Reflection> reflections;
  const std::size_t steps = std::min(m, n);
  std::vector<double> w(steps == 0 ? 0 : n);
  for (std::size_t k = 0; k < steps; ++k) {
    interruption_point();
    const std::size_t len = m - k;
    std::vector<double> v(len);
    double norm2 = -0.0;
    for (std::size_t i = 0; i < len; ++i) {
      v[i] = r[(k + i) * n + k];
      norm2 = norm2 + v[i] * v[i];
    }
    const double nx = std::sqrt(norm2);
    if (nx < kQrThreshold) continue;  // a NaN norm goes on
    const double s = (v[0] < 0.0 || std::isnan(v[0])) ? -nx : nx;
    v[0] = v[0] + s;
    double nv2 = -0.0;
    for (std::size_t i = 0; i < len; ++i) nv2 = nv2 + v[i] * v[i];
    const double nv = std::sqrt(nv2);
    if (nv < kQrThreshold) continue;
    for (std::size_t i = 0; i < len; ++i) v[i] = v[i] / nv;

    // R(k.., k..) -= 2 v (vᵀ R(k.., k..)): every w(j) first, then the update. Running i outside j
    // keeps each w(j) summed over i in increasing order.
    std::fill(w.begin() + k, w.end(), 0.0);
    for (std::size_t i = 0; i < len; ++i) {
      const double vi = v[i];
      const double* row = r + (k + i) * n;
      for (std::size_t j = k; j < n; ++j) w[j] = w[j] + vi * row[j];
    }
    for (std::size_t i = 0; i < len; ++i) {
      const double twice = v[i] + v[i];
      double* row = r + (k + i) * n;
      for (std::size_t j = k; j < n; ++j) row[j] = row[j] - twice * w[j];
    }
    reflections.push_back(Reflection{k, std::move(v)});
  }

  // Below the diagonal; rows past the n-th are zeroed whole. Nothing to do without columns, however
  // many rows there are.
  if (n != 0) {
    for (std::size_t i = 1; i < m; ++i)
      for (std::size_t j = 0; j < std::min(i, n); ++j) r[i * n + j] = 0.0;
  }
  return QrResult{accumulate_q(m, reflections, std::min(columns, m)), std::move(r_array)};
}

Expected<EigResult> eig_with_params(const NdArray<double>& a, std::uint64_t max_iter, double tol,
                                    InterruptCheck interrupt) {
  if (a.ndim() != 2) return LinalgError{"Eigendecomposition requires a 2D matrix"};
  if (a.dims()[0] != a.dims()[1]) return LinalgError{"Eigendecomposition requires a square matrix"};
  const std::size_t n = a.dims()[0];
  if (n == 0) {
    return EigResult{NdArray<double>::zeros(Shape::d1(0)), NdArray<double>::zeros(Shape::d2(0, 0))};
  }
  if (n == 1) {
    return EigResult{NdArray<double>::filled(Shape::d1(1), at(a, 0, 0)), NdArray<double>::filled(Shape::d2(1, 1), 1.0)};
  }

  NdArray<double> iterate = a.clone();
  NdArray<double> basis = eye<double>(n, std::nullopt, 0);
  for (std::uint64_t step = 0; step < max_iter; ++step) {
    check_interrupt(interrupt);  // one iteration is a QR and two products: the check costs nothing beside it
    Expected<QrResult> factors = qr(iterate);
    if (!factors) return LinalgError{factors.error()};
    QrResult& f = factors.value();
    iterate = matmul(f.r, f.q);
    basis = matmul(basis, f.q);
    const double* x = iterate.as_slice_unchecked().data();
    double off2 = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (i != j) off2 = off2 + x[i * n + j] * x[i * n + j];
    if (std::sqrt(off2) < tol) break;  // a NaN measure never stops the iteration
  }

  const double* x = iterate.as_slice_unchecked().data();
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = x[i * n + i];
    if (std::isnan(d[i])) panic(str_cat("Eigenvalue ", i, " is NaN; the eigenvalues cannot be ordered"));
  }
  // Descending absolute value, ties in index order. With NaN excluded above, this comparison is a
  // strict weak order (infinities included).
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t p, std::size_t q) { return std::fabs(d[p]) > std::fabs(d[q]); });

  OwnedVec<double> values = OwnedVec<double>::uninitialized(n);
  OwnedVec<double> vectors = OwnedVec<double>::uninitialized(checked_mul(n, n));
  const double* vb = basis.as_slice_unchecked().data();
  for (std::size_t k = 0; k < n; ++k) {
    values[k] = d[order[k]];
    for (std::size_t row = 0; row < n; ++row) vectors[row * n + k] = vb[row * n + order[k]];
  }
  return EigResult{NdArray<double>::from_vec(Shape::d1(n), std::move(values)),
                   NdArray<double>::from_vec(Shape::d2(n, n), std::move(vectors))};
}

Expected<NdArray<double>> eigvals(const NdArray<double>& a) {
  Expected<EigResult> result = eig_with_params(a, 1000, 1e-10);
  if (!result) return LinalgError{result.error()};
  return std::move(result.value().values);
}

Expected<NdArray<double>> cholesky(const NdArray<double>& a) {
  if (a.ndim() != 2) return LinalgError{"Cholesky decomposition requires a 2D matrix"};
  if (a.dims()[0] != a.dims()[1]) return LinalgError{"Cholesky decomposition requires a square matrix"};
  const std::size_t n = a.dims()[0];
  const ContiguousElements<double> source = a.as_contiguous_slice();
  const double* src = source.values.data();
  // Column by column rather than row by row: every entry is the same sum in the same order
  // (L(i, j) needs only columns t < j of rows i and j), and so is every pivot, so the first pivot
  // that fails is the same one. The sums of one column then run side by side, as vector
  // operations over the rows, on L held column-major (lt[t·n + i] = L(i, t)).
  std::vector<double> lt(checked_mul(n, n), 0.0);
  std::vector<double> acc(n);
  for (std::size_t j = 0; j < n; ++j) {
    interruption_point();
    double s = 0.0;
    for (std::size_t t = 0; t < j; ++t) s = s + lt[t * n + j] * lt[t * n + j];
    const double d = src[j * n + j] - s;
    if (d <= 0.0) return LinalgError{"Matrix is not positive definite"};  // a NaN pivot passes
    const double pivot = std::sqrt(d);
    lt[j * n + j] = pivot;
    std::fill(acc.begin() + j + 1, acc.end(), 0.0);
    for (std::size_t t = 0; t < j; ++t) {
      const double ljt = lt[t * n + j];
      const double* col = lt.data() + t * n;
      for (std::size_t i = j + 1; i < n; ++i) acc[i] = acc[i] + col[i] * ljt;
    }
    double* out_col = lt.data() + j * n;
    for (std::size_t i = j + 1; i < n; ++i) out_col[i] = (src[i * n + j] - acc[i]) / pivot;
  }
  OwnedVec<double> out = OwnedVec<double>::uninitialized(checked_mul(n, n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t t = 0; t < n; ++t) out[i * n + t] = lt[t * n + i];
  return NdArray<double>::from_vec(Shape::d2(n, n), std::move(out));
}

}  // namespace marrowdale::linalg
