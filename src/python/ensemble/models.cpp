// The fitted-model classes Tree and Ensemble: static `fit`, the prediction methods, read-only
// properties and reprs.
//
// Inputs are any array-like value, converted to float64 and read in place as one row-major sequence
// (the shape plays no part beyond the element count). Results leave as new writable one-dimensional
// float64 NumPy arrays that take over the result's memory. Everything runs on the calling thread
// except the growth of an ensemble's trees, which goes to the worker pool while the caller waits.
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "python/bind/args.hpp"
#include "python/bind/boxed.hpp"
#include "python/bind/types.hpp"
#include "python/ensemble/classes.hpp"
#include "python/interop/array_like.hpp"
#include "python/interop/numpy_api.hpp"
#include "random/generator.hpp"
#include "tree_engine/builder.hpp"

namespace marrowdale::py::ensemble {

namespace {


ArrayLike to_array_like(PyObject* obj) { return ArrayLike::extract(obj); }

// The converted arguments of both fit methods.
template <class Config>
struct FitArguments {
  Config config;
  NdArray<double> data;
  NdArray<double> labels;
  std::uint64_t n_samples;
  std::uint64_t n_features;
};

template <class Config>
FitArguments<Config> fit_arguments(const char* function, PyTypeObject* config_type, const CallArgs& call) {
  static constexpr std::array<const char*, 5> kParams{"config", "data", "labels", "n_samples", "n_features"};
  auto [config_obj, data_obj, labels_obj, samples_obj, features_obj] = py::bind(function, kParams, 5, call);
  using Boxed = std::conditional_t<std::is_same_v<Config, TreeConfig>, PyTreeConfig, PyEnsembleConfig>;
  Config config = convert("config", config_obj, [&](PyObject* obj) { return copy_boxed<Boxed>(obj, config_type); });
  ArrayLike data = convert("data", data_obj, to_array_like);
  ArrayLike labels = convert("labels", labels_obj, to_array_like);
  const std::uint64_t n_samples = convert("n_samples", samples_obj, to_u64);
  const std::uint64_t n_features = convert("n_features", features_obj, to_u64);
  NdArray<double> x = std::move(data).into_ndarray();
  NdArray<double> y = std::move(labels).into_ndarray();
  // A product that wraps around could match a small array and let growth read far past it.
  std::uint64_t expected;
  if (__builtin_mul_overflow(n_samples, n_features, &expected)) {
    raise_error(PyExc_ValueError, str_cat("Data size ", x.size(), " doesn't match n_samples * n_features (", n_samples,
                                          " * ", n_features, " overflows)"));
  }
  if (x.size() != expected) {
    raise_error(PyExc_ValueError,
                str_cat("Data size ", x.size(), " doesn't match n_samples * n_features (", expected, ")"));
  }
  return {std::move(config), std::move(x), std::move(y), n_samples, n_features};
}

// A NaN or infinite regression target would turn every mean and variance it enters into NaN or
// infinity: refused with ValueError naming its row, before anything grows. (The core stops on it
// too, as a broken precondition.) Classification labels are truncated to classes and isolation
// trees read no labels, so only regression looks.
void refuse_non_finite_targets(const TreeConfig& config, const NdArray<double>& labels, std::uint64_t n_samples) {
  if (config.task_type != TaskType::Regression) return;
  if (std::optional<std::string> refusal = non_finite_target(labels.as_slice_unchecked(), n_samples)) {
    raise_error(PyExc_ValueError, *refusal);
  }
}

// The converted arguments of the prediction methods: the data and the number of rows.
std::pair<NdArray<double>, std::uint64_t> predict_arguments(const char* function, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"data", "n_samples"};
  auto [data_obj, samples_obj] = py::bind(function, kParams, 2, call);
  ArrayLike data = convert("data", data_obj, to_array_like);
  const std::uint64_t n_samples = convert("n_samples", samples_obj, to_u64);
  return {std::move(data).into_ndarray(), n_samples};
}

// ---- Tree ----

Ref tree_fit(PyObject*, const CallArgs& call) {
  FitArguments<TreeConfig> args = fit_arguments<TreeConfig>("fit", tree_config_type(), call);
  refuse_non_finite_targets(args.config, args.labels, args.n_samples);
  const TrainingData data(args.config, args.data.as_slice_unchecked(), args.labels.as_slice_unchecked(), args.n_samples,
                          args.n_features, false);
  TreeBuilder builder(args.config, data, Generator::from_seed(args.config.seed));
  std::vector<std::uint64_t> rows(args.n_samples);
  std::iota(rows.begin(), rows.end(), std::uint64_t{0});
  return new_boxed<PyTree>(tree_type(), builder.build_with_indices(std::move(rows)));
}

template <OwnedVec<double> (Tree::*Predict)(std::span<const double>, std::size_t) const>
Ref tree_predict_with(PyObject* self, const CallArgs& call, const char* function) {
  auto [data, n_samples] = predict_arguments(function, call);
  return numpy_vector(read_boxed<PyTree>(self, [&](const Tree& tree) {
    return (tree.*Predict)(data.as_slice_unchecked(), n_samples);
  }));
}

Ref tree_predict(PyObject* self, const CallArgs& call) {
  return tree_predict_with<&Tree::predict_values>(self, call, "predict");
}
Ref tree_predict_path_lengths(PyObject* self, const CallArgs& call) {
  return tree_predict_with<&Tree::predict_path_lengths>(self, call, "predict_path_lengths");
}
Ref tree_predict_anomaly_scores(PyObject* self, const CallArgs& call) {
  return tree_predict_with<&Tree::predict_anomaly_scores>(self, call, "predict_anomaly_scores");
}

Ref tree_n_nodes(PyObject* self) { return py_unsigned(read_boxed<PyTree>(self, [](const Tree& t) { return t.n_nodes(); })); }
Ref tree_n_features(PyObject* self) {
  return py_unsigned(read_boxed<PyTree>(self, [](const Tree& t) { return t.n_features; }));
}
Ref tree_max_depth_reached(PyObject* self) {
  return py_unsigned(read_boxed<PyTree>(self, [](const Tree& t) { return t.max_depth_reached; }));
}
Ref tree_n_training_samples(PyObject* self) {
  return py_unsigned(read_boxed<PyTree>(self, [](const Tree& t) { return t.n_training_samples; }));
}

PyObject* tree_repr(PyObject* self) noexcept {
  return entry<PyObject*>(nullptr, [&] {
    return py_text(read_boxed<PyTree>(self, [](const Tree& t) {
             return str_cat("Tree(n_nodes=", t.n_nodes(), ", n_features=", t.n_features,
                            ", max_depth=", t.max_depth_reached, ", task_type=", display_text(t.task_type), ")");
           }))
        .release();
  });
}

PyMethodDef g_tree_methods[] = {
    {"fit", fastcall_function<tree_fit>(), kFastcall | METH_STATIC, "fit(config, data, labels, n_samples, n_features)\n--\n\n"},
    {"predict", fastcall_function<tree_predict>(), kFastcall, "predict($self, data, n_samples)\n--\n\n"},
    {"predict_path_lengths", fastcall_function<tree_predict_path_lengths>(), kFastcall,
     "predict_path_lengths($self, data, n_samples)\n--\n\n"},
    {"predict_anomaly_scores", fastcall_function<tree_predict_anomaly_scores>(), kFastcall,
     "predict_anomaly_scores($self, data, n_samples)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_tree_properties[] = {
    {"n_nodes", getter<tree_n_nodes>, nullptr, nullptr, nullptr},
    {"n_features", getter<tree_n_features>, nullptr, nullptr, nullptr},
    {"max_depth_reached", getter<tree_max_depth_reached>, nullptr, nullptr, nullptr},
    {"n_training_samples", getter<tree_n_training_samples>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_tree_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(tree_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<PyTree>)},
};

ClassObject g_tree_class([] {
  return ClassSpec{
      "builtins.Tree",  nullptr,         static_cast<int>(sizeof(PyTree)), Py_TPFLAGS_DISALLOW_INSTANTIATION,
      {g_tree_slots},   g_tree_methods,  g_tree_properties,
  };
});

// ---- Ensemble ----

Ref ensemble_fit(PyObject*, const CallArgs& call) {
  FitArguments<EnsembleConfig> args = fit_arguments<EnsembleConfig>("fit", ensemble_config_type(), call);
  // Without trees there is nothing to vote, average or score with: every prediction would be made up.
  if (args.config.n_trees == 0) raise_error(PyExc_ValueError, "n_trees must be at least 1");
  refuse_non_finite_targets(args.config.tree_config, args.labels, args.n_samples);
  return new_boxed<PyEnsemble>(ensemble_type(),
                                Ensemble::fit(args.config, args.data.as_slice_unchecked(),
                                              args.labels.as_slice_unchecked(), args.n_samples, args.n_features));
}

Ref ensemble_predict(PyObject* self, const CallArgs& call) {
  auto [data, n_samples] = predict_arguments("predict", call);
  return numpy_vector(
      read_boxed<PyEnsemble>(self, [&](const Ensemble& e) { return e.predict(data.as_slice_unchecked(), n_samples); }));
}

Ref ensemble_n_trees(PyObject* self) {
  return py_unsigned(read_boxed<PyEnsemble>(self, [](const Ensemble& e) { return e.trees().size(); }));
}
Ref ensemble_n_training_samples(PyObject* self) {
  return py_unsigned(read_boxed<PyEnsemble>(self, [](const Ensemble& e) { return e.n_training_samples(); }));
}

PyObject* ensemble_repr(PyObject* self) noexcept {
  return entry<PyObject*>(nullptr, [&] {
    return py_text(read_boxed<PyEnsemble>(self, [](const Ensemble& e) {
             return str_cat("Ensemble(n_trees=", e.trees().size(), ", n_training_samples=", e.n_training_samples(), ")");
           }))
        .release();
  });
}

PyMethodDef g_ensemble_methods[] = {
    {"fit", fastcall_function<ensemble_fit>(), kFastcall | METH_STATIC,
     "fit(config, data, labels, n_samples, n_features)\n--\n\n"},
    {"predict", fastcall_function<ensemble_predict>(), kFastcall, "predict($self, data, n_samples)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_ensemble_properties[] = {
    {"n_trees", getter<ensemble_n_trees>, nullptr, nullptr, nullptr},
    {"n_training_samples", getter<ensemble_n_training_samples>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_ensemble_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(ensemble_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<PyEnsemble>)},
};

ClassObject g_ensemble_class([] {
  return ClassSpec{
      "builtins.Ensemble",  nullptr,             static_cast<int>(sizeof(PyEnsemble)), Py_TPFLAGS_DISALLOW_INSTANTIATION,
      {g_ensemble_slots},   g_ensemble_methods,  g_ensemble_properties,
  };
});

}  // namespace

PyTypeObject* tree_type() { return g_tree_class.get(); }
PyTypeObject* ensemble_type() { return g_ensemble_class.get(); }

}  // namespace marrowdale::py::ensemble
