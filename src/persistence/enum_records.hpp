// Saved forms of the distance metric and the density kernel: the variant's name as a string
// ("Euclidean", "Gaussian"), capitalised as in the name tables of spatial/common.hpp, not the
// lower-case option strings of the Python methods. Readers also take the variant's position and the
// one-entry map {name: nil}.
#pragma once

#include <array>
#include <string_view>

#include "persistence/record_io.hpp"
#include "spatial/common.hpp"

namespace marrowdale::persistence {

template <>
struct EnumNames<spatial::DistanceMetric> {
  static constexpr std::string_view kName = "DistanceMetric";
  static constexpr auto kVariants = spatial::kMetricNames;
};

template <>
struct EnumNames<spatial::KernelType> {
  static constexpr std::string_view kName = "KernelType";
  static constexpr auto kVariants = spatial::kKernelNames;
};

}  // namespace marrowdale::persistence
