// Random directions and the dense random projection.
//
// A direction is drawn for every internal node of a random-projection tree and for every projection
// split of a decision tree; rows are then ordered and routed by their projection onto it. A
// `RandomProjection` is a Gaussian matrix that maps `input_dim` columns to `output_dim` columns.
//
// The draws are part of the contract: the same generator state always gives the same direction or
// matrix, and the generator advances by exactly the draws listed at each operation. Sums are taken
// one term at a time in index order (the build forbids fused multiply-add).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "array/ndarray.hpp"
#include "random/generator.hpp"

namespace marrowdale::projection {

// How random directions (and projection matrices) are drawn.
struct ProjectionType {
  // Declaration order is the persisted variant order.
  enum class Kind : std::uint8_t { Gaussian = 0, Sparse = 1 };

  Kind kind = Kind::Gaussian;
  // Sparse only: the probability with which each component is kept. Any value is carried as given
  // (a NaN keeps nothing, 1 or more keeps everything).
  double density = 0.0;

  // The kinds' names in declaration order ("Gaussian", "Sparse"): saved records hold them, option
  // parsing matches them lower-cased.
  static constexpr std::array<std::string_view, 2> kNames = {"Gaussian", "Sparse"};

  static ProjectionType gaussian() noexcept { return {Kind::Gaussian, 0.0}; }
  static ProjectionType sparse(double density) noexcept { return {Kind::Sparse, density}; }
  bool is_sparse() const noexcept { return kind == Kind::Sparse; }

  // Equal kinds, and for Sparse bit-equal densities (so a NaN density equals itself).
  friend bool operator==(const ProjectionType& a, const ProjectionType& b) noexcept;
};

// A direction with some components kept: `values[k]` is component `indices[k]` of a `dim`-long
// vector. Drawn ones have ascending indices below `dim` and at least one entry; decoded ones are
// taken as they come, so projecting checks every index against the row.
struct SparseVector {
  std::vector<std::uint64_t> indices;
  std::vector<double> values;
  std::uint64_t dim = 0;

  friend bool operator==(const SparseVector&, const SparseVector&) = default;
};

// A dense direction: one component per column.
struct DenseDirection {
  std::vector<double> values;

  friend bool operator==(const DenseDirection&, const DenseDirection&) = default;
};

// No direction: a leaf's. Projects every row to 0.
struct EmptyDirection {
  friend bool operator==(const EmptyDirection&, const EmptyDirection&) = default;
};

// A split direction. The variant index is the persisted variant order (Dense, Sparse, Empty).
class ProjectionDirection {
 public:
  enum class Kind : std::uint8_t { Dense = 0, Sparse = 1, Empty = 2 };

  ProjectionDirection() noexcept : v_(EmptyDirection{}) {}
  explicit ProjectionDirection(DenseDirection d) noexcept : v_(std::move(d)) {}
  explicit ProjectionDirection(SparseVector s) noexcept : v_(std::move(s)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // The components of a Dense direction, the vector of a Sparse one; only for that kind.
  const DenseDirection& dense() const { return std::get<DenseDirection>(v_); }
  const SparseVector& sparse() const { return std::get<SparseVector>(v_); }

  // The projection of `row` onto the direction, summed in float64 in component order from 0.0
  // (float32 rows are widened before each product):
  //   Dense:  w[i] * row[i] for i below min(len(w), len(row)); components past the row are ignored;
  //   Sparse: values[k] * row[indices[k]] for k below min(len(indices), len(values)); an index at or
  //           past the row's end stops with an index-out-of-range panic;
  //   Empty:  0.0.
  template <class T>
  double project(std::span<const T> row) const;

  friend bool operator==(const ProjectionDirection&, const ProjectionDirection&) = default;

 private:
  std::variant<DenseDirection, SparseVector, EmptyDirection> v_;
};

// The split of one random-projection tree node (see RandomProjection::rp_split).
struct NodeSplit {
  ProjectionDirection direction;
  double split = 0.0;
  std::size_t mid = 0;
};

// A dense random projection from `input_dim` to `output_dim` columns: `matrix` is [input_dim,
// output_dim], Owned and row-major.
class RandomProjection {
 public:
  // Draws the matrix: input_dim * output_dim standard normals in row-major order, each times
  // 1 / sqrt(output_dim) (infinite for output_dim 0, when the matrix has no elements). Stops with
  // "not implemented: Sparse projection matrix not yet supported, use generate_direction for tree
  // splits" for a Sparse type, before drawing anything.
  static RandomProjection create(std::size_t input_dim, std::size_t output_dim, const ProjectionType& type,
                                 Generator& generator);

  // A projection rebuilt from stored fields, or the reason they do not form one: the matrix must be
  // 2-d of shape [input_dim, output_dim]. The type is kept as given (a stored Sparse type stays).
  // A strided matrix is copied into Owned storage.
  static std::variant<RandomProjection, std::string> from_parts(std::uint64_t input_dim, std::uint64_t output_dim,
                                                                const ProjectionType& type, NdArray<double> matrix);

  // The reason no direction of `type` can be drawn over `dim` components, or nothing when one can:
  // a sparse draw over no components would have no component to fall back on. Callers that turn
  // bad input into a Python error ask this first; generate_direction stops with the same text.
  static std::optional<std::string> direction_refusal(std::size_t dim, const ProjectionType& type);

  // One random direction of `dim` components and unit Euclidean length, drawn from `generator`:
  //   Gaussian: `dim` standard normals (Generator::standard_normal over [dim]), each divided by
  //             their norm; an empty Dense direction for dim 0;
  //   Sparse:   for each component in turn one uniform draw u; when u < density the component is
  //             kept with a normal value drawn in place (uniforms until one is nonzero, u1; one
  //             more, u2; sqrt(-2 ln u1) * sin(2 pi u2)). When none was kept, one raw next_u64 r
  //             keeps component r mod dim with value 1.0. The kept values are then divided by
  //             their norm.
  // Stops before any draw, with the text of direction_refusal, when that refuses.
  static ProjectionDirection generate_direction(std::size_t dim, const ProjectionType& type, Generator& generator);

  // The split of one random-projection tree node over tree positions [start, end), end > start:
  // draws a direction of `dim` components, keys each row indices[p] of `data` (row-major, `dim`
  // columns) by its projection, and reorders indices[start, end) so that the key at place
  // h = (end - start) / 2 is the one an ascending order puts there, none before it greater and
  // none after it less (with h the last place, the first pair of greatest key is swapped there).
  // Returns the direction, split = that key and mid = start + h (start + 1 for a single row).
  // A NaN key among two or more rows stops with an unordered-comparison panic.
  template <class T>
  static NodeSplit rp_split(const T* data, std::span<std::uint64_t> indices, std::size_t start, std::size_t end,
                            std::size_t dim, const ProjectionType& type, Generator& generator);

  RandomProjection(RandomProjection&&) noexcept = default;
  RandomProjection& operator=(RandomProjection&&) noexcept = default;

  std::size_t input_dim() const noexcept { return input_dim_; }
  std::size_t output_dim() const noexcept { return output_dim_; }
  const ProjectionType& projection_type() const noexcept { return type_; }
  const NdArray<double>& matrix() const noexcept { return matrix_; }

  // data [n, input_dim] times the matrix: a new Owned [n, output_dim] float64 array. Output (i, j) is
  // the sum from -0.0 of data(i, t) * matrix(t, j) for t = 0, 1, ... in turn (float32 data widened
  // first). Stops with an index-out-of-range panic for data of fewer than two dimensions, with
  // "Data dim {} doesn't match projection input_dim {}" when shape[1] differs from input_dim, and
  // with "matmul requires 1D or 2D arrays" for data of more than two dimensions.
  template <class T>
  NdArray<double> transform(const NdArray<T>& data) const;

 private:
  RandomProjection(std::size_t input_dim, std::size_t output_dim, ProjectionType type, NdArray<double> matrix)
      : input_dim_(input_dim), output_dim_(output_dim), type_(type), matrix_(std::move(matrix)) {}

  std::size_t input_dim_;
  std::size_t output_dim_;
  ProjectionType type_;
  NdArray<double> matrix_;
};

extern template double ProjectionDirection::project(std::span<const double>) const;
extern template double ProjectionDirection::project(std::span<const float>) const;
extern template NodeSplit RandomProjection::rp_split(const double*, std::span<std::uint64_t>, std::size_t,
                                                     std::size_t, std::size_t, const ProjectionType&, Generator&);
extern template NodeSplit RandomProjection::rp_split(const float*, std::span<std::uint64_t>, std::size_t,
                                                     std::size_t, std::size_t, const ProjectionType&, Generator&);
extern template NdArray<double> RandomProjection::transform(const NdArray<double>&) const;
extern template NdArray<double> RandomProjection::transform(const NdArray<float>&) const;

}  // namespace marrowdale::projection
