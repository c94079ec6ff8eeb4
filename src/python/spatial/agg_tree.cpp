// The class AggTree: its options, its description and its own kernel_density.
//
// The kernel, bandwidth and tolerance are fixed at construction, so kernel_density takes only the
// queries and the normalisation flag (true when omitted, false when given as None). Construction
// refuses what would give no tree or no density: a leaf size of 0, a bandwidth that is not a
// positive number, and points without rows (ValueError, before anything is built or taken).
#include <array>
#include <variant>

#include "python/interop/converters.hpp"
#include "python/spatial/density.hpp"
#include "python/spatial/module.hpp"
#include "python/spatial/options.hpp"
#include "python/spatial/persistence.hpp"

namespace marrowdale::py::spatial {

using marrowdale::spatial::AggTree;
using marrowdale::spatial::AggTreeOptions;

namespace {

// The options in signature order (leaf_size, metric, kernel, bandwidth, atol, then the flag), all
// converted before the names are parsed and the values checked.
AggTreeOptions agg_options(PyObject* leaf_obj, PyObject* metric_obj, PyObject* kernel_obj, PyObject* bandwidth_obj,
                           PyObject* atol_obj, PyObject* flag_obj, const char* flag_name, bool& flag) {
  // Defaults for omitted or None values: bandwidth 1.0, atol 0.01 and the kernel "gaussian". atol
  // is converted but has no check here, so zero or negative values go on to the tree; the
  // kernel_density docstring gives atol <= 0 the meaning of keeping every row.
  const std::uint64_t leaf_size = to_leaf_size(leaf_obj);
  const std::optional<std::string> metric_name = to_metric_name(metric_obj);
  const std::optional<std::string> kernel_name = convert("kernel", kernel_obj, to_optional_str);
  const double bandwidth = is_omitted_or_none(bandwidth_obj) ? 1.0 : convert("bandwidth", bandwidth_obj, to_f64);
  const double atol = is_omitted_or_none(atol_obj) ? 0.01 : convert("atol", atol_obj, to_f64);
  // The flag is true when omitted. It is written through the reference before the checks below
  // run, so the caller's flag may already be set when a check raises.
  flag = flag_or(flag_name, flag_obj, true);
  const DistanceMetric metric = metric_or_default(metric_name);
  const KernelType kernel = parse_kernel(kernel_name ? std::string_view(*kernel_name) : std::string_view("gaussian"));
  // The leaf size is checked before the bandwidth, so a call where both are bad reports the leaf
  // size.
  check_leaf_size(leaf_size);
  check_bandwidth(bandwidth);
  return AggTreeOptions{static_cast<std::size_t>(leaf_size), metric, kernel, bandwidth, atol};
}

// Marked noreturn so the callers can use it inside a bare if with nothing after it.
[[noreturn]] void raise_no_points() { raise_error(PyExc_ValueError, "AggTree needs at least one point"); }

template <class T>
Ref agg_from_points(ArrayLike input, bool copy, const AggTreeOptions& options) {
  NdArray<T> points = constructor_points<T>(std::move(input), copy);
  // Only a 2-D input with zero rows is refused here. Other shapes reach build without any check in
  // this function.
  if (points.ndim() == 2 && points.dims()[0] == 0) raise_no_points();
  return wrap_index<AggTree>(agg_tree_type(), AggTree<T>::build(std::move(points), options));
}

// Only "array" is required. The other six arguments may be given by position or by name, in the
// order of kParams.
Ref agg_tree_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 7> kParams{"array", "leaf_size", "metric", "kernel",
                                                      "bandwidth", "atol", "copy"};
  auto [array_obj, leaf_obj, metric_obj, kernel_obj, bandwidth_obj, atol_obj, copy_obj] =
      py::bind("AggTree", kParams, 1, call);
  ArrayLike input = convert("array", array_obj, ArrayLike::extract);
  bool copy = true;
  const AggTreeOptions options =
      agg_options(leaf_obj, metric_obj, kernel_obj, bandwidth_obj, atol_obj, copy_obj, "copy", copy);
  // The tree's element type follows the input. float32 data builds a float tree, and every other
  // input builds a double tree, including integer data. For example, an int64 list gives an
  // AggTree of doubles.
  if (input.is_f32()) return agg_from_points<float>(std::move(input), copy, options);
  return agg_from_points<double>(std::move(input), copy, options);
}

// Takes an existing Array object rather than any array-like. preserve_array takes the place of
// copy and is also true when omitted.
Ref agg_tree_from_array(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 7> kParams{"array", "leaf_size", "metric", "kernel",
                                                      "bandwidth", "atol", "preserve_array"};
  auto [array_obj, leaf_obj, metric_obj, kernel_obj, bandwidth_obj, atol_obj, preserve_obj] =
      py::bind("from_array", kParams, 1, call);
  HeldArray held(convert("array", array_obj, to_array_object));
  bool preserve_array = true;
  const AggTreeOptions options = agg_options(leaf_obj, metric_obj, kernel_obj, bandwidth_obj, atol_obj,
                                             preserve_obj, "preserve_array", preserve_array);
  // Refused before the data is viewed or taken, so the Array is left as it was.
  const PyArray* array = held.get();
  // A consumed Array (alive false) or an Int64 Array skips the zero-row check here. Both are left
  // to index_from_array to handle.
  const bool float_rows = array->alive && array->dtype() != DType::Int64;
  // Only a 2-D Array with zero rows matches. For example, dims {0, 3} raises, while dims {5, 3}
  // goes on.
  if (float_rows && std::visit([](const auto& a) { return a.ndim() == 2 && a.dims()[0] == 0; }, array->data)) {
    raise_no_points();
  }
  return index_from_array<AggTree>(agg_tree_type(), held, preserve_array, options);
}

template <class T>
Ref agg_density_on(const AggTree<T>& tree, std::optional<ArrayLike> queries, bool normalize) {
  // When queries are given, they are converted and checked against the tree's dimension. Without
  // queries, the tree's kept rows are used, in input order.
  const NdArray<T> matrix = queries ? density_queries<T>(std::move(*queries), tree.dim()) : tree.live_rows_by_input();
  return densities_answer(tree.kernel_density(matrix, normalize));
}

// kernel_density(self, queries=None, normalize=True)
Ref agg_kernel_density(PyObject* self, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"queries", "normalize"};
  auto [queries_obj, normalize_obj] = py::bind("kernel_density", kParams, 0, call);
  PyIndex<AggTree>* p = as_index<AggTree>(self);
  // The shared borrow is held for the whole call, including the conversion of queries and the
  // density computation, so the index cannot be mutably borrowed meanwhile.
  SharedBorrow borrow(p->borrow);
  std::optional<ArrayLike> queries;
  if (!is_omitted_or_none(queries_obj)) queries.emplace(convert("queries", queries_obj, ArrayLike::extract));
  // An omitted argument arrives as nullptr, which is distinct from an explicit None. Only a value
  // other than these two goes through to_flag.
  const bool normalize = normalize_obj == nullptr ? true
                         : normalize_obj == Py_None ? false
                                                    : convert("normalize", normalize_obj, to_flag);
  // with_index calls the lambda with the tree held in the slot, so T is the element type chosen at
  // construction.
  return with_index<AggTree>(p->slot, [&](const auto& tree) {
    return agg_density_on(tree, std::move(queries), normalize);
  });
}

// kernel_density is the only method of its own. The class gets no neighbour, approximate or data
// query blocks; only the persistence methods are added beside it.
const PyMethodDef g_agg_methods[] = {
    {"kernel_density", fastcall_function<agg_kernel_density>(), kFastcall,
     "kernel_density($self, queries=None, normalize=True)\n--\n\n"
     "The density of the indexed points at every query row: a float for one row, else a float64 Array.\n\n"
     "Without queries it is taken at the rows the tree keeps, one density per kept row, in ascending\n"
     "order of their input row numbers. Rows of leaves answered from their moments (aggregated) are\n"
     "not kept, so these are a subset of the input rows; with atol <= 0 every row is kept and the\n"
     "densities follow the input rows one to one."},
};

// The spec joins the constructor, the static from_array and the two method blocks under the full
// dotted name in the spatial submodule.
ClassSpec agg_class_spec() {
  return index_class_spec<AggTree, agg_tree_new>(IndexClass{
      "marrowdale._core.spatial.AggTree",
      "AggTree(array, leaf_size=20, metric=\"euclidean\", kernel=\"gaussian\", bandwidth=1.0, atol=0.01, "
      "copy=True)\n--\n\n",
      {"from_array", fastcall_function<agg_tree_from_array>(), kFastcall | METH_STATIC,
       "from_array(array, leaf_size=20, metric=\"euclidean\", kernel=\"gaussian\", bandwidth=1.0, atol=0.01, "
       "preserve_array=True)\n--\n\n"},
      {std::span<const PyMethodDef>(g_agg_methods), persistence_methods<AggTree, agg_tree_type>()},
  });
}

ClassObject g_agg_class(agg_class_spec);

}  // namespace

PyTypeObject* agg_tree_type() { return g_agg_class.get(); }

}  // namespace marrowdale::py::spatial
