// NdArray container: construction, element and row access, storage variants and their ownership.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "array_testing.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using Dims = std::vector<std::size_t>;

// `row`, `set_row` and `as_view` serve the floating-point arrays; `item` float64 and int64.
using RowTypes = ::testing::Types<double, float>;
using ItemTypes = ::testing::Types<double, std::int64_t>;

template <class T>
class NdArrayTest : public ::testing::Test {};
TYPED_TEST_SUITE(NdArrayTest, AllTypes);

template <class T>
class NdArrayRowTest : public ::testing::Test {};
TYPED_TEST_SUITE(NdArrayRowTest, RowTypes);

template <class T>
class NdArrayItemTest : public ::testing::Test {};
TYPED_TEST_SUITE(NdArrayItemTest, ItemTypes);

// A fake Python owner: only its address matters to the core.
int g_owner_token;
// Only the address is compared: the foreign-storage tests check that ForeignCounter reports kOwner
// as the object last retained or released.
void* const kOwner = &g_owner_token;

// ---- construction ----

TYPED_TEST(NdArrayTest, CreateRequiresStorageLengthToMatchShapeSize) {
  using T = TypeParam;
  // One row per shape and storage length; the length is accepted only when it equals the product
  // of the dimensions.
  struct Case {
    Dims dims;
    std::size_t len;
    std::string message;  // empty: accepted
  };
  // Worked sizes: {2, 3} holds 6 elements, so lengths 5 and 7 are refused. The zero-dimensional
  // shape {} is the empty product, size 1, so 0 and 2 fail and 1 passes. Any zero axis makes the
  // size 0, so {2, 0} refuses 1 and {2, 0, 3} takes 0.
  const Case cases[] = {
      {{2, 3}, 5, "Storage length 5 doesn't match shape size 6"},
      {{2, 3}, 7, "Storage length 7 doesn't match shape size 6"},
      {{}, 0, "Storage length 0 doesn't match shape size 1"},
      {{}, 2, "Storage length 2 doesn't match shape size 1"},
      {{2, 0}, 1, "Storage length 1 doesn't match shape size 0"},
      {{2, 3}, 6, ""},
      {{}, 1, ""},
      {{2, 0, 3}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shape(c.dims).to_string() + " with " + std::to_string(c.len) + " elements");
    // The entries are written 1..len before use, because the buffer starts uninitialized.
    OwnedVec<T> data = OwnedVec<T>::uninitialized(c.len);
    for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<T>(i + 1);
    // Refused cases only check the exact panic text. They skip the layout checks because the data
    // was moved into the failing call.
    if (!c.message.empty()) {
      EXPECT_EQ(panic_message([&] { (void)NdArray<T>::create(Shape(c.dims), Storage<T>::owned(std::move(data))); }),
                c.message);
      continue;
    }
    // The pointer is taken before the move so that the check below can show create keeps this very
    // buffer.
    const T* raw = data.data();
    const NdArray<T> a = NdArray<T>::create(Shape(c.dims), Storage<T>::owned(std::move(data)));
    EXPECT_EQ(dims_of(a), c.dims);
    // Strides must be the row-major strides of the shape; for {2, 3} that is {3, 1}.
    EXPECT_EQ(a.strides(), Shape(c.dims).strides_row_major());
    EXPECT_EQ(a.storage().kind(), Storage<T>::kOwned);
    EXPECT_EQ(a.storage().len(), c.len);
    EXPECT_EQ(a.as_slice_unchecked().data(), raw) << "create must take the vector, not copy it";
  }
}

TYPED_TEST(NdArrayTest, ZerosAndFilled) {
  using T = TypeParam;
  const NdArray<T> z = NdArray<T>::zeros(Shape{2, 3});
  // zeros builds owned row-major storage, so {2, 3} gives six zeros with strides {3, 1}.
  EXPECT_EQ(elements(z), std::vector<T>(6, T(0)));
  EXPECT_EQ(z.strides(), (Dims{3, 1}));
  EXPECT_EQ(z.storage().kind(), Storage<T>::kOwned);

  EXPECT_EQ(elements(NdArray<T>::filled(Shape{3, 1}, T(7))), std::vector<T>(3, T(7)));
  EXPECT_EQ(elements(NdArray<T>::filled(Shape{4}, T(0))), std::vector<T>(4, T(0)));
  // A zero-dimensional shape still holds one element, so filled writes exactly one value.
  EXPECT_EQ(elements(NdArray<T>::filled(Shape{}, T(-2))), std::vector<T>{T(-2)});
  // A zero on any axis gives an empty array, whatever the other axes are.
  EXPECT_EQ(NdArray<T>::zeros(Shape{0, 5}).size(), 0u);
}

TEST(NdArrayFilled, NegativeZeroIsNotTreatedAsZeroBits) {
  // -0.0 compares equal to 0.0, so only signbit can show that every element kept the sign. A fill
  // with all-zero bits would have cleared it.
  const NdArray<double> a = NdArray<double>::filled(Shape{3}, -0.0);
  for (double v : elements(a)) EXPECT_TRUE(std::signbit(v));
}

// ---- get / get_mut ----

TYPED_TEST(NdArrayTest, GetReadsAFullInBoundsMultiIndex) {
  using T = TypeParam;
  // iota numbers the elements 0..23 in row-major order, so {i, j, k} holds 12i + 4j + k. For
  // example {1, 0, 2} is 12 + 0 + 2 = 14 and {0, 2, 1} is 8 + 1 = 9.
  const NdArray<T> a = iota<T>(Shape{2, 3, 4});
  struct Case {
    Dims index;
    std::optional<long long> expected;
  };
  // A valid index has exactly three entries, each below its axis length. Too few or too many
  // entries, or any entry equal to the axis length (2, 3 or 4), give nullopt.
  const Case cases[] = {
      {{0, 0, 0}, 0},        {{1, 2, 3}, 23},          {{1, 0, 2}, 14},
      {{0, 2, 1}, 9},        {{1, 2}, std::nullopt},   {{1, 2, 3, 0}, std::nullopt},
      {{}, std::nullopt},    {{2, 0, 0}, std::nullopt}, {{0, 3, 0}, std::nullopt},
      {{0, 0, 4}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shape(c.index).to_string());
    const std::optional<T> got = a.get(c.index);
    // Presence is asserted first, so the value is dereferenced only when both sides have one.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, static_cast<T>(*c.expected));
    }
  }
}

TYPED_TEST(NdArrayTest, GetOnZeroDimensionalArray) {
  using T = TypeParam;
  const NdArray<T> a = NdArray<T>::filled(Shape{}, T(5));
  // A zero-dimensional array has no strides, so only the empty index addresses its single element.
  EXPECT_TRUE(a.strides().empty());
  EXPECT_EQ(a.get(Dims{}), std::optional<T>(T(5)));
  EXPECT_EQ(a.get(Dims{0}), std::nullopt);
}

TYPED_TEST(NdArrayTest, GetMutWritesOwnedStorageOnly) {
  using T = TypeParam;
  NdArray<T> a = iota<T>(Shape{2, 3});
  // get_mut hands out a pointer into owned storage. {1, 2} is row-major position 1*3 + 2 = 5, the
  // last element.
  T* p = a.get_mut(Dims{1, 2});
  ASSERT_NE(p, nullptr);
  *p = T(40);
  EXPECT_EQ(elements(a), values_of<T>({0, 1, 2, 3, 4, 40}));

  // These are out of range on the first axis, out of range on the second, one entry too few and
  // one too many; each yields nullptr.
  for (const Dims& bad : {Dims{2, 0}, Dims{0, 3}, Dims{1}, Dims{0, 0, 0}}) {
    EXPECT_EQ(a.get_mut(bad), nullptr) << Shape(bad).to_string();
  }

  const Dims all{0, 0};
  // The view covers the whole array, yet get_mut still refuses it. Writing is allowed only for
  // owned storage, not for views.
  NdArray<T> view = a.slice_view(std::vector<SliceRange>{{0, 1, 2}, {0, 1, 3}});
  EXPECT_EQ(view.get_mut(all), nullptr);

  std::vector<T> memory = values_of<T>({1, 2, 3, 4, 5, 6});
  // External memory is read-only through get_mut, even at an in-range index.
  NdArray<T> ext = NdArray<T>::from_external(ForeignRef(), memory.data(), Shape{2, 3});
  EXPECT_EQ(ext.get_mut(all), nullptr);
}

TYPED_TEST(NdArrayTest, GetOnSteppedViewReadsThroughStrides) {
  using T = TypeParam;
  const NdArray<T> src = iota<T>(Shape{10});
  // Going by the results below, each SliceRange reads as start, step and count. {0, 2, 5} over
  // 0..9 picks 0, 2, 4, 6, 8 with stride 2.
  const NdArray<T> view = src.slice_view(std::vector<SliceRange>{{0, 2, 5}});
  EXPECT_EQ(dims_of(view), (Dims{5}));
  EXPECT_EQ(view.strides(), (Dims{2}));
  EXPECT_EQ(strided_of(view).offset, 0u);
  EXPECT_EQ(strided_of(view).len, 5u);
  // Index 3 is read at offset 0 + 3*2 = 6. Index 5 equals the view's length, so it gives nullopt.
  EXPECT_EQ(view.get(Dims{3}), std::optional<T>(T(6)));
  EXPECT_EQ(view.get(Dims{5}), std::nullopt);

  // Start 1, step 3, count 3 picks 1, 4, 7, so index 2 reads 1 + 2*3 = 7.
  const NdArray<T> shifted = src.slice_view(std::vector<SliceRange>{{1, 3, 3}});
  EXPECT_EQ(shifted.get(Dims{0}), std::optional<T>(T(1)));
  EXPECT_EQ(shifted.get(Dims{2}), std::optional<T>(T(7)));
}

// ---- item ----

TYPED_TEST(NdArrayItemTest, ItemOfSingleElementArrays) {
  using T = TypeParam;
  // item accepts any shape whose element count is one, including the zero-dimensional shape.
  EXPECT_EQ(NdArray<T>::filled(Shape{1, 1}, T(9)).item(), T(9));
  EXPECT_EQ(NdArray<T>::filled(Shape{1}, T(-4)).item(), T(-4));
  EXPECT_EQ(NdArray<T>::filled(Shape{}, T(3)).item(), T(3));
  // A one-element view reads the element at its offset in the shared buffer.
  const NdArray<T> src = iota<T>(Shape{3, 4});
  // Row 2, column 1 of the 3x4 iota sits at offset 2*4 + 1 = 9 in the shared buffer.
  EXPECT_EQ(src.slice_view(std::vector<SliceRange>{{2, 1, 1}, {1, 1, 1}}).item(), T(9));
  // An empty range list over a zero-dimensional array gives a zero-dimensional view of its single
  // element.
  const NdArray<T> zero_d = iota<T>(Shape{}).slice_view(std::vector<SliceRange>{});
  EXPECT_EQ(zero_d.item(), T(0));
}

TYPED_TEST(NdArrayItemTest, ItemStopsUnlessExactlyOneElement) {
  using T = TypeParam;
  const std::string prefix = "item() can only be called on arrays with exactly one element, got ";
  struct Case {
    Dims dims;
    std::string tail;
  };
  // Any zero axis gives 0 elements, and {2, 3} gives 6; each count is reported in the message.
  const Case cases[] = {{{2}, "2 elements"}, {{0}, "0 elements"}, {{2, 3}, "6 elements"}, {{1, 0}, "0 elements"}};
  for (const Case& c : cases) {
    const NdArray<T> a = NdArray<T>::zeros(Shape(c.dims));
    EXPECT_EQ(panic_message([&] { (void)a.item(); }), prefix + c.tail) << Shape(c.dims).to_string();
  }
}

// ---- row / set_row ----

TYPED_TEST(NdArrayRowTest, RowBorrowsTheStorage) {
  using T = TypeParam;
  const NdArray<T> a = iota<T>(Shape{3, 4});
  // row(1) of a 3x4 array is the four elements from offset 1*4 = 4. It is a span into the array's
  // own storage, not a copy.
  const std::span<const T> r = a.row(1);
  EXPECT_EQ(std::vector<T>(r.begin(), r.end()), values_of<T>({4, 5, 6, 7}));
  EXPECT_EQ(r.data(), a.as_slice_unchecked().data() + 4);

  // On more than two axes a row is everything under one index of axis 0.
  const NdArray<T> b = iota<T>(Shape{2, 2, 3});
  // On 2x2x3 a row spans 2*3 = 6 elements, so row 1 starts at offset 6.
  const std::span<const T> r1 = b.row(1);
  EXPECT_EQ(std::vector<T>(r1.begin(), r1.end()), values_of<T>({6, 7, 8, 9, 10, 11}));

  std::vector<T> memory = values_of<T>({1, 2, 3, 4, 5, 6});
  const NdArray<T> ext = NdArray<T>::from_external(ForeignRef(), memory.data(), Shape{3, 2});
  // Rows of external storage point into the foreign memory too: row 2 of 3x2 starts at 2*2 = 4 and
  // spans 2 elements.
  EXPECT_EQ(ext.row(2).data(), memory.data() + 4);
  EXPECT_EQ(ext.row(2).size(), 2u);
}

TYPED_TEST(NdArrayRowTest, RowStops) {
  using T = TypeParam;
  const NdArray<T> a = iota<T>(Shape{3, 4});
  // The bound is the length of axis 0, so index 3 is refused on 3 rows.
  EXPECT_EQ(panic_message([&] { (void)a.row(3); }), "Row index 3 out of bounds for axis 0 with size 3");
  const NdArray<T> flat = iota<T>(Shape{4});
  // One-dimensional and zero-dimensional arrays get the same message, so the dimension count is
  // checked before the index.
  EXPECT_EQ(panic_message([&] { (void)flat.row(0); }), "row() requires at least 2 dimensions");
  const NdArray<T> scalar = iota<T>(Shape{});
  EXPECT_EQ(panic_message([&] { (void)scalar.row(0); }), "row() requires at least 2 dimensions");
  // A view over the full ranges is still Strided storage. row reaches it through contiguous slice
  // access and fails with that accessor's message.
  const NdArray<T> view = a.slice_view(std::vector<SliceRange>{{0, 1, 3}, {0, 1, 4}});
  EXPECT_EQ(panic_message([&] { (void)view.row(0); }),
            "as_slice_unchecked() called on Strided storage; call to_contiguous() first");
}

TYPED_TEST(NdArrayRowTest, SetRowOverwritesOneRow) {
  using T = TypeParam;
  NdArray<T> a = iota<T>(Shape{3, 4});
  // Row 1 of 3x4 covers offsets 4..7. Only those four elements change.
  a.set_row(1, values_of<T>({-1, -2, -3, -4}));
  EXPECT_EQ(elements(a), values_of<T>({0, 1, 2, 3, -1, -2, -3, -4, 8, 9, 10, 11}));

  NdArray<T> b = iota<T>(Shape{2, 1, 3});
  // On 2x1x3 a row is the 1*3 = 3 elements under index 0 of axis 0.
  b.set_row(0, values_of<T>({7, 8, 9}));
  EXPECT_EQ(elements(b), values_of<T>({7, 8, 9, 3, 4, 5}));
}

TYPED_TEST(NdArrayRowTest, SetRowChecksInOrderAndLeavesArrayUnchanged) {
  using T = TypeParam;
  std::vector<T> memory = values_of<T>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // The three makers give owned, external and strided inputs. The view maker ignores its dims and
  // always slices a full 3x4.
  auto owned = [](Dims d) { return iota<T>(Shape(std::move(d))); };
  auto external = [&](Dims d) { return NdArray<T>::from_external(ForeignRef(), memory.data(), Shape(std::move(d))); };
  auto view = [](Dims) { return iota<T>(Shape{3, 4}).slice_view(std::vector<SliceRange>{{0, 1, 3}, {0, 1, 4}}); };
  enum Maker { kOwnedArr, kExternalArr, kViewArr };
  struct Case {
    const char* name;
    Maker maker;
    Dims dims;
    std::size_t i;
    std::size_t nvalues;
    std::string message;  // empty: any stop will do
  };
  // The checks come in a fixed order: dimension count, then row index, then storage kind. The two
  // "external" cases that break an earlier rule prove the earlier check wins. For a wrong value
  // count any stop is accepted.
  const Case cases[] = {
      {"1-D", kOwnedArr, {12}, 0, 12, "assertion failed: self.ndim() >= 2"},
      {"row past end", kOwnedArr, {3, 4}, 3, 4, "assertion failed: i < self.shape.dims()[0]"},
      {"external", kExternalArr, {3, 4}, 0, 4, "set_row() requires owned (mutable) storage"},
      {"view", kViewArr, {3, 4}, 0, 4, "set_row() requires owned (mutable) storage"},
      {"external 1-D: ndim first", kExternalArr, {12}, 0, 12, "assertion failed: self.ndim() >= 2"},
      {"external, row past end: index before storage", kExternalArr, {3, 4}, 5, 4,
       "assertion failed: i < self.shape.dims()[0]"},
      {"too few values", kOwnedArr, {3, 4}, 0, 3, ""},
      {"too many values", kOwnedArr, {3, 4}, 2, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray<T> a = c.maker == kOwnedArr ? owned(c.dims) : c.maker == kExternalArr ? external(c.dims) : view(c.dims);
    // The snapshot shows that a refused set_row leaves every element as it was, including when the
    // value count is wrong.
    const std::vector<T> before = elements(a);
    const std::vector<T> values(c.nvalues, T(-1));
    const std::string msg = panic_message([&] { a.set_row(c.i, values); });
    if (!c.message.empty()) {
      EXPECT_EQ(msg, c.message);
    }
    EXPECT_EQ(elements(a), before);
  }
}

// ---- contiguous access and copies ----

TYPED_TEST(NdArrayTest, ContiguousAccessBorrowsUnlessAView) {
  using T = TypeParam;
  const NdArray<T> a = iota<T>(Shape{3, 4});
  // For owned storage as_contiguous_slice borrows the storage itself: same pointer, all 12
  // elements.
  const ContiguousElements<T> borrowed = a.as_contiguous_slice();
  EXPECT_EQ(borrowed.values.data(), a.as_slice_unchecked().data());
  EXPECT_EQ(borrowed.values.size(), 12u);

  std::vector<T> memory = values_of<T>({1, 2, 3, 4});
  const NdArray<T> ext = NdArray<T>::from_external(ForeignRef(), memory.data(), Shape{2, 2});
  // External storage is borrowed in place as well, through both accessors.
  EXPECT_EQ(ext.as_contiguous_slice().values.data(), memory.data());
  EXPECT_EQ(ext.as_slice_unchecked().data(), memory.data());

  // Rows 0 and 2, columns 1 and 3 of the 3x4 iota are 1, 3, 9, 11. They are gathered into a fresh
  // contiguous run, while the unchecked accessor refuses the view.
  const NdArray<T> view = a.slice_view(std::vector<SliceRange>{{0, 2, 2}, {1, 2, 2}});
  const ContiguousElements<T> gathered = view.as_contiguous_slice();
  EXPECT_EQ(std::vector<T>(gathered.values.begin(), gathered.values.end()), values_of<T>({1, 3, 9, 11}));
  EXPECT_EQ(panic_message([&] { (void)view.as_slice_unchecked(); }),
            "as_slice_unchecked() called on Strided storage; call to_contiguous() first");
}

TYPED_TEST(NdArrayTest, CloneIsAnIndependentRowMajorOwnedCopy) {
  using T = TypeParam;
  NdArray<T> a = iota<T>(Shape{2, 3});
  // The copy is taken before the write to a, so it keeps the original values.
  const NdArray<T> copy = a.clone();
  *a.get_mut(Dims{0, 0}) = T(99);
  EXPECT_EQ(elements(copy), values_of<T>({0, 1, 2, 3, 4, 5}));

  // A stepped view copies to its own elements, not to a run of the shared buffer.
  const NdArray<T> src = iota<T>(Shape{4, 5});
  // Rows 1 and 3 (start 1, step 2) and columns 0 and 3 (start 0, step 3) of the 4x5 iota give 5,
  // 8, 15, 18.
  const NdArray<T> view = src.slice_view(std::vector<SliceRange>{{1, 2, 2}, {0, 3, 2}});
  const std::vector<T> expected = values_of<T>({5, 8, 15, 18});
  EXPECT_EQ(to_std(view.to_owned_vec()), expected);
  const NdArray<T> vc = view.clone();
  EXPECT_EQ(vc.storage().kind(), Storage<T>::kOwned);
  EXPECT_EQ(dims_of(vc), (Dims{2, 2}));
  // The clone is re-laid out row-major, so 2x2 gets strides {2, 1} and its storage is exactly the
  // four picked values.
  EXPECT_EQ(vc.strides(), (Dims{2, 1}));
  EXPECT_EQ(to_std(OwnedVec<T>::copy_of(vc.as_slice_unchecked())), expected);
}

TYPED_TEST(NdArrayTest, IntoVecOnlyForOwnedStorage) {
  using T = TypeParam;
  NdArray<T> a = iota<T>(Shape{2, 2});
  const T* raw = a.as_slice_unchecked().data();
  // take_storage consumes the array. into_vec on owned storage returns the same allocation, as the
  // pointer check shows.
  OwnedVec<T> v = std::move(a).take_storage().into_vec();
  EXPECT_EQ(v.data(), raw);
  EXPECT_EQ(to_std(v), values_of<T>({0, 1, 2, 3}));

  std::vector<T> memory = values_of<T>({1, 2, 3, 4});
  int buffer_record = 0;
  const ForeignCounter counter;
  NdArray<T> ext = NdArray<T>::from_external(ForeignRef::adopt(kOwner), memory.data(), Shape{4});
  // External, Strided and Buffer storage each refuse into_vec. The message names the kind and what
  // to call first.
  EXPECT_EQ(panic_message([&] { (void)std::move(ext).take_storage().into_vec(); }),
            "into_vec() called on read-only External storage; clone the NdArray first to get an Owned copy");
  NdArray<T> view = iota<T>(Shape{4}).slice_view(std::vector<SliceRange>{{0, 2, 2}});
  EXPECT_EQ(panic_message([&] { (void)std::move(view).take_storage().into_vec(); }),
            "into_vec() called on Strided storage; call to_contiguous() on the NdArray first");
  NdArray<T> buf = NdArray<T>::from_buffer_view(ForeignBuffer::adopt(&buffer_record), memory.data(), 4, Shape{4});
  EXPECT_EQ(panic_message([&] { (void)std::move(buf).take_storage().into_vec(); }),
            "into_vec() called on read-only Buffer storage; clone the NdArray first to get an Owned copy");
}

// ---- storage over foreign memory ----

template <class T>
class ForeignStorageTest : public ::testing::Test {
 protected:
  // Each test holds a ForeignCounter for its whole run; the tests read its static counts.
  ForeignCounter counter_;
};
TYPED_TEST_SUITE(ForeignStorageTest, AllTypes);

// Adopting a reference does not retain it: retains stays 0. The owner is released once, when the
// last array holding it is destroyed.
TYPED_TEST(ForeignStorageTest, ExternalReadsInPlaceAndReleasesOwnerOnce) {
  using T = TypeParam;
  std::vector<T> memory = values_of<T>({0, 1, 2, 3, 4, 5});
  {
    NdArray<T> a = NdArray<T>::from_external(ForeignRef::adopt(kOwner), memory.data(), Shape{2, 3});
    EXPECT_EQ(a.storage().kind(), Storage<T>::kExternal);
    EXPECT_EQ(a.storage().len(), 6u);
    EXPECT_EQ(a.strides(), (Dims{3, 1}));
    memory[4] = T(44);  // the owner's memory changes under the array
    // The array reads the foreign memory in place, so the write through memory shows up at {1, 1},
    // offset 1*3 + 1 = 4.
    EXPECT_EQ(a.get(Dims{1, 1}), std::optional<T>(T(44)));

    // Moving the array hands the reference on without touching the owner.
    NdArray<T> moved = std::move(a);
    // clone copies into owned storage, taking the value 44 that was current when it ran.
    const NdArray<T> copy = moved.clone();
    EXPECT_EQ(copy.storage().kind(), Storage<T>::kOwned);
    EXPECT_EQ(elements(copy), values_of<T>({0, 1, 2, 3, 44, 5}));
    EXPECT_EQ(ForeignCounter::retains, 0);
    EXPECT_EQ(ForeignCounter::object_releases, 0);
  }
  // After the scope exactly one release of kOwner is counted, with no retain anywhere.
  EXPECT_EQ(ForeignCounter::retains, 0);
  EXPECT_EQ(ForeignCounter::object_releases, 1);
  EXPECT_EQ(ForeignCounter::last_released, kOwner);
}

TYPED_TEST(ForeignStorageTest, SlicingExternalCopiesFirst) {
  using T = TypeParam;
  std::vector<T> memory = values_of<T>({0, 1, 2, 3, 4, 5});
  const NdArray<T> a = NdArray<T>::from_external(ForeignRef::adopt(kOwner), memory.data(), Shape{6});
  // slice_view on external storage copies the picked elements. The later write to memory[3] shows
  // in a but not in the view, which still holds 3.
  const NdArray<T> view = a.slice_view(std::vector<SliceRange>{{1, 2, 3}});
  memory[3] = T(33);
  EXPECT_EQ(elements(view), values_of<T>({1, 3, 5}));
  EXPECT_EQ(elements(a), values_of<T>({0, 1, 2, 33, 4, 5}));
  EXPECT_EQ(ForeignCounter::retains, 0);
}

TYPED_TEST(ForeignStorageTest, BufferReadsInPlaceAndReleasesViewOnce) {
  using T = TypeParam;
  std::vector<T> memory = values_of<T>({0, 1, 2, 3, 4, 5});
  int view_record = 0;
  {
    const NdArray<T> a = NdArray<T>::from_buffer_view(ForeignBuffer::adopt(&view_record), memory.data(), 6, Shape{2, 3});
    // Buffer storage, like external storage, reads the foreign memory in place with row-major
    // strides.
    EXPECT_EQ(a.storage().kind(), Storage<T>::kBuffer);
    EXPECT_EQ(a.strides(), (Dims{3, 1}));
    memory[2] = T(22);
    EXPECT_EQ(a.get(Dims{0, 2}), std::optional<T>(T(22)));
    EXPECT_EQ(a.as_slice_unchecked().data(), memory.data());
    const NdArray<T> copy = a.clone();
    EXPECT_EQ(copy.storage().kind(), Storage<T>::kOwned);
    // Row 0, all columns, is 0, 1, 22. The write of -5 that follows does not reach the view, so
    // the view is a copy.
    const NdArray<T> view = a.slice_view(std::vector<SliceRange>{{0, 2, 1}, {0, 1, 3}});
    memory[0] = T(-5);
    EXPECT_EQ(elements(view), values_of<T>({0, 1, 22}));
    EXPECT_EQ(elements(copy), values_of<T>({0, 1, 22, 3, 4, 5}));
    // Buffer handles are counted apart from object handles. The single release happens when a is
    // destroyed and names view_record.
    EXPECT_EQ(ForeignCounter::buffer_releases, 0);
  }
  EXPECT_EQ(ForeignCounter::buffer_releases, 1);
  EXPECT_EQ(ForeignCounter::last_released, &view_record);
  EXPECT_EQ(ForeignCounter::object_releases, 0);
}

template <class T>
class AsViewTest : public ForeignStorageTest<T> {};
// as_view is run only for the floating-point element types.
TYPED_TEST_SUITE(AsViewTest, RowTypes);

TYPED_TEST(AsViewTest, AsViewOfExternalSharesMemoryAndTakesOneReference) {
  using T = TypeParam;
  std::vector<T> memory = values_of<T>({0, 1, 2, 3, 4, 5});
  {
    const NdArray<T> a = NdArray<T>::from_external(ForeignRef::adopt(kOwner), memory.data(), Shape{3, 2});
    {
      const NdArray<T> v = a.as_view();
      // as_view on external storage shares the memory and retains the owner once. That retain is
      // balanced when v is destroyed, then the owner is released again with a, making 1 retain and
      // 2 releases.
      EXPECT_EQ(ForeignCounter::retains, 1);
      EXPECT_EQ(ForeignCounter::last_retained, kOwner);
      EXPECT_EQ(v.storage().kind(), Storage<T>::kExternal);
      EXPECT_EQ(v.as_slice_unchecked().data(), memory.data());
      EXPECT_EQ(dims_of(v), (Dims{3, 2}));
      EXPECT_EQ(v.strides(), (Dims{2, 1}));
      EXPECT_EQ(ForeignCounter::object_releases, 0);
    }
    EXPECT_EQ(ForeignCounter::object_releases, 1);
    EXPECT_EQ(ForeignCounter::last_released, kOwner);
  }
  EXPECT_EQ(ForeignCounter::retains, 1);
  EXPECT_EQ(ForeignCounter::object_releases, 2);
}

TYPED_TEST(AsViewTest, AsViewOfOwnedOrViewIsAnIndependentCopy) {
  using T = TypeParam;
  NdArray<T> a = iota<T>(Shape{2, 3});
  // On owned storage as_view gives a separate owned copy, so the later write to a at {1, 1} does
  // not reach v.
  const NdArray<T> v = a.as_view();
  EXPECT_EQ(v.storage().kind(), Storage<T>::kOwned);
  EXPECT_NE(v.as_slice_unchecked().data(), a.as_slice_unchecked().data());
  *a.get_mut(Dims{1, 1}) = T(-7);
  EXPECT_EQ(elements(v), values_of<T>({0, 1, 2, 3, 4, 5}));

  // Rows 0 and 1, columns 0 and 2 of a are 0, 2, 3, 5, which avoids the -7 written at {1, 1}.
  // as_view turns the stepped view into owned row-major storage with strides {2, 1}.
  const NdArray<T> stepped = a.slice_view(std::vector<SliceRange>{{0, 1, 2}, {0, 2, 2}});
  const NdArray<T> sv = stepped.as_view();
  EXPECT_EQ(sv.storage().kind(), Storage<T>::kOwned);
  EXPECT_EQ(sv.strides(), (Dims{2, 1}));
  EXPECT_EQ(elements(sv), values_of<T>({0, 2, 3, 5}));

  // A buffer view cannot be shared without the exporter's help: as_view copies it.
  std::vector<T> memory = values_of<T>({1, 2, 3});
  int view_record = 0;
  const NdArray<T> buf = NdArray<T>::from_buffer_view(ForeignBuffer::adopt(&view_record), memory.data(), 3, Shape{3});
  // A buffer view is copied, not shared: no retain is counted, and later writes to memory are not
  // seen.
  const NdArray<T> bv = buf.as_view();
  EXPECT_EQ(bv.storage().kind(), Storage<T>::kOwned);
  memory[1] = T(0);
  EXPECT_EQ(elements(bv), values_of<T>({1, 2, 3}));
  EXPECT_EQ(ForeignCounter::retains, 0);
}

}  // namespace
}  // namespace marrowdale
