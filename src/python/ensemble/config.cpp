// The enumeration classes TaskType, SplitCriterion and SplitGeometry, and the settings classes
// TreeConfig and EnsembleConfig with their constructors, presets, properties and reprs.
//
// Arguments are converted in signature order; a count or seed is any integer index in [0, 2^64)
// (a negative one raises OverflowError unchanged), an enumeration argument must be an object of its
// class. Settings are copied in and out: nothing keeps a reference to a configuration object.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "python/bind/args.hpp"
#include "python/bind/boxed.hpp"
#include "python/bind/types.hpp"
#include "python/ensemble/classes.hpp"
#include "python/interop/converters.hpp"

namespace marrowdale::py::ensemble {

namespace {

// ---- enumeration classes ----

extern ClassObject g_task_type_class;
// The three class objects are declared before they are defined because the factory tables below
// take them as template arguments, while the class specs further down point back at those tables.
extern ClassObject g_split_criterion_class;
extern ClassObject g_split_geometry_class;

// These are the texts the repr slot of each enumeration class shows; keep each entry in the order
// the factories below list their variants.
constexpr std::array<const char*, 3> kTaskTypeReprs{"TaskType.CLASSIFICATION", "TaskType.REGRESSION",
                                                   "TaskType.ANOMALY_DETECTION"};
constexpr std::array<const char*, 4> kCriterionReprs{"SplitCriterion.GINI", "SplitCriterion.ENTROPY",
                                                    "SplitCriterion.MSE", "SplitCriterion.RANDOM"};
constexpr std::array<const char*, 2> kGeometryReprs{"SplitGeometry.AXIS", "SplitGeometry.RANDOM_PROJECTION"};

// Builds a static, argument-free method whose function is enum_factory fixed to one class and one
// variant, with the variant's value cast to a byte. For example, factory<g_task_type_class,
// TaskType::Regression>("regression", ...) gives TaskType.regression(), which returns a TaskType
// object holding Regression's value.
template <ClassObject& Class, auto Variant>
PyMethodDef factory(const char* name, const char* doc) {
  return {name, enum_factory<Class, static_cast<std::uint8_t>(Variant)>, METH_NOARGS | METH_STATIC, doc};
}

// Each PyMethodDef table ends in an all-null entry, which is how CPython finds its end.
PyMethodDef g_task_type_factories[] = {
    factory<g_task_type_class, TaskType::Classification>("classification", "classification()\n--\n\n"),
    factory<g_task_type_class, TaskType::Regression>("regression", "regression()\n--\n\n"),
    factory<g_task_type_class, TaskType::AnomalyDetection>("anomaly_detection", "anomaly_detection()\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_criterion_factories[] = {
    factory<g_split_criterion_class, SplitCriterion::Gini>("gini", "gini()\n--\n\n"),
    factory<g_split_criterion_class, SplitCriterion::Entropy>("entropy", "entropy()\n--\n\n"),
    factory<g_split_criterion_class, SplitCriterion::Mse>("mse", "mse()\n--\n\n"),
    factory<g_split_criterion_class, SplitCriterion::Random>("random", "random()\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_geometry_factories[] = {
    factory<g_split_geometry_class, SplitGeometry::Axis>("axis", "axis()\n--\n\n"),
    factory<g_split_geometry_class, SplitGeometry::RandomProjection>("random_projection",
                                                                     "random_projection()\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// All three enumeration classes share the PyEnumValue layout and its deallocator; only the repr
// table differs between them.
const PyType_Slot g_task_type_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(enum_repr<kTaskTypeReprs>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<PyEnumValue>)},
};
const PyType_Slot g_criterion_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(enum_repr<kCriterionReprs>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<PyEnumValue>)},
};
const PyType_Slot g_geometry_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(enum_repr<kGeometryReprs>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<PyEnumValue>)},
};

// Each spec is supplied as a lambda, and the type object is reached through get(), as the
// accessors at the end of the file do.
ClassObject g_task_type_class(
    [] { return enum_class_spec("builtins.TaskType", g_task_type_factories, g_task_type_slots); });
ClassObject g_split_criterion_class(
    [] { return enum_class_spec("builtins.SplitCriterion", g_criterion_factories, g_criterion_slots); });
ClassObject g_split_geometry_class(
    [] { return enum_class_spec("builtins.SplitGeometry", g_geometry_factories, g_geometry_slots); });

// enum_value is given the class so it can check the argument against it; the stored byte is then
// cast back to the core enumeration.
TaskType to_task_type(PyObject* obj) { return static_cast<TaskType>(enum_value(obj, g_task_type_class.get())); }
SplitCriterion to_criterion(PyObject* obj) {
  return static_cast<SplitCriterion>(enum_value(obj, g_split_criterion_class.get()));
}
SplitGeometry to_geometry(PyObject* obj) {
  return static_cast<SplitGeometry>(enum_value(obj, g_split_geometry_class.get()));
}

// ---- shared converters and texts ----

// Omitted or None: absent; otherwise a count.
std::optional<std::uint64_t> to_optional_u64(PyObject* obj) {
  // Omitted or None means absent, so assigning None to an optional property through the setters
  // below clears the limit.
  if (is_omitted_or_none(obj)) return std::nullopt;
  return to_u64(obj);
}

// Only a missing argument (a null pointer) takes the fallback. An explicit None goes to to_u64
// like any other value, unlike optional_arg, which treats None as absent.
std::uint64_t u64_or(const char* name, PyObject* obj, std::uint64_t fallback) {
  return obj ? convert(name, obj, to_u64) : fallback;
}

// convert receives the parameter name so that a failure can name the offending argument.
template <class Value, class Converter>
std::optional<Value> optional_arg(const char* name, PyObject* obj, Converter&& converter) {
  if (is_omitted_or_none(obj)) return std::nullopt;
  return convert(name, obj, converter);
}

// "None", or "Some(n)".
std::string optional_text(const std::optional<std::uint64_t>& v) {
  // For example, 8 gives "Some(8)", and an absent value gives "None".
  return v ? str_cat("Some(", *v, ")") : std::string("None");
}

// An absent value becomes a borrowed reference to Py_None, so the property reads None.
Ref py_optional_u64(const std::optional<std::uint64_t>& v) { return v ? py_unsigned(*v) : Ref::borrow(Py_None); }

// ---- TreeConfig ----

Ref tree_config_new(PyTypeObject* type, const CallArgs& call) {
  // The order here is the positional order. The 1 passed to bind means only the first parameter,
  // task_type, is required; the other ten may be omitted.
  static constexpr std::array<const char*, 11> kParams{
      "task_type", "n_classes", "max_depth", "min_samples_split", "min_samples_leaf", "max_features",
      "criterion", "seed",      "split_geometry", "projection_type", "projection_density"};
  auto [task_obj, classes_obj, depth_obj, split_obj, leaf_obj, features_obj, criterion_obj, seed_obj, geometry_obj,
        projection_obj, density_obj] = py::bind("TreeConfig", kParams, 1, call);
  // TreeSettings holds optional criterion and geometry, while TreeConfig holds them as plain
  // values (the repr and getters below read them directly), so resolve() must settle these before
  // the object is boxed. The fallbacks 2, 2, 1 and 0 match the class docstring.
  TreeSettings settings;
  settings.task_type = convert("task_type", task_obj, to_task_type);
  settings.n_classes = u64_or("n_classes", classes_obj, 2);
  settings.max_depth = optional_arg<std::uint64_t>("max_depth", depth_obj, to_u64);
  settings.min_samples_split = u64_or("min_samples_split", split_obj, 2);
  settings.min_samples_leaf = u64_or("min_samples_leaf", leaf_obj, 1);
  settings.max_features = optional_arg<std::uint64_t>("max_features", features_obj, to_u64);
  settings.criterion = optional_arg<SplitCriterion>("criterion", criterion_obj, to_criterion);
  settings.seed = u64_or("seed", seed_obj, 0);
  settings.split_geometry = optional_arg<SplitGeometry>("split_geometry", geometry_obj, to_geometry);
  // projection_type is written only when given; otherwise the TreeSettings default stays in place
  // for resolve().
  const std::optional<std::string> projection = convert("projection_type", projection_obj, to_optional_str);
  if (projection) settings.projection_type = *projection;
  settings.projection_density = optional_arg<double>("projection_density", density_obj, to_f64);
  // Only the resolved TreeConfig is stored in the box; the TreeSettings are not kept.
  return new_boxed<PyTreeConfig>(type, settings.resolve());
}

// The first parameter receives the class object, which static methods do not use. All fields
// except n_classes come from the core's classification preset.
Ref tree_config_classification(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"n_classes"};
  auto [classes_obj] = py::bind("classification", kParams, 1, call);
  return new_boxed<PyTreeConfig>(tree_config_type(), TreeConfig::classification(convert("n_classes", classes_obj, to_u64)));
}

// The regression preset takes no arguments, so it goes through the noargs wrapper.
Ref tree_config_regression(PyObject*) { return new_boxed<PyTreeConfig>(tree_config_type(), TreeConfig::regression()); }

// max_samples is required and is passed directly to the core's isolation preset.
Ref tree_config_isolation(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"max_samples"};
  auto [samples_obj] = py::bind("isolation", kParams, 1, call);
  return new_boxed<PyTreeConfig>(tree_config_type(), TreeConfig::isolation(convert("max_samples", samples_obj, to_u64)));
}

// entry runs the body and, if anything throws, returns the given nullptr with the Python error
// set, as tp_repr expects. The config is copied out under read_boxed before formatting. n_classes
// and the projection fields are not shown.
PyObject* tree_config_repr(PyObject* self) noexcept {
  return entry<PyObject*>(nullptr, [&] {
    const TreeConfig c = read_boxed<PyTreeConfig>(self, [](const TreeConfig& v) { return v; });
    return py_text(str_cat("TreeConfig(task_type=", display_text(c.task_type), ", max_depth=", optional_text(c.max_depth),
                        ", min_samples_split=", c.min_samples_split, ", min_samples_leaf=", c.min_samples_leaf,
                        ", max_features=", optional_text(c.max_features), ", criterion=", display_text(c.criterion),
                        ", split_geometry=", display_text(c.split_geometry), ", seed=", c.seed, ")"))
        .release();
  });
}

// Each getter copies a single field out under read_boxed and converts the copy to a new Python
// object.
Ref get_max_depth(PyObject* self) {
  return py_optional_u64(read_boxed<PyTreeConfig>(self, [](const TreeConfig& c) { return c.max_depth; }));
}
Ref get_min_samples_split(PyObject* self) {
  return py_unsigned(read_boxed<PyTreeConfig>(self, [](const TreeConfig& c) { return c.min_samples_split; }));
}
Ref get_min_samples_leaf(PyObject* self) {
  return py_unsigned(read_boxed<PyTreeConfig>(self, [](const TreeConfig& c) { return c.min_samples_leaf; }));
}
Ref get_max_features(PyObject* self) {
  return py_optional_u64(read_boxed<PyTreeConfig>(self, [](const TreeConfig& c) { return c.max_features; }));
}
Ref get_tree_seed(PyObject* self) {
  return py_unsigned(read_boxed<PyTreeConfig>(self, [](const TreeConfig& c) { return c.seed; }));
}
Ref get_split_geometry(PyObject* self) {
  const SplitGeometry g = read_boxed<PyTreeConfig>(self, [](const TreeConfig& c) { return c.split_geometry; });
  return new_enum_value(g_split_geometry_class.get(), static_cast<std::uint8_t>(g));
}

// set_field converts the value with the given converter and then writes it through the lambda.
// Setters store values as given and do not run resolve() again.
void set_max_depth(PyObject* self, PyObject* value) {
  set_field<PyTreeConfig>(self, value, to_optional_u64, [](TreeConfig& c, auto v) { c.max_depth = v; });
}
void set_min_samples_split(PyObject* self, PyObject* value) {
  set_field<PyTreeConfig>(self, value, to_u64, [](TreeConfig& c, auto v) { c.min_samples_split = v; });
}
void set_min_samples_leaf(PyObject* self, PyObject* value) {
  set_field<PyTreeConfig>(self, value, to_u64, [](TreeConfig& c, auto v) { c.min_samples_leaf = v; });
}
void set_max_features(PyObject* self, PyObject* value) {
  set_field<PyTreeConfig>(self, value, to_optional_u64, [](TreeConfig& c, auto v) { c.max_features = v; });
}
void set_tree_seed(PyObject* self, PyObject* value) {
  set_field<PyTreeConfig>(self, value, to_u64, [](TreeConfig& c, auto v) { c.seed = v; });
}
// Only the geometry changes; the projection type stays as resolved when the object was built.
void set_split_geometry(PyObject* self, PyObject* value) {
  set_field<PyTreeConfig>(self, value, to_geometry, [](TreeConfig& c, auto v) { c.split_geometry = v; });
}

// The presets are static methods, called on the class, and each returns a new TreeConfig.
PyMethodDef g_tree_config_methods[] = {
    {"classification", fastcall_function<tree_config_classification>(), kFastcall | METH_STATIC,
     "classification(n_classes)\n--\n\n"},
    {"regression", noargs<tree_config_regression>, METH_NOARGS | METH_STATIC, "regression()\n--\n\n"},
    {"isolation", fastcall_function<tree_config_isolation>(), kFastcall | METH_STATIC, "isolation(max_samples)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Only these six fields can be read or assigned from Python; task_type, n_classes, criterion and
// the projection settings can only be set at construction.
PyGetSetDef g_tree_config_properties[] = {
    {"max_depth", getter<get_max_depth>, setter<set_max_depth>, nullptr, nullptr},
    {"min_samples_split", getter<get_min_samples_split>, setter<set_min_samples_split>, nullptr, nullptr},
    {"min_samples_leaf", getter<get_min_samples_leaf>, setter<set_min_samples_leaf>, nullptr, nullptr},
    {"max_features", getter<get_max_features>, setter<set_max_features>, nullptr, nullptr},
    {"seed", getter<get_tree_seed>, setter<set_tree_seed>, nullptr, nullptr},
    {"split_geometry", getter<get_split_geometry>, setter<set_split_geometry>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Construction goes only through tp_new via the constructor wrapper; no tp_init slot is installed.
const PyType_Slot g_tree_config_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<tree_config_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(tree_config_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<PyTreeConfig>)},
};

// The fields are, in order: name, docstring, instance size, extra flags (none), slots, methods and
// properties. The "--\n\n" after the signature line lets CPython expose it as the text signature.
ClassObject g_tree_config_class([] {
  return ClassSpec{
      "builtins.TreeConfig",
      "TreeConfig(task_type, n_classes=2, max_depth=None, min_samples_split=2, min_samples_leaf=1, "
      "max_features=None, criterion=None, seed=0, split_geometry=None, projection_type=None, "
      "projection_density=None)\n--\n\n",
      static_cast<int>(sizeof(PyTreeConfig)),
      0,
      {std::span<const PyType_Slot>(g_tree_config_slots)},
      g_tree_config_methods,
      g_tree_config_properties,
  };
});

// ---- EnsembleConfig ----

Ref ensemble_config_new(PyTypeObject* type, const CallArgs& call) {
  // The 2 passed to bind makes n_trees and tree_config required, matching the class docstring.
  static constexpr std::array<const char*, 5> kParams{"n_trees", "tree_config", "bootstrap", "max_samples", "seed"};
  auto [trees_obj, tree_config_obj, bootstrap_obj, samples_obj, seed_obj] = py::bind("EnsembleConfig", kParams, 2, call);
  EnsembleConfig config;
  config.n_trees = convert("n_trees", trees_obj, to_u64);
  // copy_boxed checks the object against the TreeConfig type and copies its value, so later edits
  // to the passed TreeConfig do not change this one.
  config.tree_config = convert("tree_config", tree_config_obj,
                               [](PyObject* obj) { return copy_boxed<PyTreeConfig>(obj, tree_config_type()); });
  // An omitted bootstrap defaults to true. An explicit None is handed to to_flag rather than
  // treated as omitted.
  config.bootstrap = bootstrap_obj ? convert("bootstrap", bootstrap_obj, to_flag) : true;
  config.max_samples = optional_arg<std::uint64_t>("max_samples", samples_obj, to_u64);
  // The default seed here is 42, unlike TreeConfig's default of 0.
  config.seed = u64_or("seed", seed_obj, 42);
  // The config is stored as built, with no resolve step. An n_trees of 0 is accepted here and only
  // refused when Ensemble.fit runs.
  return new_boxed<PyEnsembleConfig>(type, config);
}

// bind reports errors under the preset's Python name, random_forest_classifier; both arguments are
// required.
Ref ensemble_config_classifier(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"n_trees", "n_classes"};
  auto [trees_obj, classes_obj] = py::bind("random_forest_classifier", kParams, 2, call);
  const std::uint64_t n_trees = convert("n_trees", trees_obj, to_u64);
  const std::uint64_t n_classes = convert("n_classes", classes_obj, to_u64);
  return new_boxed<PyEnsembleConfig>(ensemble_config_type(), EnsembleConfig::random_forest_classifier(n_trees, n_classes));
}

// n_trees is the only argument and is required.
Ref ensemble_config_regressor(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 1> kParams{"n_trees"};
  auto [trees_obj] = py::bind("random_forest_regressor", kParams, 1, call);
  return new_boxed<PyEnsembleConfig>(ensemble_config_type(),
                                      EnsembleConfig::random_forest_regressor(convert("n_trees", trees_obj, to_u64)));
}

// Both arguments are required; the tree settings come from the core's isolation_forest preset.
Ref ensemble_config_isolation(PyObject*, const CallArgs& call) {
  static constexpr std::array<const char*, 2> kParams{"n_trees", "max_samples"};
  auto [trees_obj, samples_obj] = py::bind("isolation_forest", kParams, 2, call);
  const std::uint64_t n_trees = convert("n_trees", trees_obj, to_u64);
  const std::uint64_t max_samples = convert("max_samples", samples_obj, to_u64);
  return new_boxed<PyEnsembleConfig>(ensemble_config_type(), EnsembleConfig::isolation_forest(n_trees, max_samples));
}

// The repr prints bootstrap in lowercase and leaves out tree_config, for example
// "EnsembleConfig(n_trees=100, bootstrap=true, max_samples=None, seed=42)".
PyObject* ensemble_config_repr(PyObject* self) noexcept {
  return entry<PyObject*>(nullptr, [&] {
    const EnsembleConfig c = read_boxed<PyEnsembleConfig>(self, [](const EnsembleConfig& v) { return v; });
    return py_text(str_cat("EnsembleConfig(n_trees=", c.n_trees, ", bootstrap=", c.bootstrap ? "true" : "false",
                        ", max_samples=", optional_text(c.max_samples), ", seed=", c.seed, ")"))
        .release();
  });
}

Ref get_n_trees(PyObject* self) {
  return py_unsigned(read_boxed<PyEnsembleConfig>(self, [](const EnsembleConfig& c) { return c.n_trees; }));
}
// Ref::check turns a null result from PyBool_FromLong into a raised error.
Ref get_bootstrap(PyObject* self) {
  return Ref::check(
      PyBool_FromLong(read_boxed<PyEnsembleConfig>(self, [](const EnsembleConfig& c) { return c.bootstrap; })));
}
Ref get_max_samples(PyObject* self) {
  return py_optional_u64(read_boxed<PyEnsembleConfig>(self, [](const EnsembleConfig& c) { return c.max_samples; }));
}
Ref get_ensemble_seed(PyObject* self) {
  return py_unsigned(read_boxed<PyEnsembleConfig>(self, [](const EnsembleConfig& c) { return c.seed; }));
}

// Any count is accepted here, including 0; the check for at least one tree happens at fit time.
void set_n_trees(PyObject* self, PyObject* value) {
  set_field<PyEnsembleConfig>(self, value, to_u64, [](EnsembleConfig& c, auto v) { c.n_trees = v; });
}
void set_bootstrap(PyObject* self, PyObject* value) {
  set_field<PyEnsembleConfig>(self, value, to_flag, [](EnsembleConfig& c, auto v) { c.bootstrap = v; });
}
void set_max_samples(PyObject* self, PyObject* value) {
  set_field<PyEnsembleConfig>(self, value, to_optional_u64, [](EnsembleConfig& c, auto v) { c.max_samples = v; });
}
void set_ensemble_seed(PyObject* self, PyObject* value) {
  set_field<PyEnsembleConfig>(self, value, to_u64, [](EnsembleConfig& c, auto v) { c.seed = v; });
}

// These presets take the place of building a TreeConfig by hand; each returns a new
// EnsembleConfig.
PyMethodDef g_ensemble_config_methods[] = {
    {"random_forest_classifier", fastcall_function<ensemble_config_classifier>(), kFastcall | METH_STATIC,
     "random_forest_classifier(n_trees, n_classes)\n--\n\n"},
    {"random_forest_regressor", fastcall_function<ensemble_config_regressor>(), kFastcall | METH_STATIC,
     "random_forest_regressor(n_trees)\n--\n\n"},
    {"isolation_forest", fastcall_function<ensemble_config_isolation>(), kFastcall | METH_STATIC,
     "isolation_forest(n_trees, max_samples)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The nested tree_config has no property, so it cannot be read or replaced after construction.
PyGetSetDef g_ensemble_config_properties[] = {
    {"n_trees", getter<get_n_trees>, setter<set_n_trees>, nullptr, nullptr},
    {"bootstrap", getter<get_bootstrap>, setter<set_bootstrap>, nullptr, nullptr},
    {"max_samples", getter<get_max_samples>, setter<set_max_samples>, nullptr, nullptr},
    {"seed", getter<get_ensemble_seed>, setter<set_ensemble_seed>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// As with TreeConfig, only tp_new constructs, and the repr and dealloc are specific to this box
// type.
const PyType_Slot g_ensemble_config_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constructor<ensemble_config_new>)},
    {Py_tp_repr, reinterpret_cast<void*>(ensemble_config_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<PyEnsembleConfig>)},
};

// The docstring's defaults (bootstrap=True, seed=42) match the fallbacks in ensemble_config_new.
ClassObject g_ensemble_config_class([] {
  return ClassSpec{
      "builtins.EnsembleConfig",
      "EnsembleConfig(n_trees, tree_config, bootstrap=True, max_samples=None, seed=42)\n--\n\n",
      static_cast<int>(sizeof(PyEnsembleConfig)),
      0,
      {std::span<const PyType_Slot>(g_ensemble_config_slots)},
      g_ensemble_config_methods,
      g_ensemble_config_properties,
  };
});

}  // namespace

// These accessors give other files the type objects; models.cpp uses the two config types to check
// the argument passed to fit.
PyTypeObject* task_type_type() { return g_task_type_class.get(); }
PyTypeObject* split_criterion_type() { return g_split_criterion_class.get(); }
PyTypeObject* split_geometry_type() { return g_split_geometry_class.get(); }
PyTypeObject* tree_config_type() { return g_tree_config_class.get(); }
PyTypeObject* ensemble_config_type() { return g_ensemble_config_class.get(); }

}  // namespace marrowdale::py::ensemble
