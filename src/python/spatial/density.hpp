// The kernel density methods: `kernel_density` of the point indexes (one block for every index
// that offers density) and the pieces that AggTree's own method shares with it.
//
// An answer with one value per query row is a Python float for exactly one row and a float64
// Array otherwise. Without queries the densities are taken at the index's own points, one per input
// row and in input-row order (the order in which `data()` returns them), whatever order the index
// stores its rows in.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "python/interop/converters.hpp"
#include "python/spatial/frame.hpp"
#include "python/spatial/options.hpp"
#include "python/spatial/queries.hpp"

namespace marrowdale::py::spatial {

using marrowdale::spatial::KernelType;

// A bandwidth that is not a positive number (0, negative, NaN) gives no density: every distance
// would be divided by it. ValueError "bandwidth must be positive, got {repr}".
void check_bandwidth(double bandwidth);

// A Python float for exactly one density, else a new float64 Array.
Ref densities_answer(NdArray<double> densities);

// The query matrix of a density call: the given queries in T with the index's dim columns.
template <class T>
NdArray<T> density_queries(ArrayLike queries, std::size_t dim) {
  return to_query_rows<T>(std::move(queries), dim).matrix;
}

template <class Tree>
Ref density_on(const Tree& tree, std::optional<ArrayLike> queries, double bandwidth, KernelType kernel,
               bool normalize) {
  using T = typename Tree::value_type;
  const NdArray<T> matrix = queries ? density_queries<T>(std::move(*queries), tree.dim()) : tree.input_rows();
  return densities_answer(marrowdale::spatial::kernel_density(tree, matrix, bandwidth, kernel, normalize));
}

// kernel_density(self, queries=None, bandwidth=None, kernel=None, normalize=None): arguments
// converted in signature order, the kernel parsed and the bandwidth checked before the slot is
// looked at.
template <template <class> class Index>
Ref index_kernel_density(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 4> kParams{"queries", "bandwidth", "kernel", "normalize"};
  auto [queries_obj, bandwidth_obj, kernel_obj, normalize_obj] = py::bind("kernel_density", kParams, 0, call);
  PyIndex<Index>* p = as_index<Index>(self);
  SharedBorrow borrow(p->borrow);
  std::optional<ArrayLike> queries;
  if (!is_omitted_or_none(queries_obj)) queries.emplace(convert("queries", queries_obj, ArrayLike::extract));
  const double bandwidth = is_omitted_or_none(bandwidth_obj) ? 1.0 : convert("bandwidth", bandwidth_obj, to_f64);
  const std::optional<std::string> kernel_name = convert("kernel", kernel_obj, to_optional_str);
  const bool normalize = is_omitted_or_none(normalize_obj) ? false : convert("normalize", normalize_obj, to_flag);
  const KernelType kernel = parse_kernel(kernel_name ? std::string_view(*kernel_name) : std::string_view("gaussian"));
  check_bandwidth(bandwidth);
  return with_index<Index>(p->slot, [&](const auto& tree) {
    return density_on(tree, std::move(queries), bandwidth, kernel, normalize);
  });
}

template <template <class> class Index>
inline const PyMethodDef g_density_methods[] = {
    {"kernel_density", fastcall_function<index_kernel_density<Index>>(), kFastcall,
     "kernel_density($self, queries=None, bandwidth=None, kernel=None, normalize=None)\n--\n\n"},
};

// The density block of an index class.
template <template <class> class Index>
std::span<const PyMethodDef> density_methods() {
  return g_density_methods<Index>;
}

}  // namespace marrowdale::py::spatial
