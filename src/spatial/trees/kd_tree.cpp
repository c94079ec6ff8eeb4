// K-d tree construction, and its rebuilding from decoded fields.
#include "spatial/trees/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/interrupt.hpp"
#include "base/runs.hpp"
#include "parallel/pool.hpp"
#include "spatial/trees/node_checks.hpp"

namespace marrowdale::spatial {

template <class T>
KDTree<T>::KDTree(NdArray<T> data, const KDTreeOptions& options)
    : PointStore<T>(std::move(data), options.metric), leaf_size_(options.leaf_size) {
  box_values_ = this->values_for(2);
}

template <class T>
KDTree<T>::KDTree(PointStoreParts<T>&& points, std::size_t leaf_size)
    : PointStore<T>(std::move(points)), leaf_size_(leaf_size) {
  box_values_ = this->values_for(2);
}

namespace {

// The number of nodes a build over n points makes: its node list is sized once, never regrown.
std::size_t nodes_over(std::size_t n, std::size_t leaf_size) {
  // Every level holds nodes of at most two sizes (m and m + 1), so the count is a walk down the
  // levels with the number of nodes of each size.
  std::size_t total = 0;
  std::size_t small = n, n_small = 1, n_large = 0;  // n_large nodes of small + 1 points
  while (n_small + n_large > 0) {
    total += n_small + n_large;
    std::size_t next_small_count = 0, next_large_count = 0;
    const std::size_t next_small = small / 2;
    auto split = [&](std::size_t size, std::size_t count) {
      if (count == 0 || size <= leaf_size) return;
      for (const std::size_t half : {size / 2, size - size / 2}) {
        if (half == next_small) next_small_count += count;
        else next_large_count += count;  // half is next_small + 1
      }
    };
    split(small, n_small);
    split(small + 1, n_large);
    small = next_small;
    n_small = next_small_count;
    n_large = next_large_count;
  }
  return total;
}

// Rearranges rows [lo, hi) of `rows` (and their entries of `order`) so that row kth holds a key on
// column `axis` that no row before it exceeds and no row after it undercuts. Quickselect: three rows
// drawn by a fixed-seed generator are moved to the ends and the middle and ordered, the middle one's
// key is the pivot, and a two-sided partition swaps rows across it (rows equal to the pivot stop
// both sides, so runs of equal keys split evenly). The ordered ends keep both scans in range and
// both sides non-empty. Expected time linear in hi - lo for every input. Keys must not be NaN.
// C is the column count when fixed at compile time (0: `columns` at run time), so that the common
// narrow rows are moved with a few register copies. A round over more rows than a run is an
// interruption point: the first rounds over a large node each take a noticeable time.
template <std::size_t C, class T>
void select_rows_of(T* rows, std::uint64_t* order, std::size_t columns, std::size_t axis, std::size_t lo,
                    std::size_t hi, std::size_t kth) {
  const std::size_t dim = C ? C : columns;
  auto key = [&](std::size_t p) { return rows[p * dim + axis]; };
  auto swap_rows = [&](std::size_t a, std::size_t b) {
    T* x = rows + a * dim;
    T* y = rows + b * dim;
    for (std::size_t j = 0; j < dim; ++j) std::swap(x[j], y[j]);
    std::swap(order[a], order[b]);
  };
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ (hi - lo);
  auto draw = [&](std::size_t n) {
    state += 0x9E3779B97F4A7C15ull;  // SplitMix64
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>((z ^ (z >> 31)) % n);
  };
  while (hi - lo > 16) {
    if (hi - lo > kItemsPerRun) interruption_point();
    const std::size_t first = lo, middle = lo + (hi - lo) / 2, last = hi - 1;
    swap_rows(first, lo + draw(hi - lo));
    swap_rows(middle, lo + draw(hi - lo));
    swap_rows(last, lo + draw(hi - lo));
    if (key(middle) < key(first)) swap_rows(middle, first);
    if (key(last) < key(middle)) {
      swap_rows(last, middle);
      if (key(middle) < key(first)) swap_rows(middle, first);
    }
    const T pivot = key(middle);
    std::size_t i = first, j = last;
    for (;;) {
      do ++i; while (key(i) < pivot);
      do --j; while (pivot < key(j));
      if (i >= j) break;
      swap_rows(i, j);
    }
    // [lo, j] holds keys <= pivot, [j + 1, hi) keys >= pivot, both non-empty.
    if (kth <= j) hi = j + 1;
    else lo = j + 1;
  }
  for (std::size_t i = lo + 1; i < hi; ++i) {  // a short run: insertion sort
    for (std::size_t j = i; j > lo && key(j) < key(j - 1); --j) swap_rows(j, j - 1);
  }
}

template <class T>
void select_rows(T* rows, std::uint64_t* order, std::size_t dim, std::size_t axis, std::size_t lo, std::size_t hi,
                 std::size_t kth) {
  switch (dim) {
    case 2: return select_rows_of<2>(rows, order, dim, axis, lo, hi, kth);
    case 3: return select_rows_of<3>(rows, order, dim, axis, lo, hi, kth);
    case 4: return select_rows_of<4>(rows, order, dim, axis, lo, hi, kth);
    default: return select_rows_of<0>(rows, order, dim, axis, lo, hi, kth);
  }
}

// The box of rows [start, end) of a contiguous row block into lo and hi (already +inf and -inf);
// strict tests keep NaN coordinates out. Returns whether any coordinate was NaN: the same pass
// notes it, so that a node without one needs no second look at its split column. C as for
// select_rows_of.
template <std::size_t C, class T>
bool contiguous_box_of(const T* rows, std::size_t columns, std::size_t start, std::size_t end, T* lo, T* hi) {
  const std::size_t dim = C ? C : columns;
  bool nan = false;
  if constexpr (C != 0) {
    T l[C], h[C];
    for (std::size_t j = 0; j < C; ++j) l[j] = lo[j], h[j] = hi[j];
    for (const T* row = rows + start * C; row != rows + end * C; row += C) {
      for (std::size_t j = 0; j < C; ++j) {
        h[j] = row[j] > h[j] ? row[j] : h[j];
        l[j] = row[j] < l[j] ? row[j] : l[j];
        nan |= row[j] != row[j];
      }
    }
    for (std::size_t j = 0; j < C; ++j) lo[j] = l[j], hi[j] = h[j];
  } else {
    for (std::size_t p = start; p < end; ++p) {
      const T* row = rows + p * dim;
      for (std::size_t j = 0; j < dim; ++j) {
        const T x = row[j];
        if (x > hi[j]) hi[j] = x;
        if (x < lo[j]) lo[j] = x;
        nan |= x != x;
      }
    }
  }
  return nan;
}

template <class T>
bool contiguous_box(const T* rows, std::size_t dim, std::size_t start, std::size_t end, T* lo, T* hi) {
  switch (dim) {
    case 2: return contiguous_box_of<2>(rows, dim, start, end, lo, hi);
    case 3: return contiguous_box_of<3>(rows, dim, start, end, lo, hi);
    case 4: return contiguous_box_of<4>(rows, dim, start, end, lo, hi);
    default: return contiguous_box_of<0>(rows, dim, start, end, lo, hi);
  }
}

}  // namespace

template <class T>
KDTree<T> KDTree<T>::build(NdArray<T> data, const KDTreeOptions& options) {
  if (options.leaf_size == 0) panic("leaf_size must be at least 1");
  KDTree tree(std::move(data), options);
  // Every node's place in the pre-order is known before it is built (a subtree over m points has
  // nodes_over(m) nodes), so nodes are written in place rather than appended.
  const std::size_t nodes = nodes_over(tree.n_points_, options.leaf_size);
  const std::uint64_t largest_axis = tree.dim_ == 0 ? 0 : tree.dim_ - 1;
  const bool wide = options.wide_headers || KDNodeTable<T>::needs_wide(tree.n_points_, nodes, largest_axis);
  tree.table_ = KDNodeTable<T>(nodes, tree.box_values_, wide);
  if (tree.data_.storage().is_owned()) {
    // Our own copy of the rows: partition the rows themselves, so that every node's rows are one
    // contiguous run while it is built and the finished data is already in tree order.
    T* rows = tree.data_.as_mut_slice().data();
    const bool has_nan = tree.box_in_place(rows, 0, 0, tree.n_points_);
    tree.build_in_place(rows, 0, 0, tree.n_points_, has_nan);
    tree.data_is_reordered_ = true;
    tree.find_nan_columns(has_nan);
  } else {
    // The caller's memory, read in place: only the permutation moves.
    std::vector<std::pair<T, std::uint64_t>> scratch(tree.n_points_);
    tree.build_recursive(0, 0, tree.n_points_, scratch);
    tree.find_nan_columns();
  }
  return tree;
}

template <class T>
void KDTree<T>::find_nan_columns(std::optional<bool> any_nan) {
  nan_columns_.clear();
  hides_nan_rows_ = false;
  if (this->metric_ != DistanceMetric::Chebyshev) {
    if (any_nan) {
      hides_nan_rows_ = *any_nan;
      return;
    }
    bool nan = false;
    for (const auto [from, to] : runs(0, this->n_points_)) {
      for (std::size_t s = from; s < to; ++s) {
        const T* row = this->stored_row(s);
        for (std::size_t j = 0; j < this->dim_; ++j) nan |= row[j] != row[j];
      }
      if (nan) break;
    }
    hides_nan_rows_ = nan;
    return;
  }
  if (any_nan && !*any_nan) return;
  const std::size_t dim = this->dim_;
  std::vector<std::uint8_t> flags(dim, 0);
  bool any = false;
  for (std::size_t s = 0; s < this->n_points_; ++s) {
    const T* row = this->stored_row(s);
    for (std::size_t j = 0; j < dim; ++j) {
      const bool nan = std::isnan(row[j]);
      flags[j] |= static_cast<std::uint8_t>(nan);
      any |= nan;
    }
  }
  if (any) nan_columns_ = std::move(flags);
}

template <class T>
template <class BoxOf>
std::size_t KDTree<T>::fill_node(std::size_t k, std::size_t start, std::size_t end, BoxOf box_of) {
  T* lo = empty_box(k);
  box_of(lo, lo + this->dim_);
  return split_column(k, start, end);
}

template <class T>
T* KDTree<T>::empty_box(std::size_t k) {
  const std::size_t dim = this->dim_;
  T* lo = table_.box(k);
  std::fill(lo, lo + dim, std::numeric_limits<T>::infinity());
  std::fill(lo + dim, lo + 2 * dim, -std::numeric_limits<T>::infinity());
  return lo;
}

template <class T>
std::size_t KDTree<T>::split_column(std::size_t k, std::size_t start, std::size_t end) {
  const std::size_t dim = this->dim_;
  const T* lo = table_.box_min(k);
  const T* hi = table_.box_max(k);
  // Column of widest spread; the first wins among equals, 0 when none spreads.
  T best = T(0);
  std::size_t axis = 0;
  for (std::size_t j = 0; j < dim; ++j) {
    const T spread = hi[j] - lo[j];
    if (spread > best) {
      best = spread;
      axis = j;
    }
  }
  table_.set_header(k, {start, end, 0, axis}, T(0));  // a leaf until its children are made
  if (end - start > leaf_size_ && dim == 0) {
    panic("index out of range: a k-d node of rows without columns has no split coordinate");
  }
  return axis;
}

// The two subtrees of node k, the left one numbered right after k and the right one after the
// whole left subtree: built one after the other, or side by side on the worker pool when the node
// is large. They touch disjoint rows, index entries and node slots, and every selection depends only
// on its own rows, so the tree is the same either way.
template <class T>
template <class Side>
void KDTree<T>::build_children(std::size_t k, std::size_t start, std::size_t mid, std::size_t end,
                               std::size_t axis, T split, Side side) {
  const std::size_t left = k + 1;
  const std::size_t right = left + nodes_over(mid - start, leaf_size_);
  table_.set_header(k, {start, end, right, axis}, split);
  if (end - start >= kParallelBuildPoints) {
    // A side reorders its rows in place, so it may not run twice.
    parallel::parallel_for(
        2, [&](std::size_t i) { i == 0 ? side(left, start, mid) : side(right, mid, end); }, parallel::Rerun::refused);
  } else {
    side(left, start, mid);
    side(right, mid, end);
  }
}

template <class T>
bool KDTree<T>::box_in_place(const T* rows, std::size_t k, std::size_t start, std::size_t end) {
  T* lo = empty_box(k);
  T* hi = lo + this->dim_;
  if (end - start <= kItemsPerRun) return contiguous_box(rows, this->dim_, start, end, lo, hi);  // most nodes
  bool nan = false;
  for (const auto [from, to] : runs(start, end)) nan |= contiguous_box(rows, this->dim_, from, to, lo, hi);
  return nan;
}

template <class T>
void KDTree<T>::build_in_place(T* rows, std::size_t k, std::size_t start, std::size_t end, bool has_nan) {
  interruption_point();
  const std::size_t dim = this->dim_;
  const std::size_t axis = split_column(k, start, end);
  const std::size_t n = end - start;
  if (n <= leaf_size_) return;
  for (std::size_t p = start; has_nan && p < end; ++p) {
    if (std::isnan(rows[p * dim + axis])) {
      panic("unordered comparison: NaN coordinate on the split column of a k-d node");
    }
  }
  const std::size_t mid = start + n / 2;
  select_rows(rows, this->indices_.data(), dim, axis, start, end, mid);
  // Below the pool's size both children's boxes are made at once, while the rows the selection
  // has just moved are in cache; above it each child makes its own on its worker.
  const bool boxes_now = n < kParallelBuildPoints;
  const std::size_t left = k + 1;
  bool left_nan = false, right_nan = false;
  if (boxes_now) {
    left_nan = box_in_place(rows, left, start, mid);
    right_nan = box_in_place(rows, left + nodes_over(mid - start, leaf_size_), mid, end);
  }
  build_children(k, start, mid, end, axis, rows[mid * dim + axis],
                 [&](std::size_t c, std::size_t from, std::size_t to) {
                   const bool has_nan = boxes_now ? (c == left ? left_nan : right_nan) : box_in_place(rows, c, from, to);
                   build_in_place(rows, c, from, to, has_nan);
                 });
}

template <class T>
void KDTree<T>::build_recursive(std::size_t k, std::size_t start, std::size_t end,
                                std::vector<std::pair<T, std::uint64_t>>& scratch) {
  interruption_point();
  std::vector<std::uint64_t>& indices = this->indices_;
  constexpr std::size_t kAhead = 16;  // rows are gathered through indices: fetch ahead of use
  const std::size_t axis = fill_node(k, start, end, [&](T* lo, T* hi) {
    const std::size_t dim = this->dim_;
    for (const auto [from, to] : runs(start, end)) {
      for (std::size_t p = from; p < to; ++p) {
        if (p + kAhead < end) __builtin_prefetch(this->stored_row(indices[p + kAhead]));
        const T* row = this->stored_row(indices[p]);
        for (std::size_t j = 0; j < dim; ++j) {
          const T x = row[j];
          if (x > hi[j]) hi[j] = x;
          if (x < lo[j]) lo[j] = x;
        }
      }
    }
  });
  const std::size_t n = end - start;
  if (n <= leaf_size_) return;

  // Median selection on the split column (keys carry their positions; a node's pairs use the
  // scratch entries of its own positions).
  auto* pairs = scratch.data() + start;
  for (const auto [from, to] : runs(0, n)) {
    for (std::size_t i = from; i < to; ++i) {
      if (i + kAhead < n) __builtin_prefetch(this->stored_row(indices[start + i + kAhead]) + axis);
      const std::uint64_t row = indices[start + i];
      const T key = this->stored_row(row)[axis];
      if (std::isnan(key)) panic("unordered comparison: NaN coordinate on the split column of a k-d node");
      pairs[i] = {key, row};
    }
  }
  const std::size_t half = n / 2;
  std::nth_element(pairs, pairs + half, pairs + n,
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < n; ++i) indices[start + i] = pairs[i].second;
  build_children(k, start, start + half, end, axis, pairs[half].first, [&](std::size_t c, std::size_t from, std::size_t to) {
    build_recursive(c, from, to, scratch);
  });
}

template <class T>
KDNode<T> KDTree<T>::node(std::size_t k) const noexcept {
  const bool leaf = table_.is_leaf(k);
  return KDNode<T>{table_.start(k),          table_.end(k), leaf ? kNoChild : k + 1,
                   leaf ? kNoChild : table_.right(k), table_.axis(k), table_.split(k)};
}

template <class T>
std::vector<KDNode<T>> KDTree<T>::nodes() const {
  std::vector<KDNode<T>> out;
  out.reserve(table_.size());
  for (std::size_t k = 0; k < table_.size(); ++k) out.push_back(node(k));
  return out;
}

template <class T>
std::vector<T> KDTree<T>::boxes() const {
  std::vector<T> out(table_.size() * box_values_);
  for (std::size_t k = 0; k < table_.size(); ++k) {
    std::copy_n(table_.box_min(k), box_values_, out.data() + k * box_values_);
  }
  return out;
}

template <class T>
KDTree<T> KDTree<T>::from_parts(KDTreeParts<T> parts) {
  if (parts.leaf_size == 0) panic("leaf_size must be at least 1");
  PointStore<T>::check_parts(parts.points, false);
  KDTree tree(std::move(parts.points), parts.leaf_size);
  tree.check_nodes(parts.nodes, parts.boxes);
  if (scales_rows_to_unit_length(tree.metric_)) {
    check_unit_rows("k-d tree", tree.base_, tree.n_points_, tree.dim_);
  }
  tree.check_boxes(parts.nodes, parts.boxes);
  tree.pack_nodes(parts.nodes, parts.boxes);
  tree.find_nan_columns();
  return tree;
}

// The node list must be the pre-order of the tree that a build makes (node_checks.hpp), each node
// split at start + n/2 on a column that exists, with one box per node.
template <class T>
void KDTree<T>::check_nodes(const std::vector<KDNode<T>>& nodes, const std::vector<T>& boxes) const {
  const std::size_t dim = this->dim_;
  if (boxes.size() != checked_mul(nodes.size(), box_values_)) {
    panic(str_cat("k-d tree boxes hold ", boxes.size(), " values for ", nodes.size(), " nodes of ", dim,
                  " columns"));
  }
  check_preorder_nodes(
      "k-d tree", nodes, this->n_points_, leaf_size_, [](std::size_t s, std::size_t e) { return s + (e - s) / 2; },
      [dim](std::size_t index, const KDNode<T>& n) {
        if (n.axis >= dim) panic(str_cat("k-d tree node ", index, " splits on column ", n.axis, " of ", dim));
      });
}

// What the searches rely on: a leaf's box holds each of its points (a NaN coordinate is in no box,
// as in the build), a child's box lies inside its parent's, and an internal node's split value
// lies between its children's boxes on the split column (the plane bound of the far child). The
// tests are the build's own comparisons, so a built tree always passes; a box side that is NaN
// bounds nothing and no build stores one.
template <class T>
void KDTree<T>::check_boxes(const std::vector<KDNode<T>>& nodes, const std::vector<T>& boxes) const {
  const std::size_t dim = this->dim_;
  const auto lo = [&](std::uint64_t k) { return boxes.data() + k * box_values_; };
  const auto hi = [&](std::uint64_t k) { return boxes.data() + k * box_values_ + dim; };
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const KDNode<T>& n = nodes[k];
    const T* l = lo(k);
    const T* h = hi(k);
    bool nan = false;
    for (std::size_t j = 0; j < box_values_; ++j) nan |= std::isnan(l[j]);
    if (nan) panic(str_cat("k-d tree node ", k, " has a NaN side in its box"));
    if (n.left == kNoChild) {
      for (std::size_t p = n.start; p < n.end; ++p) {
        const T* x = this->get_point(p);
        bool outside = false;
        for (std::size_t j = 0; j < dim; ++j) outside |= (x[j] < l[j]) | (x[j] > h[j]);
        if (outside) panic(str_cat("k-d tree node ", k, " does not hold the point at position ", p, " in its box"));
      }
      continue;
    }
    for (const std::uint64_t c : {n.left, n.right}) {
      bool outside = false;
      for (std::size_t j = 0; j < dim; ++j) outside |= (lo(c)[j] < l[j]) | (hi(c)[j] > h[j]);
      if (outside) panic(str_cat("k-d tree node ", c, " has a box outside its parent's"));
    }
    if (!(hi(n.left)[n.axis] <= n.split && n.split <= lo(n.right)[n.axis])) {
      panic(str_cat("k-d tree node ", k, " splits at ", n.split, " inside one of its children's boxes"));
    }
  }
}

// Checked nodes into the node table. A leaf's column is not checked (searches never read it) but is kept
// as given, so the header width is chosen over every node's.
template <class T>
void KDTree<T>::pack_nodes(const std::vector<KDNode<T>>& nodes, const std::vector<T>& boxes) {
  std::uint64_t largest_axis = 0;
  for (const KDNode<T>& n : nodes) largest_axis = std::max(largest_axis, n.axis);
  table_ = KDNodeTable<T>(nodes.size(), box_values_,
                              KDNodeTable<T>::needs_wide(this->n_points_, nodes.size(), largest_axis));
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const KDNode<T>& n = nodes[k];
    table_.set_header(k, {n.start, n.end, n.left == kNoChild ? 0 : n.right, n.axis}, n.split);
    std::copy_n(boxes.data() + k * box_values_, box_values_, table_.box(k));
  }
}

template class KDTree<double>;
template class KDTree<float>;
static_assert(SpatialTree<KDTree<double>> && SpatialTree<KDTree<float>>);

}  // namespace marrowdale::spatial
