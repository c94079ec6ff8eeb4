// The class BruteForce: its options and its description.
//
// No copy and no preserve_array: the constructor uses the points as the conversion gives them (the
// caller's memory where it can be read in place; the index copies it itself under the cosine
// metric, which rescales rows), and from_array always views its Array, never consuming it.
#include <array>

#include "python/interop/converters.hpp"
#include "python/spatial/data.hpp"
#include "python/spatial/density.hpp"
#include "python/spatial/module.hpp"
#include "python/spatial/options.hpp"
#include "python/spatial/persistence.hpp"
#include "python/spatial/queries.hpp"

namespace marrowdale::py::spatial {

using marrowdale::spatial::BruteForce;
using marrowdale::spatial::BruteForceOptions;

namespace {

Ref brute_force_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"array", "metric"};
  auto [array_obj, metric_obj] = py::bind("BruteForce", kParams, 1, call);
  ArrayLike input = convert("array", array_obj, ArrayLike::extract);
  const BruteForceOptions options{metric_or_default(to_metric_name(metric_obj))};
  return index_from_points<BruteForce>(brute_force_type(), std::move(input), false, options);
}

Ref brute_force_from_array(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"array", "metric"};
  auto [array_obj, metric_obj] = py::bind("from_array", kParams, 1, call);
  HeldArray held(convert("array", array_obj, to_array_object));
  const BruteForceOptions options{metric_or_default(to_metric_name(metric_obj))};
  return index_from_array<BruteForce>(brute_force_type(), held, true, options);
}

ClassSpec bf_class_spec() {
  return index_class_spec<BruteForce, brute_force_new>(IndexClass{
      "marrowdale._core.spatial.BruteForce",
      "BruteForce(array, metric=\"euclidean\")\n--\n\n",
      {"from_array", fastcall_function<brute_force_from_array>(), kFastcall | METH_STATIC,
       "from_array(array, metric=\"euclidean\")\n--\n\n"},
      {neighbour_query_methods<BruteForce>(), density_methods<BruteForce>(), data_methods<BruteForce>(),
       persistence_methods<BruteForce, brute_force_type>()},
  });
}

ClassObject g_bf_class(bf_class_spec);

}  // namespace

PyTypeObject* brute_force_type() { return g_bf_class.get(); }

}  // namespace marrowdale::py::spatial
