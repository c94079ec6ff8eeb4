// Random directions, node splits and the dense random projection.
#include "projection/random_projection.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "array/map.hpp"
#include "base/panic.hpp"
#include "base/runs.hpp"
#include "linalg/basic.hpp"

namespace marrowdale::projection {

namespace {

// The same constant the generator's Box-Muller uses, so an in-place normal equals its sine half.
constexpr double kTwoPi = 6.283185307179586;

// Rows of float32 data widened to float64 per block of the product: large enough that the matrix
// is packed once per many rows, small enough to stay in cache.
constexpr std::size_t kWidenRows = 512;

// Square root of the sum of squares, from 0.0 in component order.
double euclidean_norm(const std::vector<double>& values) {
  double sum = 0.0;
  for (const double v : values) sum = sum + v * v;
  return std::sqrt(sum);
}

void divide_by_norm(std::vector<double>& values) {
  const double norm = euclidean_norm(values);
  for (double& v : values) v = v / norm;
}

// One normal value drawn in place: u1 redrawn while 0, u2 taken as it comes, the sine half of the
// Box-Muller pair.
double sine_normal(Generator& generator) {
  double u1 = generator.next_f64();
  while (u1 == 0.0) u1 = generator.next_f64();
  const double u2 = generator.next_f64();
  return std::sqrt(std::log(u1) * -2.0) * std::sin(u2 * kTwoPi);
}

ProjectionDirection gaussian_direction(std::size_t dim, Generator& generator) {
  const NdArray<double> draws = generator.standard_normal(Shape::d1(dim));
  const std::span<const double> z = draws.as_slice_unchecked();
  DenseDirection d{std::vector<double>(z.begin(), z.end())};
  divide_by_norm(d.values);
  return ProjectionDirection(std::move(d));
}

ProjectionDirection sparse_direction(std::size_t dim, double density, Generator& generator) {
  SparseVector s;
  s.dim = dim;
  for (std::size_t i = 0; i < dim; ++i) {
    // An ordered comparison: a NaN density keeps nothing.
    if (generator.next_f64() < density) {
      s.indices.push_back(i);
      s.values.push_back(sine_normal(generator));
    }
  }
  if (s.indices.empty()) {
    // dim > 0 here: direction_refusal has turned away the empty case.
    s.indices.push_back(generator.next_u64() % dim);
    s.values.push_back(1.0);
  }
  divide_by_norm(s.values);
  return ProjectionDirection(std::move(s));
}

}  // namespace

bool operator==(const ProjectionType& a, const ProjectionType& b) noexcept {
  if (a.kind != b.kind) return false;
  return a.kind == ProjectionType::Kind::Gaussian ||
         std::memcmp(&a.density, &b.density, sizeof(double)) == 0;
}

// ---- projecting a row ----

template <class T>
double ProjectionDirection::project(std::span<const T> row) const {
  switch (kind()) {
    case Kind::Dense: {
      const std::vector<double>& w = dense().values;
      const std::size_t n = std::min(w.size(), row.size());
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum = sum + w[i] * static_cast<double>(row[i]);
      return sum;
    }
    case Kind::Sparse: {
      const SparseVector& s = sparse();
      const std::size_t n = std::min(s.indices.size(), s.values.size());
      double sum = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t at = s.indices[k];
        if (at >= row.size()) {
          panic(str_cat("index out of range: sparse direction component ", at, " of a row of length ", row.size()));
        }
        sum = sum + s.values[k] * static_cast<double>(row[at]);
      }
      return sum;
    }
    case Kind::Empty:
      break;
  }
  return 0.0;
}

// ---- drawing directions ----

std::optional<std::string> RandomProjection::direction_refusal(std::size_t dim, const ProjectionType& type) {
  if (type.is_sparse() && dim == 0) return "a sparse random direction needs at least one component, got 0";
  return std::nullopt;
}

ProjectionDirection RandomProjection::generate_direction(std::size_t dim, const ProjectionType& type,
                                                         Generator& generator) {
  if (auto refusal = direction_refusal(dim, type)) panic(std::move(*refusal));
  if (type.is_sparse()) return sparse_direction(dim, type.density, generator);
  return gaussian_direction(dim, generator);
}

template <class T>
NodeSplit RandomProjection::rp_split(const T* data, std::span<std::uint64_t> indices, std::size_t start,
                                     std::size_t end, std::size_t dim, const ProjectionType& type,
                                     Generator& generator) {
  if (!(start < end && end <= indices.size())) {
    panic(str_cat("index out of range: node positions [", start, ", ", end, ") of ", indices.size()));
  }
  NodeSplit out;
  out.direction = generate_direction(dim, type, generator);
  const std::size_t n = end - start;
  std::vector<std::pair<double, std::uint64_t>> pairs(n);
  for (const auto [from, to] : runs(0, n)) {  // a root's keys cover every row
    for (std::size_t i = from; i < to; ++i) {
      const std::uint64_t row = indices[start + i];
      const double key = out.direction.project(std::span<const T>(data + row * dim, dim));
      if (n >= 2 && std::isnan(key)) {
        panic(str_cat("unordered comparison: NaN projection of row ", row, " in a random-projection node"));
      }
      pairs[i] = {key, row};
    }
  }
  // No key is NaN from here on, so plain less-than is a strict weak order.
  const std::size_t h = n / 2;
  if (h + 1 == n) {
    // One or two rows: the first pair of greatest key goes to the last place.
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (pairs[i].first > pairs[best].first) best = i;
    }
    std::swap(pairs[best], pairs[h]);
  } else {
    std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(h), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  for (std::size_t j = 0; j < n; ++j) indices[start + j] = pairs[j].second;
  out.split = pairs[h].first;
  out.mid = n < 2 ? start + 1 : start + h;
  return out;
}

// ---- the dense projection ----

RandomProjection RandomProjection::create(std::size_t input_dim, std::size_t output_dim, const ProjectionType& type,
                                          Generator& generator) {
  if (type.is_sparse()) {
    panic("not implemented: Sparse projection matrix not yet supported, use generate_direction for tree splits");
  }
  const double scale = 1.0 / std::sqrt(static_cast<double>(output_dim));
  NdArray<double> matrix = update_in_place(
      generator.standard_normal(Shape::d2(input_dim, output_dim)), [scale](double z) { return z * scale; },
      "a freshly drawn matrix is owned");
  return RandomProjection(input_dim, output_dim, ProjectionType::gaussian(), std::move(matrix));
}

std::variant<RandomProjection, std::string> RandomProjection::from_parts(std::uint64_t input_dim,
                                                                         std::uint64_t output_dim,
                                                                         const ProjectionType& type,
                                                                         NdArray<double> matrix) {
  if (type.kind != ProjectionType::Kind::Gaussian && type.kind != ProjectionType::Kind::Sparse) {
    return std::string("projection type must be Gaussian or Sparse");
  }
  if (matrix.ndim() != 2 || matrix.dims()[0] != input_dim || matrix.dims()[1] != output_dim) {
    return str_cat("projection matrix has shape ", format_dims(matrix.dims()), ", expected [", input_dim, ", ",
                   output_dim, "]");
  }
  if (matrix.storage().is_strided()) matrix = matrix.to_contiguous();
  return RandomProjection(input_dim, output_dim, type, std::move(matrix));
}

template <class T>
NdArray<double> RandomProjection::transform(const NdArray<T>& data) const {
  if (data.ndim() < 2) {
    panic(str_cat("index out of range: projection data needs a second dimension, got an array of ", data.ndim(),
                  " dimension", data.ndim() == 1 ? "" : "s"));
  }
  if (data.dims()[1] != input_dim_) {
    panic(str_cat("Data dim ", data.dims()[1], " doesn't match projection input_dim ", input_dim_));
  }
  if constexpr (std::is_same_v<T, double>) {
    return linalg::matmul(data, matrix_);
  } else {
    if (data.ndim() > 2) panic("matmul requires 1D or 2D arrays");
    // Widened to float64 a block of rows at a time, each block one product; every output element
    // is still one sum over t in order, so the result equals the product of the widened whole.
    const std::size_t n = data.dims()[0];
    const std::size_t d = input_dim_;
    const std::size_t p = output_dim_;
    const ContiguousElements<T> elements = data.as_contiguous_slice();
    const T* src = elements.values.data();
    OwnedVec<double> out = OwnedVec<double>::uninitialized(checked_mul(n, p));
    for (std::size_t r0 = 0; r0 < n; r0 += kWidenRows) {
      const std::size_t rows = std::min(kWidenRows, n - r0);
      OwnedVec<double> wide = OwnedVec<double>::uninitialized(rows * d);
      const T* block = src + r0 * d;
      for (std::size_t q = 0; q < rows * d; ++q) wide[q] = static_cast<double>(block[q]);
      const NdArray<double> part =
          linalg::matmul(NdArray<double>::from_vec(Shape::d2(rows, d), std::move(wide)), matrix_);
      const std::span<const double> values = part.as_slice_unchecked();
      std::copy(values.begin(), values.end(), out.data() + r0 * p);
    }
    return NdArray<double>::from_vec(Shape::d2(n, p), std::move(out));
  }
}

template double ProjectionDirection::project(std::span<const double>) const;
template double ProjectionDirection::project(std::span<const float>) const;
template NodeSplit RandomProjection::rp_split(const double*, std::span<std::uint64_t>, std::size_t, std::size_t,
                                              std::size_t, const ProjectionType&, Generator&);
template NodeSplit RandomProjection::rp_split(const float*, std::span<std::uint64_t>, std::size_t, std::size_t,
                                              std::size_t, const ProjectionType&, Generator&);
template NdArray<double> RandomProjection::transform(const NdArray<double>&) const;
template NdArray<double> RandomProjection::transform(const NdArray<float>&) const;

}  // namespace marrowdale::projection
