// Saved forms of the k-d tree and the brute-force index: the worked bytes both ways, and decoded
// records that break what a build guarantees refused before they become an index.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "persistence/index_records.hpp"
#include "persistence_testing.hpp"

namespace marrowdale::persistence {
namespace {

using spatial::BruteForce;
using spatial::DistanceMetric;
using spatial::KDTree;
using record_testing::Bytes;
using record_testing::hex;

// Builds an n-by-1 array with one row per value, so the worked examples need no shape bookkeeping;
// an empty list gives shape [0, 1].
template <class T>
NdArray<T> column(std::initializer_list<T> values) {
  return NdArray<T>::from_vec(Shape{values.size(), 1}, OwnedVec<T>(values));
}

// Encodes a tree's saved state into a fresh Encoder and copies the bytes out, so the result
// compares directly with hex() output and with another encoding; it serves KDTree and BruteForce
// alike.
template <class Tree>
Bytes state_of(const Tree& tree) {
  Encoder e;
  write_index_state(e, tree);
  return Bytes(e.bytes().begin(), e.bytes().end());
}

// Returns the decoder's message on failure and an empty string on success; the callback's result
// is thrown away because only whether the state loads matters here, and "Empty state" is the
// message the refusal test expects for zero bytes.
template <template <class> class Index>
std::string load_error(const Bytes& state) {
  auto r = decode_index_state<Index>(state, "Empty state", [](auto&&) { return 0; });
  return r.ok() ? std::string() : r.error();
}

// BrokenRecordsAreRefused patches single bytes of this form at fixed offsets, so its layout and
// length must stay as they are.
const char* kKdExample =
    "00 98 91 98 00 02 c0 c0 00 cb 00 00 00 00 00 00 00 00 91 cb 00 00 00 00 00 00 00 00 91 cb 3f f0 00 00 00 00 00 00"
    " 92 00 01 93 91 92 02 01 92 01 01 92 cb 00 00 00 00 00 00 00 00 cb 3f f0 00 00 00 00 00 00 02 01 14"
    " a9 45 75 63 6c 69 64 65 61 6e c3";

// Pins the encoder to fixed bytes for both element types, then decodes the double form and encodes
// it again, so the round trip must reproduce every byte.
TEST(PersistenceIndexes, KDTreeWorkedExample) {
  const auto tree = KDTree<double>::build(column<double>({0.0, 1.0}), 20, DistanceMetric::Euclidean);
  EXPECT_EQ(state_of(tree), hex(kKdExample));
  const auto f32 = KDTree<float>::build(column<float>({0.0f, 1.0f}), 20, DistanceMetric::Euclidean);
  EXPECT_EQ(state_of(f32), hex("01 98 91 98 00 02 c0 c0 00 ca 00 00 00 00 91 ca 00 00 00 00 91 ca 3f 80 00 00 92 00 01"
                               " 93 91 92 02 01 92 01 01 92 ca 00 00 00 00 ca 3f 80 00 00 02 01 14"
                               " a9 45 75 63 6c 69 64 65 61 6e c3"));
  const Bytes example = hex(kKdExample);
  // The generic callback receives the decoded index and re-encodes it, so back.value() holds
  // bytes, not a tree.
  auto back = decode_index_state<KDTree>(example, "Empty state", [](auto&& t) { return state_of(t); });
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), example);
}

TEST(PersistenceIndexes, BruteForceWorkedExample) {
  const Bytes f64 = hex("00 98 91 92 00 02 92 00 01 93 91 92 02 01 92 01 01 92 cb 00 00 00 00 00 00 00 00 cb 3f f0 00"
                        " 00 00 00 00 00 02 01 02 a9 45 75 63 6c 69 64 65 61 6e c3");
  // Guards the hex literal itself: a dropped or doubled pair fails here before the comparison
  // could mislead.
  ASSERT_EQ(f64.size(), 50u);
  EXPECT_EQ(state_of(BruteForce<double>::build(column<double>({0.0, 1.0}), DistanceMetric::Euclidean)), f64);
  const Bytes f32 = hex("01 98 91 92 00 02 92 00 01 93 91 92 02 01 92 01 01 92 ca 00 00 00 00 ca 3f 80 00 00 02 01 02"
                        " a9 45 75 63 6c 69 64 65 61 6e c3");
  EXPECT_EQ(state_of(BruteForce<float>::build(column<float>({0.0f, 1.0f}), DistanceMetric::Euclidean)), f32);
  auto back = decode_index_state<BruteForce>(f32, "Empty state", [](auto&& t) { return state_of(t); });
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), f32);
}

TEST(PersistenceIndexes, LargerTreeRoundTrip) {
  const std::size_t n = 1000;
  OwnedVec<double> values = OwnedVec<double>::uninitialized(3 * n);
  // (i * 7919) % 1009 spreads values over 0..1008 without randomness, and dividing by 7 makes them
  // non-integer; for example, i = 1 gives 7919 - 7 * 1009 = 856, so 856 / 7 ≈ 122.29. The run is
  // reproducible and the tree splits on many distinct values.
  for (std::size_t i = 0; i < 3 * n; ++i) values[i] = static_cast<double>((i * 7919) % 1009) / 7.0;
  const auto tree = KDTree<double>::build(NdArray<double>::from_vec(Shape{n, 3}, std::move(values)), 5,
                                          DistanceMetric::Manhattan);
  const Bytes state = state_of(tree);
  auto back = decode_index_state<KDTree>(state, "Empty state", [](auto&& t) { return state_of(t); });
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), state);

  // The Encoder built with true writes the map form its variable is named for; decoding that and
  // re-encoding with a default Encoder must give exactly the bytes above, so the reader accepts
  // both forms.
  Encoder map_form(true);
  write_index_state(map_form, tree);
  const Bytes as_map(map_form.bytes().begin(), map_form.bytes().end());
  auto from_map = decode_index_state<KDTree>(as_map, "Empty state", [](auto&& t) { return state_of(t); });
  ASSERT_TRUE(from_map.ok()) << from_map.error();
  EXPECT_EQ(from_map.value(), state);
}

// The saved form lists every node field at full width, whatever width the tree keeps in memory.
TEST(PersistenceIndexes, KDTreeBytesDoNotDependOnTheHeaderWidth) {
  const std::size_t n = 600;
  OwnedVec<float> values = OwnedVec<float>::uninitialized(2 * n);
  for (std::size_t i = 0; i < 2 * n; ++i) values[i] = static_cast<float>((i * 7919) % 1009) / 7.0f;
  const NdArray<float> data = NdArray<float>::from_vec(Shape{n, 2}, std::move(values));
  // The same data is cloned into both builds so that only the header-width option differs between
  // them.
  const auto narrow = KDTree<float>::build(data.clone(), {3, DistanceMetric::Chebyshev});
  const auto wide = KDTree<float>::build(data.clone(), {3, DistanceMetric::Chebyshev, true});
  // Checks the premise: if the option stopped changing the width, the equality below would hold
  // trivially.
  ASSERT_TRUE(wide.wide_headers() && !narrow.wide_headers());
  const Bytes state = state_of(narrow);
  EXPECT_EQ(state_of(wide), state);
  auto back = decode_index_state<KDTree>(state, "Empty state", [](auto&& t) { return state_of(t); });
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), state);
}

TEST(PersistenceIndexes, BrokenRecordsAreRefused) {
  const Bytes good = hex(kKdExample);
  // Copies the good state and overwrites consecutive bytes from offset at, so each case differs
  // from a loadable record in just the bytes it names.
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes b = good;
    std::size_t i = at;
    for (std::uint8_t v : bytes) b[i++] = v;
    return b;
  };
  EXPECT_EQ(load_error<KDTree>(good), "");
  // leaf_size 0 (offset of 0x14)
  const std::size_t leaf_at = good.size() - 12;
  // Pins the offset: if the example's layout shifts, this fails here rather than letting the next
  // check corrupt some other byte.
  ASSERT_EQ(good[leaf_at], 0x14);
  EXPECT_EQ(load_error<KDTree>(with(leaf_at, {0x00})), "KDTree record: leaf_size must be at least 1");
  // n_points 3 for two rows
  EXPECT_EQ(load_error<KDTree>(with(leaf_at - 2, {0x03})),
            "KDTree record: n_points 3 and dim 1 don't match data of shape [2, 1]");
  // node end 3
  EXPECT_EQ(load_error<KDTree>(with(5, {0x03})), "KDTree record: k-d tree node 0 covers [0, 3), expected [0, 2)");
  // indices [0, 0]: not a permutation
  const std::size_t indices_at = 38;
  // Checks the array marker; at + 2 skips the marker and the first entry, so the second entry
  // becomes 0 and repeats the first.
  ASSERT_EQ(good[indices_at], 0x92);
  EXPECT_EQ(load_error<KDTree>(with(indices_at + 2, {0x00})),
            "KDTree record: index permutation is not a permutation: entry 1 is 0");
  // The last three cases fail before any tree field is read: no bytes at all, a lone leading byte
  // with nothing after it, and a leading byte that names no element type.
  EXPECT_EQ(load_error<KDTree>(Bytes{}), "Empty state");
  EXPECT_EQ(load_error<KDTree>(hex("00")), "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(load_error<KDTree>(hex("07")), "Unknown dtype tag: 7");
}

}  // namespace
}  // namespace marrowdale::persistence
