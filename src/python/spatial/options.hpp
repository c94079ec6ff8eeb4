// The enumerated options of the spatial classes, parsed from the strings that Python passes.
//
// Names are matched after Unicode lower-casing (so "Euclidean", "EUCLIDEAN" and, for a "k", the
// Kelvin sign all count); nothing else is normalised: surrounding spaces, underscores or
// abbreviations make a name unknown. An unknown name is a ValueError that quotes the name exactly as
// the caller wrote it. The texts list the options as users have always seen them, which is not
// every accepted name (cosine, sparse and variance are accepted but not listed).
//
// The parsers take the text only (the binding extracts the str first) and throw PythonError with
// the ValueError set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "python/bind/python.hpp"
#include "projection/random_projection.hpp"
#include "spatial/common.hpp"

namespace marrowdale::py::spatial {

using marrowdale::spatial::DistanceMetric;
using marrowdale::spatial::KernelType;
using marrowdale::projection::ProjectionType;
using marrowdale::spatial::VantagePointSelection;

DistanceMetric parse_metric(std::string_view name);
KernelType parse_kernel(std::string_view name);
// `density` is carried unchanged (no range check) by "sparse" and ignored by "gaussian".
ProjectionType parse_projection_type(std::string_view name, double density);
VantagePointSelection parse_vantage_selection(std::string_view name);

// ---- option arguments shared by the index classes ----

inline constexpr std::uint64_t kDefaultLeafSize = 20;

// leaf_size omitted or None: 20.
std::uint64_t to_leaf_size(PyObject* obj);
// The metric name (omitted or None: none) and its value (none: Euclidean); converted and parsed
// apart, so that every option is converted before any name is parsed.
std::optional<std::string> to_metric_name(PyObject* obj);
DistanceMetric metric_or_default(const std::optional<std::string>& name);
// A flag argument; omitted: `fallback`.
bool flag_or(const char* name, PyObject* obj, bool fallback);

// leaf_size, metric and the copy or preserve_array flag of the tree classes, converted in signature
// order (leaf_size, metric, then whatever `convert_between` converts, then the flag), after which
// the metric is parsed; the leaf size is checked by `check_leaf_size` once every name is parsed.
struct TreeOptions {
  std::uint64_t leaf_size;
  DistanceMetric metric;
  bool flag;
};
template <class F>
TreeOptions tree_options(PyObject* leaf_obj, PyObject* metric_obj, const char* flag_name, PyObject* flag_obj,
                         F&& convert_between) {
  const std::uint64_t leaf_size = to_leaf_size(leaf_obj);
  const std::optional<std::string> metric_name = to_metric_name(metric_obj);
  convert_between();
  const bool flag = flag_or(flag_name, flag_obj, true);
  return TreeOptions{leaf_size, metric_or_default(metric_name), flag};
}

// A leaf size of 0 could never make a leaf (a node of one point would still be split): refused
// with ValueError "leaf_size must be at least 1".
void check_leaf_size(std::uint64_t leaf_size);

// The lower-case form used for matching: ASCII letters lowered, the Kelvin sign (U+212A) as "k";
// any other non-ASCII character becomes a byte that no accepted name contains. (Under the Unicode
// default mapping the Kelvin sign is the only non-ASCII character whose lower case is ASCII.)
std::string lowered_for_matching(std::string_view name);

}  // namespace marrowdale::py::spatial
