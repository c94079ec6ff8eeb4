// The class VPTree: its options and its description.
//
// `selection` comes after the metric: omitted it is "variance" (sample size 10); None means
// "random" in the constructor but "variance" in from_array, as users of both have always had it.
// Both names are parsed, metric first, before the points are converted.
#include <array>

#include "python/interop/converters.hpp"
#include "python/spatial/approximate.hpp"
#include "python/spatial/data.hpp"
#include "python/spatial/density.hpp"
#include "python/spatial/module.hpp"
#include "python/spatial/options.hpp"
#include "python/spatial/persistence.hpp"
#include "python/spatial/queries.hpp"

namespace marrowdale::py::spatial {

using marrowdale::spatial::VPTree;
using marrowdale::spatial::VPTreeOptions;

namespace {

// Reads the options shared with the other indexes plus `selection`, and writes the copy or
// preserve flag back through `flag`. An omitted selection stays "variance"; None becomes
// `none_means`, which is "random" from the constructor and "variance" from from_array.
VPTreeOptions vp_options(PyObject* leaf_obj, PyObject* metric_obj, PyObject* selection_obj, const char* none_means,
                         const char* flag_name, PyObject* flag_obj, bool& flag) {
  std::string selection = "variance";
  // The selection is converted inside tree_options's callback, together with the other options and
  // before any name is parsed.
  const TreeOptions o = tree_options(leaf_obj, metric_obj, flag_name, flag_obj, [&] {
    if (!selection_obj) return;
    const std::optional<std::string> name = convert("selection", selection_obj, to_optional_str);
    selection = name ? *name : none_means;
  });
  flag = o.flag;
  // The selection name is parsed before the leaf size is checked, so a bad name is reported ahead
  // of a leaf size of 0.
  const VantagePointSelection rule = parse_vantage_selection(selection);
  check_leaf_size(o.leaf_size);
  return VPTreeOptions{static_cast<std::size_t>(o.leaf_size), o.metric, rule};
}

// The array argument is converted before the options, so a bad array is reported first;
// index_from_points then builds from it with the copy flag.
Ref vp_tree_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 5> kParams{"array", "leaf_size", "metric", "selection", "copy"};
  auto [array_obj, leaf_obj, metric_obj, selection_obj, copy_obj] = py::bind("VPTree", kParams, 1, call);
  ArrayLike input = convert("array", array_obj, ArrayLike::extract);
  // Only a default: vp_options overwrites it from the copy argument.
  bool copy = true;
  const VPTreeOptions options = vp_options(leaf_obj, metric_obj, selection_obj, "random", "copy", copy_obj, copy);
  return index_from_points<VPTree>(vp_tree_type(), std::move(input), copy, options);
}

Ref vp_tree_from_array(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 5> kParams{"array", "leaf_size", "metric", "selection", "preserve_array"};
  auto [array_obj, leaf_obj, metric_obj, selection_obj, preserve_obj] = py::bind("from_array", kParams, 1, call);
  // HeldArray takes the Array's exclusive borrow here and keeps it until the index is built and
  // held goes out of scope.
  HeldArray held(convert("array", array_obj, to_array_object));
  bool preserve_array = true;
  const VPTreeOptions options =
      vp_options(leaf_obj, metric_obj, selection_obj, "variance", "preserve_array", preserve_obj, preserve_array);
  return index_from_array<VPTree>(vp_tree_type(), held, preserve_array, options);
}

// On top of the shared index frame, the class gets neighbour queries, density, data and
// persistence methods.
ClassSpec vp_class_spec() {
  return index_class_spec<VPTree, vp_tree_new>(IndexClass{
      "marrowdale._core.spatial.VPTree",
      "VPTree(array, leaf_size=20, metric=\"euclidean\", selection=\"variance\", copy=True)\n--\n\n",
      {"from_array", fastcall_function<vp_tree_from_array>(), kFastcall | METH_STATIC,
       "from_array(array, leaf_size=20, metric=\"euclidean\", selection=\"variance\", preserve_array=True)\n--\n\n"},
      {neighbour_query_methods<VPTree>(), density_methods<VPTree>(), data_methods<VPTree>(),
       persistence_methods<VPTree, vp_tree_type>()},
  });
}

ClassObject g_vp_class(vp_class_spec);

}  // namespace

// The type object made from vp_class_spec, used by both constructors when they wrap the new index.
PyTypeObject* vp_tree_type() { return g_vp_class.get(); }

}  // namespace marrowdale::py::spatial
