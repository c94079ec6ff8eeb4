// Saved forms of the k-d tree and the brute-force index (see index_records.hpp).
#include "persistence/index_records.hpp"

#include <algorithm>

#include "base/panic.hpp"

namespace marrowdale::persistence {
namespace {

using spatial::BFNode;
using spatial::BruteForce;
using spatial::BruteForceParts;
using spatial::KDNode;
using spatial::KDTree;
using spatial::KDTreeParts;
using spatial::kNoChild;

}  // namespace

// Reads a k-d tree's node list in one pass: each node's fields are read in place, and its two box
// sides are appended to the single flat `list.boxes` rather than to per-node vectors, so the
// tree's box storage is built directly as the input is read.
template <class T>
void Kind<KDNodeList<T>>::read(Decoder& d, KDNodeList<T>& list) {
  read_list_with<KDNodeReading<T>>(
      d,
      [&] {
        // Both box sides of every fresh node point at the shared flat list, so reading `bbox_min`
        // and `bbox_max` appends their values there and records where each side began and how many
        // values it added.
        KDNodeReading<T> node;
        node.bbox_min.boxes = &list.boxes;
        node.bbox_max.boxes = &list.boxes;
        return node;
      },
      [&](std::size_t n) {
        // The count comes from `read_list_with`, which caps it at 1 MiB worth of elements;
        // `side_counts` gets two entries per node, one for the minima and one for the maxima.
        list.nodes.reserve(n);
        list.side_counts.reserve(2 * n);
      },
      [&](KDNodeReading<T>&& node) {
        // The map form may give the maxima first; the flat list wants the minima first.
        if (node.bbox_max.count > 0 && node.bbox_max.begin < node.bbox_min.begin) {
          // Both sides of this node are the last values appended. For example, with dim 2, a tail
          // of [max0 max1 min0 min1] has `bbox_max.begin = b`, count 2; rotating by 2 gives [min0
          // min1 max0 max1].
          const auto first = list.boxes.begin() + static_cast<std::ptrdiff_t>(node.bbox_max.begin);
          std::rotate(first, first + static_cast<std::ptrdiff_t>(node.bbox_max.count), list.boxes.end());
        }
        // A nil child link becomes `kNoChild`, the in-memory marker for a leaf.
        list.nodes.push_back(KDNode<T>{node.start, node.end, node.left.value_or(kNoChild),
                                       node.right.value_or(kNoChild), node.axis, node.split});
        // The sizes are only kept here; the layout puts `dim` after `nodes`, so they can be
        // checked against `dim` only once the whole record has been read.
        list.side_counts.push_back(node.bbox_min.count);
        list.side_counts.push_back(node.bbox_max.count);
      });
}

template <class T>
void write_index_record(Encoder& e, const KDTree<T>& tree) {
  // Each node record is generated on demand by `node_at`; its box sides are spans of `dim` values
  // borrowed from the tree, so nothing is copied before writing.
  const std::size_t dim = tree.dim();
  auto node_at = [&](std::size_t i) {
    const KDNode<T> n = tree.node(i);
    return KDNodeRecordOf<Saving, T>{.start = n.start,
                                     .end = n.end,
                                     .left = child_of(n.left),
                                     .right = child_of(n.right),
                                     .axis = n.axis,
                                     .split = n.split,
                                     .bbox_min = std::span<const T>(tree.box_min(i), dim),
                                     .bbox_max = std::span<const T>(tree.box_max(i), dim)};
  };
  write_record(e, point_index_record<KDTreeFields>(tree, tree.node_count(), node_at));
}

template <class T>
void write_index_record(Encoder& e, const BruteForce<T>& index) {
  // `node_at` indexes this local vector, which stays alive until `write_record` has returned.
  const std::vector<BFNode> nodes = index.nodes();
  auto node_at = [&](std::size_t i) { return BFNodeRecord{.start = nodes[i].start, .end = nodes[i].end}; };
  write_record(e, point_index_record<BruteForceFields>(index, nodes.size(), node_at));
}

template <class Tree>
Tree read_index_record(Decoder& d) {
  using T = typename Tree::value_type;
  if constexpr (std::is_same_v<Tree, KDTree<T>>) {
    PointIndexRecord<KDTreeFields, KDNodeList<T>, T> r;
    read_record(d, r);
    // `from_parts` takes `n_points` and `dim` from the data itself, so this is the only place the
    // saved values are compared with the data's shape.
    check_counts(KDTreeName::kName, *r.data.array, r.n_points, r.dim);
    // Entry i belongs to node i/2: minima when i is even, maxima when i is odd. For example, i = 5
    // is node 2's `bbox_max`.
    for (std::size_t i = 0; i < r.nodes.side_counts.size(); ++i) {
      if (r.nodes.side_counts[i] != r.dim) {
        throw DecodeError(str_cat("KDTree record: node ", i / 2, (i % 2 == 0 ? " bbox_min" : " bbox_max"), " holds ",
                                  r.nodes.side_counts[i], " values, expected dim ", r.dim));
      }
    }
    // `rebuild` turns a `Panic` or `SizeError` from `from_parts` into a `DecodeError` that names
    // the record.
    return rebuild(KDTreeName::kName, [&] {
      return KDTree<T>::from_parts(KDTreeParts<T>{store_parts(r), std::move(r.nodes.nodes),
                                                  std::move(r.nodes.boxes), r.leaf_size});
    });
  } else {
    PointIndexRecord<BruteForceFields, std::vector<BFNodeRecord>, T> r;
    read_record(d, r);
    check_counts(BruteForceName::kName, *r.data.array, r.n_points, r.dim);
    std::vector<BFNode> nodes;
    nodes.reserve(r.nodes.size());
    for (const BFNodeRecord& n : r.nodes) nodes.push_back(BFNode{n.start, n.end});
    return rebuild(BruteForceName::kName, [&] {
      return BruteForce<T>::from_parts(BruteForceParts<T>{store_parts(r), std::move(nodes), r.leaf_size});
    });
  }
}

// These float64 and float32 instantiations are the ones the header declares `extern`, so no other
// file compiles its own copy.
template void write_index_record(Encoder&, const KDTree<double>&);
template void write_index_record(Encoder&, const KDTree<float>&);
template void write_index_record(Encoder&, const BruteForce<double>&);
template void write_index_record(Encoder&, const BruteForce<float>&);
template KDTree<double> read_index_record<KDTree<double>>(Decoder&);
template KDTree<float> read_index_record<KDTree<float>>(Decoder&);
template BruteForce<double> read_index_record<BruteForce<double>>(Decoder&);
template BruteForce<float> read_index_record<BruteForce<float>>(Decoder&);

}  // namespace marrowdale::persistence
