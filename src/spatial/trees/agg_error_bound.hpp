// How far the aggregation tree's answer for a node may stray from the node's exact kernel sum.
//
// An aggregated leaf is answered by a moment-corrected value at its centre. That value is one
// kernel term plus a radial expansion in the points' distances from the centre; in more than one
// dimension the expansion misses the kernel's curvature across the radial direction, and at a
// bounded kernel's edge it has no meaning. So the walk clamps it into the range the exact sum must
// lie in: every point lies within the node's radius r of its centre, hence (the metrics obeying
// the triangle inequality) at a distance in [D - r, D + r] from a query at distance D from the
// centre, and its kernel value lies between K at those two ends (under Cosine the same holds for
// the chords, whose halved squares are the distances). The bound of a node is the largest error
// that clamped answer can have at any query: at most the widest such range over every D, and
// where the kernel is smooth enough (Euclidean, Gaussian or Epanechnikov) a Taylor remainder in
// the node's moments, which is much smaller for narrow nodes.
//
// Bounds are in the unit of the unnormalised kernel sum (each point weighs K(u) <= 1), the unit
// in which they are compared with the tree's `atol`; normalisation divides answer and error alike.
#pragma once

#include <cstddef>

#include "spatial/common.hpp"

namespace marrowdale::spatial {

// What a bound is computed from: a node's point count, its radius (largest output distance from
// the centre) and the means of d^2, d^3 and d^4 over its points, d being that distance.
// `centre_offset` is how far the centre may lie from the points' true mean (it is their mean
// rounded in the tree's element type); it matters only under Euclidean, where the first-order
// terms of the expansion cancel about the true mean. 0 where it is not known (a loaded tree).
struct NodeSpread {
  double count = 0.0;
  double radius = 0.0;
  double variance = 0.0;
  double moment3 = 0.0;
  double moment4 = 0.0;
  double centre_offset = 0.0;
};

// An upper bound, for every query, of |clamped estimate - exact kernel sum| over the node's
// points, the estimate computed as the tree computes it in element type T and the exact sum taken
// over the stored rows. 0 for a float64 node of radius 0 (its points all sit at the centre's
// distance, so its estimate is its exact sum); NaN where the bandwidth is not a positive number
// (nothing can be bounded, and a NaN bound keeps the node from being aggregated). Grows with
// `centre_offset`. `dim` is the number of columns the tree measures its distances over.
//
// float32 bounds add what float32 distances can cost (see the source): each computed distance
// strays from the exact one by a few units of float32 rounding, and the leaf's answer multiplies
// that by its point count. float64 bounds leave float64 rounding out: it is 2^29 times smaller
// and float64 bounds, and so float64 states, stay as they always were.
template <class T>
double aggregation_error_bound(KernelType kernel, DistanceMetric metric, double bandwidth, std::size_t dim,
                               const NodeSpread& node);

extern template double aggregation_error_bound<double>(KernelType, DistanceMetric, double, std::size_t,
                                                       const NodeSpread&);
extern template double aggregation_error_bound<float>(KernelType, DistanceMetric, double, std::size_t,
                                                      const NodeSpread&);

}  // namespace marrowdale::spatial
