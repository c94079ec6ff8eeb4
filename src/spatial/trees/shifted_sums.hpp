// Sums over a node's rows taken shifted by a power of two where their plain form overflows (and, for
// split keys, underflows): the ball and aggregation trees' centres and split keys.
//
// A centre is the mean of the node's rows, each column summed in position order and divided by the
// count; rows near the top of the range make that sum overflow though the mean is in range. A split
// projects each row x on the line from row a to row b of the node, key = Σ x[k] (b[k] − a[k]); rows
// beyond about 1e154 in float64 (1e19 in float32) make those products overflow, and an infinite
// product meeting one of the other sign makes the key NaN, so a node of finite rows could not be
// ordered. Where that happens over finite rows the sum is taken again with every value shifted by
// the power of two that brings the largest magnitude to [1, 2): a column's shifted sum stays below
// 2n, a shifted key below 8·dim. A power-of-two shift commutes with rounding, so each shifted
// result is the plain one scaled by that power, wherever the plain one is finite (up to the bits of
// values so small beside the largest that the shift takes them below the normal range): a mean
// shifted back is the mean the plain sum would give had it not overflowed, and shifted keys keep
// the order of the plain ones. Nodes whose sums are finite keep their plain sums, so ordinary
// builds are unchanged bit for bit.
//
// A key is a sum of products of two coordinates, so rows below about 1e-146 in float64 (3e-16 in
// float32) make keys below min / epsilon, whose products may have lost bits below the normal range;
// at 1e-200 (1e-25) every product vanishes, every key is 0, and the split would follow no order,
// each child's ball as wide as its parent's. Keys that all lie that low are taken again shifted
// too. Where they had lost nothing the shifted keys are the plain ones times a power of two, in the
// same order with the same ties, so the split is the same (rows all equal key 0 either way); rows of
// an ordinary scale never key that low, as the keys of a node's rows a and b differ by the squared
// length of b - a.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

namespace marrowdale::spatial {

// Where a coordinate of `center`, the mean of the n rows (row(i) gives row i) as each column's plain
// sum over n, overflowed though that column is finite, takes the column's sum shifted and shifts
// the mean back.
template <class T, class Row>
void remean_overflowed_columns(std::size_t n, std::size_t dim, Row row, T* center) {
  for (std::size_t j = 0; j < dim; ++j) {
    if (!std::isinf(center[j])) continue;
    T largest = T(0);
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
      const T m = std::fabs(row(i)[j]);
      finite &= std::isfinite(m);
      largest = m > largest ? m : largest;
    }
    if (!finite) continue;  // an infinity of the data's own: the plain mean stands
    const int shift = -std::ilogb(largest);
    T sum = T(0);
    for (std::size_t i = 0; i < n; ++i) sum = sum + std::scalbn(row(i)[j], shift);
    center[j] = std::scalbn(sum / static_cast<T>(n), -shift);
  }
}

// Whether every one of the n keys is a finite number and not all of them lie below min / epsilon
// (products that may have lost bits below the normal range).
template <class T>
bool keys_in_range(const T* keys, std::size_t n) noexcept {
  bool finite = true;
  T largest = T(0);
  for (std::size_t i = 0; i < n; ++i) {
    finite &= std::isfinite(keys[i]);
    largest = std::fabs(keys[i]) > largest ? std::fabs(keys[i]) : largest;
  }
  return finite && std::numeric_limits<T>::min() / std::numeric_limits<T>::epsilon() <= largest;
}

// The exponent that brings the largest magnitude among the n rows of `dim` values (row(i) gives
// row i) to [1, 2); nothing when a value is not finite (an infinity or a NaN in the data is the
// data's own, and the plain keys stand) or every value is 0.
template <class T, class Row>
std::optional<int> magnitude_shift(std::size_t n, std::size_t dim, Row row) {
  T largest = T(0);
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    const T* x = row(i);
    for (std::size_t k = 0; k < dim; ++k) {
      const T m = std::fabs(x[k]);
      finite &= std::isfinite(m);
      largest = m > largest ? m : largest;
    }
  }
  if (!finite || largest == T(0)) return std::nullopt;
  return -std::ilogb(largest);
}

// Keys the n rows again on the line from a to b with every value shifted by 2^shift:
// keys[i] = Σ (x[k]·2^shift)·((b[k]·2^shift) − (a[k]·2^shift)), summed in column order.
// `direction` is scratch of dim values.
template <class T, class Row>
void shifted_split_keys(std::size_t n, std::size_t dim, Row row, const T* a, const T* b, int shift, T* direction,
                        T* keys) {
  for (std::size_t k = 0; k < dim; ++k) direction[k] = std::scalbn(b[k], shift) - std::scalbn(a[k], shift);
  for (std::size_t i = 0; i < n; ++i) {
    const T* x = row(i);
    T key = T(0);
    for (std::size_t k = 0; k < dim; ++k) key = key + std::scalbn(x[k], shift) * direction[k];
    keys[i] = key;
  }
}

// Where a plain key is not finite, or every key lies below min / epsilon (products that may have
// lost bits below the normal range), and the node's rows are finite and not all 0, replaces the n keys
// by the shifted ones; otherwise leaves them (a NaN among them is then the data's, and the caller
// refuses it).
template <class T, class Row>
void rekey_if_out_of_range(std::size_t n, std::size_t dim, Row row, const T* a, const T* b, T* direction, T* keys) {
  if (keys_in_range(keys, n)) return;
  if (const std::optional<int> shift = magnitude_shift<T>(n, dim, row)) {
    shifted_split_keys(n, dim, row, a, b, *shift, direction, keys);
  }
}

}  // namespace marrowdale::spatial
