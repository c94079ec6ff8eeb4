"""The tree-ensemble settings classes: TaskType, SplitCriterion, SplitGeometry, TreeConfig and
EnsembleConfig, with their factories, presets, reprs, properties and argument errors, and where the
tree-ensemble classes sit in the module."""

import inspect

import numpy as np
import pytest

import marrowdale._core as _core
from support import exact

TaskType = _core.TaskType
SplitCriterion = _core.SplitCriterion
SplitGeometry = _core.SplitGeometry
TreeConfig = _core.TreeConfig
EnsembleConfig = _core.EnsembleConfig

TREE_CLASSES = ["TaskType", "SplitCriterion", "SplitGeometry", "TreeConfig", "Tree", "EnsembleConfig", "Ensemble"]


def tree_repr(task, max_depth, split, leaf, features, criterion, geometry, seed):
    return (
        f"TreeConfig(task_type={task}, max_depth={max_depth}, min_samples_split={split}, "
        f"min_samples_leaf={leaf}, max_features={features}, criterion={criterion}, "
        f"split_geometry={geometry}, seed={seed})"
    )


# ---- module placement ----


def test_tree_classes_close_the_module_all_in_order():
    assert _core.__all__[-7:] == TREE_CLASSES
    assert _core.__all__.index("marrowdale._core.spatial") < _core.__all__.index("TaskType")


@pytest.mark.parametrize("name", TREE_CLASSES)
def test_tree_classes_report_builtins_and_cannot_be_subclassed(name):
    cls = getattr(_core, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["TaskType", "SplitCriterion", "SplitGeometry", "Tree", "Ensemble"])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(_core, name)()


# ---- enumerations ----


@pytest.mark.parametrize(
    "cls, factory, text",
    [
        (TaskType, "classification", "TaskType.CLASSIFICATION"),
        (TaskType, "regression", "TaskType.REGRESSION"),
        (TaskType, "anomaly_detection", "TaskType.ANOMALY_DETECTION"),
        (SplitCriterion, "gini", "SplitCriterion.GINI"),
        (SplitCriterion, "entropy", "SplitCriterion.ENTROPY"),
        (SplitCriterion, "mse", "SplitCriterion.MSE"),
        (SplitCriterion, "random", "SplitCriterion.RANDOM"),
        (SplitGeometry, "axis", "SplitGeometry.AXIS"),
        (SplitGeometry, "random_projection", "SplitGeometry.RANDOM_PROJECTION"),
    ],
)
def test_enumeration_factories(cls, factory, text):
    make = getattr(cls, factory)
    a, b = make(), make()
    assert type(a) is cls
    assert repr(a) == str(a) == text
    assert a != b and a == a  # equality is identity
    assert make.__text_signature__ == "()" and not make.__doc__


def test_enumerations_have_no_docstring_and_no_instance_dict():
    for cls in (TaskType, SplitCriterion, SplitGeometry):
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            cls.classification = 1
    with pytest.raises(AttributeError):
        TaskType.regression().x = 1


# ---- TreeConfig ----


def test_tree_config_signature():
    assert TreeConfig.__doc__ == ""
    assert str(inspect.signature(TreeConfig)) == (
        "(task_type, n_classes=2, max_depth=None, min_samples_split=2, min_samples_leaf=1, "
        "max_features=None, criterion=None, seed=0, split_geometry=None, projection_type=None, "
        "projection_density=None)"
    )


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: TreeConfig(TaskType.classification()),
         tree_repr("Classification", "None", 2, 1, "None", "Gini", "Axis", 0)),
        (lambda: TreeConfig(TaskType.regression()), tree_repr("Regression", "None", 2, 1, "None", "Mse", "Axis", 0)),
        (lambda: TreeConfig(TaskType.anomaly_detection()),
         tree_repr("AnomalyDetection", "None", 2, 1, "None", "Random", "Axis", 0)),
        (lambda: TreeConfig(TaskType.regression(), criterion=SplitCriterion.entropy()),
         tree_repr("Regression", "None", 2, 1, "None", "Entropy", "Axis", 0)),
        (lambda: TreeConfig(TaskType.regression(), criterion=SplitCriterion.gini()),
         tree_repr("Regression", "None", 2, 1, "None", "Gini", "Axis", 0)),
        (lambda: TreeConfig(TaskType.classification(), 3, 7, 4, 2, 5, SplitCriterion.entropy(), 9,
                            SplitGeometry.random_projection(), "sparse", 0.05),
         tree_repr("Classification", "Some(7)", 4, 2, "Some(5)", "Entropy", "RandomProjection", 9)),
        (lambda: TreeConfig(task_type=TaskType.classification(), max_depth=None, max_features=None, criterion=None,
                            split_geometry=None, projection_type=None, projection_density=None),
         tree_repr("Classification", "None", 2, 1, "None", "Gini", "Axis", 0)),
        (lambda: TreeConfig(TaskType.classification(), min_samples_split=0, min_samples_leaf=0, max_features=0),
         tree_repr("Classification", "None", 0, 0, "Some(0)", "Gini", "Axis", 0)),
        (lambda: TreeConfig.classification(3), tree_repr("Classification", "None", 2, 1, "None", "Gini", "Axis", 0)),
        (lambda: TreeConfig.regression(), tree_repr("Regression", "None", 2, 1, "None", "Mse", "Axis", 0)),
        (lambda: TreeConfig.isolation(256), tree_repr("AnomalyDetection", "Some(8)", 2, 1, "Some(1)", "Random", "Axis", 0)),
        (lambda: TreeConfig.isolation(257), tree_repr("AnomalyDetection", "Some(9)", 2, 1, "Some(1)", "Random", "Axis", 0)),
        (lambda: TreeConfig.isolation(max_samples=3),
         tree_repr("AnomalyDetection", "Some(2)", 2, 1, "Some(1)", "Random", "Axis", 0)),
        (lambda: TreeConfig.isolation(2), tree_repr("AnomalyDetection", "Some(1)", 2, 1, "Some(1)", "Random", "Axis", 0)),
        (lambda: TreeConfig.isolation(1), tree_repr("AnomalyDetection", "Some(0)", 2, 1, "Some(1)", "Random", "Axis", 0)),
        (lambda: TreeConfig.isolation(0), tree_repr("AnomalyDetection", "Some(0)", 2, 1, "Some(1)", "Random", "Axis", 0)),
    ],
)
def test_tree_config_resolution_and_presets(make, text):
    assert repr(make()) == text


@pytest.mark.parametrize(
    "name, signature",
    [("classification", "(n_classes)"), ("regression", "()"), ("isolation", "(max_samples)")],
)
def test_tree_config_factory_signatures(name, signature):
    assert str(inspect.signature(getattr(TreeConfig, name))) == signature


PROPERTY_WRITES = [
    # (property, value written, value read back, repr fragment or None)
    ("max_depth", 5, 5, "max_depth=Some(5)"),
    ("max_depth", None, None, "max_depth=None"),
    ("max_features", 3, 3, "max_features=Some(3)"),
    ("max_features", None, None, "max_features=None"),
    ("min_samples_split", 7, 7, "min_samples_split=7"),
    ("min_samples_leaf", 0, 0, "min_samples_leaf=0"),
    ("seed", 2**64 - 1, 2**64 - 1, f"seed={2**64 - 1}"),
    ("seed", np.uint64(12), 12, "seed=12"),
]


@pytest.mark.parametrize("name, value, read, fragment", PROPERTY_WRITES)
def test_tree_config_property_writes(name, value, read, fragment):
    config = TreeConfig(TaskType.classification(), max_depth=2, max_features=1)
    setattr(config, name, value)
    assert getattr(config, name) == read
    assert fragment in repr(config)


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("seed", -1, OverflowError, None),
        ("seed", 2**64, OverflowError, None),
        ("seed", None, TypeError, "argument 'value': "),
        ("seed", 1.5, TypeError, "argument 'value': "),
        ("min_samples_leaf", "3", TypeError, "argument 'value': "),
        ("max_depth", -2, OverflowError, None),
        ("split_geometry", SplitCriterion.gini(), TypeError,
         "argument 'value': 'SplitCriterion' object cannot be cast as 'SplitGeometry'"),
    ],
)
def test_tree_config_failed_writes_leave_the_field(name, value, error, message):
    config = TreeConfig(TaskType.classification(), seed=4, min_samples_leaf=2, max_depth=3)
    before = repr(config)
    with pytest.raises(error) as info:
        setattr(config, name, value)
    if message is None:
        assert not str(info.value).startswith("argument")  # the interpreter's own, unchanged
    else:
        assert str(info.value).startswith(message)
    assert repr(config) == before


@pytest.mark.parametrize("name", ["max_depth", "min_samples_split", "min_samples_leaf", "max_features", "seed",
                                  "split_geometry"])
def test_tree_config_properties_cannot_be_deleted(name):
    config = TreeConfig.classification(2)
    with pytest.raises(AttributeError, match=exact("can't delete attribute")):
        delattr(config, name)


def test_tree_config_has_no_other_properties():
    config = TreeConfig.classification(2)
    for name in ("task_type", "n_classes", "criterion", "projection_type"):
        assert not hasattr(config, name)


def test_split_geometry_reads_a_new_object_and_writes_only_the_geometry():
    config = TreeConfig.classification(2)
    a, b = config.split_geometry, config.split_geometry
    assert a is not b and repr(a) == repr(b) == "SplitGeometry.AXIS"
    config.split_geometry = SplitGeometry.random_projection()
    assert repr(config.split_geometry) == "SplitGeometry.RANDOM_PROJECTION"
    assert "split_geometry=RandomProjection" in repr(config)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"criterion": TaskType.classification()},
         "argument 'criterion': 'TaskType' object cannot be cast as 'SplitCriterion'"),
        ({"split_geometry": 1}, "argument 'split_geometry': 'int' object cannot be cast as 'SplitGeometry'"),
        ({"n_classes": None}, "argument 'n_classes': "),
        ({"seed": "1"}, "argument 'seed': "),
        ({"projection_type": 3}, "argument 'projection_type': "),
        ({"projection_density": "x"}, "argument 'projection_density': "),
    ],
)
def test_tree_config_argument_errors(kwargs, message):
    with pytest.raises(TypeError) as info:
        TreeConfig(TaskType.classification(), **kwargs)
    assert str(info.value).startswith(message)


def test_tree_config_call_errors():
    with pytest.raises(TypeError, match="task_type"):
        TreeConfig()
    with pytest.raises(TypeError):
        TreeConfig(TaskType.classification(), colour=1)
    with pytest.raises(TypeError):
        TreeConfig(*([TaskType.classification()] + [None] * 11))
    with pytest.raises(TypeError, match=exact("argument 'task_type': 'SplitGeometry' object cannot be cast as 'TaskType'")):
        TreeConfig(SplitGeometry.axis())
    with pytest.raises(OverflowError):
        TreeConfig(TaskType.classification(), n_classes=-1)


# ---- EnsembleConfig ----


def ensemble_repr(n_trees, bootstrap, max_samples, seed):
    return f"EnsembleConfig(n_trees={n_trees}, bootstrap={bootstrap}, max_samples={max_samples}, seed={seed})"


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: EnsembleConfig(10, TreeConfig.regression()), ensemble_repr(10, "true", "None", 42)),
        (lambda: EnsembleConfig(3, TreeConfig.regression(), False, 7, 1),
         ensemble_repr(3, "false", "Some(7)", 1)),
        (lambda: EnsembleConfig(n_trees=0, tree_config=TreeConfig.regression(), bootstrap=np.bool_(False),
                                max_samples=None, seed=0),
         ensemble_repr(0, "false", "None", 0)),
        (lambda: EnsembleConfig.random_forest_classifier(100, 3), ensemble_repr(100, "true", "None", 42)),
        (lambda: EnsembleConfig.random_forest_regressor(n_trees=5), ensemble_repr(5, "true", "None", 42)),
        (lambda: EnsembleConfig.isolation_forest(100, 256), ensemble_repr(100, "false", "Some(256)", 42)),
    ],
)
def test_ensemble_config_constructor_and_presets(make, text):
    assert repr(make()) == text


def test_ensemble_config_signatures():
    assert str(inspect.signature(EnsembleConfig)) == "(n_trees, tree_config, bootstrap=True, max_samples=None, seed=42)"
    assert str(inspect.signature(EnsembleConfig.random_forest_classifier)) == "(n_trees, n_classes)"
    assert str(inspect.signature(EnsembleConfig.random_forest_regressor)) == "(n_trees)"
    assert str(inspect.signature(EnsembleConfig.isolation_forest)) == "(n_trees, max_samples)"


def test_ensemble_config_copies_the_tree_config():
    tree_config = TreeConfig.regression()
    config = EnsembleConfig(10, tree_config)
    before = repr(config)
    tree_config.seed = 99
    tree_config.max_depth = 1
    assert repr(config) == before


@pytest.mark.parametrize(
    "name, value, read",
    [
        ("n_trees", 7, 7),
        ("bootstrap", False, False),
        ("bootstrap", np.bool_(True), True),
        ("max_samples", 256, 256),
        ("max_samples", None, None),
        ("seed", 0, 0),
    ],
)
def test_ensemble_config_property_writes(name, value, read):
    config = EnsembleConfig.isolation_forest(3, 16)
    setattr(config, name, value)
    assert getattr(config, name) == read
    assert type(getattr(config, name)) is type(read)


@pytest.mark.parametrize(
    "name, value, error",
    [("bootstrap", 1, TypeError), ("bootstrap", None, TypeError), ("n_trees", -1, OverflowError),
     ("max_samples", "a", TypeError), ("seed", 2**64, OverflowError)],
)
def test_ensemble_config_failed_writes(name, value, error):
    config = EnsembleConfig.random_forest_regressor(4)
    before = repr(config)
    with pytest.raises(error) as info:
        setattr(config, name, value)
    if error is TypeError:
        assert str(info.value).startswith("argument 'value': ")
    assert repr(config) == before
    with pytest.raises(AttributeError, match=exact("can't delete attribute")):
        delattr(config, name)


def test_ensemble_config_argument_errors():
    with pytest.raises(TypeError, match=exact("argument 'tree_config': 'TaskType' object cannot be cast as 'TreeConfig'")):
        EnsembleConfig(1, TaskType.regression())
    with pytest.raises(TypeError, match="^argument 'bootstrap': "):
        EnsembleConfig(1, TreeConfig.regression(), 1)
    with pytest.raises(TypeError):
        EnsembleConfig(1)
    assert not hasattr(EnsembleConfig.random_forest_regressor(1), "tree_config")
