// Saved forms of the ball tree, the vantage-point tree, the random-projection tree and the
// aggregation tree:
//
//   BallTree  [nodes, indices, data: NdArray, n_points, dim, leaf_size, metric, data_is_reordered]
//   BallNode  [center, radius, start, end, left?, right?]
//   VPTree    [nodes, indices, data, n_points, dim, leaf_size, metric, selection_method,
//              data_is_reordered]
//   VPNode    [start, end, left?, right?, radius, center, bounding_radius]
//   VantagePointSelection  "First" | "Random" | {"Variance": [sample_size]}
//   RPTree    [nodes, indices, data, n_points, dim, leaf_size, metric, projection_type,
//              rng: Generator, data_is_reordered]
//   RPNode    [start, end, left?, right?, direction, split]
//   AggTree   [nodes, indices, data: the live leaves' rows, n_points, dim, leaf_size, metric, kernel,
//              bandwidth, atol]
//   AggNode   [center, radius, variance, moment3, moment4, max_abs_error, start, end, left?, right?]
//
// Ball and VP node floats and the points are written in the index's element type; an RPNode is the
// same in both (float64 split and direction). As for the k-d tree, a decoded record reaches an index
// only through its from_parts (ranges, links, pre-order, permutation, leaf size, centre block size,
// sparse components within the row); the reader first checks what the parts no longer carry:
// n_points and dim against the data, each centre's and each direction's length against dim, a
// sparse direction's own dim and value count, a direction of the kind the projection type draws,
// radii that are not negative, and an aggregation tree's bandwidth and tolerance as its
// constructor accepts them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "persistence/index_records.hpp"
#include "persistence/projection_records.hpp"
#include "spatial/trees/agg_tree.hpp"
#include "spatial/trees/ball_tree.hpp"
#include "spatial/trees/rp_tree.hpp"
#include "spatial/trees/vp_tree.hpp"

namespace marrowdale::persistence {

// ---- ball tree ----

struct BallNodeFields {
  static constexpr std::string_view kName = "BallNode";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("center", r.center);
    v("radius", r.radius);
    v("start", r.start);
    v("end", r.end);
    v("left", r.left);
    v("right", r.right);
  }
};

template <class Dir, class T>
struct BallNodeRecordOf {
  using Fields = BallNodeFields;
  typename Dir::template Values<T> center;
  T radius{};
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> left;
  std::optional<std::uint64_t> right;
};
template <class T>
using BallNodeReading = BallNodeRecordOf<Loading, T>;

// The nodes of a ball or vantage-point tree record, their centres flat (node i's at i·dim once every
// centre is known to hold dim values) and how many values each centre brought.
template <class Node>
struct CenteredNodeList {
  using T = decltype(Node::radius);
  std::vector<Node> nodes;
  std::vector<T> centers;
  std::vector<std::uint64_t> center_counts;
};

template <class T>
struct Kind<CenteredNodeList<spatial::BallNode<T>>> {
  static void read(Decoder& d, CenteredNodeList<spatial::BallNode<T>>& list);
  static void from_byte(std::uint8_t b, CenteredNodeList<spatial::BallNode<T>>&) {
    throw invalid_type(found_unsigned(b), phrase::kSequence);
  }
};

struct BallTreeName {
  static constexpr std::string_view kName = "BallTree";
};
using BallTreeFields = PointIndexFields<BallTreeName>;

// ---- vantage-point tree ----

struct VPNodeFields {
  static constexpr std::string_view kName = "VPNode";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("start", r.start);
    v("end", r.end);
    v("left", r.left);
    v("right", r.right);
    v("radius", r.radius);
    v("center", r.center);
    v("bounding_radius", r.bounding_radius);
  }
};

template <class Dir, class T>
struct VPNodeRecordOf {
  using Fields = VPNodeFields;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> left;
  std::optional<std::uint64_t> right;
  T radius{};
  typename Dir::template Values<T> center;
  T bounding_radius{};
};
template <class T>
using VPNodeReading = VPNodeRecordOf<Loading, T>;

template <class T>
struct Kind<CenteredNodeList<spatial::VPNode<T>>> {
  static void read(Decoder& d, CenteredNodeList<spatial::VPNode<T>>& list);
  static void from_byte(std::uint8_t b, CenteredNodeList<spatial::VPNode<T>>&) {
    throw invalid_type(found_unsigned(b), phrase::kSequence);
  }
};

// The data of the Variance selection: a record of its own with the one field sample_size.
struct VarianceSelectionFields {
  static constexpr std::string_view kName = "variant VantagePointSelection::Variance";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("sample_size", r.sample_size);
  }
};

struct VarianceSelectionRecord {
  using Fields = VarianceSelectionFields;
  std::uint64_t sample_size = 0;
};

template <>
struct Kind<spatial::VantagePointSelection> {
  static constexpr auto kVariants = spatial::kSelectionNames;
  static void write(Encoder& e, const spatial::VantagePointSelection& s);
  static void read(Decoder& d, spatial::VantagePointSelection& s);
  static void from_byte(std::uint8_t b, spatial::VantagePointSelection&);
};

struct VPTreeFields {
  static constexpr std::string_view kName = "VPTree";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    visit_point_index_fields(r, v);
    v("selection_method", r.selection_method);
    v("data_is_reordered", r.data_is_reordered);
  }
};

template <class Dir, class Nodes, class T>
struct VPTreeRecordOf {
  using Fields = VPTreeFields;
  Nodes nodes;
  typename Dir::Indices indices;
  typename Dir::template Array<T> data;
  std::uint64_t n_points = 0;
  std::uint64_t dim = 0;
  std::uint64_t leaf_size = 0;
  spatial::DistanceMetric metric = spatial::DistanceMetric::Euclidean;
  spatial::VantagePointSelection selection_method;
  bool data_is_reordered = false;
};
template <class T>
using VPTreeRecord = VPTreeRecordOf<Loading, CenteredNodeList<spatial::VPNode<T>>, T>;

// ---- random-projection tree ----

struct RPNodeFields {
  static constexpr std::string_view kName = "RPNode";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("start", r.start);
    v("end", r.end);
    v("left", r.left);
    v("right", r.right);
    v("direction", r.direction);
    v("split", r.split);
  }
};

// Written from a borrowed node; read into an owned one.
template <class Direction>
struct RPNodeRecordOf {
  using Fields = RPNodeFields;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> left;
  std::optional<std::uint64_t> right;
  Direction direction;
  double split = 0.0;
};
using RPNodeRecord = RPNodeRecordOf<projection::ProjectionDirection>;

// Writing a direction that stays where the tree keeps it.
struct DirectionRef {
  const projection::ProjectionDirection* direction;
};
template <>
struct Kind<DirectionRef> {
  static void write(Encoder& e, const DirectionRef& r) { write_value(e, *r.direction); }
};

struct RPTreeFields {
  static constexpr std::string_view kName = "RPTree";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    visit_point_index_fields(r, v);
    v("projection_type", r.projection_type);
    v("rng", r.rng);
    v("data_is_reordered", r.data_is_reordered);
  }
};

template <class Dir, class Nodes, class T>
struct RPTreeRecordOf {
  using Fields = RPTreeFields;
  Nodes nodes;
  typename Dir::Indices indices;
  typename Dir::template Array<T> data;
  std::uint64_t n_points = 0;
  std::uint64_t dim = 0;
  std::uint64_t leaf_size = 0;
  spatial::DistanceMetric metric = spatial::DistanceMetric::Euclidean;
  projection::ProjectionType projection_type;
  GeneratorRecord rng;
  bool data_is_reordered = false;
};
template <class T>
using RPTreeRecord = RPTreeRecordOf<Loading, std::vector<RPNodeRecord>, T>;

// ---- aggregation tree ----

struct AggNodeFields {
  static constexpr std::string_view kName = "AggNode";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    v("center", r.center);
    v("radius", r.radius);
    v("variance", r.variance);
    v("moment3", r.moment3);
    v("moment4", r.moment4);
    v("max_abs_error", r.max_abs_error);
    v("start", r.start);
    v("end", r.end);
    v("left", r.left);
    v("right", r.right);
  }
};

// Written from a node and its centre; read with the centre gathered onto the list's flat block.
template <class Dir, class T>
struct AggNodeRecordOf {
  using Fields = AggNodeFields;
  typename Dir::template Values<T> center;
  T radius{};
  double variance = 0.0;
  double moment3 = 0.0;
  double moment4 = 0.0;
  double max_abs_error = 0.0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> left;
  std::optional<std::uint64_t> right;
};

template <class T>
struct Kind<CenteredNodeList<spatial::AggNode<T>>> {
  static void read(Decoder& d, CenteredNodeList<spatial::AggNode<T>>& list);
  static void from_byte(std::uint8_t b, CenteredNodeList<spatial::AggNode<T>>&) {
    throw invalid_type(found_unsigned(b), phrase::kSequence);
  }
};

struct AggTreeFields {
  static constexpr std::string_view kName = "AggTree";
  template <class R, class V>
  static void visit(R& r, V&& v) {
    visit_point_index_fields(r, v);
    v("kernel", r.kernel);
    v("bandwidth", r.bandwidth);
    v("atol", r.atol);
  }
};

template <class Dir, class Nodes, class T>
struct AggTreeRecordOf {
  using Fields = AggTreeFields;
  Nodes nodes;
  typename Dir::Indices indices;
  typename Dir::template Array<T> data;
  std::uint64_t n_points = 0;
  std::uint64_t dim = 0;
  std::uint64_t leaf_size = 0;
  spatial::DistanceMetric metric = spatial::DistanceMetric::Euclidean;
  spatial::KernelType kernel = spatial::KernelType::Gaussian;
  double bandwidth = 0.0;
  double atol = 0.0;
};
template <class T>
using AggTreeRecord = AggTreeRecordOf<Loading, CenteredNodeList<spatial::AggNode<T>>, T>;

// ---- entry points (the counterparts of those in index_records.hpp) ----

template <class T>
void write_index_record(Encoder& e, const spatial::BallTree<T>& tree);
template <class T>
void write_index_record(Encoder& e, const spatial::VPTree<T>& tree);
template <class T>
void write_index_record(Encoder& e, const spatial::RPTree<T>& tree);
template <class T>
void write_index_record(Encoder& e, const spatial::AggTree<T>& tree);

template <>
spatial::BallTree<double> read_index_record<spatial::BallTree<double>>(Decoder& d);
template <>
spatial::BallTree<float> read_index_record<spatial::BallTree<float>>(Decoder& d);
template <>
spatial::VPTree<double> read_index_record<spatial::VPTree<double>>(Decoder& d);
template <>
spatial::VPTree<float> read_index_record<spatial::VPTree<float>>(Decoder& d);
template <>
spatial::RPTree<double> read_index_record<spatial::RPTree<double>>(Decoder& d);
template <>
spatial::RPTree<float> read_index_record<spatial::RPTree<float>>(Decoder& d);
template <>
spatial::AggTree<double> read_index_record<spatial::AggTree<double>>(Decoder& d);
template <>
spatial::AggTree<float> read_index_record<spatial::AggTree<float>>(Decoder& d);

extern template void write_index_record(Encoder&, const spatial::BallTree<double>&);
extern template void write_index_record(Encoder&, const spatial::BallTree<float>&);
extern template void write_index_record(Encoder&, const spatial::VPTree<double>&);
extern template void write_index_record(Encoder&, const spatial::VPTree<float>&);
extern template void write_index_record(Encoder&, const spatial::RPTree<double>&);
extern template void write_index_record(Encoder&, const spatial::RPTree<float>&);
extern template void write_index_record(Encoder&, const spatial::AggTree<double>&);
extern template void write_index_record(Encoder&, const spatial::AggTree<float>&);

}  // namespace marrowdale::persistence
