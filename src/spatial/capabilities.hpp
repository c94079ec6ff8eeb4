// The capability table: which (index, element type) pairs offer which searches, listed once.
//
// Each list is an X-macro: X(Index, T) per pair. The searches' explicit instantiations (their .cpp
// files) and extern declarations (indexes.hpp) expand these lists, and the tests mirror them
// (tests/support.py, tests/cpp/spatial_testing.hpp), so a new index is one line per list it joins.
#pragma once

// Exact k-nearest and fixed-radius search.
#define MARROWDALE_EXACT_SEARCH_INDEXES(X) \
  X(KDTree, double) X(KDTree, float)       \
  X(BallTree, double) X(BallTree, float)   \
  X(VPTree, double) X(VPTree, float)       \
  X(RPTree, double) X(RPTree, float)       \
  X(BruteForce, double) X(BruteForce, float)

// Best-first and multi-probe approximate search.
#define MARROWDALE_APPROXIMATE_SEARCH_INDEXES(X) \
  X(KDTree, double) X(KDTree, float)             \
  X(BallTree, double) X(BallTree, float)         \
  X(RPTree, double) X(RPTree, float)

// Kernel density over the point indexes.
#define MARROWDALE_DENSITY_INDEXES(X)  \
  X(KDTree, double) X(KDTree, float)     \
  X(BallTree, double) X(BallTree, float) \
  X(VPTree, double) X(VPTree, float)     \
  X(BruteForce, double) X(BruteForce, float)
