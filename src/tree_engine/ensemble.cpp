// Ensemble fitting on the worker pool and prediction by vote, mean or isolation score.
#include "tree_engine/ensemble.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "base/panic.hpp"
#include "parallel/pool.hpp"
#include "random/generator.hpp"
#include "tree_engine/builder.hpp"

namespace marrowdale::tree_engine {

namespace {

// Rows are walked through all trees a block at a time: each tree's upper levels are then reused by
// many rows, while the block's rows (about 8 MiB of them) stay in cache from one tree to the next.
std::size_t predict_block_rows(std::uint64_t n_features) {
  constexpr std::size_t kBlockBytes = std::size_t{8} << 20;
  const std::size_t row_bytes = std::max<std::size_t>(1, n_features) * sizeof(double);
  return std::clamp<std::size_t>(kBlockBytes / row_bytes, 1024, 65536);
}

std::optional<std::uint64_t> default_max_features(TaskType task, std::uint64_t n_features) {
  const double nf = static_cast<double>(n_features);
  switch (task) {
    case TaskType::Classification: return static_cast<std::uint64_t>(std::ceil(std::sqrt(nf)));
    case TaskType::Regression: return static_cast<std::uint64_t>(std::max(std::ceil(nf / 3.0), 1.0));
    case TaskType::AnomalyDetection: return std::nullopt;
  }
  return std::nullopt;
}

// Partial Fisher-Yates over the virtual list [0, n): only the positions a swap has touched are
// stored, so drawing a few hundred rows out of millions costs memory for the few hundred.
std::vector<std::uint64_t> partial_shuffle(Generator& g, std::uint64_t size, std::uint64_t n) {
  std::vector<std::uint64_t> rows(size);
  std::unordered_map<std::uint64_t, std::uint64_t> moved;
  moved.reserve(static_cast<std::size_t>(2 * size));
  auto at = [&](std::uint64_t i) {
    auto it = moved.find(i);
    return it == moved.end() ? i : it->second;
  };
  for (std::uint64_t j = 0; j < size; ++j) {
    const std::uint64_t r = g.next_u64();
    const std::uint64_t s = j + r % (n - j);
    const std::uint64_t at_j = at(j);
    const std::uint64_t at_s = at(s);
    moved[s] = at_j;
    rows[j] = at_s;
  }
  return rows;
}

}  // namespace

std::vector<std::uint64_t> draw_sample_rows(std::uint64_t seed, bool bootstrap, std::uint64_t size,
                                            std::uint64_t n_samples) {
  Generator g = Generator::from_seed(seed);
  if (bootstrap) {
    std::vector<std::uint64_t> rows(size);
    for (std::uint64_t& r : rows) r = g.next_u64() % n_samples;
    return rows;
  }
  if (size < n_samples) return partial_shuffle(g, size, n_samples);
  std::vector<std::uint64_t> rows(n_samples);
  std::iota(rows.begin(), rows.end(), std::uint64_t{0});
  return rows;
}

Ensemble Ensemble::fit(const EnsembleConfig& config, std::span<const double> x, std::span<const double> y,
                       std::uint64_t n_samples, std::uint64_t n_features) {
  // An ensemble without trees has nothing to vote, average or score with.
  if (config.n_trees == 0) panic("an ensemble needs at least one tree");
  Ensemble ensemble;
  ensemble.config_ = config;
  TreeConfig& resolved = ensemble.config_.tree_config;
  if (!resolved.max_features) resolved.max_features = default_max_features(resolved.task_type, n_features);
  ensemble.n_training_samples_ = n_samples;
  ensemble.n_features_ = n_features;
  const std::uint64_t sample_size = config.max_samples ? std::min(n_samples, *config.max_samples) : n_samples;

  const TrainingData data(resolved, x, y, n_samples, n_features, true);
  // Each tree reads only the rows it draws, so checking them tree by tree would let a bad label pass
  // or stop the fit depending on the seed. Every row is checked once, before any tree grows, in the
  // order (and with the message) of a single tree grown over all rows.
  check_every_row(resolved, data);
  ensemble.trees_.resize(config.n_trees);
  parallel::parallel_for(config.n_trees, [&](std::size_t i) {
    TreeConfig tree_config = resolved;
    tree_config.seed = config.seed + i;  // wraps modulo 2^64
    std::vector<std::uint64_t> rows = draw_sample_rows(tree_config.seed, config.bootstrap, sample_size, n_samples);
    TreeBuilder builder(tree_config, data, Generator::from_seed(tree_config.seed));
    ensemble.trees_[i] = builder.build_with_indices(std::move(rows));
  });
  return ensemble;
}

OwnedVec<double> Ensemble::predict(std::span<const double> data, std::size_t n_rows) const {
  check_prediction_rows(data, n_rows, n_features_);
  switch (config_.tree_config.task_type) {
    case TaskType::Classification: return predict_classes(data.data(), n_rows);
    case TaskType::Regression: return predict_means(data.data(), n_rows);
    case TaskType::AnomalyDetection: return predict_scores(data.data(), n_rows);
  }
  return {};
}

OwnedVec<double> Ensemble::predict_classes(const double* data, std::size_t n_rows) const {
  const std::uint64_t n_classes = config_.tree_config.n_classes;
  OwnedVec<double> out = OwnedVec<double>::uninitialized(n_rows);
  if (n_classes <= 1) {
    std::fill(out.begin(), out.end(), 0.0);
    return out;
  }
  const std::size_t block = std::min(predict_block_rows(n_features_), n_rows);
  std::vector<std::uint64_t> votes(checked_mul(block, n_classes));
  for (std::size_t begin = 0; begin < n_rows; begin += block) {
    const std::size_t end = std::min(n_rows, begin + block);
    std::fill(votes.begin(), votes.end(), 0);
    for (const Tree& tree : trees_) {
      tree.for_each_leaf(data, begin, end, [&](std::size_t r, std::uint64_t leaf) {
        const std::uint64_t c = class_index(tree.leaves[leaf].value);
        if (c < n_classes) ++votes[(r - begin) * n_classes + c];
      });
    }
    for (std::size_t r = begin; r < end; ++r) {
      const std::uint64_t* row_votes = votes.data() + (r - begin) * n_classes;
      std::uint64_t best = 0;
      for (std::uint64_t c = 0; c < n_classes; ++c) {
        if (row_votes[c] >= row_votes[best]) best = c;  // ties go to the highest class
      }
      out[r] = static_cast<double>(best);
    }
  }
  return out;
}

OwnedVec<double> Ensemble::predict_means(const double* data, std::size_t n_rows) const {
  OwnedVec<double> out = OwnedVec<double>::filled(n_rows, -0.0);
  const std::size_t block = predict_block_rows(n_features_);
  for (std::size_t begin = 0; begin < n_rows; begin += block) {
    const std::size_t end = std::min(n_rows, begin + block);
    for (const Tree& tree : trees_) {
      tree.for_each_leaf(data, begin, end, [&](std::size_t r, std::uint64_t leaf) { out[r] += tree.leaves[leaf].value; });
    }
  }
  const double n_trees = static_cast<double>(trees_.size());
  for (double& v : out) v /= n_trees;
  return out;
}

OwnedVec<double> Ensemble::predict_scores(const double* data, std::size_t n_rows) const {
  // ψ is the number of rows a tree was grown from: max_samples, unless the data had fewer rows.
  const std::uint64_t psi =
      config_.max_samples ? std::min(*config_.max_samples, n_training_samples_) : n_training_samples_;
  const double normaliser = average_path_length(psi);
  if (normaliser == 0.0) return OwnedVec<double>::filled(n_rows, 0.5);
  OwnedVec<double> out = OwnedVec<double>::filled(n_rows, -0.0);
  const std::size_t block = predict_block_rows(n_features_);
  for (std::size_t begin = 0; begin < n_rows; begin += block) {
    const std::size_t end = std::min(n_rows, begin + block);
    for (const Tree& tree : trees_) {
      tree.for_each_leaf(data, begin, end,
                         [&](std::size_t r, std::uint64_t leaf) { out[r] += tree.leaves[leaf].path_length; });
    }
  }
  const double n_trees = static_cast<double>(trees_.size());
  for (double& v : out) v = std::pow(2.0, (-v / n_trees) / normaliser);
  return out;
}

}  // namespace marrowdale::tree_engine
