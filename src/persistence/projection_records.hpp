// Saved forms of random projections and of the projection reducer.
//
//   ProjectionType       "Gaussian" | {"Sparse": density}
//   ProjectionDirection  {"Dense": [components]} | {"Sparse": SparseVector} | "Empty"
//   SparseVector         [indices, values, dim]
//   RandomProjection     [input_dim, output_dim, projection_type, matrix: NdArray (float64)]
//   ProjectionReducer    [projection: RandomProjection]
//
// Every float here is a float64, whatever the element type of the index that holds a direction. A
// reducer's saved state is its record alone, without the element-type tag of an index state.
// Reading a reducer rebuilds it through ProjectionReducer::from_parts, which refuses a matrix whose
// shape is not [input_dim, output_dim] (the one relation its transform relies on).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "persistence/array_records.hpp"
#include "persistence/record_io.hpp"
#include "projection/projection_reducer.hpp"

namespace marrowdale::persistence {

struct SparseVectorFields {
  static constexpr std::string_view kName = "SparseVector";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("indices", r.indices);
    v("values", r.values);
    v("dim", r.dim);
  }
};

struct SparseVectorView {
  using Fields = SparseVectorFields;
  std::span<const std::uint64_t> indices;
  std::span<const double> values;
  std::uint64_t dim;
};

struct SparseVectorRecord {
  using Fields = SparseVectorFields;
  std::vector<std::uint64_t> indices;
  std::vector<double> values;
  std::uint64_t dim = 0;
};

template <>
struct Kind<projection::ProjectionType> {
  static constexpr auto kVariants = projection::ProjectionType::kNames;
  static void write(Encoder& e, const projection::ProjectionType& t);
  static void read(Decoder& d, projection::ProjectionType& t);
  static void from_byte(std::uint8_t b, projection::ProjectionType&);
};

template <>
struct Kind<projection::ProjectionDirection> {
  static constexpr std::array<std::string_view, 3> kVariants = {"Dense", "Sparse", "Empty"};
  static void write(Encoder& e, const projection::ProjectionDirection& dir);
  static void read(Decoder& d, projection::ProjectionDirection& dir);
  static void from_byte(std::uint8_t b, projection::ProjectionDirection&);
};

struct RandomProjectionFields {
  static constexpr std::string_view kName = "RandomProjection";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("input_dim", r.input_dim);
    v("output_dim", r.output_dim);
    v("projection_type", r.projection_type);
    v("matrix", r.matrix);
  }
};

struct RandomProjectionView {
  using Fields = RandomProjectionFields;
  std::uint64_t input_dim;
  std::uint64_t output_dim;
  projection::ProjectionType projection_type;
  const NdArray<double>& matrix;
};

struct RandomProjectionRecord {
  using Fields = RandomProjectionFields;
  std::uint64_t input_dim = 0;
  std::uint64_t output_dim = 0;
  projection::ProjectionType projection_type;
  ArrayField<double> matrix;
};

struct ProjectionReducerFields {
  static constexpr std::string_view kName = "ProjectionReducer";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("projection", r.projection);
  }
};

struct ProjectionReducerView {
  using Fields = ProjectionReducerFields;
  RandomProjectionView projection;
};

struct ProjectionReducerRecord {
  using Fields = ProjectionReducerFields;
  RandomProjectionRecord projection;
};

// A reducer's whole saved state.
void write_projection_reducer(Encoder& e, const projection::ProjectionReducer& reducer);
// Reads a reducer record and rebuilds the reducer; DecodeError when it cannot.
projection::ProjectionReducer read_projection_reducer_record(Decoder& d);

}  // namespace marrowdale::persistence
