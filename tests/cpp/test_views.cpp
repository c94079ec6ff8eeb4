// Views (slice_view), strided walks and the layout operations that return new contiguous arrays.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "array/strided_iter.hpp"
#include "array_testing.hpp"

namespace marrowdale {
namespace {

using namespace marrowdale::testing;
using Dims = std::vector<std::size_t>;
using Ranges = std::vector<SliceRange>;

// Typed fixture with no members; it exists only so each TYPED_TEST below runs once per element
// type listed in AllTypes.
template <class T>
class ViewTest : public ::testing::Test {};
TYPED_TEST_SUITE(ViewTest, AllTypes);

// ---- slice_view ----

TYPED_TEST(ViewTest, SteppedViewOverTenElements) {
  using T = TypeParam;
  // A range reads as {start, step, len}. Here start 0, step 2 and five elements pick 0, 2, 4, 6, 8
  // from a ten-element iota, so the stride doubles to 2.
  const NdArray<T> view = iota<T>(Shape{10}).slice_view(Ranges{{0, 2, 5}});
  EXPECT_EQ(dims_of(view), (Dims{5}));
  EXPECT_EQ(view.strides(), (Dims{2}));
  EXPECT_EQ(strided_of(view).offset, 0u);
  EXPECT_EQ(strided_of(view).len, 5u);
  // The view keeps the whole ten-element source buffer and records only an offset and an element
  // count, so len is 5 while the buffer size stays 10.
  EXPECT_EQ(strided_of(view).data->size(), 10u);

  std::vector<T> walked;
  for_each_element(view, [&](T v) { walked.push_back(v); });
  EXPECT_EQ(walked, values_of<T>({0, 2, 4, 6, 8}));
  StridedIter<T> it(view);
  // The iterator yields the same order as for_each_element, then returns nullopt once all five
  // elements are read.
  for (long long want : {0, 2, 4, 6, 8}) EXPECT_EQ(it.next(), std::optional<T>(T(want)));
  EXPECT_EQ(it.next(), std::nullopt);

  // Copying out drops the stride: the result owns a packed buffer of five elements with stride 1.
  const NdArray<T> c = view.to_contiguous();
  EXPECT_EQ(c.storage().kind(), Storage<T>::kOwned);
  EXPECT_EQ(dims_of(c), (Dims{5}));
  EXPECT_EQ(c.strides(), (Dims{1}));
  EXPECT_EQ(to_std(OwnedVec<T>::copy_of(c.as_slice_unchecked())), values_of<T>({0, 2, 4, 6, 8}));
}

TYPED_TEST(ViewTest, ColumnRangeOfMatrix) {
  using T = TypeParam;
  // All four rows and columns 1 to 2 of a 4x3 matrix. With step 1 on both axes the strides stay
  // the source's {3, 1}, and the offset is row 0, column 1, which is 1.
  const NdArray<T> view = iota<T>(Shape{4, 3}).slice_view(Ranges{{0, 1, 4}, {1, 1, 2}});
  EXPECT_EQ(dims_of(view), (Dims{4, 2}));
  EXPECT_EQ(view.strides(), (Dims{3, 1}));
  EXPECT_EQ(strided_of(view).offset, 1u);
  EXPECT_EQ(strided_of(view).len, 8u);
  EXPECT_EQ(elements(view.to_contiguous()), values_of<T>({1, 2, 4, 5, 7, 8, 10, 11}));
}

TYPED_TEST(ViewTest, ViewOfOwnedIsASnapshot) {
  using T = TypeParam;
  NdArray<T> src = iota<T>(Shape{3, 4});
  const NdArray<T> view = src.slice_view(Ranges{{0, 2, 2}, {1, 1, 3}});
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j) *src.get_mut(Dims{i, j}) = T(100);
  // Every source element was overwritten with 100 after the view was taken. The view still reads
  // rows 0 and 2, columns 1 to 3, as before, and its buffer is not the source's memory.
  EXPECT_EQ(elements(view), values_of<T>({1, 2, 3, 9, 10, 11}));
  EXPECT_NE(strided_of(view).data->data(), src.as_slice_unchecked().data());
}

TYPED_TEST(ViewTest, ViewOfViewSharesBufferAndAddsOffsets) {
  using T = TypeParam;
  std::optional<NdArray<T>> src = iota<T>(Shape{4, 5});
  // Rows 1 to 3 and columns 1 and 3 give an offset of 1*5 + 1 = 6, and the column step 2 doubles
  // the inner stride to 2.
  const NdArray<T> v1 = src->slice_view(Ranges{{1, 1, 3}, {1, 2, 2}});
  EXPECT_EQ(strided_of(v1).offset, 6u);
  EXPECT_EQ(v1.strides(), (Dims{5, 2}));
  EXPECT_EQ(elements(v1), values_of<T>({6, 8, 11, 13, 16, 18}));

  // Slicing a view composes with its offset and strides. Row 1 of v1 adds 5 and column 1 adds 2,
  // giving offset 13 over the same buffer; the strides are unchanged because both steps are 1.
  const NdArray<T> v2 = v1.slice_view(Ranges{{1, 1, 2}, {1, 1, 1}});
  EXPECT_EQ(strided_of(v2).data.get(), strided_of(v1).data.get());
  // The two owners are v1 and v2, so the source does not hold this buffer.
  EXPECT_EQ(strided_of(v1).data.use_count(), 2);
  EXPECT_EQ(strided_of(v2).offset, 6u + 5u + 2u);
  EXPECT_EQ(strided_of(v2).len, 2u);
  EXPECT_EQ(v2.strides(), (Dims{5, 2}));

  src.reset();  // the views keep their buffer alive on their own
  EXPECT_EQ(elements(v2), values_of<T>({13, 18}));
  const NdArray<T> v3 = v2.slice_view(Ranges{{1, 1, 1}, {0, 1, 1}});
  EXPECT_EQ(v3.get(Dims{0, 0}), std::optional<T>(T(18)));
  // v3 joins the same buffer, so three views share it after the source is gone.
  EXPECT_EQ(strided_of(v1).data.use_count(), 3);
}

TYPED_TEST(ViewTest, SliceViewNeedsOneRangePerAxis) {
  using T = TypeParam;
  const NdArray<T> m = iota<T>(Shape{3, 4});
  const NdArray<T> flat = iota<T>(Shape{4});
  const NdArray<T> scalar = iota<T>(Shape{});
  const std::string message = "axes.len() must equal ndim";
  // The range count must match ndim exactly. Too few ranges, too many, none on a 1-d array, or one
  // on a 0-d array all stop with the same message.
  EXPECT_EQ(panic_message([&] { (void)m.slice_view(Ranges{{0, 1, 3}}); }), message);
  EXPECT_EQ(panic_message([&] { (void)m.slice_view(Ranges{{0, 1, 3}, {0, 1, 4}, {0, 1, 1}}); }), message);
  EXPECT_EQ(panic_message([&] { (void)flat.slice_view(Ranges{}); }), message);
  EXPECT_EQ(panic_message([&] { (void)scalar.slice_view(Ranges{{0, 1, 1}}); }), message);
}

TYPED_TEST(ViewTest, ViewReachingPastItsBufferIsCaught) {
  using T = TypeParam;
  // Three elements four apart need nine buffer elements; this buffer holds eight.
  auto buffer = std::make_shared<const OwnedVec<T>>(OwnedVec<T>::zeroed(8));
  // The parts give offset 0 and three elements over the eight-element buffer. With stride 4 the
  // elements sit at positions 0, 4 and 8, and 8 lies outside the buffer.
  const NdArray<T> bad = NdArray<T>::from_view_parts(Shape{3}, Dims{4}, {0, 3, buffer});
  EXPECT_EQ(bad.get(Dims{1}), std::optional<T>(T(0)));
  // get reports the unreadable element as nullopt instead of stopping.
  EXPECT_EQ(bad.get(Dims{2}), std::nullopt);
  // The walk stops at the first element it cannot read.
  StridedIter<T> it(bad);
  EXPECT_EQ(it.next(), std::optional<T>(T(0)));
  EXPECT_EQ(it.next(), std::optional<T>(T(0)));
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.next(), std::nullopt);
  // Copying out does stop with a panic, because it cannot skip the unreadable element.
  EXPECT_EQ(panic_message([&] { (void)bad.to_contiguous(); }), "index out of bounds in to_contiguous");
}

TYPED_TEST(ViewTest, EmptyViews) {
  using T = TypeParam;
  // x[10:] of ten elements: the start lies past the end of the buffer.
  const NdArray<T> tail = iota<T>(Shape{10}).slice_view(Ranges{{10, 1, 0}});
  // A zero-length range whose start sits at the buffer end gives size 0, so no position is ever
  // read.
  EXPECT_EQ(tail.size(), 0u);
  EXPECT_EQ(tail.get(Dims{0}), std::nullopt);
  std::size_t visited = 0;
  for_each_element(tail, [&](T) { ++visited; });
  EXPECT_EQ(visited, 0u);
  EXPECT_TRUE(elements(tail).empty());

  const NdArray<T> rows = iota<T>(Shape{3, 4}).slice_view(Ranges{{3, 1, 0}, {0, 1, 4}});
  const NdArray<T> c = rows.to_contiguous();
  EXPECT_EQ(dims_of(c), (Dims{0, 4}));
  // Strides of the copy come from its dims alone, so a zero-length axis still gets row-major
  // strides {4, 1}.
  EXPECT_EQ(c.strides(), (Dims{4, 1}));
  EXPECT_EQ(c.size(), 0u);
}

// Every walk over a view agrees: the fast element loop, the iterator, the flat-index position rule
// and a reference built from the source through the composed ranges.
struct WalkCase {
  // Shown by PrintTo and used as the generated test name.
  const char* name;
  Dims source;
  std::vector<Ranges> levels;  // slice_view applied once per level
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class ViewWalk : public ::testing::TestWithParam<WalkCase> {};

template <class T>
void check_walk(const WalkCase& c) {
  const NdArray<T> src = iota<T>(Shape(c.source));
  std::optional<NdArray<T>> view;
  Ranges composed;
  // The composed ranges start as the full source axes, so applying the first level to them yields
  // that level's ranges unchanged.
  for (std::size_t k = 0; k < c.source.size(); ++k) composed.push_back({0, 1, c.source[k]});
  for (const Ranges& level : c.levels) {
    // Each level slices the result of the level before it; the first level slices the source
    // itself.
    const NdArray<T>* from = view ? &*view : &src;
    view = from->slice_view(level);
    for (std::size_t k = 0; k < level.size(); ++k) {
      // New start = old start + old step * level start, new step = old step * level step, and the
      // length comes from the level. In ViewOfView, axis 1 goes {0, 2, 3} then {1, 1, 2}, giving
      // start 2, step 2, length 2.
      composed[k] = {composed[k].start + composed[k].step * level[k].start, composed[k].step * level[k].step,
                     level[k].len};
    }
  }
  // Every case lists at least one level, even ZeroD, whose single level has no ranges.
  ASSERT_TRUE(view.has_value());

  // Reference: odometer over the view's multi-indices, read from the source.
  std::vector<T> expected;
  const std::size_t nd = composed.size();
  const std::size_t n = view->size();
  Dims idx(nd, 0);
  // For an empty view n is 0 and nothing is read. For a 0-d view nd is 0 and n is 1, so the empty
  // index reads the scalar.
  for (std::size_t q = 0; q < n; ++q) {
    Dims at(nd);
    for (std::size_t k = 0; k < nd; ++k) at[k] = composed[k].start + idx[k] * composed[k].step;
    expected.push_back(*src.get(at));
    // Increments the last axis first and carries leftward when an axis reaches its length, so the
    // expected order is row-major over the view.
    for (std::size_t k = nd; k-- > 0;) {
      if (++idx[k] < composed[k].len) break;
      idx[k] = 0;
    }
  }

  std::vector<T> walked;
  for_each_element(*view, [&](T v) { walked.push_back(v); });
  EXPECT_EQ(walked, expected) << "for_each_element";

  std::vector<T> iterated;
  StridedIter<T> it(*view);
  while (const std::optional<T> v = it.next()) iterated.push_back(*v);
  EXPECT_EQ(iterated, expected) << "StridedIter";
  EXPECT_EQ(it.next(), std::nullopt) << "StridedIter stays finished";

  std::vector<T> by_position;
  // position_of maps a flat row-major index to a buffer position, and element_at reads the value
  // there. This third route is checked against the same reference.
  for (std::size_t q = 0; q < n; ++q) by_position.push_back(*view->element_at(view->position_of(q)));
  EXPECT_EQ(by_position, expected) << "position_of";

  EXPECT_EQ(elements(*view), expected) << "to_owned_vec";
  EXPECT_EQ(elements(view->clone()), expected) << "clone";
  EXPECT_EQ(elements(view->ravel()), expected) << "ravel";
}

TEST_P(ViewWalk, Double) { check_walk<double>(GetParam()); }
TEST_P(ViewWalk, Float) { check_walk<float>(GetParam()); }
TEST_P(ViewWalk, Int64) { check_walk<std::int64_t>(GetParam()); }

// Each case runs for three element types, and the generator names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewWalk,
    ::testing::Values(
        WalkCase{"Whole3D", {3, 4, 5}, {{{0, 1, 3}, {0, 1, 4}, {0, 1, 5}}}},
        WalkCase{"Steps3D", {3, 4, 5}, {{{0, 2, 2}, {1, 1, 3}, {0, 2, 3}}}},
        WalkCase{"Singletons3D", {3, 4, 5}, {{{2, 1, 1}, {0, 3, 2}, {4, 1, 1}}}},
        WalkCase{"InnerLengthOne4D", {2, 3, 2, 3}, {{{1, 1, 1}, {0, 2, 2}, {0, 1, 2}, {2, 1, 1}}}},
        WalkCase{"EmptyMiddleAxis", {3, 4, 5}, {{{0, 1, 3}, {2, 1, 0}, {0, 1, 5}}}},
        WalkCase{"LastRowStepped", {6, 7}, {{{5, 1, 1}, {0, 3, 3}}}},
        WalkCase{"ViewOfView", {4, 6, 5}, {{{1, 1, 3}, {0, 2, 3}, {1, 2, 2}}, {{1, 1, 2}, {1, 1, 2}, {0, 1, 2}}}},
        WalkCase{"ThreeLevels", {9, 8}, {{{1, 2, 4}, {0, 1, 8}}, {{0, 1, 4}, {1, 3, 3}}, {{1, 2, 2}, {0, 2, 2}}}},
        WalkCase{"ZeroD", {}, {{}}}),
    [](const auto& info) { return std::string(info.param.name); });

TYPED_TEST(ViewTest, StridedIterOverContiguousArrays) {
  using T = TypeParam;
  auto walk = [](const NdArray<T>& a) {
    std::vector<T> out;
    StridedIter<T> it(a);
    while (const std::optional<T> v = it.next()) out.push_back(*v);
    return out;
  };
  EXPECT_EQ(walk(iota<T>(Shape{2, 3})), values_of<T>({0, 1, 2, 3, 4, 5}));
  // A 0-d array yields its single element, while any zero-length axis yields none.
  EXPECT_EQ(walk(NdArray<T>::filled(Shape{}, T(4))), std::vector<T>{T(4)});
  EXPECT_TRUE(walk(iota<T>(Shape{0, 3})).empty());
  EXPECT_TRUE(walk(iota<T>(Shape{3, 0})).empty());
}

// ---- to_contiguous, reshape, ravel ----

TYPED_TEST(ViewTest, ToContiguousAlwaysCopies) {
  using T = TypeParam;
  const NdArray<T> a = iota<T>(Shape{2, 3});
  const NdArray<T> c = a.to_contiguous();
  // Even a packed owned array gets a fresh buffer.
  EXPECT_NE(c.as_slice_unchecked().data(), a.as_slice_unchecked().data());
  EXPECT_EQ(elements(c), elements(a));
  EXPECT_EQ(c.strides(), (Dims{3, 1}));

  std::vector<T> memory = values_of<T>({4, 5, 6});
  const NdArray<T> ext = NdArray<T>::from_external(ForeignRef(), memory.data(), Shape{3});
  const NdArray<T> ec = ext.to_contiguous();
  EXPECT_EQ(ec.storage().kind(), Storage<T>::kOwned);
  memory[0] = T(0);
  // The copy owns its elements, so writing to the foreign memory afterwards leaves it at 4, 5, 6.
  EXPECT_EQ(elements(ec), values_of<T>({4, 5, 6}));

  // A one-element view keeps the element at its offset, down to 0-d.
  const NdArray<T> cell = iota<T>(Shape{3, 4}).slice_view(Ranges{{1, 1, 1}, {2, 1, 1}});
  // The view holds one element at offset 1*4 + 2 = 6. Reshaping it to 0-d must read that offset,
  // not position 0.
  const NdArray<T> one = cell.reshape(Shape{});
  EXPECT_EQ(one.item(), T(6));
  EXPECT_EQ(dims_of(iota<T>(Shape{}).slice_view(Ranges{}).to_contiguous()), Dims{});
}

TYPED_TEST(ViewTest, Reshape) {
  using T = TypeParam;
  struct Case {
    Dims from;
    Dims to;
    std::string message;  // empty: succeeds
  };
  // Each failing case differs in element count: a 0-d shape counts as size 1 and any zero axis as
  // size 0. The message lists the target dims.
  const Case cases[] = {
      {{2, 3}, {4, 2}, "Cannot reshape array of size 6 into shape [4, 2]"},
      {{2, 3}, {}, "Cannot reshape array of size 6 into shape []"},
      {{2, 3}, {7}, "Cannot reshape array of size 6 into shape [7]"},
      {{0, 3}, {1}, "Cannot reshape array of size 0 into shape [1]"},
      {{}, {0}, "Cannot reshape array of size 1 into shape [0]"},
      {{2, 3}, {3, 2}, ""},
      {{2, 3}, {6, 1}, ""},
      {{2, 3}, {1, 6, 1}, ""},
      {{1}, {}, ""},
      {{}, {1, 1}, ""},
      {{0, 3}, {3, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shape(c.from).to_string() + " -> " + Shape(c.to).to_string());
    const NdArray<T> a = iota<T>(Shape(c.from));
    if (!c.message.empty()) {
      EXPECT_EQ(panic_message([&] { (void)a.reshape(Shape(c.to)); }), c.message);
      continue;
    }
    const NdArray<T> r = a.reshape(Shape(c.to));
    EXPECT_EQ(dims_of(r), c.to);
    EXPECT_EQ(r.strides(), Shape(c.to).strides_row_major());
    // Success yields an owned array with row-major strides, even when the source was already
    // packed.
    EXPECT_EQ(r.storage().kind(), Storage<T>::kOwned);
    EXPECT_EQ(elements(r), elements(a));
  }

  // A stepped view reshapes its own elements, not a run of its buffer.
  const NdArray<T> view = iota<T>(Shape{4, 6}).slice_view(Ranges{{0, 2, 2}, {1, 2, 3}});
  // Rows 0 and 2 and columns 1, 3, 5 of a 4x6 iota. The reshape reads those six values in view
  // order.
  const NdArray<T> r = view.reshape(Shape{3, 2});
  EXPECT_EQ(elements(r), values_of<T>({1, 3, 5, 13, 15, 17}));
  EXPECT_EQ(r.strides(), (Dims{2, 1}));
}

TYPED_TEST(ViewTest, Ravel) {
  using T = TypeParam;
  const NdArray<T> scalar = NdArray<T>::filled(Shape{}, T(8));
  // A 0-d array ravels to one axis of length 1.
  const NdArray<T> r0 = scalar.ravel();
  EXPECT_EQ(dims_of(r0), (Dims{1}));
  EXPECT_EQ(elements(r0), std::vector<T>{T(8)});

  // Rows 1 and 3 and columns 0, 2, 4 of a 4x5 iota, packed into six elements.
  const NdArray<T> view = iota<T>(Shape{4, 5}).slice_view(Ranges{{1, 2, 2}, {0, 2, 3}});
  const NdArray<T> r = view.ravel();
  EXPECT_EQ(dims_of(r), (Dims{6}));
  EXPECT_EQ(r.strides(), (Dims{1}));
  EXPECT_EQ(r.storage().kind(), Storage<T>::kOwned);
  EXPECT_EQ(elements(r), values_of<T>({5, 7, 9, 15, 17, 19}));

  // Any zero axis ravels to length 0.
  EXPECT_EQ(dims_of(iota<T>(Shape{2, 0, 3}).ravel()), (Dims{0}));
}

// ---- transpose ----

TYPED_TEST(ViewTest, TransposeSwapsAxes) {
  using T = TypeParam;
  const NdArray<T> t = iota<T>(Shape{2, 3}).transpose();
  EXPECT_EQ(dims_of(t), (Dims{3, 2}));
  // Strides {2, 1} show that transpose returns a packed copy, not the source with swapped strides.
  EXPECT_EQ(t.strides(), (Dims{2, 1}));
  EXPECT_EQ(elements(t), values_of<T>({0, 3, 1, 4, 2, 5}));

  // Zero-size shapes transpose to the swapped dims with no elements.
  for (const auto& [from, to] : {std::pair{Dims{2, 0}, Dims{0, 2}}, std::pair{Dims{0, 3}, Dims{3, 0}}}) {
    const NdArray<T> e = NdArray<T>::zeros(Shape(from)).transpose();
    EXPECT_EQ(dims_of(e), to);
    EXPECT_EQ(e.size(), 0u);
  }

  // Larger than one cache block in both directions, from a stepped view and from foreign memory.
  const NdArray<T> src = iota<T>(Shape{75, 90});
  // Rows 1, 3, up to 73 (37 rows) and columns 3 to 72 (70 columns) of a 75x90 iota.
  const NdArray<T> view = src.slice_view(Ranges{{1, 2, 37}, {3, 1, 70}});
  std::vector<T> memory = elements(view);
  // The same values packed into caller memory give a second, contiguous input with identical
  // content.
  const NdArray<T> ext = NdArray<T>::from_external(ForeignRef(), memory.data(), Shape{37, 70});
  for (const NdArray<T>* a : {&view, &ext}) {
    const NdArray<T> vt = a->transpose();
    ASSERT_EQ(dims_of(vt), (Dims{70, 37}));
    for (std::size_t r = 0; r < 37; ++r)
      for (std::size_t c = 0; c < 70; ++c) ASSERT_EQ(vt.get(Dims{c, r}), a->get(Dims{r, c})) << r << "," << c;
  }
}

TYPED_TEST(ViewTest, TransposeNeedsTwoAxes) {
  using T = TypeParam;
  // A 1-d, a 0-d and a 3-d array each stop with the same message.
  for (const Dims& d : {Dims{4}, Dims{}, Dims{2, 2, 2}}) {
    const NdArray<T> a = iota<T>(Shape(d));
    EXPECT_EQ(panic_message([&] { (void)a.transpose(); }), "transpose requires 2D array") << Shape(d).to_string();
  }
}

// ---- broadcast_to (float64) ----

TEST(BroadcastTo, RepeatsAlongBroadcastAxes) {
  struct Case {
    Dims from;
    std::vector<long long> values;
    Dims to;
    std::optional<std::vector<long long>> expected;
  };
  // Shapes align from the last axis. In these cases an axis stretches only when it is 1, and the
  // target may add leading axes but not drop any. {3} to {3, 1} fails since 3 meets 1, {0} to {3}
  // fails since 0 is not 1, and {1, 3} to {2, 0, 3} succeeds with no elements.
  const Case cases[] = {
      {{3}, {1, 2, 3}, {2, 3}, std::vector<long long>{1, 2, 3, 1, 2, 3}},
      {{2, 1}, {1, 2}, {2, 3}, std::vector<long long>{1, 1, 1, 2, 2, 2}},
      {{}, {7}, {2, 2}, std::vector<long long>{7, 7, 7, 7}},
      {{}, {7}, {}, std::vector<long long>{7}},
      {{2, 3}, {1, 2, 3, 4, 5, 6}, {2, 3}, std::vector<long long>{1, 2, 3, 4, 5, 6}},
      {{3, 1}, {1, 2, 3}, {2, 3, 2},
       std::vector<long long>{1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3}},
      {{1, 2, 1}, {1, 2}, {2, 2, 2}, std::vector<long long>{1, 1, 2, 2, 1, 1, 2, 2}},
      {{1, 3}, {1, 2, 3}, {2, 0, 3}, std::vector<long long>{}},
      {{3}, {1, 2, 3}, {3, 1}, std::nullopt},
      {{1}, {1}, {}, std::nullopt},
      {{2}, {1, 2}, {3}, std::nullopt},
      {{2, 3}, {1, 2, 3, 4, 5, 6}, {3}, std::nullopt},
      {{0}, {}, {3}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shape(c.from).to_string() + " -> " + Shape(c.to).to_string());
    OwnedVec<double> data = OwnedVec<double>::uninitialized(c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) data[i] = static_cast<double>(c.values[i]);
    const NdArray<double> a = NdArray<double>::from_vec(Shape(c.from), std::move(data));
    // An impossible target comes back as nullopt rather than a panic.
    const std::optional<NdArray<double>> b = a.broadcast_to(Shape(c.to));
    ASSERT_EQ(b.has_value(), c.expected.has_value());
    if (!b) continue;
    EXPECT_EQ(dims_of(*b), c.to);
    EXPECT_EQ(b->strides(), Shape(c.to).strides_row_major());
    EXPECT_EQ(b->storage().kind(), Storage<double>::kOwned);
    std::vector<double> want(c.expected->begin(), c.expected->end());
    EXPECT_EQ(elements(*b), want);
  }
}

TEST(BroadcastTo, ReadsAViewThroughItsStrides) {
  // Rows 0 and 2 of column 1 give a 2x1 view holding 1 and 9, and each value is repeated across
  // three columns.
  const NdArray<double> view = iota<double>(Shape{3, 4}).slice_view(Ranges{{0, 2, 2}, {1, 2, 1}});
  const std::optional<NdArray<double>> b = view.broadcast_to(Shape{2, 3});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(elements(*b), (std::vector<double>{1, 1, 1, 9, 9, 9}));
}

}  // namespace
}  // namespace marrowdale
