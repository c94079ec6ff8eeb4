// The aggregation tree: its build (moments, error bounds, splits, packing of the live rows), its
// checked rebuild from decoded fields, and its density walk.
#include "spatial/trees/agg_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "base/interrupt.hpp"
#include "base/runs.hpp"
#include "spatial/queries/kde.hpp"
#include "spatial/queries/query_rows.hpp"
#include "spatial/trees/agg_error_bound.hpp"
#include "spatial/trees/node_checks.hpp"
#include "spatial/trees/point_store.hpp"
#include "spatial/trees/shifted_sums.hpp"

namespace marrowdale::spatial {

namespace {

// The output distance of rows a and b (dim values each) under D.
template <class D, class T>
T output_distance_of(D d, const T* a, const T* b, std::size_t dim) {
  return d.output(d.reduced(a, b, dim));
}

}  // namespace

template <class T>
struct AggTree<T>::Builder {
  AggTree& tree;
  const T* points;  // the prepared rows, input order; position p is row tree.indices_[p]
  std::size_t dim;
  std::vector<std::pair<T, std::uint64_t>> pairs;
  std::vector<T> a, b, direction, center, keys;
  std::vector<double> offset_sum;

  const T* point(std::size_t position) const { return points + tree.indices_[position] * dim; }

  template <class D>
  std::size_t furthest_from(D d, const T* from, std::size_t start, std::size_t end) const {
    if (start >= end) panic("called `Option::unwrap()` on a `None` value: no point to be farthest");
    std::size_t best = start;
    T best_d = output_distance_of(d, point(start), from, dim);
    for (const auto [first, last] : runs(start + 1, end)) {
      for (std::size_t i = first; i < last; ++i) {
        const T di = output_distance_of(d, point(i), from, dim);
        if (std::isnan(best_d) || std::isnan(di)) panic("NaN distance while choosing an aggregation split");
        // Among equal distances the last position wins.
        if (!(best_d > di)) {
          best = i;
          best_d = di;
        }
      }
    }
    return best;
  }

  static constexpr double kInf = std::numeric_limits<double>::infinity();

  // The moments of a node whose sums of powers overflowed though its radius is finite (distances
  // beyond about 1e77): each distance is measured again shifted by the power of two that brings the
  // radius to [1, 2), and each overflowed mean is shifted back. A power-of-two shift commutes with
  // rounding, so a mean in range is the one the plain sum would give had it not overflowed (up to
  // the bits of distances too small beside the radius for their powers to stay normal), and at most
  // the radius's power as a mean must be; a mean beyond the range is infinite, as that power is.
  template <class D>
  void shifted_moments(D d, std::size_t start, std::size_t end, NodeSpread& spread) const {
    const int exponent = std::ilogb(spread.radius);
    double s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (std::size_t i = start; i < end; ++i) {
      const double x = std::scalbn(static_cast<double>(output_distance_of(d, point(i), center.data(), dim)), -exponent);
      s2 += x * x;
      s3 += x * (x * x);
      s4 += (x * x) * (x * x);
    }
    if (spread.variance == kInf) spread.variance = std::scalbn(s2 / spread.count, 2 * exponent);
    if (spread.moment3 == kInf) spread.moment3 = std::scalbn(s3 / spread.count, 3 * exponent);
    if (spread.moment4 == kInf) spread.moment4 = std::scalbn(s4 / spread.count, 4 * exponent);
  }

  // How far the points' true mean may lie from `center` (their mean rounded in T): the length of
  // the mean of (point - centre) taken in float64, plus what that sum may have lost to rounding.
  double centre_offset(std::size_t start, std::size_t end, T radius) {
    offset_sum.assign(dim, 0.0);
    for (const auto [first, last] : runs(start, end)) {
      for (std::size_t i = first; i < last; ++i) {
        const T* p = point(i);
        for (std::size_t j = 0; j < dim; ++j) offset_sum[j] += static_cast<double>(p[j]) - static_cast<double>(center[j]);
      }
    }
    const double n = static_cast<double>(end - start);
    double squares = 0.0;
    for (double s : offset_sum) squares += s * s;
    const double lost = static_cast<double>(radius) * (n + 1.0) * std::sqrt(static_cast<double>(dim)) * 0x1p-51;
    return std::sqrt(squares) / n + lost;
  }

  // The node's centre, radius, moments and bound; then its split (made for leaves too, which
  // orders their rows); then its children unless it is a leaf. Returns the node's number. Each
  // pass over the node's points runs in interruptible runs: the root's passes cover every point.
  template <class D>
  std::size_t build(D d, std::size_t start, std::size_t end) {
    interruption_point();
    const std::size_t n = end - start;
    const auto& opt = tree.options_;
    center.assign(dim, T(0));
    for (const auto [first, last] : runs(start, end)) {
      for (std::size_t i = first; i < last; ++i) {
        const T* p = point(i);
        for (std::size_t j = 0; j < dim; ++j) center[j] = center[j] + p[j];
      }
    }
    const T count_t = static_cast<T>(n);
    for (std::size_t j = 0; j < dim; ++j) center[j] = center[j] / count_t;
    remean_overflowed_columns(n, dim, [&](std::size_t i) { return point(start + i); }, center.data());

    T radius = T(0);
    double s2 = 0.0, s3 = 0.0, s4 = 0.0;
    for (const auto [first, last] : runs(start, end)) {
      for (std::size_t i = first; i < last; ++i) {
        const T dist = output_distance_of(d, point(i), center.data(), dim);
        if (dist > radius) radius = dist;
        const double x = static_cast<double>(dist);
        s2 += x * x;
        s3 += x * (x * x);
        s4 += (x * x) * (x * x);
      }
    }
    const double nd = static_cast<double>(n);
    NodeSpread spread{nd, static_cast<double>(radius), s2 / nd, s3 / nd, s4 / nd, 0.0};
    if (spread.moment4 == kInf && std::isfinite(spread.radius) && spread.radius > 0.0) {
      shifted_moments(d, start, end, spread);
    }
    if constexpr (D::kMetric == DistanceMetric::Euclidean) spread.centre_offset = centre_offset(start, end, radius);
    const double bound = aggregation_error_bound<T>(opt.kernel, opt.metric, opt.bandwidth, dim, spread);

    const std::size_t number = tree.nodes_.size();
    tree.nodes_.push_back(
        AggNode<T>{radius, spread.variance, spread.moment3, spread.moment4, bound, start, end, kNoChild, kNoChild});
    tree.centers_.insert(tree.centers_.end(), center.begin(), center.end());

    split(d, start, end);
    if (n <= opt.leaf_size || bound < opt.atol) return number;
    const std::size_t mid = n < 2 ? start + 1 : start + n / 2;
    const std::size_t left = build(d, start, mid);
    const std::size_t right = build(d, mid, end);
    tree.nodes_[number].left = left;
    tree.nodes_[number].right = right;
    return number;
  }

  // Orders the node's positions so that the one at start + n/2 splits them by their projection on
  // the line through two far-apart points: no key before it greater, none after it less.
  template <class D>
  void split(D d, std::size_t start, std::size_t end) {
    const std::size_t n = end - start;
    const std::size_t ia = furthest_from(d, tree.centers_.data() + (tree.nodes_.size() - 1) * dim, start, end);
    a.assign(point(ia), point(ia) + dim);
    const std::size_t ib = furthest_from(d, a.data(), start, end);
    b.assign(point(ib), point(ib) + dim);
    direction.resize(dim);
    for (std::size_t j = 0; j < dim; ++j) direction[j] = b[j] - a[j];
    keys.resize(n);
    for (const auto [first, last] : runs(0, n)) {
      for (std::size_t i = first; i < last; ++i) {
        const T* p = point(start + i);
        T key = T(0);
        for (std::size_t j = 0; j < dim; ++j) key = key + p[j] * direction[j];
        keys[i] = key;
      }
    }
    // Finite rows whose projections overflow, or all lose bits below the normal range, are keyed
    // again shifted.
    rekey_if_out_of_range(n, dim, [&](std::size_t i) { return point(start + i); }, a.data(), b.data(), direction.data(),
                        keys.data());
    pairs.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(keys[i])) panic("NaN projection while choosing an aggregation split");
      pairs[i] = {keys[i], tree.indices_[start + i]};
    }
    const std::size_t h = n / 2;
    const auto by_key = [](const auto& x, const auto& y) { return x.first < y.first; };
    if (n >= 2 && h == n - 1) {
      // Two pairs: the first with the greatest key goes last.
      if (!(pairs[0].first < pairs[1].first)) std::swap(pairs[0], pairs[1]);
    } else if (n > 2) {
      std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(h), pairs.end(), by_key);
    }
    for (std::size_t i = 0; i < n; ++i) tree.indices_[start + i] = pairs[i].second;
  }
};

template <class T>
AggTree<T> AggTree<T>::build(NdArray<T> data, const AggTreeOptions& options) {
  if (data.ndim() != 2) panic("Expected 2D array (n_points, dim)");
  if (data.dims()[0] == 0) panic("an aggregation tree needs at least one point");
  if (options.leaf_size == 0) panic("leaf_size must be at least 1");
  // Always a copy of its own: the rows are rewritten (Cosine) and then packed.
  NdArray<T> prepared = data.storage().is_owned() ? std::move(data) : copy_in_runs(data);
  AggTree tree;
  tree.options_ = options;
  tree.n_points_ = prepared.dims()[0];
  tree.dim_ = prepared.dims()[1];
  const std::size_t n = tree.n_points_;
  const std::size_t dim = tree.dim_;
  if (scales_rows_to_unit_length(options.metric) && dim != 0) {  // no pass over rows of no columns
    std::span<T> all = prepared.as_mut_slice();
    for (const auto [first, last] : runs(0, n)) {
      for (std::size_t i = first; i < last; ++i) {
        T* row = all.data() + i * dim;
        normalize_into(std::span<const T>(row, dim), row);
      }
    }
  }
  tree.indices_ = identity_in_runs(n);
  const T* points = prepared.as_slice_unchecked().data();
  Builder builder{tree, points, dim, {}, {}, {}, {}, {}, {}, {}};
  with_metric(options.metric, [&](auto d) { builder.build(d, 0, n); });

  // Pack the live leaves' rows in tree order and point their ranges at the packed rows.
  std::size_t live = 0;
  for (const AggNode<T>& node : tree.nodes_) {
    if (node.left == kNoChild && !(node.max_abs_error < options.atol)) live += node.end - node.start;
  }
  OwnedVec<T> packed = OwnedVec<T>::uninitialized(live * dim);
  std::size_t count = 0;
  for (AggNode<T>& node : tree.nodes_) {  // pre-order: left subtree before right
    if (node.left != kNoChild || node.max_abs_error < options.atol) continue;
    const std::size_t first = count;
    for (std::size_t p = node.start; p < node.end; ++p, ++count) {
      if (count % kItemsPerRun == 0) interruption_point();  // leaves are short, but many
      if (dim) std::memcpy(packed.data() + count * dim, points + tree.indices_[p] * dim, dim * sizeof(T));
    }
    node.start = first;
    node.end = count;
  }
  tree.data_ = NdArray<T>::from_vec(Shape::d2(live, dim), std::move(packed));
  return tree;
}

namespace {

// The deepest tree a build can make: every split halves its range, so 64 levels hold any count;
// the walks recurse once per level, so a decoded tree deeper than this is refused.
constexpr std::size_t kMaxAggDepth = 128;

// The nodes form one binary tree numbered in pre-order (so each node is reached once), no deeper
// than kMaxAggDepth, whose point counts split exactly: a child's count is its share of its
// parent's, and internal nodes' tree positions nest inside their parent's from the root's [0, n).
template <class T>
void check_agg_structure(const std::vector<AggNode<T>>& nodes, std::size_t n_points) {
  struct Visit {
    std::size_t node, depth, first;  // first: the node's first tree position
  };
  const auto count = [&](std::size_t i) { return nodes[i].end - nodes[i].start; };
  if (count(0) != n_points) panic("the aggregation root does not cover every point");
  std::vector<Visit> stack{{0, 1, 0}};
  std::size_t expected = 0;
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    if (v.node != expected++) panic(str_cat("aggregation nodes are not in pre-order at node ", v.node));
    if (v.depth > kMaxAggDepth) panic("aggregation tree is deeper than any build makes");
    const AggNode<T>& n = nodes[v.node];
    if (n.left == kNoChild) continue;
    if (n.start != v.first) panic(str_cat("aggregation node ", v.node, " starts away from its place"));
    if (count(n.left) + count(n.right) != count(v.node)) {
      panic(str_cat("the children of aggregation node ", v.node, " do not split its points"));
    }
    stack.push_back({n.right, v.depth + 1, v.first + count(n.left)});
    stack.push_back({n.left, v.depth + 1, v.first});
  }
  if (expected != nodes.size()) panic("aggregation nodes unreachable from the root");
}

// Every aggregated leaf answers within `atol`: its bound, computed again from what the state
// keeps of it (its rows are gone, so without the centre's rounding, which only adds to it), is
// below the tolerance. A build stores a bound at least that large, so its states always pass;
// a state whose leaves were aggregated by a weaker rule is refused rather than answered wrongly.
template <class T>
void check_aggregated_bounds(const std::vector<AggNode<T>>& nodes, std::size_t dim, const AggTreeOptions& options) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const AggNode<T>& n = nodes[i];
    if (n.left != kNoChild || !(n.max_abs_error < options.atol)) continue;
    const NodeSpread spread{static_cast<double>(n.end - n.start), static_cast<double>(n.radius), n.variance,
                            n.moment3, n.moment4, 0.0};
    const double bound = aggregation_error_bound<T>(options.kernel, options.metric, options.bandwidth, dim, spread);
    if (!(bound < options.atol)) {
      panic(str_cat("aggregated leaf ", i, " may err by ", bound, ", not below atol ", options.atol));
    }
  }
}

// What the density walk relies on, for a structurally sound tree: every live row lies within the
// radius of each node above it (the skip test of an internal node assumes so), measured as the
// build measures it (the row first, output units), so each built tree passes; and a node's mean
// powers of the distances lie between 0 and the radius's powers, as means of values at most the
// radius do, up to the rounding of their float64 sums. Only a node of one point whose distance was
// NaN has NaN moments. The rows of aggregated leaves are gone and cannot be tested.
template <class T>
void check_agg_geometry(const AggTree<T>& tree) {
  const std::vector<AggNode<T>>& nodes = tree.nodes();
  constexpr double eps = std::numeric_limits<double>::epsilon();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const AggNode<T>& n = nodes[i];
    const double count = static_cast<double>(n.end - n.start);
    const double r = static_cast<double>(n.radius);
    const double slack = 1.0 + (count + 8.0) * eps;
    const double limits[3] = {(r * r) * slack, (r * (r * r)) * slack, ((r * r) * (r * r)) * slack};
    const double moments[3] = {n.variance, n.moment3, n.moment4};
    for (std::size_t m = 0; m < 3; ++m) {
      if (moments[m] < 0.0 || moments[m] > limits[m] || (std::isnan(moments[m]) && count != 1.0)) {
        panic(str_cat("aggregation node ", i, " has moments its radius cannot hold"));
      }
    }
  }
  // The live rows under each node: the live leaves tile the packed rows in pre-order, so a subtree's
  // live rows are one run, the union of its children's (which follow it in the numbering).
  std::vector<std::pair<std::size_t, std::size_t>> runs(nodes.size());
  for (std::size_t k = nodes.size(); k-- > 0;) {
    const AggNode<T>& n = nodes[k];
    if (n.left == kNoChild) {
      runs[k] = tree.is_aggregated(k) ? std::pair<std::size_t, std::size_t>{0, 0} : std::pair{n.start, n.end};
      continue;
    }
    const auto left = runs[n.left];
    const auto right = runs[n.right];
    runs[k] = left.first == left.second ? right : right.first == right.second ? left : std::pair{left.first, right.second};
  }
  const std::size_t dim = tree.dim();
  const T* rows = tree.data().as_slice_unchecked().data();
  with_metric(tree.metric(), [&](auto d) {
    check_each_node(nodes.size(), tree.live_rows(), [&](std::size_t k) {
      for (std::size_t row = runs[k].first; row < runs[k].second; ++row) {
        if (d.output(d.reduced(rows + row * dim, tree.center(k), dim)) > nodes[k].radius) {
          panic(str_cat("aggregation node ", k, " does not hold live row ", row, " within its radius"));
        }
      }
    });
  });
}

}  // namespace

template <class T>
AggTree<T> AggTree<T>::from_parts(AggTreeParts<T> parts) {
  const std::size_t dim = parts.dim;
  const std::size_t n_points = parts.n_points;
  const auto& nodes = parts.nodes;
  if (nodes.empty()) panic("an aggregation tree has at least one node");
  if (parts.options.leaf_size == 0) panic("leaf_size must be at least 1");
  std::size_t center_values;
  if (__builtin_mul_overflow(nodes.size(), dim, &center_values) || parts.centers.size() != center_values) {
    panic(str_cat("aggregation tree holds ", parts.centers.size(), " centre values for ", nodes.size(),
                  " nodes of dimension ", dim));
  }
  if (parts.indices.size() != n_points) {
    panic(str_cat("index permutation holds ", parts.indices.size(), " entries for ", n_points, " points"));
  }
  std::vector<bool> seen(n_points, false);
  for (std::uint64_t row : parts.indices) {
    if (row >= n_points || seen[row]) panic(str_cat("index permutation is not a permutation: row ", row));
    seen[row] = true;
  }
  const NdArray<T>& data = parts.data;
  if (data.ndim() != 2 || data.dims()[1] != dim) panic("aggregation tree data must be 2-D with the tree's columns");
  if (data.storage().is_strided()) panic("index data must be contiguous");
  const std::size_t live = data.dims()[0];
  // Every node's children come after it (so every walk ends), both or neither; the root covers
  // every point; the live leaves tile the packed rows in pre-order.
  std::size_t next_live = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const AggNode<T>& node = nodes[i];
    const bool leaf = node.left == kNoChild;
    if (leaf != (node.right == kNoChild)) panic(str_cat("aggregation node ", i, " has one child"));
    if (!leaf && (node.left <= i || node.right <= i || node.left >= nodes.size() || node.right >= nodes.size())) {
      panic(str_cat("aggregation node ", i, " has a child out of order"));
    }
    if (node.start > node.end) panic(str_cat("aggregation node ", i, " has an inverted range"));
    if (leaf && !(node.max_abs_error < parts.options.atol)) {
      if (node.start != next_live || node.end > live) panic(str_cat("live leaf ", i, " does not tile the packed rows"));
      next_live = node.end;
    } else if (node.end > n_points) {
      panic(str_cat("aggregation node ", i, " covers positions beyond ", n_points));
    } else if (!leaf && node.max_abs_error < parts.options.atol) {
      panic(str_cat("internal aggregation node ", i, " is below the tolerance"));
    }
  }
  if (next_live != live) panic("the live leaves do not cover the packed rows");
  check_agg_structure(nodes, n_points);
  check_aggregated_bounds(nodes, dim, parts.options);
  AggTree tree;
  tree.nodes_ = std::move(parts.nodes);
  tree.centers_ = std::move(parts.centers);
  tree.indices_ = std::move(parts.indices);
  tree.data_ = std::move(parts.data);
  tree.n_points_ = n_points;
  tree.dim_ = dim;
  tree.options_ = parts.options;
  if (scales_rows_to_unit_length(tree.metric())) {
    check_unit_rows("aggregation tree", tree.data_.as_slice_unchecked().data(), live, dim);
  }
  check_agg_geometry(tree);
  return tree;
}

namespace {

// The output distances between which every point of a node lies, for a query at working
// distance w from its centre: the centre's distance less and plus the radius (Cosine: the chords,
// whose halved squares are the distances).
struct DistanceSpan {
  double nearest, farthest;
};

template <class D, class T>
DistanceSpan leaf_distance_span(D d, T w, T radius) {
  const double r = static_cast<double>(radius);
  if constexpr (D::kMetric == DistanceMetric::Cosine) {
    const double chord = std::sqrt(static_cast<double>(w));
    const double chord_radius = std::sqrt(r + r);
    const double near = std::max(chord - chord_radius, 0.0);
    const double far = chord + chord_radius;
    return {0.5 * (near * near), 0.5 * (far * far)};
  } else {
    const double at = static_cast<double>(d.output(w));
    return {std::max(at - r, 0.0), at + r};
  }
}

// The kernel sum of one query row over the subtree under `node`, added to `sum`.
template <class T, class D, class Kern>
void agg_kde_recursive(const AggTree<T>& tree, D d, Kern kernel, const RoundedGap<T>& rounded, std::size_t node,
                       const T* q, double& sum) {
  const AggNode<T>& n = tree.nodes()[node];
  const std::size_t dim = tree.dim();
  const double h = tree.bandwidth();
  const double count = static_cast<double>(n.end - n.start);
  if (n.left != kNoChild) {
    // The gap is lowered by what rounding in T may cost it (RoundedGap), so that it stays below
    // every live row's distance as the leaves compute it: a row just inside a bounded kernel's edge
    // keeps its node.
    const T w = overflow_as_largest(d.reduced(q, tree.center(node), dim));
    T gap;
    if constexpr (D::kOutput == OutputForm::Half) {
      // The radius is half a squared chord: compare chords, which obey the triangle inequality,
      // and come back to the output unit; so the gap is a lower bound of every distance under it.
      const T chord = rounded.below(d, std::sqrt(w), D::root_of_output(n.radius));
      gap = d.output(chord * chord);
    } else {
      gap = rounded.below(d, d.output(w), n.radius);  // a NaN difference gives 0
    }
    if (kernel.at(static_cast<double>(gap) / h) * count < kDensitySkip) return;
    agg_kde_recursive(tree, d, kernel, rounded, n.left, q, sum);
    agg_kde_recursive(tree, d, kernel, rounded, n.right, q, sum);
    return;
  }
  if (tree.is_aggregated(node)) {
    const T w = d.reduced(q, tree.center(node), dim);
    const double u = static_cast<double>(d.output(w)) / h;
    const double t = u * u;
    const double hh = h * h;
    const double k0 = kernel.at(u);
    double f = 0.0, e = 0.0, g = 0.0;
    if constexpr (Kern::kKernel == KernelType::Gaussian) {
      f = (t / hh + (-1.0 / hh)) * k0;
      e = k0 * ((u * 3.0 - u * t) / (h * hh)) * 0.16666666666666666;
      g = (k0 * (t * t + t * -6.0 + 3.0)) / (h * (h * hh)) * 0.041666666666666664;
    } else if constexpr (Kern::kKernel == KernelType::Epanechnikov) {
      f = u < 1.0 ? -1.5 / hh : 0.0;
    }
    double estimate = (k0 + (f * 0.5) * n.variance + e * n.moment3 + g * n.moment4) * count;
    // Far beyond the range (u^2 or a moment infinite, met by a factor 0) the moment terms have no
    // value; the centre's own term stands, which lies in the range below.
    if (std::isnan(estimate) && !std::isnan(k0)) estimate = k0 * count;
    // The exact sum lies between count x K at the farthest and at the nearest distance a point of
    // the leaf can have; the leaf's error bound holds for the estimate brought into that range.
    const DistanceSpan span = leaf_distance_span(d, w, n.radius);
    const double most = kernel.at(span.nearest / h) * count;
    const double least = kernel.at(span.farthest / h) * count;
    if (estimate > most) estimate = most;
    if (estimate < least) estimate = least;  // a NaN estimate (NaN query) stays NaN
    sum += estimate;
    return;
  }
  const T* rows = tree.data().as_slice_unchecked().data();
  for (std::size_t i = n.start; i < n.end; ++i) {
    sum += kernel.at(static_cast<double>(d.output(d.reduced(q, rows + i * dim, dim))) / h);
  }
}

}  // namespace

template <class T>
double AggTree<T>::density_at(const T* q) const {
  const QueryRow<T> row(q, dim_, options_.metric);
  const RoundedGap<T> rounded(dim_);
  double sum = 0.0;
  with_metric(options_.metric, [&](auto d) {
    with_kernel(options_.kernel, [&](auto k) { agg_kde_recursive(*this, d, k, rounded, 0, row.get(), sum); });
  });
  return sum;
}

template <class T>
NdArray<double> AggTree<T>::kernel_density(const NdArray<T>& queries, bool normalize) const {
  check_query_matrix(*this, queries);
  const std::size_t n = queries.dims()[0];
  OwnedVec<double> values = OwnedVec<double>::uninitialized(n);
  double* out = values.data();
  for_each_query_row(queries, dim_, [&](std::size_t i, const T* row) { out[i] = density_at(row); });
  if (normalize) {
    const double divisor = normalization_divisor(options_.kernel, options_.bandwidth, dim_);
    for (std::size_t i = 0; i < n; ++i) out[i] /= divisor;
  }
  return NdArray<double>::from_vec(Shape::d1(n), std::move(values));
}

template <class T>
std::vector<std::uint64_t> AggTree<T>::live_input_rows() const {
  std::vector<std::uint64_t> rows;
  rows.reserve(live_rows());
  // A live leaf's range was rewritten to its packed rows, so its tree positions are found from its
  // parent's: a left child starts where its parent starts, a right child after its sibling.
  const auto walk = [&](auto&& self, std::size_t node, std::size_t first_position) -> void {
    const AggNode<T>& n = nodes_[node];
    if (n.left != kNoChild) {
      const AggNode<T>& left = nodes_[n.left];
      self(self, n.left, n.start);
      self(self, n.right, n.start + (left.end - left.start));
      return;
    }
    if (is_aggregated(node)) return;
    for (std::size_t p = 0; p < n.end - n.start; ++p) rows.push_back(indices_[first_position + p]);
  };
  walk(walk, 0, 0);
  return rows;
}

template <class T>
NdArray<T> AggTree<T>::live_rows_by_input() const {
  const std::vector<std::uint64_t> input_of = live_input_rows();
  std::vector<std::size_t> order(input_of.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return input_of[x] < input_of[y]; });
  const T* rows = data_.as_slice_unchecked().data();
  OwnedVec<T> out = OwnedVec<T>::uninitialized(order.size() * dim_);
  for (std::size_t j = 0; j < order.size(); ++j) {
    if (dim_) std::memcpy(out.data() + j * dim_, rows + order[j] * dim_, dim_ * sizeof(T));
  }
  return NdArray<T>::from_vec(Shape::d2(order.size(), dim_), std::move(out));
}

template class AggTree<double>;
template class AggTree<float>;

}  // namespace marrowdale::spatial
