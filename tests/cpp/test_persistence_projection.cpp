// Saved forms of projection types, directions and the reducer: the worked bytes both ways and the
// readers' refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "persistence/projection_records.hpp"
#include "persistence_testing.hpp"

namespace marrowdale::persistence {
namespace {

using projection::ProjectionDirection;
using projection::ProjectionReducer;
using projection::ProjectionType;
using record_testing::Bytes;
using record_testing::hex;

// Encodes any value that write_value supports through the shared test helper, so each form
// compares with hex() output.
template <class X>
Bytes encoded(const X& x) {
  return record_testing::encoded_by([&](Encoder& e) { write_value(e, x); });
}

// Default-constructs X and lets read_value fill it; a DecodeError thrown by the reader propagates
// to the caller.
template <class X>
X read_as(const Bytes& bytes) {
  Decoder d(bytes);
  X x{};
  read_value(d, x);
  return x;
}

// Returns the DecodeError message, or an empty string when the bytes read; any other exception
// still escapes and fails the test.
template <class X>
std::string error_as(const Bytes& bytes) {
  try {
    read_as<X>(bytes);
  } catch (const DecodeError& e) {
    return e.message();
  }
  return "";
}

// from_parts yields a variant, and std::get throws std::bad_variant_access if it does not hold a
// reducer, so a refused construction fails loudly instead of producing a default object.
ProjectionReducer example_reducer() {
  auto r = ProjectionReducer::from_parts(2, 1, ProjectionType::gaussian(),
                                         NdArray<double>::from_vec(Shape{2, 1}, OwnedVec<double>{0.5, -0.25}));
  return std::get<ProjectionReducer>(std::move(r));
}

// Saved form of example_reducer: input dimension 2, output dimension 1, the Gaussian type and the
// 2-by-1 matrix [0.5, -0.25]; the test checks it both ways.
const char* kExampleReducer =
    "91 94 02 01 a8 \"Gaussian\" 93 91 92 02 01 92 01 01 92 cb 3f e0 00 00 00 00 00 00 cb bf d0 00 00 00 00 00 00";

TEST(PersistenceProjection, ReducerWorkedExample) {
  Encoder e;
  write_projection_reducer(e, example_reducer());
  EXPECT_EQ(Bytes(e.bytes().begin(), e.bytes().end()), hex(kExampleReducer));

  const Bytes bytes = hex(kExampleReducer);
  Decoder d(bytes);
  const ProjectionReducer back = read_projection_reducer_record(d);
  EXPECT_EQ(back.input_dim(), 2u);
  EXPECT_EQ(back.output_dim(), 1u);
  EXPECT_EQ(back.projection().projection_type(), ProjectionType::gaussian());
  // Copying the matrix into a vector lets one EXPECT compare both entries in order.
  const auto m = back.projection().matrix().as_slice_unchecked();
  EXPECT_EQ(std::vector<double>(m.begin(), m.end()), (std::vector<double>{0.5, -0.25}));
}

TEST(PersistenceProjection, TypeAndDirectionForms) {
  const Bytes sparse_type = hex("81 a6 \"Sparse\" cb 3f b9 99 99 99 99 99 9a");
  // 0.1 has no exact binary value, so these bytes pin the double nearest to it, and the read must
  // give back an equal type.
  EXPECT_EQ(encoded(ProjectionType::sparse(0.1)), sparse_type);
  EXPECT_EQ(read_as<ProjectionType>(sparse_type), ProjectionType::sparse(0.1));
  EXPECT_EQ(encoded(ProjectionType::gaussian()), hex("a8 \"Gaussian\""));

  const ProjectionDirection dense(projection::DenseDirection{{0.6, 0.8}});
  const Bytes dense_bytes = hex("81 a5 \"Dense\" 92 cb 3f e3 33 33 33 33 33 33 cb 3f e9 99 99 99 99 99 9a");
  EXPECT_EQ(encoded(dense), dense_bytes);
  EXPECT_EQ(read_as<ProjectionDirection>(dense_bytes), dense);

  const ProjectionDirection sparse(projection::SparseVector{{1, 3}, {0.6, 0.8}, 4});
  const Bytes sparse_bytes =
      hex("81 a6 \"Sparse\" 93 92 01 03 92 cb 3f e3 33 33 33 33 33 33 cb 3f e9 99 99 99 99 99 9a 04");
  EXPECT_EQ(encoded(sparse), sparse_bytes);
  EXPECT_EQ(read_as<ProjectionDirection>(sparse_bytes), sparse);

  // A default-constructed direction is written as the bare name Empty, with no data after it.
  EXPECT_EQ(encoded(ProjectionDirection()), hex("a5 \"Empty\""));
}

// A variant may be given by name or by its position, bare or as a one-entry msgpack map; for
// Gaussian, which carries no data, that map's value is nil.
TEST(PersistenceProjection, AcceptedSpellings) {
  for (const char* g : {"a8 \"Gaussian\"", "00", "81 a8 \"Gaussian\" c0", "81 00 c0"}) {
    EXPECT_EQ(read_as<ProjectionType>(hex(g)), ProjectionType::gaussian()) << g;
  }
  EXPECT_EQ(read_as<ProjectionType>(hex("81 01 cb 3f b9 99 99 99 99 99 9a")), ProjectionType::sparse(0.1));
  // An integer is accepted where the Sparse float goes, so 01 reads as sparse(1.0).
  EXPECT_EQ(read_as<ProjectionType>(hex("81 a6 \"Sparse\" 01")), ProjectionType::sparse(1.0));
  for (const char* e : {"a5 \"Empty\"", "02", "81 a5 \"Empty\" c0"}) {
    EXPECT_EQ(read_as<ProjectionDirection>(hex(e)), ProjectionDirection()) << e;
  }
  // An empty array as Dense data gives a default DenseDirection, not Empty.
  EXPECT_EQ(read_as<ProjectionDirection>(hex("81 a5 \"Dense\" 90")), ProjectionDirection(projection::DenseDirection{}));
  // Relations between a sparse vector's fields are the tree's to check, not the reader's.
  EXPECT_EQ(error_as<ProjectionDirection>(hex("81 a6 \"Sparse\" 93 92 01 09 91 00 02")), "");
}

// Pairs input hex with the exact message expected; an empty bytes string stands for input with no
// bytes.
struct Case {
  const char* bytes;
  const char* error;
};

TEST(PersistenceProjection, Refusals) {
  // The message for a variant named without its data, shared by the type and direction cases
  // below.
  const std::string bare = "invalid type: a variant name without its data, expected a variant with one value";
  EXPECT_EQ(error_as<ProjectionType>(hex("a6 \"Sparse\"")), bare);
  EXPECT_EQ(error_as<ProjectionType>(hex("01")), bare);
  // A map whose value is not nil is refused for Gaussian, which carries no data.
  EXPECT_EQ(error_as<ProjectionType>(hex("81 a8 \"Gaussian\" 00")), "wrong msgpack marker FixPos(0)");
  EXPECT_EQ(error_as<ProjectionType>(hex("a8 \"gaussian\"")), "unknown variant `gaussian`, expected `Gaussian` or `Sparse`");
  // The bound in each message is the number of variants: 2 for a type, 3 for a direction.
  EXPECT_EQ(error_as<ProjectionType>(hex("02")), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(error_as<ProjectionDirection>(hex("a5 \"Dense\"")), bare);
  EXPECT_EQ(error_as<ProjectionDirection>(hex("03")), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(error_as<ProjectionDirection>(hex("a8 \"Gaussian\"")),
            "unknown variant `Gaussian`, expected one of `Dense`, `Sparse`, `Empty`");

  // Works like error_as, but for the full reducer record reader, returning an empty string when
  // the record reads.
  auto reducer_error = [](const char* bytes) {
    const Bytes b = hex(bytes);
    try {
      Decoder d(b);
      read_projection_reducer_record(d);
    } catch (const DecodeError& e) {
      return e.message();
    }
    return std::string();
  };
  // The inner RandomProjection record without its one-element wrapper, reused below to build
  // map-form reducers.
  const std::string projection = "94 02 01 a8 \"Gaussian\" 93 91 92 02 01 92 01 01 92 00 00";
  for (const Case& c : {
           Case{"92 94 02 01 00 93 91 92 02 01 92 01 01 92 00 00 00", "array had incorrect length, expected 1"},
           Case{"90", "invalid length 0, expected struct ProjectionReducer with 1 element"},
           Case{"91 95 02 01 00 93 91 92 02 01 92 01 01 92 00 00 00", "array had incorrect length, expected 4"},
           Case{"91 93 02 01 00", "invalid length 3, expected struct RandomProjection with 4 elements"},
           Case{"80", "missing field `projection`"},
           Case{"91 83 a9 \"input_dim\" 02 aa \"output_dim\" 01 af \"projection_type\" 00",
                "missing field `matrix`"},
           Case{"91 82 a9 \"input_dim\" 02 a9 \"input_dim\" 02", "duplicate field `input_dim`"},
           Case{"", "IO error while reading marker: failed to fill whole buffer"},
           Case{"a1 \"x\"", "invalid type: string \"x\", expected struct ProjectionReducer"},
           Case{"91 94 03 01 00 93 91 92 02 01 92 01 01 92 00 00",
                "RandomProjection record: projection matrix has shape [2, 1], expected [3, 1]"},
       }) {
    // Streaming c.bytes names the failing case, because all the cases share this one line.
    EXPECT_EQ(reducer_error(c.bytes), c.error) << c.bytes;
  }
  // The outer struct is also accepted as a map, keyed either by the field name projection or by
  // field index 0.
  EXPECT_EQ(reducer_error(("81 aa \"projection\" " + projection).c_str()), "");
  EXPECT_EQ(reducer_error(("81 00 " + projection).c_str()), "");
}

// Checks that a non-default sparse type survives the round trip, rather than being read back as
// Gaussian.
TEST(PersistenceProjection, SparseTypeIsKept) {
  auto r = ProjectionReducer::from_parts(1, 1, ProjectionType::sparse(0.3),
                                         NdArray<double>::from_vec(Shape{1, 1}, OwnedVec<double>{2.0}));
  Encoder e;
  write_projection_reducer(e, std::get<ProjectionReducer>(std::move(r)));
  const Bytes bytes(e.bytes().begin(), e.bytes().end());
  Decoder d(bytes);
  EXPECT_EQ(read_projection_reducer_record(d).projection().projection_type(), ProjectionType::sparse(0.3));
}

}  // namespace
}  // namespace marrowdale::persistence
