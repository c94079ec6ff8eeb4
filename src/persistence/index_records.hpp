// Saved forms of the point indexes whose records share one eight-field layout (KDTree,
// BruteForce; the ball tree's record has it too):
//
//   [nodes, indices, data: NdArray, n_points, dim, leaf_size, metric, data_is_reordered]
//
//   KDNode  [start, end, left?, right?, axis, split, bbox_min, bbox_max]   (left/right nil in a leaf)
//   BFNode  [start, end]
//
// Floats (split, box entries, points) are written in the index's element type. A decoded record
// reaches an index only through the index's from_parts, which refuses everything a build could not
// have made (ranges outside the points, links out of the node list or out of pre-order, a split
// column not below dim, a non-permutation, a zero leaf size, ...); before that the fields that the
// parts no longer carry are checked here: n_points and dim against the data's shape, and every
// node box holding dim entries per side. Refusals are DecodeErrors naming the record ("KDTree
// record: ...") and so reach Python as ValueError, as every other undecodable state does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/panic.hpp"
#include "persistence/array_records.hpp"
#include "persistence/brute_force_records.hpp"
#include "persistence/enum_records.hpp"
#include "persistence/model_state.hpp"
#include "persistence/record_io.hpp"
#include "spatial/trees/brute_force.hpp"
#include "spatial/trees/kd_tree.hpp"

namespace marrowdale::persistence {

// The seven fields every point index's record starts with: its nodes, then its point store.
template <class R, class V>
void visit_point_index_fields(R& r, V&& v) {
  v("nodes", r.nodes);
  v("indices", r.indices);
  v("data", r.data);
  v("n_points", r.n_points);
  v("dim", r.dim);
  v("leaf_size", r.leaf_size);
  v("metric", r.metric);
}

// The eight-field layout; Name::kName is the record's name in error texts.
template <class Name>
struct PointIndexFields {
  static constexpr std::string_view kName = Name::kName;
  template <class R, class V>
  static void visit(R& r, V&& v) {
    visit_point_index_fields(r, v);
    v("data_is_reordered", r.data_is_reordered);
  }
};

// ---- k-d tree nodes ----

struct KDNodeFields {
  static constexpr std::string_view kName = "KDNode";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("start", r.start);
    v("end", r.end);
    v("left", r.left);
    v("right", r.right);
    v("axis", r.axis);
    v("split", r.split);
    v("bbox_min", r.bbox_min);
    v("bbox_max", r.bbox_max);
  }
};

// A node's box side, read straight onto the end of the tree's flat box list: where it began and
// how many values it brought.
template <class T>
struct BoxSide {
  std::vector<T>* boxes = nullptr;
  std::size_t begin = 0;
  std::size_t count = 0;
};

template <class T>
struct Kind<BoxSide<T>> {
  static void read(Decoder& d, BoxSide<T>& side) {
    std::vector<T>& boxes = *side.boxes;
    side.begin = boxes.size();
    auto exact = [&](std::size_t n) {
      boxes.resize(side.begin + n);
      return boxes.data() + side.begin;
    };
    if (!read_number_run<T>(d, exact)) read_list_elements<T>(d, [](std::size_t) {}, [&](T v) { boxes.push_back(v); });
    side.count = boxes.size() - side.begin;
  }
  static void from_byte(std::uint8_t b, BoxSide<T>&) { throw invalid_type(found_unsigned(b), phrase::kSequence); }
};

// A record is used in two directions, its first template argument: `Saving` borrows the parts of
// the index being written, `Loading` owns what is read, to be checked and handed to from_parts. A
// record is one struct over the direction, its members in the order of its Fields, so that a field
// is declared once; writers fill it by name.
struct Saving {
  template <class T>
  using Array = const NdArray<T>&;
  template <class T>
  using Values = std::span<const T>;  // a node's centre or box side
  using Indices = std::span<const std::uint64_t>;
};
struct Loading {
  template <class T>
  using Array = ArrayField<T>;
  template <class T>
  using Values = BoxSide<T>;
  using Indices = std::vector<std::uint64_t>;
};

// The eight-field layout of KDTree, BruteForce and BallTree.
template <class Dir, class F, class Nodes, class T>
struct PointIndexRecordOf {
  using Fields = F;
  Nodes nodes;
  typename Dir::Indices indices;
  typename Dir::template Array<T> data;
  std::uint64_t n_points = 0;
  std::uint64_t dim = 0;
  std::uint64_t leaf_size = 0;
  spatial::DistanceMetric metric = spatial::DistanceMetric::Euclidean;
  bool data_is_reordered = false;
};
template <class F, class Nodes, class T>
using PointIndexRecord = PointIndexRecordOf<Loading, F, Nodes, T>;

template <class Dir, class T>
struct KDNodeRecordOf {
  using Fields = KDNodeFields;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> left;
  std::optional<std::uint64_t> right;
  std::uint64_t axis = 0;
  T split{};
  typename Dir::template Values<T> bbox_min;
  typename Dir::template Values<T> bbox_max;
};
template <class T>
using KDNodeReading = KDNodeRecordOf<Loading, T>;

// The node list of a k-d tree record: nodes, their boxes flat (node i's minima, then its maxima),
// and how many values each side brought (checked against dim once dim is known).
template <class T>
struct KDNodeList {
  std::vector<spatial::KDNode<T>> nodes;
  std::vector<T> boxes;
  std::vector<std::uint64_t> side_counts;
};

template <class T>
struct Kind<KDNodeList<T>> {
  static void read(Decoder& d, KDNodeList<T>& list);
  static void from_byte(std::uint8_t b, KDNodeList<T>&) { throw invalid_type(found_unsigned(b), phrase::kSequence); }
};

struct KDTreeName {
  static constexpr std::string_view kName = "KDTree";
};
struct BruteForceName {
  static constexpr std::string_view kName = "BruteForce";
};
using KDTreeFields = PointIndexFields<KDTreeName>;
using BruteForceFields = PointIndexFields<BruteForceName>;

// ---- shared by the record readers and writers of every index ----

inline std::optional<std::uint64_t> child_of(std::uint64_t link) {
  return link == spatial::kNoChild ? std::nullopt : std::optional<std::uint64_t>(link);
}

// Runs an index's from_parts, whose refusals are stops of the core, as a refusal of the record.
template <class F>
auto rebuild(std::string_view record, F&& from_parts) {
  try {
    return from_parts();
  } catch (const Panic& p) {
    throw DecodeError(str_cat(record, " record: ", p.message()));
  } catch (const SizeError& e) {
    throw DecodeError(str_cat(record, " record: ", e.what()));
  }
}

// n_points and dim, which the rebuilt index takes from its data, must describe that data.
template <class T>
void check_counts(std::string_view record, const NdArray<T>& data, std::uint64_t n_points, std::uint64_t dim) {
  if (data.ndim() != 2 || data.dims()[0] != n_points || data.dims()[1] != dim) {
    throw DecodeError(str_cat(record, " record: n_points ", n_points, " and dim ", dim, " don't match data of shape ",
                              format_dims(data.dims())));
  }
}

// The fields every point index keeps in its store.
template <class R>
auto store_parts(R& r) {
  using T = typename std::remove_cvref_t<decltype(*r.data.array)>::value_type;
  return spatial::PointStoreParts<T>{std::move(r.indices), std::move(*r.data.array), r.metric, r.data_is_reordered};
}

// ---- entry points ----

// An index's record (no tag byte).
template <class T>
void write_index_record(Encoder& e, const spatial::KDTree<T>& tree);
template <class T>
void write_index_record(Encoder& e, const spatial::BruteForce<T>& index);

// Reads one record of the index type Tree and rebuilds the index; DecodeError when it cannot.
template <class Tree>
Tree read_index_record(Decoder& d);

// The whole state of an index: its element-type tag, then its record.
template <class Tree>
void write_index_state(Encoder& e, const Tree& tree) {
  begin_index_state(e, element_tag_of<typename Tree::value_type>());
  write_index_record(e, tree);
}

// Decodes an index state read from a file or a pickle into the element type its tag names;
// `empty_text` is the refusal of an empty input. on_index(index) receives the index.
template <template <class> class Index, class OnIndex>
auto decode_index_state(std::span<const std::uint8_t> bytes, std::string_view empty_text, OnIndex&& on_index)
    -> Decoded<decltype(on_index(std::declval<Index<double>>()))> {
  using Out = decltype(on_index(std::declval<Index<double>>()));
  Decoded<TaggedRecord> split = split_index_state(bytes, empty_text);
  if (!split.ok()) return Decoded<Out>::failure(split.error());
  const TaggedRecord tagged = split.value();
  if (tagged.tag == ElementTag::Float64) {
    auto index = decode<Index<double>>(tagged.record, [](Decoder& d) { return read_index_record<Index<double>>(d); });
    if (!index.ok()) return Decoded<Out>::failure(index.error());
    return Decoded<Out>(on_index(std::move(index).value()));
  }
  auto index = decode<Index<float>>(tagged.record, [](Decoder& d) { return read_index_record<Index<float>>(d); });
  if (!index.ok()) return Decoded<Out>::failure(index.error());
  return Decoded<Out>(on_index(std::move(index).value()));
}

extern template void write_index_record(Encoder&, const spatial::KDTree<double>&);
extern template void write_index_record(Encoder&, const spatial::KDTree<float>&);
extern template void write_index_record(Encoder&, const spatial::BruteForce<double>&);
extern template void write_index_record(Encoder&, const spatial::BruteForce<float>&);
extern template spatial::KDTree<double> read_index_record<spatial::KDTree<double>>(Decoder&);
extern template spatial::KDTree<float> read_index_record<spatial::KDTree<float>>(Decoder&);
extern template spatial::BruteForce<double> read_index_record<spatial::BruteForce<double>>(Decoder&);
extern template spatial::BruteForce<float> read_index_record<spatial::BruteForce<float>>(Decoder&);

}  // namespace marrowdale::persistence
