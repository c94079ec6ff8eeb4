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
#include <string>
#include <string_view>

#include "spatial/common.hpp"

namespace marrowdale::py::spatial {

using marrowdale::spatial::DistanceMetric;
using marrowdale::spatial::KernelType;

// How random split directions are drawn: Gaussian, or Sparse keeping each component with
// probability `density`.
struct ProjectionOption {
  enum class Kind : std::uint8_t { Gaussian = 0, Sparse = 1 };
  Kind kind = Kind::Gaussian;
  double density = 0.0;  // Sparse only
};

// How a vantage-point build picks each node's vantage point.
struct VantageSelectionOption {
  enum class Kind : std::uint8_t { First = 0, Random = 1, Variance = 2 };
  Kind kind = Kind::Variance;
  std::uint64_t sample_size = 0;  // Variance only
};

// The sample size of the "variance" selection rule.
inline constexpr std::uint64_t kVarianceSampleSize = 10;

DistanceMetric parse_metric(std::string_view name);
KernelType parse_kernel(std::string_view name);
// `density` is carried unchanged (no range check) by "sparse" and ignored by "gaussian".
ProjectionOption parse_projection_type(std::string_view name, double density);
VantageSelectionOption parse_vantage_selection(std::string_view name);

// The lower-case form used for matching: ASCII letters lowered, the Kelvin sign (U+212A) as "k";
// any other non-ASCII character becomes a byte that no accepted name contains. (Under the Unicode
// default mapping the Kelvin sign is the only non-ASCII character whose lower case is ASCII.)
std::string lowered_for_matching(std::string_view name);

}  // namespace marrowdale::py::spatial
