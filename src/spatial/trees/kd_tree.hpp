// KDTree<T>: a binary tree of axis-aligned boxes over a 2-D point set.
//
// Every node covers a contiguous range of tree positions and stores the bounding box of its rows;
// an internal node splits its range at the median of its rows along the column of widest spread
// (linear-time selection), the left child over [start, mid), the right over [mid, end), mid =
// start + n/2. Nodes are numbered in pre-order. The tree is built once and never changed, so any
// number of searches read it concurrently.
//
// Layout for searches: one cell per node holds its header and its box side by side
// (kd_node_table.hpp), so a bound test and the step into that child touch one place; Owned points are
// stored in tree order, so a leaf's rows are one contiguous run. KDNode and KDTreeParts are the
// decoded form of the same nodes (what a saved tree lists), unpacked on demand.
//
// NaN coordinates stay out of the boxes, and a build refuses one on a column it splits. Under
// Chebyshev a row's distance passes over its NaN coordinates, so a box or plane term in a column
// where some row is NaN need not bound that row: there the bounds leave such columns out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "spatial/spatial_tree.hpp"
#include "spatial/trees/kd_node_table.hpp"
#include "spatial/trees/point_store.hpp"

namespace marrowdale::spatial {

template <class T>
struct KDNode {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t left;   // kNoChild in a leaf
  std::uint64_t right;  // kNoChild in a leaf
  std::uint64_t axis;
  T split;
};

// The build options of a k-d tree.
struct KDTreeOptions {
  std::size_t leaf_size = 20;
  DistanceMetric metric = DistanceMetric::Euclidean;
  // 64-bit node headers even where 32-bit ones fit: the form that trees past 2^32 points take,
  // made reachable on small trees so that it can be checked against the narrow form.
  bool wide_headers = false;
};

// The decoded fields of a k-d tree: the store's, its nodes, their boxes (flat: node i's minima at
// boxes[2·i·dim], its maxima right after) and the leaf size.
template <class T>
struct KDTreeParts {
  PointStoreParts<T> points;
  std::vector<KDNode<T>> nodes;
  std::vector<T> boxes;
  std::size_t leaf_size = 0;
};

template <class T>
class KDTree : public PointStore<T> {
 public:
  using value_type = T;
  using Options = KDTreeOptions;
  static constexpr DistanceUnit kUnit = DistanceUnit::Working;
  // plan_traversal's bounds are child_lower_bound's values (searches may reuse them).
  static constexpr bool kPlanBoundsAreChildBounds = true;

  // Builds the tree; stops for input that is not 2-D, a zero leaf size, or a NaN on a split column.
  static KDTree build(NdArray<T> data, const KDTreeOptions& options);
  static KDTree build(NdArray<T> data, std::size_t leaf_size, DistanceMetric metric) {
    return build(std::move(data), KDTreeOptions{leaf_size, metric});
  }
  // Rebuilds a tree from decoded fields; stops unless they hold every invariant of a built tree.
  static KDTree from_parts(KDTreeParts<T> parts);

  // ---- traversal contract (get_point and the point accessors come from the store) ----

  std::size_t node_start(std::size_t node) const noexcept { return table_.start(node); }
  std::size_t node_end(std::size_t node) const noexcept { return table_.end(node); }
  bool is_leaf(std::size_t node) const noexcept { return table_.is_leaf(node); }
  std::size_t leaf_size() const noexcept { return leaf_size_; }

  template <class D>
  Plan<T> plan_traversal(D d, std::size_t node, const T* q) const {
    if (table_.is_leaf(node)) panic("plan_traversal called on a leaf");
    const ChildOrder order = order_children(node, q);
    return {order.near, child_lower_bound(d, order.near, q), order.far, child_lower_bound(d, order.far, q)};
  }

  ChildOrder order_children(std::size_t node, const T* q) const noexcept {
    const KDSplit<T> s = table_.split_of(node);
    const std::size_t left = node + 1;  // pre-order
    const bool left_near = q[s.axis] < s.value;  // equal or NaN goes right
    return left_near ? ChildOrder{left, s.right} : ChildOrder{s.right, left};
  }

  // The far child's distance along the split column alone. The right child's box starts at the
  // split value on that column and the left child's ends at or below it, and every metric's fold
  // only grows as coordinates are added, so this never exceeds child_lower_bound of the far child.
  template <class D>
  T far_plane_bound(D, std::size_t node, const T* q) const noexcept {
    const KDSplit<T> s = table_.split_of(node);
    if (skips_nan_columns<D>() && nan_columns_[s.axis]) return D::template start<T>();
    return D::add(D::template start<T>(), q[s.axis] - s.value);
  }

  // Whether child_lower_bound(child, q) <= limit, decided exactly, but mostly without the ordered
  // sum: see box_bound_within below.
  template <class D>
  bool child_bound_within(D d, std::size_t child, const T* q, T limit) const noexcept {
    if (this->dim_ < kLanedBoundMinDim || skips_nan_columns<D>()) return child_lower_bound(d, child, q) <= limit;
    return laned_bound_within(d, child, q, limit);
  }

  // The working distance from q to the nearest point of the child's box (0 inside it). As computed
  // in T it never exceeds a point's own computed distance: each clamped difference is at most the
  // point's difference in magnitude, and rounding, squares and ordered sums are all monotone, so
  // it needs no allowance for rounding (unlike the ball bounds, which subtract a radius).
  template <class D>
  T child_lower_bound(D, std::size_t child, const T* q) const noexcept {
    if (skips_nan_columns<D>()) return box_bound_past_nan_columns<D>(child, q);
    const T* lo = box_min(child);
    const T* hi = box_max(child);
    T s = D::template start<T>();
    for (std::size_t j = 0; j < this->dim_; ++j) {
      // minNum(maxNum(q, lo), hi) written as comparisons, which compile to min/max instructions
      // rather than library calls. Same bound bit for bit: only a NaN q[j] is treated otherwise (it
      // stays NaN instead of becoming lo or hi), and then p - q[j] is NaN either way.
      T p = q[j];
      p = p < lo[j] ? lo[j] : p;
      p = p > hi[j] ? hi[j] : p;
      s = D::add(s, p - q[j]);
    }
    return s;
  }

  // Whether some row lies at distance NaN from every query while the boxes, which leave NaN
  // coordinates out, do not bound it: a row holding a NaN under any metric but Chebyshev (whose
  // distance passes over NaN coordinates, and whose bounds leave such columns out). A search that
  // must account for every point's distance, as a density sum must, cannot prune such a row away.
  bool hides_nan_rows() const noexcept { return hides_nan_rows_; }

  // ---- structure (for inspection and saving) ----

  std::size_t node_count() const noexcept { return table_.size(); }
  // Node k decoded (children as node numbers, kNoChild in a leaf).
  KDNode<T> node(std::size_t k) const noexcept;
  // All nodes decoded, in pre-order: a copy.
  std::vector<KDNode<T>> nodes() const;
  // All boxes flat (node i's minima at [2·i·dim], its maxima right after): a copy.
  std::vector<T> boxes() const;
  const T* box_min(std::size_t node) const noexcept { return table_.box_min(node); }
  const T* box_max(std::size_t node) const noexcept { return table_.box_max(node); }
  // Whether the node headers are 64-bit (see kd_node_table.hpp).
  bool wide_headers() const noexcept { return table_.wide(); }

 private:
  // From this many columns on, box tests first sum the clamped differences in eight independent
  // lanes instead of one ordered chain.
  static constexpr std::size_t kLanedBoundMinDim = 16;

  // Whether bounds under the metric D leave out the columns in which some row is NaN: under
  // Chebyshev, when there are such columns.
  template <class D>
  bool skips_nan_columns() const noexcept {
    if constexpr (D::kFold == Fold::LargestAbsolute) return !nan_columns_.empty();
    else return false;
  }

  // child_lower_bound without the terms of the columns in which some row is NaN.
  template <class D>
  T box_bound_past_nan_columns(std::size_t child, const T* q) const noexcept {
    const T* lo = box_min(child);
    const T* hi = box_max(child);
    T s = D::template start<T>();
    for (std::size_t j = 0; j < this->dim_; ++j) {
      if (nan_columns_[j]) continue;
      T p = q[j];
      p = p < lo[j] ? lo[j] : p;
      p = p > hi[j] ? hi[j] : p;
      s = D::add(s, p - q[j]);
    }
    return s;
  }

  // The box bound's terms are the ordered sum's own terms, added in eight lanes and then lane by
  // lane. Both sums of the same d non-negative terms lie within a relative d·eps of their exact sum
  // (Chebyshev's largest term is exact in any order), so when the laned sum clears the limit by a
  // margin of 4·d·eps either way the ordered sum falls on the same side; only in that narrow band,
  // or when a term is NaN or the sum overflows, is the ordered sum itself computed.
  template <class D>
  bool laned_bound_within(D d, std::size_t child, const T* q, T limit) const noexcept {
    constexpr std::size_t lanes = 8;
    constexpr bool largest = D::kFold == Fold::LargestAbsolute;
    const T* lo = box_min(child);
    const T* hi = box_max(child);
    const std::size_t dim = this->dim_;
    T acc[lanes];
    for (std::size_t l = 0; l < lanes; ++l) acc[l] = D::template start<T>();
    std::size_t j = 0;
    for (; j + lanes <= dim; j += lanes) {
      for (std::size_t l = 0; l < lanes; ++l) {
        T p = q[j + l];
        p = p < lo[j + l] ? lo[j + l] : p;
        p = p > hi[j + l] ? hi[j + l] : p;
        acc[l] = D::add(acc[l], p - q[j + l]);
      }
    }
    T sum = D::template start<T>();
    for (; j < dim; ++j) {
      T p = q[j];
      p = p < lo[j] ? lo[j] : p;
      p = p > hi[j] ? hi[j] : p;
      sum = D::add(sum, p - q[j]);
    }
    for (std::size_t l = 0; l < lanes; ++l) {
      if constexpr (largest) sum = acc[l] > sum ? acc[l] : sum;
      else sum = sum + acc[l];
    }
    if constexpr (largest) {
      return sum <= limit;  // the NaN differences were skipped in every lane, as in the ordered form
    } else {
      if (sum < std::numeric_limits<T>::infinity()) {  // neither NaN nor overflowed
        const T margin = T(4) * static_cast<T>(dim) * std::numeric_limits<T>::epsilon();
        if (sum * (T(1) + margin) <= limit) return true;
        if (sum * (T(1) - margin) > limit) return false;
      }
      return child_lower_bound(d, child, q) <= limit;
    }
  }

  KDTree(NdArray<T> data, const KDTreeOptions& options);
  KDTree(PointStoreParts<T>&& points, std::size_t leaf_size);
  // Nodes over at least this many points build their two subtrees side by side on the pool.
  static constexpr std::size_t kParallelBuildPoints = std::size_t{1} << 16;

  // Writes node k over [start, end) as a leaf with its box (box_of(lo, hi) widens the empty box by
  // the node's rows) and its split column, which it returns.
  template <class BoxOf>
  std::size_t fill_node(std::size_t k, std::size_t start, std::size_t end, BoxOf box_of);
  // Makes node k internal (split on `axis` at `split`) and builds its two subtrees with side.
  template <class Side>
  void build_children(std::size_t k, std::size_t start, std::size_t mid, std::size_t end, std::size_t axis, T split,
                      Side side);
  // Node k's box set to the empty box (+inf minima, -inf maxima), to be widened by its rows; strict
  // tests keep NaN coordinates out of it.
  T* empty_box(std::size_t k);
  // Node k's split column from its box; writes the node as a leaf.
  std::size_t split_column(std::size_t k, std::size_t start, std::size_t end);
  // The box of our own rows [start, end) into node k's cell; whether a coordinate was NaN.
  bool box_in_place(const T* rows, std::size_t k, std::size_t start, std::size_t end);
  // Builds over our own rows, moving them (and their indices) as the medians are selected; node
  // k's box is already made (has_nan: from rows holding a NaN).
  void build_in_place(T* rows, std::size_t k, std::size_t start, std::size_t end, bool has_nan);
  // Builds over rows read in place through indices, moving only the indices.
  void build_recursive(std::size_t k, std::size_t start, std::size_t end,
                       std::vector<std::pair<T, std::uint64_t>>& scratch);
  // Checks decoded nodes and boxes against the points (see node_checks.hpp), then packs them.
  void check_nodes(const std::vector<KDNode<T>>& nodes, const std::vector<T>& boxes) const;
  // Checks that checked nodes bound what they hold, as the searches' box and plane bounds assume.
  void check_boxes(const std::vector<KDNode<T>>& nodes, const std::vector<T>& boxes) const;
  void pack_nodes(const std::vector<KDNode<T>>& nodes, const std::vector<T>& boxes);
  // Under Chebyshev, marks the columns in which some row is NaN (see nan_columns_); under the other
  // metrics notes whether any row holds a NaN (hides_nan_rows_), which any_nan tells when the build
  // has already looked.
  void find_nan_columns(std::optional<bool> any_nan = std::nullopt);

  KDNodeTable<T> table_;
  std::size_t leaf_size_ = 0;
  std::size_t box_values_ = 0;  // 2 × dim, checked once: the values of one node's box
  // Under Chebyshev, one flag per column, set where some row is NaN; empty when no row has a NaN,
  // and under the other metrics (whose distance to such a row is NaN, so no bound must cover it).
  // Derived from the points, never saved.
  std::vector<std::uint8_t> nan_columns_;
  // Under the other metrics, whether some row holds a NaN: its distance from every query is NaN,
  // and no box bounds it. Derived from the points, never saved.
  bool hides_nan_rows_ = false;
};

extern template class KDTree<double>;
extern template class KDTree<float>;

}  // namespace marrowdale::spatial
