// The class KDTree: its options and its description.
//
// Construction, in order: bind the arguments; convert the input (the constructor takes anything
// array-like, from_array only an Array, exclusively borrowed); convert the options in signature
// order; parse the metric and check the leaf size; convert the points to float32 (float32 input) or
// float64; make the copy that `copy=True` asks for; build; wrap. Nothing is created, and the Array
// of from_array is left as it was, when any step fails.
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

using marrowdale::spatial::KDTree;
using marrowdale::spatial::KDTreeOptions;

namespace {

// leaf_size and metric, converted in signature order before either is checked.
KDTreeOptions kd_options(PyObject* leaf_obj, PyObject* metric_obj, PyObject* flag_name_obj, const char* flag_name,
                         bool& flag) {
  const TreeOptions o = tree_options(leaf_obj, metric_obj, flag_name, flag_name_obj, [] {});
  flag = o.flag;
  check_leaf_size(o.leaf_size);
  return KDTreeOptions{static_cast<std::size_t>(o.leaf_size), o.metric};
}

Ref kd_tree_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 4> kParams{"array", "leaf_size", "metric", "copy"};
  auto [array_obj, leaf_obj, metric_obj, copy_obj] = py::bind("KDTree", kParams, 1, call);
  ArrayLike input = convert("array", array_obj, ArrayLike::extract);
  bool copy = true;
  const KDTreeOptions options = kd_options(leaf_obj, metric_obj, copy_obj, "copy", copy);
  return index_from_points<KDTree>(kd_tree_type(), std::move(input), copy, options);
}

Ref kd_tree_from_array(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 4> kParams{"array", "leaf_size", "metric", "preserve_array"};
  auto [array_obj, leaf_obj, metric_obj, preserve_obj] = py::bind("from_array", kParams, 1, call);
  HeldArray held(convert("array", array_obj, to_array_object));
  bool preserve_array = true;
  const KDTreeOptions options = kd_options(leaf_obj, metric_obj, preserve_obj, "preserve_array", preserve_array);
  return index_from_array<KDTree>(kd_tree_type(), held, preserve_array, options);
}

ClassSpec kd_class_spec() {
  return index_class_spec<KDTree, kd_tree_new>(IndexClass{
      "marrowdale._core.spatial.KDTree",
      "KDTree(array, leaf_size=20, metric=\"euclidean\", copy=True)\n--\n\n",
      {"from_array", fastcall_function<kd_tree_from_array>(), kFastcall | METH_STATIC,
       "from_array(array, leaf_size=20, metric=\"euclidean\", preserve_array=True)\n--\n\n"},
      {neighbour_query_methods<KDTree>(), approximate_methods<KDTree>(), density_methods<KDTree>(),
       data_methods<KDTree>(), persistence_methods<KDTree, kd_tree_type>()},
  });
}

ClassObject g_kd_class(kd_class_spec);

}  // namespace

PyTypeObject* kd_tree_type() { return g_kd_class.get(); }

}  // namespace marrowdale::py::spatial
