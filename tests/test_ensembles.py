"""Random forests and isolation forests (Ensemble.fit, Ensemble.predict).

The sampling and seeding contract is checked by rebuilding an ensemble's trees one by one with
Tree.fit: tree i grows from seed + i over rows drawn (with our own Generator) from the same seed,
so the ensemble's votes, means and scores are recomputed here exactly. scikit-learn's forests are a
sanity oracle on its bundled datasets: the forests differ in their random draws (and our
regression forests try ceil(n_features / 3) features per split), so accuracies are compared within a
margin, not equal.
"""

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
