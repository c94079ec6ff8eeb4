// Saved forms of random projections and of the projection reducer (see projection_records.hpp).
#include "persistence/projection_records.hpp"

#include <variant>

namespace marrowdale::persistence {

using projection::ProjectionDirection;
using projection::ProjectionType;

// Gaussian carries no data and is written as the bare name; Sparse is written as the one-entry map
// {"Sparse": density}, with density as a float64.
void Kind<ProjectionType>::write(Encoder& e, const ProjectionType& t) {
  if (!t.is_sparse()) {
    e.write_str(kVariants[0]);
    return;
  }
  e.write_map_header(1);
  e.write_str(kVariants[1]);
  e.write_f64(t.density);
}

void Kind<ProjectionType>::read(Decoder& d, ProjectionType& t) {
  // `read_variant_head` accepts either the bare name or the one-entry map; index 0 is Gaussian.
  const VariantHead head = read_variant_head(d, kVariants);
  if (head.index == 0) {
    // The map form of Gaussian must carry nil; any other value is refused.
    if (head.has_value) d.expect_nil();
    t = ProjectionType::gaussian();
    return;
  }
  // A bare "Sparse" has no density to read, so it is refused.
  if (!head.has_value) throw invalid_type(phrase::kBareVariant, phrase::kOneValueVariant);
  t = ProjectionType::sparse(d.read_f64());
}

void Kind<ProjectionType>::from_byte(std::uint8_t b, ProjectionType&) {
  throw invalid_type(found_unsigned(b), "enum ProjectionType");
}

void Kind<ProjectionDirection>::write(Encoder& e, const ProjectionDirection& dir) {
  switch (dir.kind()) {
    case ProjectionDirection::Kind::Dense:
      e.write_map_header(1);
      e.write_str(kVariants[0]);
      // The Dense components are written as a run of float64 values.
      write_list<double>(e, dir.dense().values);
      return;
    case ProjectionDirection::Kind::Sparse: {
      const projection::SparseVector& s = dir.sparse();
      e.write_map_header(1);
      e.write_str(kVariants[1]);
      // The sparse vector is written as a record, so it comes out as an array or a map depending
      // on the encoder's `struct_map` setting.
      write_record(e, SparseVectorView{s.indices, s.values, s.dim});
      return;
    }
    case ProjectionDirection::Kind::Empty: e.write_str(kVariants[2]); return;
  }
}

void Kind<ProjectionDirection>::read(Decoder& d, ProjectionDirection& dir) {
  const VariantHead head = read_variant_head(d, kVariants);
  // Index 2 is Empty, the only ProjectionDirection variant without data.
  if (head.index == 2) {
    if (head.has_value) d.expect_nil();
    dir = ProjectionDirection();
    return;
  }
  if (!head.has_value) throw invalid_type(phrase::kBareVariant, phrase::kOneValueVariant);
  if (head.index == 0) {
    projection::DenseDirection dense;
    read_value(d, dense.values);
    dir = ProjectionDirection(std::move(dense));
    return;
  }
  // Index 1, Sparse: its data is read through the SparseVector record reader, which accepts the
  // array, map and binary forms.
  SparseVectorRecord r;
  read_record(d, r);
  dir = ProjectionDirection(projection::SparseVector{std::move(r.indices), std::move(r.values), r.dim});
}

void Kind<ProjectionDirection>::from_byte(std::uint8_t b, ProjectionDirection&) {
  throw invalid_type(found_unsigned(b), "enum ProjectionDirection");
}

void write_projection_reducer(Encoder& e, const projection::ProjectionReducer& reducer) {
  const projection::RandomProjection& p = reducer.projection();
  // The reducer's record only wraps the projection's record; the matrix is borrowed by reference,
  // not copied.
  write_record(e, ProjectionReducerView{
                      RandomProjectionView{p.input_dim(), p.output_dim(), p.projection_type(), p.matrix()}});
}

projection::ProjectionReducer read_projection_reducer_record(Decoder& d) {
  ProjectionReducerRecord r;
  read_record(d, r);
  RandomProjectionRecord& p = r.projection;
  // `from_parts` returns either the reducer or the text of its refusal, for example a matrix whose
  // shape is not [input_dim, output_dim].
  auto reducer = projection::ProjectionReducer::from_parts(p.input_dim, p.output_dim, p.projection_type,
                                                           std::move(*p.matrix.array));
  if (auto* reason = std::get_if<std::string>(&reducer)) throw DecodeError("RandomProjection record: " + *reason);
  return std::get<projection::ProjectionReducer>(std::move(reducer));
}

}  // namespace marrowdale::persistence
