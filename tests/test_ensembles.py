"""Random forests and isolation forests (Ensemble.fit, Ensemble.predict).

The sampling and seeding contract is checked by rebuilding an ensemble's trees one by one with
Tree.fit: tree i grows from seed + i over rows drawn (with our own Generator) from the same seed,
so the ensemble's votes, means and scores are recomputed here exactly. scikit-learn's forests are a
sanity oracle on its bundled datasets: the forests differ in their random draws (and our
regression forests try ceil(n_features / 3) features per split), so accuracies are compared within a
margin, not equal.
"""

import hashlib
import math

import numpy as np
import pytest

import marrowdale._core as _core
from support import exact, points, ref_sum

TaskType = _core.TaskType
TreeConfig = _core.TreeConfig
EnsembleConfig = _core.EnsembleConfig
Tree = _core.Tree
Ensemble = _core.Ensemble
PanicException = _core.PanicException
random_mod = getattr(_core, "marrowdale._core.random")


def c_of(n):
    if n < 2:
        return 0.0
    if n == 2:
        return 1.0
    h = math.log(n - 1.0) + 0.5772156649
    return (h + h) - ((n - 1.0) + (n - 1.0)) / n


def regression_data(seed=0, n=80, d=4):
    rng = np.random.default_rng(seed)
    x = rng.random((n, d))
    y = x[:, 0] * 3 + np.sin(6 * x[:, 1]) + rng.normal(scale=0.1, size=n)
    return x, y


def bootstrap_rows(seed, size, n):
    g = random_mod.seed(seed)
    return [int(v) for v in g.randint(0, n, [size])] if size else []


def shuffled_rows(seed, size, n):
    g = random_mod.seed(seed)
    rows = list(range(n))
    for j in range(size):
        s = j + int(g.randint(0, n - j, [1])[0])
        rows[j], rows[s] = rows[s], rows[j]
    return rows[:size]


def tree_on_rows(tree_config, seed, x, y, rows):
    tree_config.seed = seed
    xs = x[rows] if len(rows) else np.zeros((0, x.shape[1]))
    ys = y[rows] if y is not None and len(rows) else np.zeros(0)
    return Tree.fit(tree_config, xs, ys, len(rows), x.shape[1])


# ---- sampling and seeding contract ----


@pytest.mark.parametrize(
    "bootstrap, max_samples, draw",
    [(True, None, "bootstrap"), (True, 30, "bootstrap"), (False, 25, "shuffle"), (False, None, "all"),
     (False, 500, "all")],
)
def test_each_tree_grows_from_its_seed_over_its_drawn_rows(bootstrap, max_samples, draw):
    x, y = regression_data()
    n = len(x)
    tree_config = TreeConfig.regression()
    tree_config.max_features = 2  # set, so the ensemble keeps it
    config = EnsembleConfig(3, tree_config, bootstrap, max_samples, 7)
    forest = Ensemble.fit(config, x, y, n, 4)
    size = n if max_samples is None else min(n, max_samples)
    trees = []
    for i in range(3):
        seed = 7 + i
        rows = {"bootstrap": bootstrap_rows, "shuffle": shuffled_rows}.get(draw, lambda s, k, m: list(range(m)))(
            seed, size, n)
        trees.append(tree_on_rows(tree_config, seed, x, y, rows))
    probes = points(200, 4, seed=3)
    per_tree = [t.predict(probes, 200).tolist() for t in trees]
    expected = [ref_sum(col) / 3 for col in zip(*per_tree)]
    assert forest.predict(probes, 200).tolist() == expected


def test_tree_seeds_wrap_around():
    x, y = regression_data(1)
    tree_config = TreeConfig.regression()
    tree_config.max_features = 4
    forest = Ensemble.fit(EnsembleConfig(2, tree_config, False, None, 2**64 - 1), x, y, len(x), 4)
    trees = [tree_on_rows(tree_config, s, x, y, list(range(len(x)))) for s in (2**64 - 1, 0)]
    probes = points(100, 4, seed=4)
    a, b = (t.predict(probes, 100).tolist() for t in trees)
    assert forest.predict(probes, 100).tolist() == [ref_sum([u, v]) / 2 for u, v in zip(a, b)]


@pytest.mark.parametrize(
    "n_features, classification, regression",
    [(10, 4, 4), (2, 2, 1), (16, 4, 6), (1, 1, 1)],
)
def test_default_max_features_by_task(n_features, classification, regression):
    rng = np.random.default_rng(n_features)
    x = rng.random((60, n_features))
    y_cls = (x[:, 0] + x[:, -1] > 1).astype(float)
    y_reg = x.sum(axis=1)
    probes = rng.random((100, n_features))
    for task_config, y, k in ((TreeConfig.classification(2), y_cls, classification), (TreeConfig.regression(), y_reg,
                                                                                      regression)):
        forest = Ensemble.fit(EnsembleConfig(1, task_config, False, None, 5), x, y, 60, n_features)
        task_config.max_features = k
        tree = tree_on_rows(task_config, 5, x, y, list(range(60)))
        assert forest.predict(probes, 100).tolist() == tree.predict(probes, 100).tolist()


def test_votes_count_each_tree_and_ties_go_to_the_highest_class():
    rng = np.random.default_rng(8)
    x = rng.random((90, 3))
    y = np.floor(x[:, 0] * 4).clip(0, 3)
    tree_config = TreeConfig.classification(4)
    tree_config.max_depth = 2
    tree_config.max_features = 3
    forest = Ensemble.fit(EnsembleConfig(4, tree_config, True, None, 11), x, y, 90, 3)
    trees = [tree_on_rows(tree_config, 11 + i, x, y, bootstrap_rows(11 + i, 90, 90)) for i in range(4)]
    probes = rng.random((300, 3))
    per_tree = np.array([t.predict(probes, 300) for t in trees])
    expected = []
    for col in per_tree.T:
        counts = [0] * 4
        for v in col:
            counts[int(v)] += 1
        expected.append(float(max(c for c in range(4) if counts[c] == max(counts))))
    assert forest.predict(probes, 300).tolist() == expected


def test_same_seed_same_forest_and_other_seeds_other_forests():
    x, y = regression_data(2, 200, 4)
    config = EnsembleConfig.random_forest_regressor(8)
    probes = points(300, 4, seed=5)
    a = Ensemble.fit(config, x, y, 200, 4).predict(probes, 300)
    b = Ensemble.fit(config, x, y, 200, 4).predict(probes, 300)
    config.seed = 43
    c = Ensemble.fit(config, x, y, 200, 4).predict(probes, 300)
    assert a.tolist() == b.tolist()
    assert a.tolist() != c.tolist()


# ---- isolation forests ----


def test_isolation_scores_use_the_rows_each_tree_holds():
    # max_samples 256 over 100 rows: every tree holds the 100 rows, so c(100) normalises the depths.
    rng = np.random.default_rng(9)
    x = rng.normal(size=(100, 2))
    forest = Ensemble.fit(EnsembleConfig.isolation_forest(2, 256), x, np.zeros(0), 100, 2)
    tree_config = TreeConfig.isolation(256)
    trees = [tree_on_rows(tree_config, 42 + i, x, None, list(range(100))) for i in range(2)]
    probes = rng.normal(size=(50, 2)) * 2
    lengths = [t.predict_path_lengths(probes, 50).tolist() for t in trees]
    expected = [2.0 ** ((-ref_sum([a, b]) / 2) / c_of(100)) for a, b in zip(*lengths)]
    assert forest.predict(probes, 50).tolist() == expected


@pytest.mark.parametrize("n_rows, max_samples", [(0, 256), (40, 0), (1, 256)])
def test_isolation_forests_without_two_samples_score_one_half(n_rows, max_samples):
    x = np.arange(float(n_rows * 2))
    forest = Ensemble.fit(EnsembleConfig.isolation_forest(3, max_samples), x, np.zeros(0), n_rows, 2)
    assert forest.predict(np.arange(6.0), 3).tolist() == [0.5, 0.5, 0.5]


def test_isolation_forest_finds_planted_outliers():
    from sklearn.metrics import roc_auc_score

    rng = np.random.default_rng(10)
    inliers = rng.normal(size=(2000, 6))
    outliers = rng.uniform(-7, 7, size=(40, 6))
    x = np.vstack([inliers, outliers])
    forest = Ensemble.fit(EnsembleConfig.isolation_forest(100, 256), x, np.zeros(0), *x.shape)
    scores = forest.predict(x, len(x))
    assert roc_auc_score(np.r_[np.zeros(2000), np.ones(40)], scores) > 0.97
    assert ((scores > 0) & (scores < 1)).all()


# ---- scikit-learn as a sanity oracle ----


@pytest.mark.parametrize("loader, n_classes", [("load_iris", 3), ("load_breast_cancer", 2), ("load_wine", 3)])
def test_classifier_accuracy_close_to_scikit_learn(loader, n_classes):
    from sklearn import datasets
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.model_selection import train_test_split

    x, y = getattr(datasets, loader)(return_X_y=True)
    ours, theirs = [], []
    for split in range(3):
        xa, xb, ya, yb = train_test_split(x, y, test_size=0.3, random_state=split, stratify=y)
        config = EnsembleConfig.random_forest_classifier(60, n_classes)
        config.seed = split
        forest = Ensemble.fit(config, xa, ya.astype(float), *xa.shape)
        ours.append(np.mean(forest.predict(xb, len(xb)) == yb))
        theirs.append(RandomForestClassifier(60, random_state=split).fit(xa, ya).score(xb, yb))
    assert np.mean(ours) >= np.mean(theirs) - 0.03


def test_regressor_r2_close_to_scikit_learn():
    from sklearn.datasets import load_diabetes
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.metrics import r2_score
    from sklearn.model_selection import train_test_split

    x, y = load_diabetes(return_X_y=True)
    ours, theirs = [], []
    for split in range(3):
        xa, xb, ya, yb = train_test_split(x, y, test_size=0.3, random_state=split)
        config = EnsembleConfig.random_forest_regressor(60)
        config.seed = split
        forest = Ensemble.fit(config, xa, ya, *xa.shape)
        ours.append(r2_score(yb, forest.predict(xb, len(xb))))
        theirs.append(RandomForestRegressor(60, max_features=4, random_state=split).fit(xa, ya).score(xb, yb))
    assert np.mean(ours) >= np.mean(theirs) - 0.05


# ---- fixed answers ----


def with_probes(x):
    """The training rows and as many rows of columns rotated by different amounts, which reach leaves
    the training rows alone would not tell apart."""
    probes = np.column_stack([np.roll(col, 7 * j + 1) for j, col in enumerate(x.T)])
    return np.vstack([x, probes])


def fixed_case(name):
    """(model, rows to predict) of one named fit on scikit-learn's bundled data."""
    from sklearn.datasets import load_breast_cancer, load_diabetes

    xc, yc = load_breast_cancer(return_X_y=True)
    yc = yc.astype(float)
    xr, yr = load_diabetes(return_X_y=True)
    kind, _, seed = name.rpartition("-")
    if kind == "forest-cls":
        config = EnsembleConfig.random_forest_classifier(20, 2)
        config.seed = int(seed)
        return Ensemble.fit(config, xc, yc, *xc.shape), with_probes(xc)
    if kind == "forest-reg":
        config = EnsembleConfig.random_forest_regressor(20)
        config.seed, config.max_samples = int(seed), 200
        return Ensemble.fit(config, xr, yr, *xr.shape), with_probes(xr)
    if kind == "forest-iso":
        config = EnsembleConfig.isolation_forest(30, 128)
        config.seed = int(seed)
        return Ensemble.fit(config, xr[:, :4], np.zeros(0), len(xr), 4), with_probes(xr[:, :4])
    if name == "forest-oblique":
        tree_config = TreeConfig(TaskType.classification(), 2, criterion=_core.SplitCriterion.entropy(),
                                 split_geometry=_core.SplitGeometry.random_projection())
        return Ensemble.fit(EnsembleConfig(10, tree_config, False, 300, 4), xc, yc, *xc.shape), with_probes(xc)
    tree_config, x, y = (TreeConfig.classification(2), xc, yc) if name == "tree-cls" else (TreeConfig.regression(), xr, yr)
    tree_config.seed = 3
    return Tree.fit(tree_config, x, y, *x.shape), with_probes(x)


@pytest.mark.parametrize(
    "name, digest",
    [("forest-cls-0", "4c901743e9850fa6"), ("forest-cls-9", "f96344fb17fe72a2"), ("forest-reg-0", "97506cb13efedffd"),
     ("forest-reg-9", "29ce7eb5becc9c4e"), ("forest-iso-0", "0f18163dfaa1e30b"), ("forest-iso-9", "42660d38bb6f43e4"),
     ("forest-oblique", "3e0548e3d063d477"), ("tree-cls", "55d1b977e7ed7196"), ("tree-reg", "92eeb8c52d2892d9")],
)
def test_predictions_on_valid_input_keep_their_bytes(name, digest):
    # The first 16 hex digits of the SHA-256 of the predictions' little-endian float64 bytes: a model
    # fitted from valid input keeps every bit of its answers.
    model, rows = fixed_case(name)
    out = model.predict(rows, len(rows))
    assert hashlib.sha256(out.astype("<f8").tobytes()).hexdigest()[:16] == digest


# ---- properties, failures, results ----


def test_ensemble_properties_and_repr():
    x, y = regression_data()
    forest = Ensemble.fit(EnsembleConfig.random_forest_regressor(10), x, y, 80, 4)
    assert (forest.n_trees, forest.n_training_samples) == (10, 80)
    assert repr(forest) == "Ensemble(n_trees=10, n_training_samples=80)"
    for name in ("n_trees", "n_training_samples"):
        with pytest.raises(AttributeError):
            setattr(forest, name, 1)
    out = forest.predict(x, 80)
    assert out.dtype == np.float64 and out.shape == (80,) and out.flags.writeable and out.base is not None
    assert forest.predict(np.zeros(0), 0).shape == (0,)
    assert forest.predict(x[:3], 2).tolist() == forest.predict(x[:2], 2).tolist()


@pytest.mark.parametrize("make", [EnsembleConfig.random_forest_regressor, lambda n: EnsembleConfig.isolation_forest(
    n, 8), lambda n: EnsembleConfig.random_forest_classifier(n, 2)])
def test_an_ensemble_of_no_trees_is_refused(make):
    # It would answer NaN or a made-up class as if it had been fitted.
    with pytest.raises(ValueError, match=exact("n_trees must be at least 1")):
        Ensemble.fit(make(0), [1.0, 2.0], [0.0, 1.0], 2, 1)


def test_growth_failures_stop_the_fit():
    with pytest.raises(PanicException, match="index out of range"):
        Ensemble.fit(EnsembleConfig.random_forest_classifier(4, 2), [1.0, 2.0, 3.0], [0.0, 1.0, 2.0], 3, 1)
    with pytest.raises(PanicException, match="index out of range"):
        Ensemble.fit(EnsembleConfig.random_forest_regressor(4), [1.0, 2.0, 3.0], [0.0], 3, 1)
    with pytest.raises(ValueError, match=exact("Data size 3 doesn't match n_samples * n_features (4)")):
        Ensemble.fit(EnsembleConfig.random_forest_regressor(4), [1.0, 2.0, 3.0], [0.0], 2, 2)


def label_case(kind):
    """100 rows of 3 features, two classes, one bad label: class 7 in row 99, or 90 labels only."""
    x = np.random.default_rng(0).random((100, 3))
    y = (x[:, 0] > 0.5).astype(float)
    if kind == "class-7-in-row-99":
        y[99] = 7.0
        return x, y, "index out of range: class index 7 of sample row 99 for 2 classes"
    return x, y[:90], "index out of range: sample row 90 has no label (90 labels)"


@pytest.mark.parametrize("seed", range(20))
@pytest.mark.parametrize("bootstrap", [True, False], ids=["bootstrap", "shuffle"])
@pytest.mark.parametrize("kind", ["class-7-in-row-99", "90-labels-for-100-rows"])
def test_a_bad_label_stops_the_fit_at_every_seed(kind, bootstrap, seed):
    # Ten rows per tree draw the bad row at only some seeds; every label is checked all the same,
    # with the message of a single tree over all rows.
    x, y, message = label_case(kind)
    config = EnsembleConfig(5, TreeConfig.classification(2), bootstrap, 10, seed)
    with pytest.raises(PanicException, match=exact(message)):
        Ensemble.fit(config, x, y, 100, 3)
    with pytest.raises(PanicException, match=exact(message)):
        Tree.fit(TreeConfig.classification(2), x, y, 100, 3)


@pytest.mark.parametrize("max_samples", [None, 0])
def test_a_bad_label_stops_the_fit_even_when_no_tree_reads_it(max_samples):
    x, y, message = label_case("class-7-in-row-99")
    with pytest.raises(PanicException, match=exact(message)):
        Ensemble.fit(EnsembleConfig(3, TreeConfig.classification(2), True, max_samples, 1), x, y, 100, 3)
    x, y, message = label_case("90-labels-for-100-rows")
    with pytest.raises(PanicException, match=exact(message)):
        Ensemble.fit(EnsembleConfig(3, TreeConfig.regression(), True, max_samples, 1), x, y, 100, 3)


def test_labels_past_the_rows_are_not_checked():
    x, y, _ = label_case("class-7-in-row-99")
    forest = Ensemble.fit(EnsembleConfig(3, TreeConfig.classification(2), True, 10, 1), x[:99], y, 99, 3)
    assert forest.n_training_samples == 99
    # Isolation forests read no labels at all.
    iso = Ensemble.fit(EnsembleConfig.isolation_forest(3, 10), x, [7.0, math.nan], 100, 3)
    assert iso.predict(x, 100).tolist() == Ensemble.fit(EnsembleConfig.isolation_forest(3, 10), x, np.zeros(0), 100,
                                                        3).predict(x, 100).tolist()


def fit_tree(x, y):
    return Tree.fit(TreeConfig.regression(), x, y, *x.shape)


def fit_forest(x, y):
    return Ensemble.fit(EnsembleConfig.random_forest_regressor(50), x, y, *x.shape)


@pytest.mark.parametrize("fit", [fit_tree, fit_forest], ids=["Tree", "Ensemble"])
@pytest.mark.parametrize("value, text", [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")])
@pytest.mark.parametrize("row", [0, 17, 441])
def test_non_finite_regression_targets_are_refused(fit, value, text, row):
    # scikit-learn refuses them as well. One would make every mean and variance it enters NaN or
    # infinite: a one-leaf tree predicting it for every row.
    from sklearn.datasets import load_diabetes

    x, y = load_diabetes(return_X_y=True)
    y[row] = value
    with pytest.raises(ValueError, match=exact(f"labels[{row}] is {text}: regression targets must be finite")):
        fit(x, y)


@pytest.mark.parametrize("fit", [fit_tree, fit_forest], ids=["Tree", "Ensemble"])
def test_the_first_non_finite_target_is_named_and_later_labels_are_not_read(fit):
    x, y = regression_data()
    labels = np.r_[y, math.nan]  # past the 80 rows: never read
    assert fit(x, labels).predict(x, 80).tolist() == fit(x, y).predict(x, 80).tolist()
    labels[[60, 9, 30]] = [math.inf, -math.inf, math.nan]
    with pytest.raises(ValueError, match=exact("labels[9] is -inf: regression targets must be finite")):
        fit(x, labels)


@pytest.mark.parametrize(
    "config, labels, same_as",
    [(TreeConfig.classification(2), [math.nan, 1.0, -math.inf, 1.0], [0.0, 1.0, 0.0, 1.0]),
     (TreeConfig.isolation(4), [math.nan, math.inf, -math.inf, math.nan], np.zeros(0))],
    ids=["classification", "isolation"],
)
def test_non_finite_labels_of_other_tasks_are_accepted(config, labels, same_as):
    # A NaN or negative label is class 0; isolation trees read no labels.
    x = [0.5, 1.0, 2.0, 3.0, 1.5, 0.0, 2.5, 4.0]
    config = EnsembleConfig(3, config, True, None, 3)
    probes = np.linspace(-1.0, 5.0, 26)
    assert (Ensemble.fit(config, x, labels, 4, 2).predict(probes, 13).tolist()
            == Ensemble.fit(config, x, same_as, 4, 2).predict(probes, 13).tolist())


def test_prediction_data_too_short_panics():
    x, y = regression_data()
    forest = Ensemble.fit(EnsembleConfig.random_forest_regressor(2), x, y, 80, 4)
    with pytest.raises(PanicException, match="index out of range"):
        forest.predict(np.zeros(7), 2)


def test_fit_argument_errors():
    with pytest.raises(TypeError, match=exact("argument 'config': 'TreeConfig' object cannot be cast as 'EnsembleConfig'")):
        Ensemble.fit(TreeConfig.regression(), [1.0], [1.0], 1, 1)
    with pytest.raises(ValueError, match=exact("Expected Array, NumPy array, list, or scalar")):
        Ensemble.fit(EnsembleConfig.random_forest_regressor(1), [1.0], {}, 1, 1)
