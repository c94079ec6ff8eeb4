// Ball tree construction, and its rebuilding from decoded fields.
#include "spatial/trees/ball_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/interrupt.hpp"
#include "base/runs.hpp"
#include "spatial/trees/node_checks.hpp"
#include "spatial/trees/shifted_sums.hpp"

namespace marrowdale::spatial {

namespace {

// out[i] = the fold of step over the columns of row i of `rows` (n rows of `dim` values, contiguous)
// against `other`, from `init`, one column after the other. Four rows are folded side by side: each
// row's sum keeps its own order, and the four independent chains keep the processor busy.
template <class T, class Step>
void fold_rows(const T* rows, std::size_t n, std::size_t dim, const T* other, T init, Step step, T* out) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const T* r = rows + i * dim;
    T a0 = init, a1 = init, a2 = init, a3 = init;
    for (std::size_t j = 0; j < dim; ++j) {
      const T o = other[j];
      a0 = step(a0, r[j], o);
      a1 = step(a1, r[dim + j], o);
      a2 = step(a2, r[2 * dim + j], o);
      a3 = step(a3, r[3 * dim + j], o);
    }
    out[i] = a0;
    out[i + 1] = a1;
    out[i + 2] = a2;
    out[i + 3] = a3;
  }
  for (; i < n; ++i) {
    const T* r = rows + i * dim;
    T a = init;
    for (std::size_t j = 0; j < dim; ++j) a = step(a, r[j], other[j]);
    out[i] = a;
  }
}

// The working distance of every row to `point` (the rows first, as reduced_distance(row, point)).
template <class D, class T>
void working_distances(D, const T* rows, std::size_t n, std::size_t dim, const T* point, T* out) {
  fold_rows(rows, n, dim, point, D::template start<T>(), [](T acc, T x, T y) { return D::add(acc, x - y); }, out);
}

// The working distances of every row to two points, from one read of the rows: out_p[i] to p and
// out_q[i] to q, each summed in column order.
template <class D, class T>
void working_distances2(D, const T* rows, std::size_t n, std::size_t dim, const T* p, const T* q, T* out_p,
                        T* out_q) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const T* r = rows + i * dim;
    T p0 = D::template start<T>(), p1 = p0, q0 = p0, q1 = p0;
    for (std::size_t j = 0; j < dim; ++j) {
      p0 = D::add(p0, r[j] - p[j]);
      p1 = D::add(p1, r[dim + j] - p[j]);
      q0 = D::add(q0, r[j] - q[j]);
      q1 = D::add(q1, r[dim + j] - q[j]);
    }
    out_p[i] = p0;
    out_p[i + 1] = p1;
    out_q[i] = q0;
    out_q[i + 1] = q1;
  }
  for (; i < n; ++i) {
    const T* r = rows + i * dim;
    T a = D::template start<T>(), b = a;
    for (std::size_t j = 0; j < dim; ++j) {
      a = D::add(a, r[j] - p[j]);
      b = D::add(b, r[j] - q[j]);
    }
    out_p[i] = a;
    out_q[i] = b;
  }
}

// sum[j] = sum[j] + row[j] and scaled[j] = scaled[j] + row[j] / count for every row in position
// order, from one read of the rows (two rows per pass over the sums, added in their order).
template <class T>
void add_rows2(const T* __restrict rows, std::size_t n, std::size_t dim, T* __restrict sum, T* __restrict scaled,
               T count) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const T* r = rows + i * dim;
    for (std::size_t j = 0; j < dim; ++j) {
      sum[j] = (sum[j] + r[j]) + r[dim + j];
      scaled[j] = (scaled[j] + r[j] / count) + r[dim + j] / count;
    }
  }
  for (; i < n; ++i) {
    const T* r = rows + i * dim;
    for (std::size_t j = 0; j < dim; ++j) {
      sum[j] = sum[j] + r[j];
      scaled[j] = scaled[j] + r[j] / count;
    }
  }
}

// sum[j] = sum[j] + f(row[j]) for every row in position order. Four rows are added per pass over
// `sum`, in their order, so each column's sum is the same while the sums stay in registers longer.
template <class T, class F>
void add_rows(const T* __restrict rows, std::size_t n, std::size_t dim, T* __restrict sum, F f) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const T* r = rows + i * dim;
    for (std::size_t j = 0; j < dim; ++j) {
      sum[j] = (((sum[j] + f(r[j])) + f(r[dim + j])) + f(r[2 * dim + j])) + f(r[3 * dim + j]);
    }
  }
  for (; i < n; ++i) {
    const T* r = rows + i * dim;
    for (std::size_t j = 0; j < dim; ++j) sum[j] = sum[j] + f(r[j]);
  }
}

// The offset in [0, n) of the largest distance; the last of equal maxima wins. A NaN distance
// cannot be ordered and stops the build.
template <class T>
std::size_t last_largest(const T* dist, std::size_t n) {
  if (n == 0) panic("missing value: the furthest row of an empty range");
  // Two branch-free passes: the largest value (and whether any is NaN), then its last position.
  bool nan = false;
  T largest = dist[0];
  for (std::size_t i = 0; i < n; ++i) {
    nan |= dist[i] != dist[i];
    largest = dist[i] > largest ? dist[i] : largest;
  }
  if (nan) panic("unordered comparison: NaN distance while choosing a ball node's split line");
  std::size_t best = n - 1;
  while (dist[best] != largest) --best;
  return best;
}

}  // namespace

// Per-build temporaries, sized once: the second mean, the rows a and b, the direction, two values per
// row, the key pairs, and room to gather a node's input rows in their new order.
template <class T>
struct BallTree<T>::Scratch {
  std::vector<T> mean, a, b, dir, values, mean_dist;
  std::vector<std::pair<T, std::uint64_t>> pairs;
  std::vector<std::uint64_t> input_rows;
};

template <class T>
BallTree<T>::BallTree(NdArray<T> data, const BallTreeOptions& options)
    : Base(std::move(data), options.metric, options.leaf_size), gap_(this->dim_) {}

template <class T>
BallTree<T>::BallTree(BallTreeParts<T>&& parts)
    : Base(std::move(parts.points), std::move(parts.nodes), parts.leaf_size),
      centers_(std::move(parts.centers)),
      gap_(this->dim_) {}

// The build reads the rows in tree-position order, so every pass over a node is one contiguous run:
// each split moves its rows, in their new order, between two buffers (the sides), and a leaf whose
// rows end on the second side copies them back to the first. Owned points are the first side and end
// in tree order; the caller's memory (External, Buffer) is never written: the build works on a copy
// and the points stay in input order.
template <class T>
BallTree<T> BallTree<T>::build(NdArray<T> data, const BallTreeOptions& options) {
  if (options.leaf_size == 0) panic("leaf_size must be at least 1");
  BallTree tree(std::move(data), options);
  const std::size_t dim = tree.dim_;
  const std::size_t n = tree.n_points_;
  const std::size_t values = tree.values_for(n);
  const std::size_t expected_nodes = n / std::max<std::size_t>(1, options.leaf_size / 2) * 2 + 1;
  tree.nodes_.reserve(expected_nodes);
  tree.centers_.reserve(checked_mul(expected_nodes, dim));
  const bool in_place = tree.data_.storage().is_owned();
  OwnedVec<T> copy;
  OwnedVec<T> other = OwnedVec<T>::uninitialized(values);
  Rows work{{nullptr, other.data()}, in_place};
  if (in_place) {
    work.side[0] = tree.data_.as_mut_slice().data();
  } else {
    copy = OwnedVec<T>::uninitialized(values);
    if (values) std::memcpy(copy.data(), tree.base_, values * sizeof(T));
    work.side[0] = copy.data();
  }
  Scratch scratch{std::vector<T>(dim), std::vector<T>(dim), std::vector<T>(dim), std::vector<T>(dim),
                  std::vector<T>(n),   std::vector<T>(n),   std::vector<std::pair<T, std::uint64_t>>(n),
                  std::vector<std::uint64_t>(n)};
  with_metric(options.metric, [&](auto d) { tree.build_recursive(d, work, 0, 0, n, scratch); });
  if (in_place) tree.data_is_reordered_ = true;
  return tree;
}

template <class T>
template <class D>
std::size_t BallTree<T>::build_recursive(D d, const Rows& work, int side, std::size_t start, std::size_t end,
                                         Scratch& scratch) {
  interruption_point();
  const std::size_t dim = this->dim_;
  const std::size_t n = end - start;
  const T count = static_cast<T>(n);
  const std::size_t k = nodes_.size();
  T* rows = work.side[side] + start * dim;
  T* values = scratch.values.data();

  // Centre: the rows summed in position order, then divided by n (0/0 = NaN for no rows; a column
  // whose finite rows overflow the sum is summed shifted, shifted_sums.hpp). A node that
  // will be split also needs the second mean (each row divided by n before it is added), the
  // reference of its split line: both sums and both distance passes share one read of the rows.
  // Every pass over the node's rows runs in interruptible runs (the root's cover every row).
  const bool split = n > leaf_size_;
  centers_.resize(centers_.size() + dim, T(0));
  T* c = centers_.data() + k * dim;
  T* mean = scratch.mean.data();
  T* mean_dist = scratch.mean_dist.data();
  if (split) std::fill(mean, mean + dim, T(0));
  for (const auto [from, to] : runs(0, n)) {
    if (split) add_rows2(rows + from * dim, to - from, dim, c, mean, count);
    else add_rows(rows + from * dim, to - from, dim, c, [](T x) { return x; });
  }
  for (std::size_t j = 0; j < dim; ++j) c[j] = c[j] / count;
  remean_overflowed_columns(n, dim, [&](std::size_t i) { return rows + i * dim; }, c);

  // Radius: the largest output distance to the centre; a NaN distance never enters the maximum.
  for (const auto [from, to] : runs(0, n)) {
    if (split) working_distances2(d, rows + from * dim, to - from, dim, c, mean, values + from, mean_dist + from);
    else working_distances(d, rows + from * dim, to - from, dim, c, values + from);
  }
  // The output distance grows with the working distance (a square root, a halving or the value
  // itself), so the largest output distance is that of the largest working distance.
  T largest = T(0);
  for (std::size_t i = 0; i < n; ++i) largest = values[i] > largest ? values[i] : largest;
  largest = d.output(largest);
  nodes_.push_back(BallNode<T>{start, end, kNoChild, kNoChild, largest * static_cast<T>(1.00000001)});
  if (!split) {
    if (side != 0 && work.leaves_to_first && n * dim != 0) std::memcpy(work.side[0] + start * dim, rows, n * dim * sizeof(T));
    return k;
  }

  // The split line runs through a, the row furthest from the second mean, and b, the row furthest
  // from a.
  const T* a_row = rows + last_largest(mean_dist, n) * dim;
  std::copy(a_row, a_row + dim, scratch.a.begin());
  for (const auto [from, to] : runs(0, n)) {
    working_distances(d, rows + from * dim, to - from, dim, scratch.a.data(), values + from);
  }
  const T* b_row = rows + last_largest(values, n) * dim;
  std::copy(b_row, b_row + dim, scratch.b.begin());
  T* dir = scratch.dir.data();
  for (std::size_t j = 0; j < dim; ++j) dir[j] = scratch.b[j] - scratch.a[j];

  // Keys: the projections on the direction, each summed in column order; keyed again shifted where
  // finite rows overflow them or all of them lose bits below the normal range.
  for (const auto [from, to] : runs(0, n)) {
    fold_rows(rows + from * dim, to - from, dim, dir, T(0), [](T acc, T x, T y) { return acc + x * y; }, values + from);
  }
  rekey_if_out_of_range(n, dim, [&](std::size_t i) { return rows + i * dim; }, scratch.a.data(), scratch.b.data(), dir,
                      values);
  auto* pairs = scratch.pairs.data();
  for (std::size_t i = 0; i < n; ++i) {
    // A NaN key has no place in the order (and would make the selection's comparison undefined).
    if (std::isnan(values[i])) {
      panic(str_cat("unordered comparison: NaN split key of input row ", this->indices_[start + i], " in a ball node"));
    }
    pairs[i] = {values[i], i};
  }
  const std::size_t half = n / 2;
  std::nth_element(pairs, pairs + half, pairs + n, [](const auto& x, const auto& y) { return x.first < y.first; });
  // Rows and input rows follow their keys; the rows move to the other side, where the children read
  // them.
  std::uint64_t* indices = this->indices_.data() + start;
  T* gathered = work.side[1 - side] + start * dim;
  std::uint64_t* input_rows = scratch.input_rows.data();
  for (const auto [first, last] : runs(0, n)) {
    for (std::size_t i = first; i < last; ++i) {
      const std::size_t from = static_cast<std::size_t>(pairs[i].second);
      if (dim) std::memcpy(gathered + i * dim, rows + from * dim, dim * sizeof(T));
      input_rows[i] = indices[from];
    }
  }
  std::copy(input_rows, input_rows + n, indices);

  const std::size_t mid = start + half;
  const std::size_t left = build_recursive(d, work, 1 - side, start, mid, scratch);
  const std::size_t right = build_recursive(d, work, 1 - side, mid, end, scratch);
  nodes_[k].left = left;
  nodes_[k].right = right;
  return k;
}

template <class T>
BallTree<T> BallTree<T>::from_parts(BallTreeParts<T> parts) {
  if (parts.leaf_size == 0) panic("leaf_size must be at least 1");
  PointStore<T>::check_parts(parts.points, false);
  BallTree tree(std::move(parts));
  tree.check_nodes();
  if (scales_rows_to_unit_length(tree.metric_)) {
    check_unit_rows("ball tree", tree.base_, tree.n_points_, tree.dim_);
  }
  tree.check_balls();
  return tree;
}

template <class T>
void BallTree<T>::check_nodes() const {
  if (centers_.size() != checked_mul(nodes_.size(), this->values_for(1))) {
    panic(str_cat("ball tree centres hold ", centers_.size(), " values for ", nodes_.size(), " nodes of ", this->dim_,
                  " columns"));
  }
  check_preorder_nodes(
      "ball tree", nodes_, this->n_points_, leaf_size_, [](std::size_t s, std::size_t e) { return s + (e - s) / 2; },
      [](std::size_t, const BallNode<T>&) {});
}

// A node's radius is its largest distance, measured as the build measures it (the row first, then
// converted to output units), times a factor of at least 1; so every row's distance is at most the
// radius, and the test below passes for each built tree. A NaN distance passes, as it never
// entered the build's maximum. Each point is tested against every node above it.
template <class T>
void BallTree<T>::check_balls() const {
  const std::size_t dim = this->dim_;
  with_metric(this->metric_, [&](auto d) {
    check_each_node(nodes_.size(), this->n_points_, [&](std::size_t k) {
      const BallNode<T>& n = nodes_[k];
      const T* c = center(k);
      for (std::size_t p = n.start; p < n.end; ++p) {
        if (d.output(d.reduced(this->get_point(p), c, dim)) > n.radius) {
          panic(str_cat("ball tree node ", k, " does not hold the point at position ", p, " within its radius"));
        }
      }
    });
  });
}

template class BallTree<double>;
template class BallTree<float>;
static_assert(SpatialTree<BallTree<double>> && SpatialTree<BallTree<float>>);

}  // namespace marrowdale::spatial
