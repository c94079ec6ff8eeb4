// TEMPORARY placeholder until the projection core lands on main; replaced by the real file on merge.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/panic.hpp"
#include "random/generator.hpp"

namespace marrowdale::projection {

struct ProjectionType {
  enum class Kind : std::uint8_t { Gaussian = 0, Sparse = 1 };
  Kind kind = Kind::Gaussian;
  double density = 0.0;
  static ProjectionType gaussian() noexcept { return {Kind::Gaussian, 0.0}; }
  static ProjectionType sparse(double density) noexcept { return {Kind::Sparse, density}; }
};

class ProjectionDirection {
 public:
  template <class T>
  double project(std::span<const T>) const {
    panic("projection placeholder");
  }
};

class RandomProjection {
 public:
  static ProjectionDirection generate_direction(std::size_t, const ProjectionType&, Generator&) {
    panic("projection placeholder");
  }
};

}  // namespace marrowdale::projection
