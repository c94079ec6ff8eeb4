// Tree growth: the stopping rules, the three split searches (best axis split by impurity decrease,
// random thresholds, projections onto random directions), leaves, and the pre-order node layout.
#include "tree_engine/builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/interrupt.hpp"
#include "base/panic.hpp"
#include "parallel/pool.hpp"

namespace marrowdale::tree_engine {

namespace {

constexpr std::uint64_t kNoParent = std::numeric_limits<std::uint64_t>::max();
constexpr double kMinSpread = 1e-12;

// An unsigned key whose order is the order of the values, with NaN after everything (so a sort never
// compares NaN with <, which is no ordering). -0.0 and 0.0 share a key: they are equal values, and
// equal values keep the node's order.
std::uint64_t sort_key(double v) noexcept {
  if (std::isnan(v)) return std::numeric_limits<std::uint64_t>::max();
  if (v == 0.0) v = 0.0;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

double value_of_key(std::uint64_t key) noexcept {
  const std::uint64_t bits = (key >> 63) ? key & ~(std::uint64_t{1} << 63) : ~key;
  return std::bit_cast<double>(bits);
}

// max(d, 0) where a NaN difference counts as 0.
double clamp_variance(double d) noexcept { return d > 0.0 ? d : 0.0; }

double variance(double sum, double sum_sq, double n) noexcept {
  const double mean = sum / n;
  return clamp_variance(sum_sq / n - mean * mean);
}

// Whether the midpoint of two adjacent sorted values lies between them. Rounding can land the
// midpoint on the upper value (2^43 + 2^-9 and 2^43 + 2^-8), and a NaN or an overflowing sum gives no
// midpoint at all; such a threshold would send every sample one way and growth would not end.
bool separates(double lower, double upper, double threshold) noexcept {
  return lower <= threshold && !(upper <= threshold);
}

// Offers a sweep position with this gain to the best split so far: it wins when its gain is positive
// and strictly above the best one's, and when the two values around it differ enough to yield a
// separating midpoint (read only then).
template <class Best, class ValueAt>
void offer_split(Best& best, double gain, ValueAt value_at, std::size_t i) {
  if (!(gain > 0.0) || (best.found && !(gain > best.gain))) return;
  const double lower = value_at(i);
  const double upper = value_at(i + 1);
  if (std::fabs(upper - lower) < kMinSpread) return;
  const double threshold = (upper + lower) * 0.5;
  if (!separates(lower, upper, threshold)) return;
  best = {true, gain, threshold};
}

// Gini impurity (1 - sum of p^2) or entropy in bits (-sum of p log2 p over the classes present) of
// class counts whose sum is `total`, summed in class order; 0 for no samples.
inline double class_impurity(const std::uint64_t* counts, std::uint64_t total, std::uint64_t n_classes,
                             bool entropy) noexcept {
  if (total == 0) return 0.0;
  const double t = static_cast<double>(total);
  double s = 0.0;
  if (entropy) {
    for (std::uint64_t c = 0; c < n_classes; ++c) {
      if (counts[c] == 0) continue;
      const double p = static_cast<double>(counts[c]) / t;
      s += p * std::log2(p);
    }
    return -s;
  }
  for (std::uint64_t c = 0; c < n_classes; ++c) {
    const double p = static_cast<double>(counts[c]) / t;
    s += p * p;
  }
  return 1.0 - s;
}

}  // namespace

std::uint64_t class_index(double label) noexcept {
  if (!(label >= 1.0)) return 0;  // below 1, negative or NaN
  if (label >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(label);
}

std::optional<std::string> non_finite_target(std::span<const double> y, std::uint64_t n_samples) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(n_samples, y.size()));
  for (std::size_t r = 0; r < n; ++r) {
    const double v = y[r];
    if (std::isfinite(v)) continue;
    const char* text = std::isnan(v) ? "nan" : v > 0.0 ? "inf" : "-inf";
    return str_cat("labels[", r, "] is ", text, ": regression targets must be finite");
  }
  return std::nullopt;
}

// ---- TrainingData ----

TrainingData::TrainingData(const TreeConfig& config, std::span<const double> x, std::span<const double> y,
                           std::uint64_t n_samples, std::uint64_t n_features, bool parallel)
    : x_(x), y_(y), n_samples_(n_samples), n_features_(n_features) {
  std::uint64_t needed;
  if (__builtin_mul_overflow(n_samples, n_features, &needed) || needed > x.size()) {
    panic(str_cat("index out of range: ", n_samples, " rows of ", n_features, " features need more than the ", x.size(),
                  " values given"));
  }
  if (config.task_type != TaskType::AnomalyDetection) {
    labelled_rows_ = std::min<std::uint64_t>(n_samples, y.size());
  }
  if (config.task_type == TaskType::Regression) {
    if (std::optional<std::string> refusal = non_finite_target(y, n_samples)) panic(*refusal);
  }
  if (config.task_type == TaskType::Classification) {
    classes_.resize(labelled_rows_);
    for (std::size_t r = 0; r < labelled_rows_; ++r) classes_[r] = class_index(y[r]);
  }
  // Only best axis splits sort by feature. Isolation trees and random thresholds look at minima and
  // maxima, projection splits at whole rows; they read the samples as given.
  const bool sorts_features = config.task_type != TaskType::AnomalyDetection &&
                              config.split_geometry == SplitGeometry::Axis && config.criterion != SplitCriterion::Random;
  if (sorts_features && needed != 0 && n_samples <= std::numeric_limits<std::uint32_t>::max()) {
    rank_features(parallel);
  }
}

void TrainingData::rank_features(bool parallel) {
  const std::size_t n = n_samples_;
  ranks_.resize(n * n_features_);
  std::vector<std::vector<double>> values(n_features_);
  auto rank_one = [&](std::size_t f) {
    interruption_point();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
    for (std::size_t r = 0; r < n; ++r) keyed[r] = {sort_key(x_[r * n_features_ + f]), static_cast<std::uint32_t>(r)};
    std::sort(keyed.begin(), keyed.end());
    std::uint32_t* ranks = ranks_.data() + f * n;
    std::vector<double> distinct;  // moved in at the end: a feature ranked again starts afresh
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0 || keyed[i].first != keyed[i - 1].first) distinct.push_back(value_of_key(keyed[i].first));
      ranks[keyed[i].second] = static_cast<std::uint32_t>(distinct.size() - 1);
    }
    values[f] = std::move(distinct);
  };
  if (parallel) {
    parallel::parallel_for(n_features_, rank_one);
  } else {
    for (std::size_t f = 0; f < n_features_; ++f) rank_one(f);
  }
  value_offsets_.resize(n_features_);
  std::size_t most = 1;
  for (std::size_t f = 0; f < n_features_; ++f) {
    value_offsets_[f] = ranked_values_.size();
    ranked_values_.insert(ranked_values_.end(), values[f].begin(), values[f].end());
    most = std::max(most, values[f].size());
  }
  rank_bits_ = static_cast<unsigned>(std::bit_width(most - 1));
}

// ---- checks before growth ----

namespace {

void check_row(const TreeConfig& config, const TrainingData& data, std::uint64_t r) {
  if (r >= data.n_samples()) {
    panic(str_cat("index out of range: sample row ", r, " of data with ", data.n_samples(), " rows"));
  }
  if (config.task_type != TaskType::AnomalyDetection && r >= data.labels_read()) {
    panic(str_cat("index out of range: sample row ", r, " has no label (", data.y().size(), " labels)"));
  }
  if (config.task_type == TaskType::Classification && data.class_of(r) >= config.n_classes) {
    panic(str_cat("index out of range: class index ", data.class_of(r), " of sample row ", r, " for ",
                  config.n_classes, " classes"));
  }
}

}  // namespace

void check_sample_rows(const TreeConfig& config, const TrainingData& data, std::span<const std::uint64_t> rows) {
  for (std::uint64_t r : rows) check_row(config, data, r);
}

void check_every_row(const TreeConfig& config, const TrainingData& data) {
  // Isolation trees read no labels, and every row below n_samples exists. Otherwise the first row
  // without a label stops the check, so it never walks past the labels (rows of no features can be
  // many more than the values given).
  if (config.task_type == TaskType::AnomalyDetection) return;
  const std::uint64_t end = std::min(data.n_samples(), data.labels_read() + 1);
  for (std::uint64_t r = 0; r < end; ++r) check_row(config, data, r);
}

// ---- TreeBuilder ----

TreeBuilder::TreeBuilder(const TreeConfig& config, const TrainingData& data, Generator rng)
    : config_(config), data_(data), rng_(rng) {
  const std::uint64_t nf = data.n_features();
  n_candidate_features_ = config.max_features ? std::max<std::uint64_t>(std::min(*config.max_features, nf), 1) : nf;
  entropy_ = config.criterion == SplitCriterion::Entropy;
  if (config.task_type == TaskType::Classification) {
    counts_left_.assign(config.n_classes, 0);
    counts_right_.assign(config.n_classes, 0);
    counts_node_.assign(config.n_classes, 0);
  }
}

Tree TreeBuilder::build_with_indices(std::vector<std::uint64_t> indices) {
  // Every sample of the list reaches the root, and every node reads the label or class of each of
  // its samples, so checking the list up front stops exactly the builds that growth would stop.
  check_sample_rows(config_, data_, indices);
  Tree tree;
  tree.n_features = data_.n_features();
  tree.n_training_samples = indices.size();
  tree.task_type = config_.task_type;
  order_ = std::move(indices);
  const std::size_t n = order_.size();
  scratch_.reserve(n);
  tested_.resize(n);
  // Positions in the node pack into the low 32 bits of a ranked sort key.
  ranked_ = data_.has_ranks() && n <= (std::uint64_t{1} << 32);
  if (ranked_) {
    packed_.resize(n);
    packed_scratch_.resize(n);
  } else {
    items_.resize(n);
  }
  grow(tree);
  order_ = {};
  return tree;
}

void TreeBuilder::grow(Tree& tree) {
  struct Pending {
    std::size_t begin;
    std::size_t end;
    std::uint64_t depth;
    std::uint64_t parent;  // the split whose right child this is, or kNoParent
  };
  std::vector<Pending> pending{{0, order_.size(), 0, kNoParent}};
  auto append_leaf = [&](const Pending& node) {
    tree.nodes.push_back({std::numeric_limits<double>::quiet_NaN(), 0, tree.nodes.size()});
    tree.kinds.push_back(NodeKind::Leaf);
    tree.leaves.push_back(make_leaf(node.begin, node.end, node.depth));
  };
  while (!pending.empty()) {
    interruption_point();
    const Pending node = pending.back();
    pending.pop_back();
    if (node.parent != kNoParent) tree.nodes[node.parent].right = tree.nodes.size();
    tree.max_depth_reached = std::max(tree.max_depth_reached, node.depth);

    std::optional<SplitChoice> split;
    if (!stops_before_search(node.begin, node.end, node.depth)) split = find_split(node.begin, node.end);
    std::size_t middle = node.begin;
    if (split && !divide(node.begin, node.end, *split, middle)) split.reset();
    if (!split) {
      append_leaf(node);
      continue;
    }
    const std::uint64_t p = tree.nodes.size();
    std::uint64_t test = split->feature;
    if (split->kind == NodeKind::Projection) {
      test = tree.directions.size();
      tree.directions.push_back(std::move(split->direction));
    }
    tree.nodes.push_back({split->threshold, test, p});
    tree.kinds.push_back(split->kind);
    tree.leaves.push_back({0.0, 0, node.depth, 0.0});
    pending.push_back({middle, node.end, node.depth + 1, p});
    pending.push_back({node.begin, middle, node.depth + 1, kNoParent});
  }
}

bool TreeBuilder::stops_before_search(std::size_t begin, std::size_t end, std::uint64_t depth) const {
  const std::size_t n = end - begin;
  if (n < config_.min_samples_split || (config_.max_depth && depth >= *config_.max_depth)) return true;
  if (config_.task_type != TaskType::Classification) return false;
  if (n == 0) return true;
  const std::uint64_t first = data_.class_of(order_[begin]);
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (data_.class_of(order_[i]) != first) return false;
  }
  return true;  // a pure node
}

std::optional<TreeBuilder::SplitChoice> TreeBuilder::find_split(std::size_t begin, std::size_t end) {
  const std::size_t n = end - begin;
  if (config_.split_geometry == SplitGeometry::RandomProjection) {
    return n < 2 ? std::nullopt : projection_split(begin, end);
  }
  if (config_.criterion == SplitCriterion::Random) {
    return n < 2 ? std::nullopt : random_threshold_split(begin, end);
  }
  return best_axis_split(begin, end);
}

void TreeBuilder::shuffle_candidate_features() {
  const std::uint64_t nf = data_.n_features();
  features_.resize(nf);
  for (std::uint64_t f = 0; f < nf; ++f) features_[f] = f;
  const std::uint64_t draws = std::min(n_candidate_features_, nf);
  for (std::uint64_t j = 0; j < draws; ++j) {
    const std::uint64_t r = rng_.next_u64();
    std::swap(features_[j], features_[j + r % (nf - j)]);
  }
  if (n_candidate_features_ > nf) {
    panic(str_cat("index out of range: ", n_candidate_features_, " candidate features of ", nf));
  }
}

std::optional<TreeBuilder::SplitChoice> TreeBuilder::best_axis_split(std::size_t begin, std::size_t end) {
  shuffle_candidate_features();
  const std::size_t n = end - begin;
  const double parent = node_impurity(begin, end);
  if (n_candidate_features_ == 0 || n < 2) return std::nullopt;
  if (config_.task_type == TaskType::AnomalyDetection) return std::nullopt;  // no feature yields a split
  gather_node_labels(begin, end);
  std::optional<SplitChoice> best;
  double best_gain = 0.0;
  for (std::uint64_t j = 0; j < n_candidate_features_; ++j) {
    const std::uint64_t f = features_[j];
    SweepBest found;
    if (ranked_) {
      for (std::size_t i = 0; i < n; ++i) packed_[i] = std::uint64_t{data_.rank(order_[begin + i], f)} << 32 | i;
      found = sweep_ranked(n, parent, f);
    } else {
      for (std::size_t i = 0; i < n; ++i) items_[i] = {sort_key(data_.feature(order_[begin + i], f)), i};
      found = sweep_keyed(n, parent);
    }
    if (found.found && (!best || found.gain > best_gain)) {
      best.emplace(NodeKind::Axis, f, found.threshold);  // in place, as in random_threshold_split
      best_gain = found.gain;
    }
  }
  return best;
}

std::optional<TreeBuilder::SplitChoice> TreeBuilder::random_threshold_split(std::size_t begin, std::size_t end) {
  shuffle_candidate_features();
  for (std::uint64_t j = 0; j < n_candidate_features_; ++j) {
    const std::uint64_t f = features_[j];
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (std::size_t i = begin; i < end; ++i) {
      const double v = data_.feature(order_[i], f);
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    if (std::fabs(hi - lo) < kMinSpread) continue;
    const double u = rng_.next_f64();
    const double t = lo + (hi - lo) * u;
    std::size_t n_left = 0;
    for (std::size_t i = begin; i < end; ++i) n_left += data_.feature(order_[i], f) <= t;
    // Built in place: an axis split's empty direction is never moved (a move of the variant that
    // GCC cannot follow, and flags as a read of a vector never made).
    if (n_left != 0 && n_left != end - begin) return std::optional<SplitChoice>(std::in_place, NodeKind::Axis, f, t);
  }
  return std::nullopt;
}

std::optional<TreeBuilder::SplitChoice> TreeBuilder::projection_split(std::size_t begin, std::size_t end) {
  const std::uint64_t nf = data_.n_features();
  projection::ProjectionDirection direction = projection::RandomProjection::generate_direction(nf, config_.projection_type.value_or(ProjectionType::gaussian()), rng_);
  if (config_.task_type == TaskType::AnomalyDetection) return std::nullopt;
  const std::size_t n = end - begin;
  for (std::size_t i = 0; i < n; ++i) {
    items_[i] = {sort_key(direction.project(std::span<const double>(data_.row(order_[begin + i]), nf))), i};
  }
  const double parent = node_impurity(begin, end);
  gather_node_labels(begin, end);
  const SweepBest found = sweep_keyed(n, parent);
  if (!found.found) return std::nullopt;
  return SplitChoice{NodeKind::Projection, 0, found.threshold, std::move(direction)};
}

void TreeBuilder::gather_node_labels(std::size_t begin, std::size_t end) {
  const std::size_t n = end - begin;
  if (config_.task_type == TaskType::Classification) {
    node_classes_.resize(n);
    for (std::size_t i = 0; i < n; ++i) node_classes_[i] = data_.class_of(order_[begin + i]);
  } else {
    const std::span<const double> y = data_.y();
    node_labels_.resize(n);
    for (std::size_t i = 0; i < n; ++i) node_labels_[i] = y[order_[begin + i]];
  }
}

TreeBuilder::SweepBest TreeBuilder::sweep_ranked(std::size_t n, double parent, std::uint64_t f) {
  // Positions are generated in ascending order, so a stable sort by rank alone orders the node by
  // (value, position); small nodes compare the packed keys whole, which gives the same order.
  std::uint64_t* items = packed_.data();
  if (n < 256) {
    std::sort(items, items + n);
  } else {
    std::uint64_t* scratch = packed_scratch_.data();
    // Wider digits mean fewer passes; their counters only pay off over enough items.
    const unsigned digit_bits = n >= 4096 ? 11 : 8;
    const std::uint64_t mask = (std::uint64_t{1} << digit_bits) - 1;
    std::vector<std::size_t>& count = radix_counts_;
    const unsigned top = 32 + data_.rank_bits();
    for (unsigned shift = 32; shift < top; shift += digit_bits) {
      count.assign(mask + 2, 0);
      for (std::size_t i = 0; i < n; ++i) ++count[((items[i] >> shift) & mask) + 1];
      if (count[((items[0] >> shift) & mask) + 1] == n) continue;  // one digit value: already in order
      for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
      for (std::size_t i = 0; i < n; ++i) scratch[count[(items[i] >> shift) & mask]++] = items[i];
      std::swap(items, scratch);
    }
    if (items != packed_.data()) std::copy(items, items + n, packed_.data());
  }
  const std::uint64_t* sorted = packed_.data();
  return sweep(
      n, parent, [&](std::size_t i) { return data_.ranked_value(f, static_cast<std::uint32_t>(sorted[i] >> 32)); },
      [&](std::size_t i) { return static_cast<std::size_t>(sorted[i] & 0xFFFFFFFFu); },
      [&](std::size_t i) { return (sorted[i] >> 32) == (sorted[i + 1] >> 32); });
}

TreeBuilder::SweepBest TreeBuilder::sweep_keyed(std::size_t n, double parent) {
  std::sort(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n), [](const SortItem& a, const SortItem& b) {
    return a.key < b.key || (a.key == b.key && a.position < b.position);
  });
  return sweep(
      n, parent, [&](std::size_t i) { return value_of_key(items_[i].key); },
      [&](std::size_t i) { return static_cast<std::size_t>(items_[i].position); },
      [&](std::size_t i) { return items_[i].key == items_[i + 1].key; });
}

template <class ValueAt, class PositionAt, class Tied>
TreeBuilder::SweepBest TreeBuilder::sweep(std::size_t n, double parent, ValueAt value_at, PositionAt position_at, Tied tied) {
  return config_.task_type == TaskType::Classification ? sweep_classification(n, parent, value_at, position_at, tied)
                                                       : sweep_regression(n, parent, value_at, position_at, tied);
}

template <class ValueAt, class PositionAt, class Tied>
TreeBuilder::SweepBest TreeBuilder::sweep_classification(std::size_t n, double parent, ValueAt value_at,
                                                         PositionAt position_at, Tied tied) {
  std::fill(counts_left_.begin(), counts_left_.end(), 0);
  std::fill(counts_right_.begin(), counts_right_.end(), 0);
  for (std::size_t i = 0; i < n; ++i) ++counts_right_[node_classes_[i]];
  const std::uint64_t n_classes = config_.n_classes;
  const std::uint64_t min_leaf = config_.min_samples_leaf;
  const double total = static_cast<double>(n);
  SweepBest best;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::uint64_t c = node_classes_[position_at(i)];
    ++counts_left_[c];
    --counts_right_[c];
    const std::size_t n_left = i + 1;
    const std::size_t n_right = n - n_left;
    // Equal values (or two NaN) are never a candidate; their spread is 0 (or NaN, which gives no
    // separating threshold). The values themselves are read only for a position that would win.
    if (tied(i) || n_left < min_leaf || n_right < min_leaf) continue;
    const double impurity_left = class_impurity(counts_left_.data(), n_left, n_classes, entropy_);
    const double impurity_right = class_impurity(counts_right_.data(), n_right, n_classes, entropy_);
    const double gain =
        parent - (impurity_left * static_cast<double>(n_left) + impurity_right * static_cast<double>(n_right)) / total;
    offer_split(best, gain, value_at, i);
  }
  return best;
}

template <class ValueAt, class PositionAt, class Tied>
TreeBuilder::SweepBest TreeBuilder::sweep_regression(std::size_t n, double parent, ValueAt value_at,
                                                     PositionAt position_at, Tied tied) {
  double sum = 0.0;
  double sum_sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = node_labels_[position_at(i)];
    sum += v;
    sum_sq += v * v;
  }
  const std::uint64_t min_leaf = config_.min_samples_leaf;
  const double total = static_cast<double>(n);
  double sum_left = 0.0;
  double sum_sq_left = 0.0;
  SweepBest best;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double label = node_labels_[position_at(i)];
    sum_left += label;
    sum_sq_left += label * label;
    const std::size_t n_left = i + 1;
    const std::size_t n_right = n - n_left;
    if (tied(i) || n_left < min_leaf || n_right < min_leaf) continue;
    const double nl = static_cast<double>(n_left);
    const double nr = static_cast<double>(n_right);
    const double impurity_left = variance(sum_left, sum_sq_left, nl);
    const double impurity_right = variance(sum - sum_left, sum_sq - sum_sq_left, nr);
    const double gain = parent - (impurity_left * nl + impurity_right * nr) / total;
    offer_split(best, gain, value_at, i);
  }
  return best;
}

double TreeBuilder::node_impurity(std::size_t begin, std::size_t end) {
  const std::size_t n = end - begin;
  switch (config_.task_type) {
    case TaskType::Classification: {
      std::fill(counts_node_.begin(), counts_node_.end(), 0);
      for (std::size_t i = begin; i < end; ++i) ++counts_node_[data_.class_of(order_[i])];
      return class_impurity(counts_node_.data(), n, config_.n_classes, entropy_);
    }
    case TaskType::Regression: {
      if (n == 0) return 0.0;
      const std::span<const double> y = data_.y();
      double sum = 0.0;
      double sum_sq = 0.0;
      for (std::size_t i = begin; i < end; ++i) {
        const double v = y[order_[i]];
        sum += v;
        sum_sq += v * v;
      }
      return variance(sum, sum_sq, static_cast<double>(n));
    }
    case TaskType::AnomalyDetection: return 0.0;
  }
  return 0.0;
}

LeafInfo TreeBuilder::make_leaf(std::size_t begin, std::size_t end, std::uint64_t depth) {
  const std::size_t n = end - begin;
  double value = 0.0;
  switch (config_.task_type) {
    case TaskType::Classification: {
      std::fill(counts_node_.begin(), counts_node_.end(), 0);
      for (std::size_t i = begin; i < end; ++i) ++counts_node_[data_.class_of(order_[i])];
      std::uint64_t best = 0;
      for (std::uint64_t c = 0; c < config_.n_classes; ++c) {
        if (counts_node_[c] >= counts_node_[best]) best = c;  // ties go to the highest class
      }
      value = static_cast<double>(best);
      break;
    }
    case TaskType::Regression: {
      if (n == 0) break;
      const std::span<const double> y = data_.y();
      double sum = -0.0;
      for (std::size_t i = begin; i < end; ++i) sum += y[order_[i]];
      value = sum / static_cast<double>(n);
      break;
    }
    case TaskType::AnomalyDetection: break;
  }
  return {value, n, depth, average_path_length(n) + static_cast<double>(depth)};
}

double TreeBuilder::tested_value(const SplitChoice& split, std::uint64_t row) const {
  if (split.kind == NodeKind::Axis) return data_.feature(row, split.feature);
  return split.direction.project(std::span<const double>(data_.row(row), data_.n_features()));
}

bool TreeBuilder::divide(std::size_t begin, std::size_t end, const SplitChoice& split, std::size_t& middle) {
  const std::size_t n = end - begin;
  for (std::size_t i = 0; i < n; ++i) tested_[i] = tested_value(split, order_[begin + i]);
  std::size_t n_left = 0;
  for (std::size_t i = 0; i < n; ++i) n_left += tested_[i] <= split.threshold;
  const std::size_t n_right = n - n_left;
  if (n_left == 0 || n_right == 0 || n_left < config_.min_samples_leaf || n_right < config_.min_samples_leaf) {
    return false;
  }
  scratch_.clear();
  std::size_t write = begin;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint64_t r = order_[i];
    if (tested_[i - begin] <= split.threshold) {
      order_[write++] = r;
    } else {
      scratch_.push_back(r);
    }
  }
  std::copy(scratch_.begin(), scratch_.end(), order_.begin() + static_cast<std::ptrdiff_t>(write));
  middle = write;
  return true;
}

}  // namespace marrowdale::tree_engine
