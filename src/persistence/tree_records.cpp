// Saved forms of the ball, vantage-point, random-projection and aggregation trees (see
// tree_records.hpp).
#include "persistence/tree_records.hpp"

namespace marrowdale::persistence {
namespace {

using projection::ProjectionDirection;
using spatial::AggNode;
using spatial::AggTree;
using spatial::AggTreeOptions;
using spatial::AggTreeParts;
using spatial::BallNode;
using spatial::BallTree;
using spatial::BallTreeParts;
using spatial::kNoChild;
using spatial::RPNode;
using spatial::RPTree;
using spatial::RPTreeParts;
using spatial::VantagePointSelection;
using spatial::VPNode;
using spatial::VPTree;
using spatial::VPTreeParts;

// Reads a node list whose nodes each carry one centre, gathered onto the list's flat centre block.
template <class Reading, class Node, class ToNode>
void read_centered_nodes(Decoder& d, CenteredNodeList<Node>& list, ToNode&& to_node) {
  // Each node is read into a fresh reading whose center has its boxes set to list.centers, so the
  // centre values of all nodes land one after another on the list's flat block in read order. Node
  // i's own values are found later only through center_counts.
  read_list_with<Reading>(
      d,
      [&] {
        Reading node;
        node.center.boxes = &list.centers;
        return node;
      },
      [&](std::size_t n) {
        // Both vectors are reserved for the count the list announces before any node is read.
        list.nodes.reserve(n);
        list.center_counts.reserve(n);
      },
      [&](Reading&& node) {
        // The node and the number of centre values it brought are pushed together, so
        // center_counts[i] always belongs to nodes[i]. check_centers relies on that pairing.
        list.nodes.push_back(to_node(node));
        list.center_counts.push_back(node.center.count);
      });
}

// Every centre holds dim values and no radius is negative (a build never makes one: its bounds
// would prune rows that are in fact near).
template <class Node, class Radii>
void check_centers(std::string_view record, const CenteredNodeList<Node>& list, std::uint64_t dim, Radii radii) {
  // Both checks run on each node in list order and stop at the first failure.
  for (std::size_t i = 0; i < list.nodes.size(); ++i) {
    // Example: with dim 3, a node 2 whose centre brought 2 values throws "BallTree record: node 2
    // center holds 2 values, expected dim 3". Once every count equals dim, node i's centre starts
    // at i·dim on the flat block.
    if (list.center_counts[i] != dim) {
      throw DecodeError(
          str_cat(record, " record: node ", i, " center holds ", list.center_counts[i], " values, expected dim ", dim));
    }
    // radii gives the node's radii as a small array: one for ball and aggregation nodes, two for
    // vantage-point nodes. A NaN radius passes, since NaN < 0 is false.
    for (const auto r : radii(list.nodes[i])) {
      if (r < 0) throw DecodeError(str_cat(record, " record: node ", i, " has a negative radius"));
    }
  }
}

// A drawn sparse direction keeps at least one component, at increasing positions, one value each
// (positions past the row are refused by from_parts).
void check_sparse(std::size_t node, const projection::SparseVector& s) {
  // Refuses a direction with no indices, or with a value count that differs from the index count.
  // Example: indices [0, 5] with values [1, 2, 3] gives "holds 3 values for 2 indices".
  if (s.indices.empty() || s.values.size() != s.indices.size()) {
    throw DecodeError(str_cat("RPTree record: node ", node, " sparse direction holds ", s.values.size(),
                              " values for ", s.indices.size(), " indices"));
  }
  // Indices must strictly increase, so a repeated index is refused as well. Example: [1, 4, 4]
  // fails at k = 2.
  for (std::size_t k = 1; k < s.indices.size(); ++k) {
    if (s.indices[k] <= s.indices[k - 1]) {
      throw DecodeError(str_cat("RPTree record: node ", node, " sparse direction indices do not increase"));
    }
  }
}

// An internal node's direction is of the kind the tree's projection type draws and spans dim
// columns; a leaf's is Empty (from_parts refuses the rest).
void check_directions(const std::vector<RPNodeRecord>& nodes, const projection::ProjectionType& type,
                      std::uint64_t dim) {
  // Only one kind of direction is accepted per tree: Sparse when the projection type is sparse,
  // Dense otherwise.
  const auto drawn = type.is_sparse() ? ProjectionDirection::Kind::Sparse : ProjectionDirection::Kind::Dense;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ProjectionDirection& dir = nodes[i].direction;
    // An Empty direction is accepted only when the node has neither child. A node with any child
    // is internal and needs a direction to split on.
    if (dir.kind() == ProjectionDirection::Kind::Empty) {
      if (nodes[i].left || nodes[i].right) {
        throw DecodeError(str_cat("RPTree record: internal node ", i, " has no direction"));
      }
      continue;
    }
    if (dir.kind() != drawn) {
      throw DecodeError(str_cat("RPTree record: node ", i, " direction is not of the projection type"));
    }
    // For a dense direction the length is its value count; for a sparse one it is the sparse
    // vector's own dim field, not its index count.
    const std::uint64_t length =
        dir.kind() == ProjectionDirection::Kind::Dense ? dir.dense().values.size() : dir.sparse().dim;
    if (length != dim) {
      throw DecodeError(
          str_cat("RPTree record: node ", i, " direction spans ", length, " columns, expected dim ", dim));
    }
    // The sparse component checks run only after the kind and length have passed.
    if (dir.kind() == ProjectionDirection::Kind::Sparse) check_sparse(i, dir.sparse());
  }
}

}  // namespace

template <class T>
void Kind<CenteredNodeList<BallNode<T>>>::read(Decoder& d, CenteredNodeList<BallNode<T>>& list) {
  // A child absent from the record becomes kNoChild in the built node. This is the reverse of
  // child_of on the writing side.
  read_centered_nodes<BallNodeReading<T>>(d, list, [](const BallNodeReading<T>& n) {
    return BallNode<T>{n.start, n.end, n.left.value_or(kNoChild), n.right.value_or(kNoChild), n.radius};
  });
}

template <class T>
void Kind<CenteredNodeList<VPNode<T>>>::read(Decoder& d, CenteredNodeList<VPNode<T>>& list) {
  // Same conversion as for ball nodes, also carrying bounding_radius; the centres stay on the
  // list's flat block.
  read_centered_nodes<VPNodeReading<T>>(d, list, [](const VPNodeReading<T>& n) {
    return VPNode<T>{n.start,    n.end, n.left.value_or(kNoChild), n.right.value_or(kNoChild),
                     n.radius, n.bounding_radius};
  });
}

template <class T>
void Kind<CenteredNodeList<AggNode<T>>>::read(Decoder& d, CenteredNodeList<AggNode<T>>& list) {
  // Aggregation nodes are read with AggNodeRecordOf<Loading, T> directly. The four statistics and
  // max_abs_error are copied as stored.
  read_centered_nodes<AggNodeRecordOf<Loading, T>>(d, list, [](const AggNodeRecordOf<Loading, T>& n) {
    return AggNode<T>{n.radius, n.variance, n.moment3, n.moment4, n.max_abs_error, n.start, n.end,
                      n.left.value_or(kNoChild), n.right.value_or(kNoChild)};
  });
}

// ---- the vantage-point selection ----

void Kind<VantagePointSelection>::write(Encoder& e, const VantagePointSelection& s) {
  // The kind's numeric value indexes kVariants, so the enum order and the name table must agree.
  const auto k = static_cast<std::size_t>(s.kind);
  // A variant without data is written as its bare name, matching the forms "First" and "Random".
  if (s.kind != VantagePointSelection::Kind::Variance) {
    e.write_str(kVariants[k]);
    return;
  }
  // Variance is written as a one-entry map from its name to the record [sample_size].
  e.write_map_header(1);
  e.write_str(kVariants[k]);
  write_record(e, VarianceSelectionRecord{s.sample_size});
}

void Kind<VantagePointSelection>::read(Decoder& d, VantagePointSelection& s) {
  // Gives the index of the named variant in kVariants and whether a value follows the name.
  const VariantHead head = read_variant_head(d, kVariants);
  s.kind = static_cast<VantagePointSelection::Kind>(head.index);
  // sample_size is reset first, so a selection read over an old one never keeps a previous
  // Variance's sample size.
  s.sample_size = 0;
  if (s.kind != VantagePointSelection::Kind::Variance) {
    // A variant without data may still come with a value, but only nil is accepted there.
    if (head.has_value) d.expect_nil();
    return;
  }
  // A bare "Variance" string is refused, because that variant must carry its sample size.
  if (!head.has_value) throw invalid_type(phrase::kBareVariant, phrase::kFieldsVariant);
  VarianceSelectionRecord r;
  read_record(d, r);
  s.sample_size = r.sample_size;
}

// A selection is never a single unsigned byte. Any such value is refused as the wrong type, naming
// the number found.
void Kind<VantagePointSelection>::from_byte(std::uint8_t b, VantagePointSelection&) {
  throw invalid_type(found_unsigned(b), "enum VantagePointSelection");
}

// ---- writers ----

template <class T>
void write_index_record(Encoder& e, const BallTree<T>& tree) {
  const std::size_t dim = tree.dim();
  // Builds one node's record when asked. The centre is a std::span over the tree's own centre
  // storage for node i, dim values long.
  auto node_at = [&](std::size_t i) {
    const BallNode<T>& n = tree.nodes()[i];
    return BallNodeRecordOf<Saving, T>{.center = std::span<const T>(tree.center(i), dim),
                                       .radius = n.radius,
                                       .start = n.start,
                                       .end = n.end,
                                       .left = child_of(n.left),
                                       .right = child_of(n.right)};
  };
  // The nodes go in as a count plus node_at rather than as a built vector of records.
  write_record(e, point_index_record<BallTreeFields>(tree, tree.nodes().size(), node_at));
}

template <class T>
void write_index_record(Encoder& e, const VPTree<T>& tree) {
  const std::size_t dim = tree.dim();
  auto node_at = [&](std::size_t i) {
    const VPNode<T>& n = tree.nodes()[i];
    return VPNodeRecordOf<Saving, T>{.start = n.start,
                                     .end = n.end,
                                     .left = child_of(n.left),
                                     .right = child_of(n.right),
                                     .radius = n.radius,
                                     .center = std::span<const T>(tree.center(i), dim),
                                     .bounding_radius = n.bounding_radius};
  };
  // Field order and names come from VPTreeFields; selection_method is written through
  // Kind<VantagePointSelection>.
  write_record(e, VPTreeRecordOf<Saving, GeneratedList<decltype(node_at)>, T>{
                      .nodes = {tree.nodes().size(), node_at},
                      .indices = tree.indices(),
                      .data = tree.data(),
                      .n_points = tree.n_points(),
                      .dim = dim,
                      .leaf_size = tree.leaf_size(),
                      .metric = tree.metric(),
                      .selection_method = tree.selection(),
                      .data_is_reordered = tree.data_is_reordered()});
}

template <class T>
void write_index_record(Encoder& e, const RPTree<T>& tree) {
  // An RP node record holds a DirectionRef pointing at the tree's own direction, so no copy of the
  // direction is made for writing.
  auto node_at = [&](std::size_t i) {
    const RPNode& n = tree.nodes()[i];
    return RPNodeRecordOf<DirectionRef>{.start = n.start,
                                        .end = n.end,
                                        .left = child_of(n.left),
                                        .right = child_of(n.right),
                                        .direction = {&n.direction},
                                        .split = n.split};
  };
  // The generator's state is saved as a GeneratorRecord; on loading, read_rp_tree hands it back to
  // from_parts.
  write_record(e, RPTreeRecordOf<Saving, GeneratedList<decltype(node_at)>, T>{
                      .nodes = {tree.nodes().size(), node_at},
                      .indices = tree.indices(),
                      .data = tree.data(),
                      .n_points = tree.n_points(),
                      .dim = tree.dim(),
                      .leaf_size = tree.leaf_size(),
                      .metric = tree.metric(),
                      .projection_type = tree.projection_type(),
                      .rng = GeneratorRecord{tree.rng().state()},
                      .data_is_reordered = tree.data_is_reordered()});
}

template <class T>
void write_index_record(Encoder& e, const AggTree<T>& tree) {
  const std::size_t dim = tree.dim();
  auto node_at = [&](std::size_t i) {
    const AggNode<T>& n = tree.nodes()[i];
    return AggNodeRecordOf<Saving, T>{.center = std::span<const T>(tree.center(i), dim),
                                      .radius = n.radius,
                                      .variance = n.variance,
                                      .moment3 = n.moment3,
                                      .moment4 = n.moment4,
                                      .max_abs_error = n.max_abs_error,
                                      .start = n.start,
                                      .end = n.end,
                                      .left = child_of(n.left),
                                      .right = child_of(n.right)};
  };
  // Unlike the other three trees, this record has no data_is_reordered field, matching
  // AggTreeFields.
  write_record(e, AggTreeRecordOf<Saving, GeneratedList<decltype(node_at)>, T>{
                      .nodes = {tree.nodes().size(), node_at},
                      .indices = tree.indices(),
                      .data = tree.data(),
                      .n_points = tree.n_points(),
                      .dim = dim,
                      .leaf_size = tree.leaf_size(),
                      .metric = tree.metric(),
                      .kernel = tree.kernel(),
                      .bandwidth = tree.bandwidth(),
                      .atol = tree.atol()});
}

// ---- readers ----

namespace {

template <class T>
BallTree<T> read_ball_tree(Decoder& d) {
  // The whole record is decoded before any check, so a malformed record throws before any tree is
  // built.
  PointIndexRecord<BallTreeFields, CenteredNodeList<BallNode<T>>, T> r;
  read_record(d, r);
  // n_points and dim are compared with the decoded data array before they are used to check the
  // centres.
  check_counts(BallTreeName::kName, *r.data.array, r.n_points, r.dim);
  // A ball node has one radius to check.
  check_centers(BallTreeName::kName, r.nodes, r.dim, [](const BallNode<T>& n) { return std::array<T, 1>{n.radius}; });
  // from_parts runs inside rebuild under the record's name, after the local checks have passed.
  return rebuild(BallTreeName::kName, [&] {
    return BallTree<T>::from_parts(
        BallTreeParts<T>{store_parts(r), std::move(r.nodes.nodes), std::move(r.nodes.centers), r.leaf_size});
  });
}

template <class T>
VPTree<T> read_vp_tree(Decoder& d) {
  VPTreeRecord<T> r;
  read_record(d, r);
  check_counts(VPTreeFields::kName, *r.data.array, r.n_points, r.dim);
  // Both of a vantage-point node's radii must be non-negative.
  check_centers(VPTreeFields::kName, r.nodes, r.dim,
                [](const VPNode<T>& n) { return std::array<T, 2>{n.radius, n.bounding_radius}; });
  return rebuild(VPTreeFields::kName, [&] {
    return VPTree<T>::from_parts(VPTreeParts<T>{store_parts(r), std::move(r.nodes.nodes), std::move(r.nodes.centers),
                                                r.leaf_size, r.selection_method});
  });
}

template <class T>
RPTree<T> read_rp_tree(Decoder& d) {
  RPTreeRecord<T> r;
  read_record(d, r);
  check_counts(RPTreeFields::kName, *r.data.array, r.n_points, r.dim);
  // Directions are checked while still in record form, before they are moved into nodes.
  check_directions(r.nodes, r.projection_type, r.dim);
  std::vector<RPNode> nodes;
  nodes.reserve(r.nodes.size());
  // Each direction is moved out of r.nodes. r.nodes is not read again after this loop.
  for (RPNodeRecord& n : r.nodes) {
    nodes.push_back(RPNode{n.start, n.end, n.left.value_or(kNoChild), n.right.value_or(kNoChild),
                           std::move(n.direction), n.split});
  }
  return rebuild(RPTreeFields::kName, [&] {
    return RPTree<T>::from_parts(
        RPTreeParts<T>{store_parts(r), std::move(nodes), r.leaf_size, r.projection_type, r.rng.state});
  });
}

// The bandwidth and tolerance the constructor accepts: a bandwidth above zero (not NaN), a
// tolerance that is a number (a NaN would leave no node comparable with it).
template <class T>
AggTree<T> read_agg_tree(Decoder& d) {
  AggTreeRecord<T> r;
  read_record(d, r);
  // Only the centres and radii are checked here before the bandwidth and tolerance checks.
  check_centers(AggTreeFields::kName, r.nodes, r.dim, [](const AggNode<T>& n) { return std::array<T, 1>{n.radius}; });
  // Written as !(b > 0) so that NaN fails too. Example: a bandwidth of 0 or NaN throws, while 0.5
  // passes.
  if (!(r.bandwidth > 0.0)) throw DecodeError("AggTree record: bandwidth must be positive");
  // A value differs from itself only when it is NaN. An infinite atol still passes.
  if (r.atol != r.atol) throw DecodeError("AggTree record: atol must be a number, not NaN");
  return rebuild(AggTreeFields::kName, [&] {
    // The indices and the data array are moved out of the record into the parts.
    return AggTree<T>::from_parts(AggTreeParts<T>{
        std::move(r.nodes.nodes), std::move(r.nodes.centers), std::move(r.indices), std::move(*r.data.array),
        r.n_points, r.dim, AggTreeOptions{r.leaf_size, r.metric, r.kernel, r.bandwidth, r.atol}});
  });
}

}  // namespace

// Each supported tree and element type gets an explicit specialisation of read_index_record,
// forwarding to the shared template reader.
template <>
AggTree<double> read_index_record<AggTree<double>>(Decoder& d) {
  return read_agg_tree<double>(d);
}
template <>
AggTree<float> read_index_record<AggTree<float>>(Decoder& d) {
  return read_agg_tree<float>(d);
}
template <>
BallTree<double> read_index_record<BallTree<double>>(Decoder& d) {
  return read_ball_tree<double>(d);
}
template <>
BallTree<float> read_index_record<BallTree<float>>(Decoder& d) {
  return read_ball_tree<float>(d);
}
template <>
VPTree<double> read_index_record<VPTree<double>>(Decoder& d) {
  return read_vp_tree<double>(d);
}
template <>
VPTree<float> read_index_record<VPTree<float>>(Decoder& d) {
  return read_vp_tree<float>(d);
}
template <>
RPTree<double> read_index_record<RPTree<double>>(Decoder& d) {
  return read_rp_tree<double>(d);
}
template <>
RPTree<float> read_index_record<RPTree<float>>(Decoder& d) {
  return read_rp_tree<float>(d);
}

// Explicit instantiations for the same eight tree types; the header declares them extern so that
// other files use these.
template void write_index_record(Encoder&, const BallTree<double>&);
template void write_index_record(Encoder&, const BallTree<float>&);
template void write_index_record(Encoder&, const VPTree<double>&);
template void write_index_record(Encoder&, const VPTree<float>&);
template void write_index_record(Encoder&, const RPTree<double>&);
template void write_index_record(Encoder&, const RPTree<float>&);
template void write_index_record(Encoder&, const AggTree<double>&);
template void write_index_record(Encoder&, const AggTree<float>&);

}  // namespace marrowdale::persistence
