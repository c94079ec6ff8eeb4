// BallTree<T>: a binary tree of nested balls over a 2-D point set.
//
// Every node covers a contiguous range of tree positions and stores the mean of its rows (`center`)
// and a covering `radius` in output-distance units: the largest distance from the centre to a row,
// times 1.00000001 in T (in float32 the factor rounds to 1). An internal node projects its rows on
// the line through two far-apart rows and cuts the projections at their median (linear-time
// selection): the left child gets the n/2 smallest, the right child the rest. Centres and keys
// whose plain sums overflow over finite rows, and keys that all underflow, are summed shifted by a
// power of two (shifted_sums.hpp).
// Nodes are numbered in pre-order; the tree is built once and never changed, so any number of
// searches read it at once.
//
// Layout for searches: nodes are small structs in one contiguous array; the centres of all nodes live in one
// flat array (node i's centre at centers[i·dim]); Owned points are stored in tree order.
//
// Bounds (working units). With w the working distance from the query to a child's centre and r the
// child's radius: Euclidean max(√w − r, 0)²; Manhattan and Chebyshev max(w − r, 0); Cosine, whose
// radius is half a squared chord, max(√w − √(2r), 0)², the squared chord bound. (Half a squared
// distance minus a radius is not a lower bound of the distances inside the ball: it over-prunes.)
// Each gap is lowered by what rounding in T may cost it (RoundedGap, common.hpp), so that a row at
// exactly a searched distance is never pruned; the near child is chosen by the centre distances
// alone, so walk order does not depend on the allowance.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "spatial/spatial_tree.hpp"
#include "spatial/trees/node_tree.hpp"
#include "spatial/trees/point_store.hpp"

namespace marrowdale::spatial {

template <class T>
struct BallNode {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t left;   // kNoChild in a leaf
  std::uint64_t right;  // kNoChild in a leaf
  T radius;
};

// The build options of a ball tree.
struct BallTreeOptions {
  std::size_t leaf_size = 20;
  DistanceMetric metric = DistanceMetric::Euclidean;
};

// The decoded fields of a ball tree: the store's, its nodes, their centres (flat: node i's centre at
// centers[i·dim]) and the leaf size.
template <class T>
struct BallTreeParts {
  PointStoreParts<T> points;
  std::vector<BallNode<T>> nodes;
  std::vector<T> centers;
  std::size_t leaf_size = 0;
};

template <class T>
class BallTree : public NodeTree<T, BallNode<T>> {
  using Base = NodeTree<T, BallNode<T>>;
  using Base::leaf_size_;
  using Base::nodes_;

 public:
  using value_type = T;
  using Options = BallTreeOptions;
  static constexpr DistanceUnit kUnit = DistanceUnit::Working;
  static constexpr bool kPlanBoundsAreChildBounds = true;
  // Its plans order an approximate search by the plain gaps, below which its bounds lie.
  static constexpr bool kPlanKeysAreBounds = false;

  // Builds the tree; stops for input that is not 2-D, a zero leaf size, or a NaN among the distances
  // or keys of a node that is split.
  static BallTree build(NdArray<T> data, const BallTreeOptions& options);
  static BallTree build(NdArray<T> data, std::size_t leaf_size, DistanceMetric metric) {
    return build(std::move(data), BallTreeOptions{leaf_size, metric});
  }
  // Rebuilds a tree from decoded fields; stops unless they hold every structural invariant of a
  // built tree.
  static BallTree from_parts(BallTreeParts<T> parts);

  // ---- traversal contract ----

  template <class D>
  Plan<T> plan_traversal(D d, std::size_t node, const T* q) const {
    const BallNode<T>& n = nodes_[node];
    if (n.left == kNoChild) panic("plan_traversal called on a leaf");
    const T w_left = d.reduced(q, center(n.left), this->dim_);
    const T w_right = d.reduced(q, center(n.right), this->dim_);
    // Equal goes left; NaN goes right.
    const bool left_near = w_left <= w_right;
    const T r_left = nodes_[n.left].radius;
    const T r_right = nodes_[n.right].radius;
    const T b_left = ball_bound(d, w_left, r_left, gap_);
    const T b_right = ball_bound(d, w_right, r_right, gap_);
    // The plain gaps order an approximate search's frontier, as they always have.
    const T k_left = plain_ball_bound(d, w_left, r_left);
    const T k_right = plain_ball_bound(d, w_right, r_right);
    const auto l = static_cast<std::size_t>(n.left);
    const auto r = static_cast<std::size_t>(n.right);
    if (left_near) return {l, b_left, r, b_right, k_left, k_right};
    return {r, b_right, l, b_left, k_right, k_left};
  }

  template <class D>
  T child_lower_bound(D d, std::size_t child, const T* q) const {
    return ball_bound(d, d.reduced(q, center(child), this->dim_), nodes_[child].radius, gap_);
  }

  // The working-unit bound of q's distance to the rows of a ball, from the working distance w to its
  // centre and its radius r (output units), lowered by what rounding in T may cost (RoundedGap), so
  // that no row's distance as a leaf computes it lies below it. A NaN difference gives 0 (maxNum);
  // a w that overflowed counts as the largest finite value.
  template <class D>
  static T ball_bound(D, T w, T r, const RoundedGap<T>& gap) noexcept {
    w = overflow_as_largest(w);
    if constexpr (D::kSumOfSquares) {
      const T b = gap.below(D{}, std::sqrt(w), D::root_of_output(r));
      return b * b;
    } else {
      return gap.below(D{}, w, r);
    }
  }

  // The same gap without the allowance for rounding: the key by which an approximate search orders
  // its frontier (Plan::near_key), never a bound that prunes.
  template <class D>
  static T plain_ball_bound(D, T w, T r) noexcept {
    w = overflow_as_largest(w);
    if constexpr (D::kSumOfSquares) {
      const T gap = std::sqrt(w) - D::root_of_output(r);
      const T b = gap > T(0) ? gap : T(0);
      return b * b;
    } else {
      const T gap = w - r;
      return gap > T(0) ? gap : T(0);
    }
  }

  // ---- structure (for inspection and saving) ----
  const std::vector<T>& centers() const noexcept { return centers_; }
  const T* center(std::size_t node) const noexcept { return centers_.data() + node * this->dim_; }

 private:
  BallTree(NdArray<T> data, const BallTreeOptions& options);
  explicit BallTree(BallTreeParts<T>&& parts);
  struct Scratch;
  // The two buffers between which a build moves the rows; see build().
  struct Rows {
    T* side[2];
    bool leaves_to_first;
  };
  template <class D>
  std::size_t build_recursive(D d, const Rows& work, int side, std::size_t start, std::size_t end, Scratch& scratch);
  void check_nodes() const;
  // Checks that every node's ball holds each point under it, as its bound assumes.
  void check_balls() const;

  std::vector<T> centers_;
  // The rounding allowance of the bounds, for rows of dim columns (derived, never saved).
  RoundedGap<T> gap_;
};

extern template class BallTree<double>;
extern template class BallTree<float>;

}  // namespace marrowdale::spatial
