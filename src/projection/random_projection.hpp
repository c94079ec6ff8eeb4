// TEMPORARY placeholder until the projection core lands on main; replaced by the real file on merge.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/panic.hpp"
#include "random/generator.hpp"

namespace marrowdale {

struct ProjectionType {
  enum class Kind : std::uint8_t { Gaussian = 0, Sparse = 1 };
  Kind kind = Kind::Gaussian;
  double density = 0.0;
  static ProjectionType gaussian() noexcept { return {Kind::Gaussian, 0.0}; }
  static ProjectionType sparse(double density) noexcept { return {Kind::Sparse, density}; }
  friend bool operator==(const ProjectionType&, const ProjectionType&) = default;
};

struct ProjectionDirection {
  std::vector<double> dense;
  double project(std::span<const double>) const { panic("projection placeholder"); }
};

struct RandomProjection {
  static ProjectionDirection generate_direction(std::uint64_t, const ProjectionType&, Generator&) {
    panic("projection placeholder");
  }
};

}  // namespace marrowdale
