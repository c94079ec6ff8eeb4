// Forests of trees: random-forest classification and regression, and isolation forests.
//
// `Ensemble::fit` draws each tree's sample rows from its own generator, seeded with the ensemble
// seed plus the tree's number, grows the trees on the worker pool (one task per tree) and keeps them
// in tree order, so the forest is the same on any number of workers. `Ensemble::predict` combines
// the trees row by row on the calling thread: a majority vote, a mean, or the isolation-forest
// score. It walks blocks of rows through every tree in turn and combines as it goes, so its memory
// grows with the rows alone, while every row still adds its trees' answers in tree order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "array/owned_vec.hpp"
#include "tree_engine/config.hpp"
#include "tree_engine/tree.hpp"

namespace marrowdale::tree_engine {

class Ensemble {
 public:
  // `x` holds n_samples rows of n_features values (row-major), `y` one label per row (not read for
  // anomaly detection). Before any tree grows, the labels of all rows are checked as a single tree
  // grown over every row checks them (check_every_row, and TrainingData for regression targets), so
  // the same input stops the same way whatever the seed; any other stop in a tree's growth stops the
  // fit with the failure of the lowest-numbered tree.
  static Ensemble fit(const EnsembleConfig& config, std::span<const double> x, std::span<const double> y,
                      std::uint64_t n_samples, std::uint64_t n_features);

  // One answer per row for rows [0, n_rows) of `data`; stops with an index-out-of-range failure when
  // `data` is too short for them.
  OwnedVec<double> predict(std::span<const double> data, std::size_t n_rows) const;

  const EnsembleConfig& config() const noexcept { return config_; }
  const std::vector<Tree>& trees() const noexcept { return trees_; }
  std::uint64_t n_training_samples() const noexcept { return n_training_samples_; }
  std::uint64_t n_features() const noexcept { return n_features_; }

 private:
  OwnedVec<double> predict_classes(const double* data, std::size_t n_rows) const;
  OwnedVec<double> predict_means(const double* data, std::size_t n_rows) const;
  OwnedVec<double> predict_scores(const double* data, std::size_t n_rows) const;

  EnsembleConfig config_;
  std::vector<Tree> trees_;
  std::uint64_t n_training_samples_ = 0;
  std::uint64_t n_features_ = 0;
};

// The sample rows of one tree: `size` draws with replacement (bootstrap), the first `size` entries of
// a partial Fisher-Yates shuffle of all rows (without replacement, size below n_samples), or every
// row in ascending order.
std::vector<std::uint64_t> draw_sample_rows(std::uint64_t seed, bool bootstrap, std::uint64_t size,
                                            std::uint64_t n_samples);

}  // namespace marrowdale::tree_engine
