// The kernel density estimates, compiled for every pair of the capability table.
#include "spatial/queries/kde.hpp"

#include "spatial/indexes.hpp"

namespace marrowdale::spatial {

// Instantiates the three density functions for one pair, with signatures matching the extern
// declarations in indexes.hpp.
#define MARROWDALE_INSTANTIATE_KDE(Index, T)                                                              \
  template double kde_row(const Index<T>&, const T*, double, KernelType);                                 \
  template void kernel_density_into(const Index<T>&, const NdArray<T>&, double, KernelType, bool,         \
                                    std::span<double>);                                                   \
  template NdArray<double> kernel_density(const Index<T>&, const NdArray<T>&, double, KernelType, bool);

// Uses the density table that indexes.hpp declares against, so kernel_density, kernel_density_into
// and kde_row, which call one another, are compiled together for each pair.
MARROWDALE_DENSITY_INDEXES(MARROWDALE_INSTANTIATE_KDE)

}  // namespace marrowdale::spatial
