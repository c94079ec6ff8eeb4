// The per-query summaries of a neighbour result's distances, one float64 per query row.
//
// A row without neighbours gives NaN for everything but its count. Sums run left to right from
// -0.0; min and max fold from ±inf and pass over NaN; median and quantile read a copy sorted by
// plain less-than (see sorted_by_less for what that means with NaN).
#pragma once

#include <span>
#include <vector>

namespace marrowdale::spatial {

double row_sum(std::span<const double> xs);
double row_mean(std::span<const double> xs);
double row_var(std::span<const double> xs);  // population variance about row_mean
double row_std(std::span<const double> xs);
double row_min(std::span<const double> xs);
double row_max(std::span<const double> xs);
double row_median(std::span<const double> xs);
// Linear interpolation between the order statistics around q·(n − 1); q in [0, 1].
double row_quantile(std::span<const double> xs, double q);

// Sorts ascending by plain less-than, stably: runs of up to 16 by insertion, then merges in which
// the right element goes first only when it is less than the left one. Only `<` is asked, so NaN,
// neither less nor greater than anything, stays where these passes leave it, and no answer of the
// comparison can make the sort read outside the row.
std::vector<double> sorted_by_less(std::span<const double> xs);

}  // namespace marrowdale::spatial
