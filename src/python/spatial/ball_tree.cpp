// The class BallTree: its options and its description. It takes the k-d tree's options (leaf_size,
// metric, copy or preserve_array) in the same order with the same rules (see kd_tree.cpp), and is
// bound on _core as well as on the spatial submodule (one class object).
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

using marrowdale::spatial::BallTree;
using marrowdale::spatial::BallTreeOptions;

namespace {

// Reads leaf_size, metric and the flag through the shared tree_options, passing it an empty
// callback. The flag is copied out before the leaf size is checked.
BallTreeOptions ball_options(PyObject* leaf_obj, PyObject* metric_obj, const char* flag_name, PyObject* flag_obj,
                             bool& flag) {
  const TreeOptions o = tree_options(leaf_obj, metric_obj, flag_name, flag_obj, [] {});
  flag = o.flag;
  check_leaf_size(o.leaf_size);
  return BallTreeOptions{static_cast<std::size_t>(o.leaf_size), o.metric};
}

// Any array-like input is accepted here, with copy true when omitted. The input's conversion, the
// options and the build are left to index_from_points.
Ref ball_tree_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 4> kParams{"array", "leaf_size", "metric", "copy"};
  auto [array_obj, leaf_obj, metric_obj, copy_obj] = py::bind("BallTree", kParams, 1, call);
  ArrayLike input = convert("array", array_obj, ArrayLike::extract);
  bool copy = true;
  const BallTreeOptions options = ball_options(leaf_obj, metric_obj, "copy", copy_obj, copy);
  return index_from_points<BallTree>(ball_tree_type(), std::move(input), copy, options);
}

// Unlike AggTree, there is no zero-row check before index_from_array. The Array is handed over as
// it stands, together with preserve_array.
Ref ball_tree_from_array(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 4> kParams{"array", "leaf_size", "metric", "preserve_array"};
  auto [array_obj, leaf_obj, metric_obj, preserve_obj] = py::bind("from_array", kParams, 1, call);
  HeldArray held(convert("array", array_obj, to_array_object));
  bool preserve_array = true;
  const BallTreeOptions options = ball_options(leaf_obj, metric_obj, "preserve_array", preserve_obj, preserve_array);
  return index_from_array<BallTree>(ball_tree_type(), held, preserve_array, options);
}

// The spec gathers five method blocks in this order: neighbour queries, approximate search,
// density, data access and persistence.
ClassSpec ball_class_spec() {
  return index_class_spec<BallTree, ball_tree_new>(IndexClass{
      "marrowdale._core.spatial.BallTree",
      "BallTree(array, leaf_size=20, metric=\"euclidean\", copy=True)\n--\n\n",
      {"from_array", fastcall_function<ball_tree_from_array>(), kFastcall | METH_STATIC,
       "from_array(array, leaf_size=20, metric=\"euclidean\", preserve_array=True)\n--\n\n"},
      {neighbour_query_methods<BallTree>(), approximate_methods<BallTree>(), density_methods<BallTree>(),
       data_methods<BallTree>(), persistence_methods<BallTree, ball_tree_type>()},
  });
}

ClassObject g_ball_class(ball_class_spec);

}  // namespace

// Returns the one class object, which is bound both on _core and on the spatial submodule.
PyTypeObject* ball_tree_type() { return g_ball_class.get(); }

}  // namespace marrowdale::py::spatial
