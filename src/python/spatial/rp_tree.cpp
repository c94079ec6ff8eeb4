// The class RPTree: its options and its description.
//
// `projection` ("gaussian" or "sparse", omitted or None: "gaussian") and `seed` (omitted: 0; None is
// refused) come after the metric. A sparse direction keeps each column with probability
// 1/sqrt(columns), so the projection is parsed once the points' column count is known: after the
// points are converted in the constructor, from the Array's shape in from_array (before its data is
// viewed or taken, so that a bad name never consumes the Array). Points that are not 2-D stop the
// build like every other index's; a sparse projection over rows without columns, which has no
// column to draw, is refused with ValueError before anything is built.
#include <array>
#include <cmath>

#include "python/interop/converters.hpp"
#include "python/spatial/approximate.hpp"
#include "python/spatial/data.hpp"
#include "python/spatial/density.hpp"
#include "python/spatial/module.hpp"
#include "python/spatial/options.hpp"
#include "python/spatial/persistence.hpp"
#include "python/spatial/queries.hpp"

namespace marrowdale::py::spatial {

using marrowdale::spatial::RPTree;
using marrowdale::spatial::RPTreeOptions;

namespace {

struct RPArguments {
  RPTreeOptions options;
  std::string projection = "gaussian";
  bool flag = true;
};

RPArguments rp_arguments(PyObject* leaf_obj, PyObject* metric_obj, PyObject* projection_obj, PyObject* seed_obj,
                         const char* flag_name, PyObject* flag_obj) {
  RPArguments out;
  const TreeOptions o = tree_options(leaf_obj, metric_obj, flag_name, flag_obj, [&] {
    if (auto name = convert("projection", projection_obj, to_optional_str)) out.projection = *name;
    if (seed_obj) out.options.seed = convert("seed", seed_obj, to_u64);
  });
  check_leaf_size(o.leaf_size);
  out.options.leaf_size = static_cast<std::size_t>(o.leaf_size);
  out.options.metric = o.metric;
  out.flag = o.flag;
  return out;
}

// Parses the projection for points of shape `dims` and refuses what could not be built. Points that
// are not 2-D are left to the build, which stops them as every index does.
void settle_projection(RPArguments& args, std::span<const std::size_t> dims) {
  const bool matrix = dims.size() == 2;
  const double density = matrix ? 1.0 / std::sqrt(static_cast<double>(dims[1])) : 0.0;
  args.options.projection = parse_projection_type(args.projection, density);
  if (!matrix) return;
  if (auto refusal = RPTree<double>::refusal_of(dims[0], dims[1], args.options)) {
    raise_error(PyExc_ValueError, *refusal);
  }
}

template <class T>
Ref rp_from_points(ArrayLike input, RPArguments& args) {
  NdArray<T> points = constructor_points<T>(std::move(input), args.flag);
  settle_projection(args, points.dims());
  return wrap_index<RPTree>(rp_tree_type(), RPTree<T>::build(std::move(points), args.options));
}

Ref rp_tree_new(PyTypeObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 6> kParams{"array", "leaf_size", "metric", "projection", "seed", "copy"};
  auto [array_obj, leaf_obj, metric_obj, projection_obj, seed_obj, copy_obj] = py::bind("RPTree", kParams, 1, call);
  ArrayLike input = convert("array", array_obj, ArrayLike::extract);
  RPArguments args = rp_arguments(leaf_obj, metric_obj, projection_obj, seed_obj, "copy", copy_obj);
  if (input.is_f32()) return rp_from_points<float>(std::move(input), args);
  return rp_from_points<double>(std::move(input), args);
}

Ref rp_tree_from_array(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 6> kParams{"array",      "leaf_size", "metric",
                                                       "projection", "seed",      "preserve_array"};
  auto [array_obj, leaf_obj, metric_obj, projection_obj, seed_obj, preserve_obj] =
      py::bind("from_array", kParams, 1, call);
  HeldArray held(convert("array", array_obj, to_array_object));
  RPArguments args = rp_arguments(leaf_obj, metric_obj, projection_obj, seed_obj, "preserve_array", preserve_obj);
  PyObject* array = reinterpret_cast<PyObject*>(held.get());
  // An int64 Array is refused by the view, with its own message, before the projection is parsed.
  if (held.get()->dtype() == DType::Int64) held.lend([&] { return view_array_data<double>(array); });
  const std::vector<std::size_t> dims =
      std::visit([](const auto& data) { return std::vector<std::size_t>(data.dims().begin(), data.dims().end()); },
                 held.get()->data);
  settle_projection(args, dims);
  return index_from_array<RPTree>(rp_tree_type(), held, args.flag, args.options);
}

ClassSpec rp_class_spec() {
  return index_class_spec<RPTree, rp_tree_new>(IndexClass{
      "marrowdale._core.spatial.RPTree",
      "RPTree(array, leaf_size=20, metric=\"euclidean\", projection=\"gaussian\", seed=0, copy=True)\n--\n\n",
      {"from_array", fastcall_function<rp_tree_from_array>(), kFastcall | METH_STATIC,
       "from_array(array, leaf_size=20, metric=\"euclidean\", projection=\"gaussian\", seed=0, "
       "preserve_array=True)\n--\n\n"},
      {neighbour_query_methods<RPTree>(), approximate_methods<RPTree>(), data_methods<RPTree>(),
       persistence_methods<RPTree, rp_tree_type>()},
  });
}

ClassObject g_rp_class(rp_class_spec);

}  // namespace

PyTypeObject* rp_tree_type() { return g_rp_class.get(); }

}  // namespace marrowdale::py::spatial
