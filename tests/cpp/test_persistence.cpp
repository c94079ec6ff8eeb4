// Saved-record core: golden bytes of the array, generator and enumeration records in both
// directions, and the reader's acceptance rules and error texts on forged input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "persistence/array_records.hpp"
#include "persistence/brute_force_records.hpp"
#include "persistence/enum_records.hpp"
#include "persistence/model_state.hpp"
#include "persistence_testing.hpp"

namespace marrowdale::persistence {
namespace {

using spatial::DistanceMetric;
using spatial::KernelType;
using record_testing::Bytes;
using record_testing::encoded_by;
using record_testing::hex;

// The error text of reading `bytes` with read(decoder), or "" when it reads.
template <class Read>
std::string error_of(const Bytes& bytes, Read&& read) {
  // Only DecodeError is turned into its message; any other exception propagates to the test.
  try {
    Decoder d(bytes);
    read(d);
  } catch (const DecodeError& e) {
    return e.message();
  }
  return "";
}

// Reads one BFNodeRecord. Any DecodeError escapes to the calling test.
BFNodeRecord read_bf_node(const Bytes& bytes) {
  Decoder d(bytes);
  BFNodeRecord r;
  read_record(d, r);
  return r;
}

std::string bf_node_error(const Bytes& bytes) {
  return error_of(bytes, [](Decoder& d) {
    BFNodeRecord r;
    read_record(d, r);
  });
}

// Builds owned row-major storage from the values, so the element order is the row-major order of
// the shape.
template <class T>
NdArray<T> array_of(Shape shape, std::initializer_list<T> values) {
  return NdArray<T>::from_vec(std::move(shape), OwnedVec<T>(values));
}

template <class T>
std::vector<T> elements(const NdArray<T>& a) {
  // as_slice_unchecked stops on strided storage, so only contiguous arrays may be passed here.
  const auto s = a.as_slice_unchecked();
  return std::vector<T>(s.begin(), s.end());
}

// ---- golden bytes ----

TEST(PersistenceGolden, ArrayRecordsBothWays) {
  // Golden bytes for a 2x1 array, one per element width. Writing must match byte for byte, and
  // reading must give back the same shape and values.
  const Bytes f64 = hex("93 91 92 02 01 92 01 01 92 cb 00 00 00 00 00 00 00 00 cb 3f f0 00 00 00 00 00 00");
  const Bytes f32 = hex("93 91 92 02 01 92 01 01 92 ca 00 00 00 00 ca 3f 80 00 00");
  EXPECT_EQ(encoded_by([](Encoder& e) { write_ndarray(e, array_of<double>({2, 1}, {0.0, 1.0})); }), f64);
  EXPECT_EQ(encoded_by([](Encoder& e) { write_ndarray(e, array_of<float>({2, 1}, {0.0f, 1.0f})); }), f32);

  Decoder d64(f64);
  const NdArray<double> a = read_ndarray_record<double>(d64);
  EXPECT_EQ(a.shape(), Shape({2, 1}));
  EXPECT_EQ(elements(a), (std::vector<double>{0.0, 1.0}));
  Decoder d32(f32);
  EXPECT_EQ(elements(read_ndarray_record<float>(d32)), (std::vector<float>{0.0f, 1.0f}));
}

TEST(PersistenceGolden, EmptyAndZeroDimensionalArrays) {
  // An empty 0x3 array still writes its shape and strides, with an empty storage list.
  const Bytes empty = hex("93 91 92 00 03 92 03 01 90");
  EXPECT_EQ(encoded_by([](Encoder& e) { write_ndarray(e, NdArray<double>::zeros(Shape{0, 3})); }), empty);
  Decoder d(empty);
  EXPECT_EQ(read_ndarray_record<double>(d).shape(), Shape({0, 3}));

  // A zero-dimensional array writes empty dims and strides and a one-element storage list.
  const Bytes scalar = hex("93 91 90 90 91 cb 40 14 00 00 00 00 00 00");
  EXPECT_EQ(encoded_by([](Encoder& e) { write_ndarray(e, array_of<double>(Shape{}, {5.0})); }), scalar);
  Decoder ds(scalar);
  const NdArray<double> s = read_ndarray_record<double>(ds);
  EXPECT_EQ(s.ndim(), 0u);
  EXPECT_EQ(elements(s), std::vector<double>{5.0});
}

TEST(PersistenceGolden, ViewIsWrittenInRowMajorOrder) {
  // The transpose of [[0, 1], [2, 3]] is a strided view; it is saved as the array it shows.
  const NdArray<double> t = array_of<double>({2, 2}, {0, 1, 2, 3}).transpose();
  // The expected bytes are those of the transposed values laid out row-major, 0, 2, 1, 3.
  const Bytes expected = encoded_by([](Encoder& e) { write_ndarray(e, array_of<double>({2, 2}, {0, 2, 1, 3})); });
  EXPECT_EQ(encoded_by([&](Encoder& e) { write_ndarray(e, t); }), expected);
}

TEST(PersistenceGolden, FloatsKeepTheirWidthAndBits) {
  // Integral values, -0.0, infinities and NaN stay floats of their own width.
  const double nan = std::bit_cast<double>(std::uint64_t{0xfff8000000000123});
  const NdArray<double> a = array_of<double>({5}, {-0.0, 3.0, INFINITY, -INFINITY, nan});
  const Bytes bytes = encoded_by([&](Encoder& e) { write_ndarray(e, a); });
  EXPECT_EQ(bytes, hex("93 91 91 05 91 01 95 cb 80 00 00 00 00 00 00 00 cb 40 08 00 00 00 00 00 00"
                       " cb 7f f0 00 00 00 00 00 00 cb ff f0 00 00 00 00 00 00 cb ff f8 00 00 00 00 01 23"));
  Decoder d(bytes);
  const NdArray<double> back = read_ndarray_record<double>(d);
  EXPECT_EQ(std::memcmp(back.as_slice_unchecked().data(), a.as_slice_unchecked().data(), 5 * sizeof(double)), 0);

  // float32 elements keep their 32-bit width when written.
  const Bytes f32 = encoded_by([](Encoder& e) { write_ndarray(e, array_of<float>({1}, {2.0f})); });
  EXPECT_EQ(f32, hex("93 91 91 01 91 01 91 ca 40 00 00 00"));
}

TEST(PersistenceGolden, GeneratorRecord) {
  const Bytes bytes = hex("91 94 01 02 03 cf 80 00 00 00 00 00 00 00");
  // The top state word 1 << 63 needs the full 64-bit unsigned form when written.
  const Generator g = Generator::from_state({1, 2, 3, std::uint64_t{1} << 63});
  EXPECT_EQ(encoded_by([&](Encoder& e) { write_generator(e, g); }), bytes);
  Decoder d(bytes);
  Generator back = read_generator_record(d);
  EXPECT_EQ(back, g);
  // Both generators start from the same state, so their next outputs match only if all four words
  // were restored.
  Generator original = g;
  EXPECT_EQ(back.next_u64(), original.next_u64());  // continues the same sequence
}

TEST(PersistenceGolden, ShortestUnsignedForms) {
  // The values come in pairs around each point where a larger unsigned form is needed: 127/128,
  // 255/256, 65535/65536 and 2^32 - 1 / 2^32.
  const std::vector<std::uint64_t> values = {0, 127, 128, 255, 256, 65535, 65536, 0xffffffffu, 0x100000000u};
  const Bytes bytes = encoded_by([&](Encoder& e) { write_shape(e, Shape(values)); });
  EXPECT_EQ(bytes, hex("91 99 00 7f cc 80 cc ff cd 01 00 cd ff ff ce 00 01 00 00 ce ff ff ff ff"
                       " cf 00 00 00 01 00 00 00 00"));
  Decoder d(bytes);
  EXPECT_EQ(read_shape_record(d).dims, values);
}

TEST(PersistenceGolden, EnumerationNames) {
  // Each variant is written as a string, and reading it back gives the same variant.
  const std::vector<std::pair<DistanceMetric, Bytes>> metrics = {
      {DistanceMetric::Euclidean, hex("a9 45 75 63 6c 69 64 65 61 6e")},
      {DistanceMetric::Manhattan, hex("a9 4d 61 6e 68 61 74 74 61 6e")},
      {DistanceMetric::Chebyshev, hex("a9 43 68 65 62 79 73 68 65 76")},
      {DistanceMetric::Cosine, hex("a6 43 6f 73 69 6e 65")}};
  for (const auto& [metric, bytes] : metrics) {
    EXPECT_EQ(encoded_by([&](Encoder& e) { write_value(e, metric); }), bytes);
    Decoder d(bytes);
    DistanceMetric back{};
    read_value(d, back);
    EXPECT_EQ(back, metric);
  }
  const std::vector<std::pair<KernelType, Bytes>> kernels = {
      {KernelType::Gaussian, hex("a8 47 61 75 73 73 69 61 6e")},
      {KernelType::Epanechnikov, hex("ac 45 70 61 6e 65 63 68 6e 69 6b 6f 76")},
      {KernelType::Uniform, hex("a7 55 6e 69 66 6f 72 6d")},
      {KernelType::Triangular, hex("aa 54 72 69 61 6e 67 75 6c 61 72")}};
  for (const auto& [kernel, bytes] : kernels) {
    EXPECT_EQ(encoded_by([&](Encoder& e) { write_value(e, kernel); }), bytes);
    Decoder d(bytes);
    KernelType back{};
    read_value(d, back);
    EXPECT_EQ(back, kernel);
  }
}

TEST(PersistenceGolden, MeasuredEncodingMatchesGrowingEncoding) {
  const NdArray<double> a = array_of<double>({2, 3}, {0.0, 1.5, -2.0, 1e300, 7.0, 65536.0});
  auto write = [&](Encoder& e) {
    write_ndarray(e, a);
    write_shape(e, Shape({0, 127, 128, 70000, 0x100000000u}));
    e.write_str("Cosine");
  };
  const Bytes grown = encoded_by(write);
  Bytes exact;
  // encode_measured gets the exact size first, then asks the callback for n bytes to fill. The
  // result must equal what the growing encoder produced.
  encode_measured(write, [&](std::size_t n) {
    exact.resize(n);
    return exact.data();
  });
  EXPECT_EQ(exact, grown);
}

TEST(PersistenceGolden, StructMapLayoutReadsBack) {
  const NdArray<double> a = array_of<double>({2, 1}, {0.5, -1.0});
  // The second argument switches the encoder to map layout. The first byte confirms that map form
  // was written, and the reader accepts it.
  const Bytes map_form = encoded_by([&](Encoder& e) { write_ndarray(e, a); }, true);
  EXPECT_EQ(map_form[0], 0x83);
  Decoder d(map_form);
  EXPECT_EQ(elements(read_ndarray_record<double>(d)), (std::vector<double>{0.5, -1.0}));
}

// ---- array and generator readers ----

TEST(PersistenceArrays, MapFormInAnyOrder) {
  // Fields arrive in a different order from the writer's, and shape is a nested map with a dims
  // field; both are accepted.
  const Bytes bytes = hex("83 a7 \"storage\" 92 cb 3f f0 00 00 00 00 00 00 cb 40 00 00 00 00 00 00 00"
                          " a5 \"shape\" 81 a4 \"dims\" 91 02 a7 \"strides\" 91 01");
  Decoder d(bytes);
  const NdArray<double> a = read_ndarray_record<double>(d);
  EXPECT_EQ(a.shape(), Shape({2}));
  EXPECT_EQ(elements(a), (std::vector<double>{1.0, 2.0}));
}

TEST(PersistenceArrays, ListsOfMixedFormsRead) {
  // Lists whose elements are not all in the writer's form take the element-by-element road.
  const Bytes bytes = hex("93 91 92 d0 02 01 92 01 cc 01 92 ca 3f 80 00 00 cb 40 00 00 00 00 00 00 00");
  Decoder d(bytes);
  const NdArray<double> a = read_ndarray_record<double>(d);
  EXPECT_EQ(a.shape(), Shape({2, 1}));
  EXPECT_EQ(elements(a), (std::vector<double>{1.0, 2.0}));
  // The shape promises 3 elements but only 2 follow, so reading runs out while looking for the
  // next marker.
  const Bytes short_run = hex("93 91 91 03 91 01 93 cb 00 00 00 00 00 00 00 00 cb 00 00 00 00 00 00 00 00");
  EXPECT_EQ(error_of(short_run, [](Decoder& d) { read_ndarray_record<double>(d); }),
            "IO error while reading marker: failed to fill whole buffer");
  // The float64 value is cut short, so the failure comes while reading its data, not its marker.
  const Bytes cut_value = hex("93 91 91 01 91 01 91 cb 00 00");
  EXPECT_EQ(error_of(cut_value, [](Decoder& d) { read_ndarray_record<double>(d); }),
            "IO error while reading data: failed to fill whole buffer");
}

TEST(PersistenceArrays, ElementConversions) {
  // float64 storage read as float32 rounds; integers read as float64.
  const Bytes narrowed = hex("93 91 91 01 91 01 91 cb 3f b9 99 99 99 99 99 9a");
  Decoder d32(narrowed);
  EXPECT_EQ(elements(read_ndarray_record<float>(d32)), std::vector<float>{0.1f});
  const Bytes integers = hex("93 91 91 02 91 01 92 00 cc ff");
  Decoder d64(integers);
  EXPECT_EQ(elements(read_ndarray_record<double>(d64)), (std::vector<double>{0.0, 255.0}));
  const Bytes largest = hex("93 91 91 01 91 01 91 cb 7f ef ff ff ff ff ff ff");
  Decoder big(largest);
  // The largest float64 is beyond float32 range and rounds to infinity.
  EXPECT_EQ(elements(read_ndarray_record<float>(big)), std::vector<float>{INFINITY});
}

// A hex() input, which mixes hex bytes with quoted text, and the exact error message expected when
// reading it.
struct ArrayCase {
  const char* bytes;
  const char* error;
};

class PersistenceArrayErrors : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(PersistenceArrayErrors, Refused) {
  const ArrayCase c = GetParam();
  EXPECT_EQ(error_of(hex(c.bytes), [](Decoder& d) { read_ndarray_record<double>(d); }), c.error);
}

// Wrong lengths, wrong types and bad elements fail during decoding. The last cases decode cleanly
// but contradict the shape, and are refused in a check after decoding.
INSTANTIATE_TEST_SUITE_P(
    Cases, PersistenceArrayErrors,
    ::testing::Values(
        ArrayCase{"92 91 91 01 91 01", "invalid length 2, expected struct NdArray with 3 elements"},
        ArrayCase{"94 91 91 01 91 01 91 00 00", "array had incorrect length, expected 3"},
        ArrayCase{"c4 00", "invalid length 0, expected struct NdArray with 3 elements"},
        ArrayCase{"c4 01 07", "invalid type: integer `7`, expected struct Shape"},
        ArrayCase{"90", "invalid length 0, expected struct NdArray with 3 elements"},
        ArrayCase{"82 a5 \"shape\" 91 90 a7 \"strides\" 90", "missing field `storage`"},
        ArrayCase{"93 c4 01 02 90 90", "invalid type: integer `2`, expected a sequence"},
        ArrayCase{"93 91 91 01 91 ff 91 00", "invalid value: integer `-1`, expected an unsigned integer"},
        ArrayCase{"93 91 91 01 91 01 91 c3", "invalid type: boolean `true`, expected a 64-bit float"},
        ArrayCase{"93 91 91 01 91 01 91 a1 \"x\"", "wrong msgpack marker FixStr(1)"},
        // Fields that contradict each other are refused after decoding.
        ArrayCase{"93 91 92 02 01 92 01 01 91 00", "NdArray record: storage length 1 doesn't match shape size 2"},
        ArrayCase{"93 91 92 02 01 92 02 01 92 00 00", "NdArray record: strides are not the row-major strides of the shape"},
        ArrayCase{"93 91 91 03 90 93 00 00 00", "NdArray record: strides are not the row-major strides of the shape"},
        ArrayCase{"93 91 92 cf 00 00 00 01 00 00 00 00 cf 00 00 00 01 00 00 00 00 92 00 00 90",
                  "NdArray record: the product of the shape's lengths overflows"}));

TEST(PersistenceArrays, GeneratorGroupErrors) {
  auto gen_error = [](const char* bytes) { return error_of(hex(bytes), [](Decoder& d) { read_generator_record(d); }); };
  // The generator state must hold exactly four unsigned 64-bit words. Fewer, more, negative,
  // non-list values and the all-zero state are each refused with their own message.
  EXPECT_EQ(gen_error("91 93 01 02 03"), "invalid length 3, expected an array of length 4");
  EXPECT_EQ(gen_error("91 95 01 02 03 04 05"), "array had incorrect length, expected 4");
  EXPECT_EQ(gen_error("91 94 01 02 03 ff"), "invalid value: integer `-1`, expected an unsigned 64-bit integer");
  EXPECT_EQ(gen_error("c4 01 05"), "invalid type: integer `5`, expected an array of length 4");
  EXPECT_EQ(gen_error("91 81 00 00"), "invalid type: map, expected an array of length 4");
  EXPECT_EQ(gen_error("91 94 00 00 00 00"), "Generator record: the all-zero state never advances");
  // In binary form only the first four bytes are used, and the rest are ignored.
  EXPECT_EQ(gen_error("91 c4 05 01 02 03 04 09"), "");  // bytes beyond the fourth are ignored
  // A map with a state field is also accepted.
  EXPECT_EQ(gen_error("81 a5 \"state\" 94 01 02 03 04"), "");
}

// ---- the general rules, on the two-field node record ----

TEST(PersistenceRules, ArrayMapAndBinaryForms) {
  // The same node is accepted as a list, as a map keyed by field name in any order, as a map keyed
  // by field index, and in binary form.
  EXPECT_EQ(read_bf_node(hex("92 01 03")).end, 3u);
  EXPECT_EQ(read_bf_node(hex("82 a3 \"end\" 03 a5 \"start\" 01")).start, 1u);
  EXPECT_EQ(read_bf_node(hex("82 00 01 01 03")).end, 3u);
  EXPECT_EQ(read_bf_node(hex("82 c4 05 \"start\" 01 c4 03 \"end\" 03")).end, 3u);
  // Unknown keys are skipped with their whole value, nested lists and maps included.
  const BFNodeRecord skipped = read_bf_node(hex("83 a5 \"start\" 01 a5 \"other\" 92 91 01 80 a3 \"end\" 03"));
  EXPECT_EQ(skipped.start, 1u);
  EXPECT_EQ(skipped.end, 3u);
  EXPECT_EQ(read_bf_node(hex("83 00 01 02 05 01 03")).end, 3u);  // key 2 names no field
  EXPECT_EQ(read_bf_node(hex("c4 02 01 03")).end, 3u);
  EXPECT_EQ(read_bf_node(hex("c4 03 01 03 09")).end, 3u);
  EXPECT_EQ(read_bf_node(hex("92 d1 00 05 d0 07")).start, 5u);  // signed forms of values >= 0
  EXPECT_EQ(read_bf_node(hex("92 01 03 c1 ff")).end, 3u);       // trailing bytes are ignored
}

class PersistenceRuleErrors : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(PersistenceRuleErrors, Refused) {
  const ArrayCase c = GetParam();
  EXPECT_EQ(bf_node_error(hex(c.bytes)), c.error);
}

// The general reader rules, checked on the node record. They cover wrong list lengths, missing and
// duplicate fields (a name and an index count as the same field), case-sensitive field names, keys
// of the wrong type, truncation, and negative or float values where an unsigned integer is needed.
// They also cover wrong markers, a top-level value of the wrong type (shown with its formatted
// value) and invalid UTF-8 in strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, PersistenceRuleErrors,
    ::testing::Values(
        ArrayCase{"93 01 03 05", "array had incorrect length, expected 2"},
        ArrayCase{"91 01", "invalid length 1, expected struct BFNode with 2 elements"},
        ArrayCase{"90", "invalid length 0, expected struct BFNode with 2 elements"},
        ArrayCase{"c4 01 01", "invalid length 1, expected struct BFNode with 2 elements"},
        ArrayCase{"82 a5 \"Start\" 01 a3 \"end\" 03", "missing field `start`"},
        ArrayCase{"82 a5 \"start\" 01 a5 \"start\" 03", "duplicate field `start`"},
        ArrayCase{"82 00 01 a5 \"start\" 03", "duplicate field `start`"},
        ArrayCase{"81 d0 00 01", "invalid type: integer `0`, expected field identifier"},
        ArrayCase{"81 cb 3f f0 00 00 00 00 00 00 01", "invalid type: floating point `1.0`, expected field identifier"},
        ArrayCase{"81 c0 01", "invalid type: unit value, expected field identifier"},
        ArrayCase{"81 91 01 01", "invalid type: sequence, expected field identifier"},
        ArrayCase{"81 80 01", "invalid type: map, expected field identifier"},
        ArrayCase{"81 d4 01 00 01", "invalid type: an extension value, expected field identifier"},
        ArrayCase{"81 c1 01", "wrong msgpack marker Reserved"},
        ArrayCase{"80", "missing field `start`"},
        ArrayCase{"", "IO error while reading marker: failed to fill whole buffer"},
        ArrayCase{"92 01", "IO error while reading marker: failed to fill whole buffer"},
        ArrayCase{"92 cd 01", "IO error while reading data: failed to fill whole buffer"},
        ArrayCase{"dc 00", "IO error while reading data: failed to fill whole buffer"},
        ArrayCase{"81 a5 \"sta\"", "IO error while reading data: unexpected end of file"},
        ArrayCase{"92 ff 03", "invalid value: integer `-1`, expected an unsigned integer"},
        ArrayCase{"92 d3 80 00 00 00 00 00 00 00 03", "invalid value: integer `-9223372036854775808`, expected an unsigned integer"},
        ArrayCase{"92 cb 40 00 00 00 00 00 00 00 03", "invalid type: floating point `2.0`, expected an unsigned integer"},
        ArrayCase{"92 ca 3d cc cc cd 03", "invalid type: floating point `0.10000000149011612`, expected an unsigned integer"},
        ArrayCase{"92 c0 03", "invalid type: unit value, expected an unsigned integer"},
        ArrayCase{"92 c2 03", "invalid type: boolean `false`, expected an unsigned integer"},
        ArrayCase{"92 92 01 02 03", "wrong msgpack marker FixArray(2)"},
        ArrayCase{"92 de 00 00 03", "wrong msgpack marker Map16"},
        ArrayCase{"92 c4 00 03", "wrong msgpack marker Bin8"},
        ArrayCase{"92 d8 00 03", "wrong msgpack marker FixExt16"},
        ArrayCase{"92 c1 03", "wrong msgpack marker Reserved"},
        ArrayCase{"a3 \"abc\"", "invalid type: string \"abc\", expected struct BFNode"},
        ArrayCase{"a4 \"a\" 22 5c 0a", "invalid type: string \"a\\\"\\\\\\n\", expected struct BFNode"},
        ArrayCase{"a3 61 ff 62", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        ArrayCase{"a3 61 62 e2", "string found to be invalid utf8: incomplete utf-8 byte sequence from index 2"},
        ArrayCase{"a3 e2 82 41", "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
        ArrayCase{"c0", "invalid type: unit value, expected struct BFNode"},
        ArrayCase{"c3", "invalid type: boolean `true`, expected struct BFNode"},
        ArrayCase{"e0", "invalid type: integer `-32`, expected struct BFNode"},
        ArrayCase{"cf ff ff ff ff ff ff ff ff", "invalid type: integer `18446744073709551615`, expected struct BFNode"},
        ArrayCase{"cb 7f f0 00 00 00 00 00 00", "invalid type: floating point `inf`, expected struct BFNode"},
        ArrayCase{"cb ff f8 00 00 00 00 00 00", "invalid type: floating point `NaN`, expected struct BFNode"},
        ArrayCase{"cb 80 00 00 00 00 00 00 00", "invalid type: floating point `-0.0`, expected struct BFNode"},
        ArrayCase{"cb 44 b5 2d 02 c7 e1 4a f6", "invalid type: floating point `100000000000000000000000.0`, expected struct BFNode"},
        ArrayCase{"cb 3e b0 c6 f7 a0 b5 ed 8d", "invalid type: floating point `0.000001`, expected struct BFNode"},
        ArrayCase{"c7 01 05 00", "invalid type: an extension value, expected struct BFNode"},
        ArrayCase{"c1", "wrong msgpack marker Reserved"}));

TEST(PersistenceRules, DepthLimit) {
  // A record in map form whose unknown key holds arrays nested k deep.
  auto nested = [](std::size_t k) {
    // nested(k) puts k single-element lists inside one another, under the unknown key x of an
    // otherwise valid map record.
    Bytes out = hex("83 a5 \"start\" 01 a3 \"end\" 03 a1 \"x\"");
    for (std::size_t i = 0; i < k; ++i) out.push_back(0x91);
    out.push_back(0x00);
    return out;
  };
  // 1022 levels still read and 1023 hit the limit, with the enclosing record map counted on top.
  EXPECT_EQ(bf_node_error(nested(1022)), "");
  EXPECT_EQ(bf_node_error(nested(1023)), "depth limit exceeded");
}

TEST(PersistenceRules, ForgedListLengthDoesNotReserveIt) {
  // A list announcing 2^32 - 1 float64 elements and holding none fails on the missing bytes.
  const Bytes bytes = hex("93 91 91 01 91 01 dd ff ff ff ff");
  EXPECT_EQ(error_of(bytes, [](Decoder& d) { read_ndarray_record<double>(d); }),
            "IO error while reading marker: failed to fill whole buffer");
}

TEST(PersistenceRules, FloatFoundParts) {
  // Floats are formatted without an exponent and always with a fractional part, so 2.0 keeps its
  // ".0".
  EXPECT_EQ(format_plain_float(2.0), "2.0");
  EXPECT_EQ(format_plain_float(0.1), "0.1");
  EXPECT_EQ(format_plain_float(-1.5), "-1.5");
  EXPECT_EQ(format_plain_float(1e300).size(), 303u);  // "1" and 300 zeros, then ".0"
  // The smallest positive double prints as 323 zeros after the point, then its 5.
  EXPECT_EQ(format_plain_float(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_plain_float(-INFINITY), "-inf");
}

// ---- enumerations ----

std::string metric_error(const Bytes& bytes) {
  return error_of(bytes, [](Decoder& d) {
    DistanceMetric m{};
    read_value(d, m);
  });
}

DistanceMetric read_metric(const Bytes& bytes) {
  Decoder d(bytes);
  DistanceMetric m{};
  read_value(d, m);
  return m;
}

TEST(PersistenceEnums, AcceptedForms) {
  // Reading by index follows the declared order: 3 is the fourth metric, Cosine.
  EXPECT_EQ(read_metric(hex("03")), DistanceMetric::Cosine);
  // The single-entry map form maps a variant name or index to a unit value.
  EXPECT_EQ(read_metric(hex("81 a9 \"Manhattan\" c0")), DistanceMetric::Manhattan);
  EXPECT_EQ(read_metric(hex("81 01 c0")), DistanceMetric::Manhattan);
  // The variant name is also accepted in binary form.
  EXPECT_EQ(read_metric(hex("c4 06 \"Cosine\"")), DistanceMetric::Cosine);
  const Bytes three = hex("03");
  Decoder d(three);
  KernelType k{};
  read_value(d, k);
  // The same index 3 is the fourth kernel, Triangular.
  EXPECT_EQ(k, KernelType::Triangular);
}

class PersistenceEnumErrors : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(PersistenceEnumErrors, Refused) {
  const ArrayCase c = GetParam();
  EXPECT_EQ(metric_error(hex(c.bytes)), c.error);
}

// Variant names are case-sensitive, and bytes that are not valid UTF-8 are shown with a
// replacement character. Indexes of 4 and up are refused, as are non-identifier types. In map form
// the value must be unit, and the map must hold exactly one entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, PersistenceEnumErrors,
    ::testing::Values(
        ArrayCase{"a9 \"euclidean\"", "unknown variant `euclidean`, expected one of `Euclidean`, `Manhattan`, `Chebyshev`, `Cosine`"},
        ArrayCase{"c4 02 41 ff", "unknown variant `A\xef\xbf\xbd`, expected one of `Euclidean`, `Manhattan`, `Chebyshev`, `Cosine`"},
        ArrayCase{"04", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        ArrayCase{"07", "invalid value: integer `7`, expected variant index 0 <= i < 4"},
        ArrayCase{"d0 01", "invalid type: integer `1`, expected variant identifier"},
        ArrayCase{"c0", "invalid type: unit value, expected variant identifier"},
        ArrayCase{"c2", "invalid type: boolean `false`, expected variant identifier"},
        ArrayCase{"91 00", "invalid type: sequence, expected variant identifier"},
        ArrayCase{"81 80 c0", "invalid type: map, expected variant identifier"},
        ArrayCase{"d4 00 00", "invalid type: an extension value, expected variant identifier"},
        ArrayCase{"c1", "wrong msgpack marker Reserved"},
        ArrayCase{"81 a6 \"Cosine\" 01", "wrong msgpack marker FixPos(1)"},
        ArrayCase{"81 a6 \"Cosine\" 00", "wrong msgpack marker FixPos(0)"},
        ArrayCase{"81 a6 \"Cosine\"", "IO error while reading marker: failed to fill whole buffer"},
        ArrayCase{"82 00 c0 01 c0", "array had incorrect length, expected 2"},
        ArrayCase{"80", "array had incorrect length, expected 0"}));

TEST(PersistenceEnums, KernelAlternativesAndBinaryByte) {
  const std::string e = error_of(hex("a3 \"box\""), [](Decoder& d) {
    KernelType k{};
    read_value(d, k);
  });
  // An unknown kernel name lists the four kernel variants instead of the metric ones.
  EXPECT_EQ(e, "unknown variant `box`, expected one of `Gaussian`, `Epanechnikov`, `Uniform`, `Triangular`");
  DistanceMetric m{};
  // A lone byte is refused as a DistanceMetric with a type error. The second call below checks the
  // text of that error.
  EXPECT_THROW(read_from_byte(std::uint8_t{1}, m), DecodeError);
  try {
    read_from_byte(std::uint8_t{1}, m);
  } catch (const DecodeError& err) {
    EXPECT_EQ(err.message(), "invalid type: integer `1`, expected enum DistanceMetric");
  }
}

// ---- envelope ----

TEST(PersistenceModelState, TagAndRecord) {
  // With empty input, the message passed in is returned as the error.
  EXPECT_EQ(split_index_state({}, "Empty file").error(), "Empty file");
  const Bytes two = hex("02 90");
  // The first byte is the element tag, and tags 2 and 255 are unknown.
  EXPECT_EQ(split_index_state(two, "Empty state").error(), "Unknown dtype tag: 2");
  const Bytes ff = hex("ff");
  EXPECT_EQ(split_index_state(ff, "Empty state").error(), "Unknown dtype tag: 255");
  const Bytes one = hex("01 92 01 03");
  // Tag 1 is Float32, and the bytes after the tag are handed on as the record to decode.
  const auto split = split_index_state(one, "Empty file");
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split.value().tag, ElementTag::Float32);
  const auto node = decode<BFNodeRecord>(split.value().record, [](Decoder& d) {
    BFNodeRecord r;
    read_record(d, r);
    return r;
  });
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node.value().end, 3u);
  const Bytes tag_only = hex("00");
  // A tag with nothing after it splits without error, but decoding the empty record fails at its
  // first marker.
  const auto empty_record = decode<BFNodeRecord>(split_index_state(tag_only, "Empty file").value().record, [](Decoder& d) {
    BFNodeRecord r;
    read_record(d, r);
    return r;
  });
  EXPECT_EQ(empty_record.error(), "IO error while reading marker: failed to fill whole buffer");
}

}  // namespace
}  // namespace marrowdale::persistence
