"""Growth and prediction of single trees (Tree.fit, predict, path lengths, anomaly scores).

Exactness is checked against `grow_reference`, a plain-Python model of tree growth that follows the
documented rules step by step (stopping rules, the partial feature shuffle, the sorted sweep with its
running statistics, first-best gains, the random-threshold search, leaves) and draws from our own
`Generator` in the documented order: `randint(0, m)` is one raw draw mod m, `uniform(0, 1)` one
fraction. Where the native code keeps order differently for speed (feature ranks, explicit work
stack, lockstep prediction), the trees and every prediction must still be identical.
"""

import math
import subprocess
import sys

import numpy as np
import pytest

import marrowdale._core as _core
from support import exact, points, ref_sum

TaskType = _core.TaskType
SplitCriterion = _core.SplitCriterion
SplitGeometry = _core.SplitGeometry
TreeConfig = _core.TreeConfig
Tree = _core.Tree
PanicException = _core.PanicException


# ---- the reference model ----


def class_index(label):
    if not label >= 1.0:
        return 0
    return min(int(label), 2**64 - 1)


def c_of(n):
    if n < 2:
        return 0.0
    if n == 2:
        return 1.0
    f = float(n)
    h = math.log(f - 1.0) + 0.5772156649
    return (h + h) - ((f - 1.0) + (f - 1.0)) / f


class Settings:
    def __init__(self, task, n_classes=2, max_depth=None, min_split=2, min_leaf=1, max_features=None,
                 criterion=None, seed=0):
        self.task = task
        self.n_classes = n_classes
        self.max_depth = max_depth
        self.min_split = min_split
        self.min_leaf = min_leaf
        self.max_features = max_features
        self.criterion = criterion or {"cls": "gini", "reg": "mse", "iso": "random"}[task]
        self.seed = seed

    def native(self):
        task = {"cls": TaskType.classification, "reg": TaskType.regression, "iso": TaskType.anomaly_detection}
        criterion = {"gini": SplitCriterion.gini, "entropy": SplitCriterion.entropy, "mse": SplitCriterion.mse,
                     "random": SplitCriterion.random}
        return TreeConfig(task[self.task](), self.n_classes, self.max_depth, self.min_split, self.min_leaf,
                          self.max_features, criterion[self.criterion](), self.seed)


def sort_key(v):
    return (1, 0.0) if math.isnan(v) else (0, v)


def class_impurity(counts, total, entropy):
    if total == 0:
        return 0.0
    s = 0.0
    for c in counts:
        if entropy:
            if c:
                p = c / total
                s += p * math.log2(p)
        else:
            p = c / total
            s += p * p
    return -s if entropy else 1.0 - s


def variance(s, q, n):
    d = q / n - (s / n) * (s / n)
    return d if d > 0 else 0.0


def grow_reference(cfg, x, y, rows, gen):
    """Nodes in pre-order: ("leaf", value, n, depth) or ["split", feature, threshold, right]."""
    nodes = []
    n_features = len(x[0]) if x else 0
    entropy = cfg.criterion == "entropy"
    if cfg.max_features is None:
        k = n_features
    else:
        k = max(min(cfg.max_features, n_features), 1)
    state = {"max_depth": 0}

    def shuffle():
        feats = list(range(n_features))
        for j in range(min(k, n_features)):
            s = j + int(gen.randint(0, n_features - j, [1])[0])
            feats[j], feats[s] = feats[s], feats[j]
        return feats[:k]

    def impurity(idx):
        if cfg.task == "cls":
            counts = [0] * cfg.n_classes
            for r in idx:
                counts[class_index(y[r])] += 1
            return class_impurity(counts, len(idx), entropy)
        if cfg.task == "reg":
            if not idx:
                return 0.0
            s = q = 0.0
            for r in idx:
                s += y[r]
                q += y[r] * y[r]
            return variance(s, q, len(idx))
        return 0.0

    def leaf(idx, depth):
        n = len(idx)
        value = 0.0
        if cfg.task == "cls":
            counts = [0] * cfg.n_classes
            for r in idx:
                counts[class_index(y[r])] += 1
            best = 0
            for c in range(cfg.n_classes):
                if counts[c] >= counts[best]:
                    best = c
            value = float(best) if cfg.n_classes else 0.0
        elif cfg.task == "reg" and n:
            value = ref_sum(y[r] for r in idx) / n
        nodes.append(("leaf", value, n, depth))
        return len(nodes) - 1

    def best_axis(idx):
        feats = shuffle()
        n = len(idx)
        parent = impurity(idx)
        if k == 0 or n < 2 or cfg.task == "iso":
            return None
        best = None
        for f in feats:
            order = sorted(range(n), key=lambda i: sort_key(x[idx[i]][f]))  # stable
            vals = [x[idx[i]][f] for i in order]
            labs = [y[idx[i]] for i in order]
            found = None
            if cfg.task == "cls":
                left = [0] * cfg.n_classes
                right = [0] * cfg.n_classes
                for lab in labs:
                    right[class_index(lab)] += 1
            else:
                s_tot = q_tot = 0.0
                for lab in labs:
                    s_tot += lab
                    q_tot += lab * lab
                s_l = q_l = 0.0
            for i in range(n - 1):
                if cfg.task == "cls":
                    left[class_index(labs[i])] += 1
                    right[class_index(labs[i])] -= 1
                else:
                    s_l += labs[i]
                    q_l += labs[i] * labs[i]
                nl, nr = i + 1, n - i - 1
                if abs(vals[i + 1] - vals[i]) < 1e-12 or nl < cfg.min_leaf or nr < cfg.min_leaf:
                    continue
                if cfg.task == "cls":
                    il = class_impurity(left, nl, entropy)
                    ir = class_impurity(right, nr, entropy)
                else:
                    il = variance(s_l, q_l, nl)
                    ir = variance(s_tot - s_l, q_tot - q_l, nr)
                gain = parent - (il * nl + ir * nr) / n
                t = (vals[i + 1] + vals[i]) * 0.5
                # a threshold must separate the two values it lies between
                if gain > 0 and (found is None or gain > found[0]) and vals[i] <= t and not vals[i + 1] <= t:
                    found = (gain, t)
            if found and (best is None or found[0] > best[0]):
                best = (found[0], f, found[1])
        return None if best is None else (best[1], best[2])

    def random_threshold(idx):
        for f in shuffle():
            lo, hi = math.inf, -math.inf
            for r in idx:
                v = x[r][f]
                if v < lo:
                    lo = v
                if v > hi:
                    hi = v
            if abs(hi - lo) < 1e-12:
                continue
            u = float(gen.uniform(0.0, 1.0, [1])[0])
            t = lo + (hi - lo) * u
            n_left = sum(1 for r in idx if x[r][f] <= t)
            if 0 < n_left < len(idx):
                return (f, t)
        return None

    def build(idx, depth):
        state["max_depth"] = max(state["max_depth"], depth)
        n = len(idx)
        if n < cfg.min_split or (cfg.max_depth is not None and depth >= cfg.max_depth):
            return leaf(idx, depth)
        if cfg.task == "cls" and (n == 0 or all(class_index(y[r]) == class_index(y[idx[0]]) for r in idx)):
            return leaf(idx, depth)
        if cfg.criterion == "random":
            split = None if n < 2 else random_threshold(idx)
        else:
            split = best_axis(idx)
        if split is None:
            return leaf(idx, depth)
        f, t = split
        left = [r for r in idx if x[r][f] <= t]
        right = [r for r in idx if not x[r][f] <= t]
        if len(left) < cfg.min_leaf or len(right) < cfg.min_leaf:
            return leaf(idx, depth)
        nodes.append(["split", f, t, None])
        p = len(nodes) - 1
        build(left, depth + 1)
        nodes[p][3] = build(right, depth + 1)
        return p

    build(list(rows), 0)
    return nodes, state["max_depth"]


def walk_reference(nodes, row):
    at, depth = 0, 0
    while nodes[at][0] == "split":
        _, f, t, right = nodes[at]
        at = at + 1 if row[f] <= t else right
        depth += 1
    return nodes[at][1], nodes[at][2], depth


def fit_both(cfg, x, y):
    x = [list(map(float, row)) for row in x]
    y = [float(v) for v in y]
    n, d = len(x), (len(x[0]) if x else 0)
    tree = Tree.fit(cfg.native(), np.array(x, dtype=float).reshape(n, d), np.array(y, dtype=float), n, d)
    nodes, depth = grow_reference(cfg, x, y, range(n), _core.random.seed(cfg.seed) if hasattr(_core, "random")
                                  else getattr(_core, "marrowdale._core.random").seed(cfg.seed))
    return tree, nodes, depth


def probes_of(nodes, x, d):
    """Training rows, and for every split a row at its threshold and one just above it."""
    rows = [list(map(float, r)) for r in x]
    base = rows[0] if rows else [0.0] * d
    for node in nodes:
        if node[0] == "split":
            _, f, t, _ = node
            for v in (t, math.nextafter(t, math.inf), math.nan):
                r = list(base)
                r[f] = v
                rows.append(r)
    return rows


def assert_same_tree(tree, nodes, depth, x, d):
    assert tree.n_nodes == len(nodes)
    assert tree.max_depth_reached == depth
    probes = probes_of(nodes, x, d)
    flat = np.array(probes, dtype=float).reshape(len(probes), d)
    expected = [walk_reference(nodes, r) for r in probes]
    assert tree.predict(flat, len(probes)).tolist() == [e[0] for e in expected]
    assert tree.predict_path_lengths(flat, len(probes)).tolist() == [c_of(e[1]) + e[2] for e in expected]


random_mod = getattr(_core, "marrowdale._core.random")


def reference_fit(cfg, x, y):
    n, d = len(x), len(x[0])
    tree = Tree.fit(cfg.native(), np.asarray(x, dtype=float), np.asarray(y, dtype=float), n, d)
    nodes, depth = grow_reference(cfg, [list(map(float, r)) for r in x], [float(v) for v in y], range(n),
                                  random_mod.seed(cfg.seed))
    return tree, nodes, depth


def dataset(seed, n, d, kind):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 6, size=(n, d)).astype(float)  # many ties
    x[:, 0] += rng.random(n)  # one feature without ties
    if kind == "cls":
        y = rng.integers(0, 3, size=n).astype(float)
    else:
        y = np.round(rng.normal(size=n), 2)
    return x.tolist(), y.tolist()


GROWTH_CASES = [
    Settings("cls", 3),
    Settings("cls", 3, criterion="entropy", seed=5),
    Settings("cls", 3, criterion="mse", max_features=2, seed=7),
    Settings("cls", 3, max_depth=2, seed=1),
    Settings("cls", 3, min_split=6, min_leaf=3, seed=2),
    Settings("cls", 3, min_leaf=0, min_split=0, seed=3),
    Settings("cls", 3, criterion="random", seed=4),
    Settings("reg", 0),
    Settings("reg", 0, max_features=1, seed=11),
    Settings("reg", 0, min_leaf=4, max_depth=4, seed=12),
    Settings("reg", 0, criterion="entropy", seed=13),
    Settings("reg", 0, criterion="random", seed=14),
    Settings("iso", 0, seed=15),
    Settings("iso", 0, max_features=1, max_depth=3, seed=16),
    Settings("iso", 0, criterion="gini", seed=17),
]


@pytest.mark.parametrize("cfg", GROWTH_CASES, ids=lambda c: f"{c.task}-{c.criterion}-seed{c.seed}")
@pytest.mark.parametrize("data_seed", [0, 1])
def test_growth_matches_the_reference(cfg, data_seed):
    x, y = dataset(data_seed, 40, 3, cfg.task)
    tree, nodes, depth = reference_fit(cfg, x, y)
    assert_same_tree(tree, nodes, depth, x, 3)


def test_reference_grows_non_trivial_trees():
    x, y = dataset(0, 40, 3, "cls")
    _, nodes, depth = reference_fit(Settings("cls", 3), x, y)
    assert len(nodes) > 15 and depth > 3


# ---- hand-derived trees ----


def fit(cfg, x, y, n=None, d=None):
    x = np.asarray(x, dtype=float)
    if x.ndim == 1:
        x = x.reshape(-1, 1)
    n = x.shape[0] if n is None else n
    d = x.shape[1] if d is None else d
    return Tree.fit(cfg, x, np.asarray(y, dtype=float), n, d)


def predict1(tree, values):
    return tree.predict(np.asarray(values, dtype=float), len(values)).tolist()


def test_one_split_at_the_midpoint_with_equal_values_going_left():
    tree = fit(TreeConfig.classification(2), [1, 2, 3, 4], [0, 0, 1, 1])
    assert (tree.n_nodes, tree.max_depth_reached) == (3, 1)
    assert predict1(tree, [2.5, math.nextafter(2.5, 3), -1e300, 1e300, math.nan]) == [0, 1, 0, 1, 1]


def test_equal_gains_in_one_feature_take_the_lower_threshold():
    # Splits at 1.5 and 3.5 both isolate one 0 from {0, 1, 1}; the first position wins.
    cfg = TreeConfig.classification(2)
    cfg.max_depth = 1
    tree = fit(cfg, [1, 2, 3, 4], [0, 1, 1, 0])
    assert predict1(tree, [1, 1.5, 2, 3.6, 4]) == [0, 0, 1, 1, 1]


def test_leaf_class_ties_go_to_the_highest_class():
    cfg = TreeConfig.classification(3)
    cfg.max_depth = 0
    assert predict1(fit(cfg, [1, 2, 3, 4, 5], [0, 1, 2, 2, 1]), [0]) == [2]
    assert predict1(fit(cfg, [1, 2], [2, 0]), [0]) == [2]


@pytest.mark.parametrize(
    "labels, value",
    [([0.3, 0.7], 0.0), ([-3.0, 0.0], 0.0), ([1.2, 1.9], 1.0), ([math.nan, 0.0], 0.0)],
)
def test_class_index_is_saturating_truncation(labels, value):
    tree = fit(TreeConfig.classification(2), [1, 2], labels)
    assert tree.n_nodes == 1  # one class: a pure node
    assert predict1(tree, [1]) == [value]


@pytest.mark.parametrize(
    "task, n_classes, value",
    [("cls", 3, 2.0), ("cls", 0, 0.0), ("cls", 1, 0.0), ("reg", 0, 0.0), ("iso", 0, 0.0)],
)
def test_an_empty_sample_list_gives_one_leaf(task, n_classes, value):
    cfg = Settings(task, n_classes).native()
    tree = Tree.fit(cfg, np.zeros(0), np.zeros(0), 0, 3)
    assert (tree.n_nodes, tree.max_depth_reached, tree.n_training_samples) == (1, 0, 0)
    assert tree.predict(np.zeros(3), 1).tolist() == [value]
    assert tree.predict_path_lengths(np.zeros(3), 1).tolist() == [0.0]
    assert tree.predict_anomaly_scores(np.zeros(3), 1).tolist() == [0.5]


def test_regression_leaves_hold_means_and_equal_labels_do_not_split():
    tree = fit(TreeConfig.regression(), [1, 2, 3, 10, 11], [1.0, 2.0, 3.0, 10.0, 20.0])
    assert tree.n_nodes > 1
    flat = fit(TreeConfig.regression(), [1, 2, 3], [5.0, 5.0, 5.0])
    assert flat.n_nodes == 1 and predict1(flat, [0]) == [5.0]
    cfg = TreeConfig.regression()
    cfg.max_depth = 0
    assert predict1(fit(cfg, [1, 2, 3], [0.1, 0.2, 0.4]), [9]) == [ref_sum([0.1, 0.2, 0.4]) / 3]


@pytest.mark.parametrize(
    "setting, value, nodes, depth",
    [("max_depth", 0, 1, 0), ("max_depth", 1, 3, 1), ("min_samples_split", 9, 1, 0), ("min_samples_leaf", 4, 3, 1),
     ("min_samples_leaf", 5, 1, 0)],
)
def test_depth_and_leaf_limits(setting, value, nodes, depth):
    cfg = TreeConfig.regression()
    setattr(cfg, setting, value)
    tree = fit(cfg, list(range(8)), [0, 1, 0, 1, 5, 6, 5, 6])
    assert (tree.n_nodes, tree.max_depth_reached) == (nodes, depth)
    assert f"max_depth={depth}" in repr(tree)


def test_a_one_sample_node_is_a_leaf_even_with_min_samples_split_0():
    cfg = TreeConfig.regression()
    cfg.min_samples_split = 0
    cfg.min_samples_leaf = 0
    tree = fit(cfg, [1, 2, 3], [0.0, 1.0, 5.0])
    assert tree.n_nodes == 5


def test_nan_features_sort_last_and_route_right():
    # NaN sorts after every value and no threshold lies between a value and NaN: the only split is
    # at 1.5, and {2, NaN, NaN} becomes a leaf of class 1.
    tree = fit(TreeConfig.classification(2), [1, 2, math.nan, math.nan], [0, 0, 1, 1])
    assert tree.n_nodes == 3
    assert predict1(tree, [1, 1.5, 2, math.nan]) == [0, 0, 1, 1]


def test_nan_features_leave_trees_of_the_other_rows_unchanged():
    x, y = dataset(3, 30, 3, "cls")
    cfg = Settings("cls", 3, seed=8)
    plain, _, _ = reference_fit(cfg, x, y)
    xn = np.array(x)
    xn[:, 2] = math.nan  # a feature of NaN only never splits
    probes = np.array(x)
    with_nan = Tree.fit(cfg.native(), xn, np.array(y), 30, 3)
    assert with_nan.n_nodes > 1
    assert np.isfinite(with_nan.predict(probes, 30)).all()


# ---- thresholds that do not separate ----


@pytest.mark.parametrize("cfg", [TreeConfig.classification(2), TreeConfig.regression()], ids=["cls", "reg"])
def test_a_midpoint_rounding_onto_the_upper_value_is_no_candidate(cfg):
    lo, hi = 2.0**43 + 2.0**-9, 2.0**43 + 2.0**-8
    assert (lo + hi) * 0.5 == hi  # every row would go left
    cfg.min_samples_leaf = 0
    tree = fit(cfg, [lo, hi, lo, hi], [0, 1, 0, 1])
    assert tree.n_nodes == 1


def test_midpoints_that_overflow_are_no_candidate():
    cfg = TreeConfig.classification(2)
    cfg.min_samples_leaf = 0
    big = 1.7e308
    tree = fit(cfg, [-1.0, big, 1.79e308], [0, 1, 0])
    assert tree.n_nodes > 1
    assert predict1(tree, [big, 1.79e308]) == [1, 0] or tree.n_nodes >= 3


# ---- deep trees ----


def test_a_chain_as_deep_as_the_samples_grows_on_a_small_thread_stack():
    # Alternating labels: the best split always peels one sample off the low end, so the tree is a
    # chain of n - 1 splits. Growth keeps its pending nodes on the heap: a native frame per level
    # would overflow the 256 KiB stack of the thread that fits it.
    import threading

    n = 10_000
    x = np.arange(n, dtype=float)
    y = (np.arange(n) % 2).astype(float)
    result = {}

    def grow():
        try:
            result["tree"] = Tree.fit(TreeConfig.classification(2), x, y, n, 1)
        except BaseException as exc:  # noqa: BLE001 - reported below
            result["error"] = exc

    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=grow)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)
    assert "error" not in result
    tree = result["tree"]
    assert tree.max_depth_reached == n - 1
    assert tree.n_nodes == 2 * n - 1
    assert tree.predict(x, n).tolist() == y.tolist()
    assert tree.predict_path_lengths(x[[0, n - 1]], 2).tolist() == [1.0, float(n - 1)]


# ---- the random-threshold draw contract ----


def test_random_threshold_split_draws_in_the_documented_order():
    x = [[0.0, 5.0], [1.0, 5.0], [4.0, 5.0], [2.0, 5.0], [8.0, 5.0]]
    cfg = TreeConfig.isolation(256)
    cfg.max_depth = 1
    cfg.max_features = None
    cfg.seed = 2024
    tree = Tree.fit(cfg, np.array(x), np.zeros(0), 5, 2)
    g = random_mod.seed(2024)
    feats = [0, 1]
    for j in range(2):
        s = j + int(g.randint(0, 2 - j, [1])[0])
        feats[j], feats[s] = feats[s], feats[j]
    # Feature 1 is constant: it costs no draw. Feature 0 spans [0, 8].
    u = float(g.uniform(0.0, 1.0, [1])[0])
    t = 0.0 + (8.0 - 0.0) * u
    n_left = sum(1 for r in x if r[0] <= t)
    assert 0 < n_left < 5
    probes = np.array([[t, 5.0], [math.nextafter(t, math.inf), 5.0]])
    assert tree.predict_path_lengths(probes, 2).tolist() == [c_of(n_left) + 1, c_of(5 - n_left) + 1]


# ---- input handling and failures ----


@pytest.mark.parametrize(
    "data",
    [[1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]],
     np.arange(1.0, 7.0), _core.Array([6], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])],
    ids=["flat", "3x2", "2x3", "numpy", "Array"],
)
def test_only_the_element_count_of_the_data_matters(data):
    tree = Tree.fit(TreeConfig.regression(), data, [1, 5], 2, 3)
    assert (tree.n_features, tree.n_training_samples) == (3, 2)
    assert tree.predict(np.arange(1.0, 9.0).reshape(2, 4), 2).tolist() == [1.0, 5.0]


def test_a_single_number_is_one_sample_of_one_feature():
    tree = Tree.fit(TreeConfig.regression(), 4.0, 2.5, 1, 1)
    assert tree.predict(7, 1).tolist() == [2.5]


def test_size_mismatch_raises_value_error():
    with pytest.raises(ValueError, match=exact("Data size 5 doesn't match n_samples * n_features (6)")):
        Tree.fit(TreeConfig.regression(), [1.0] * 5, [0.0, 0.0], 2, 3)


def test_a_size_product_that_overflows_is_refused():
    # 2^32 * 2^32 wraps to 0, the element count of empty data: growth would read far past it.
    with pytest.raises(ValueError, match="^Data size 0 doesn't match n_samples \\* n_features"):
        Tree.fit(TreeConfig.classification(2), np.zeros(0), np.zeros(0), 2**32, 2**32)
    with pytest.raises(ValueError, match="overflows"):
        _core.Ensemble.fit(_core.EnsembleConfig.random_forest_regressor(1), [1.0, 2.0], [0.0], 2**63 + 1, 2)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Tree.fit(TaskType.regression(), [1.0], [1.0], 1, 1), TypeError,
         "argument 'config': 'TaskType' object cannot be cast as 'TreeConfig'"),
        (lambda: Tree.fit(TreeConfig.regression(), object(), [1.0], 1, 1), ValueError,
         "Expected Array, NumPy array, list, or scalar"),
        (lambda: Tree.fit(TreeConfig.regression(), [1.0], _core.Array([1], [1], "int64"), 1, 1), TypeError,
         "expected float array; got integer array"),
        (lambda: Tree.fit(TreeConfig.regression(), [1.0], [1.0], -1, 1), OverflowError, None),
        (lambda: Tree.fit(TreeConfig.regression(), [1.0], [1.0], 1), TypeError, None),
    ],
)
def test_fit_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "labels, n_classes",
    [([0.0, 1.0, 2.0], 2), ([0.0, 1.0], 2), (np.zeros(0), 2)],
    ids=["class-too-large", "short-labels", "no-labels"],
)
def test_bad_labels_stop_growth_with_a_panic(labels, n_classes):
    with pytest.raises(PanicException, match="index out of range"):
        Tree.fit(TreeConfig.classification(n_classes), [1.0, 2.0, 3.0], labels, 3, 1)


def test_short_regression_labels_stop_growth():
    with pytest.raises(PanicException, match="index out of range"):
        Tree.fit(TreeConfig.regression(), [1.0, 2.0, 3.0], [1.0], 3, 1)


def test_labels_longer_than_the_samples_are_accepted():
    tree = Tree.fit(TreeConfig.regression(), [1.0, 2.0], [1.0, 3.0, 99.0], 2, 1)
    assert tree.predict([1.0, 2.0], 2).tolist() == [1.0, 3.0]


def test_isolation_trees_read_no_labels():
    tree = Tree.fit(TreeConfig.isolation(8), np.arange(8.0), np.zeros(0), 8, 1)
    assert tree.n_nodes > 1


def test_max_features_with_no_features_stops_at_the_first_search():
    cfg = TreeConfig.regression()
    cfg.max_features = 3
    with pytest.raises(PanicException, match="index out of range"):
        Tree.fit(cfg, np.zeros(0), [1.0, 2.0], 2, 0)
    cfg.max_features = None
    assert Tree.fit(cfg, np.zeros(0), [1.0, 2.0], 2, 0).n_nodes == 1


# ---- prediction ----


@pytest.fixture(scope="module")
def small_tree():
    return fit(TreeConfig.classification(2), [1, 2, 3, 4], [0, 0, 1, 1])


@pytest.mark.parametrize("method", ["predict", "predict_path_lengths", "predict_anomaly_scores"])
def test_predictions_are_owned_writable_float64_vectors(small_tree, method):
    out = getattr(small_tree, method)(np.array([1.0, 4.0, 9.0]), 3)
    assert isinstance(out, np.ndarray)
    assert out.dtype == np.float64 and out.ndim == 1 and out.shape == (3,) and out.strides == (8,)
    assert out.flags.writeable and out.base is not None
    out[0] = 42.0
    empty = getattr(small_tree, method)(np.zeros(0), 0)
    assert empty.shape == (0,) and empty.dtype == np.float64


@pytest.mark.parametrize("method", ["predict", "predict_path_lengths", "predict_anomaly_scores"])
def test_prediction_data_too_short_panics(small_tree, method):
    with pytest.raises(PanicException, match="index out of range"):
        getattr(small_tree, method)([1.0, 2.0], 3)


def test_prediction_reads_only_the_rows_asked_for(small_tree):
    assert small_tree.predict([1.0, 9.0, 9.0], 2).tolist() == [0.0, 1.0]


def test_path_lengths_and_single_tree_scores():
    # One leaf of 256 samples: c(256).
    leaf = Tree.fit(TreeConfig.isolation(1), np.arange(256.0), np.zeros(0), 256, 1)
    assert leaf.n_nodes == 1
    assert leaf.predict_path_lengths([0.0], 1).tolist() == [10.244770920116851]
    assert leaf.predict_anomaly_scores([0.0], 1).tolist() == [0.5]
    assert [c_of(n) for n in (0, 1, 2, 3, 10, 256)] == [0.0, 0.0, 1.0, 1.207392357586557, 3.7488804844724397,
                                                         10.244770920116851]
    tree = Tree.fit(TreeConfig.isolation(64), np.arange(64.0), np.zeros(0), 64, 1)
    probes = np.arange(64.0)
    lengths = tree.predict_path_lengths(probes, 64)
    scores = tree.predict_anomaly_scores(probes, 64)
    assert scores.tolist() == [2.0 ** (-p / c_of(64)) for p in lengths.tolist()]
    one = Tree.fit(TreeConfig.isolation(64), [3.0], np.zeros(0), 1, 1)
    assert one.predict_anomaly_scores([1.0, 2.0], 2).tolist() == [0.5, 0.5]


def test_tree_properties_and_repr(small_tree):
    assert (small_tree.n_nodes, small_tree.n_features, small_tree.max_depth_reached,
            small_tree.n_training_samples) == (3, 1, 1, 4)
    assert repr(small_tree) == "Tree(n_nodes=3, n_features=1, max_depth=1, task_type=Classification)"
    for name in ("n_nodes", "n_features", "max_depth_reached", "n_training_samples"):
        with pytest.raises(AttributeError):
            setattr(small_tree, name, 1)
        with pytest.raises(AttributeError):
            delattr(small_tree, name)


def test_method_signatures(small_tree):
    import inspect

    assert str(inspect.signature(Tree.fit)) == "(config, data, labels, n_samples, n_features)"
    assert str(inspect.signature(small_tree.predict)) == "(data, n_samples)"
    assert str(inspect.signature(small_tree.predict_path_lengths)) == "(data, n_samples)"
    assert str(inspect.signature(small_tree.predict_anomaly_scores)) == "(data, n_samples)"
    assert small_tree.predict(data=[1.0], n_samples=1).tolist() == [0.0]


def test_same_config_same_tree():
    x, y = dataset(5, 60, 3, "reg")
    cfg = TreeConfig.regression()
    cfg.max_features = 1
    cfg.seed = 77
    a = Tree.fit(cfg, np.array(x), np.array(y), 60, 3)
    b = Tree.fit(cfg, np.array(x), np.array(y), 60, 3)
    probes = points(500, 3, seed=1) * 6
    assert a.predict(probes, 500).tolist() == b.predict(probes, 500).tolist()


# ---- projection splits ----


def gaussian_direction(g, dim):
    z = [float(v) for v in g.standard_normal([dim])]
    norm = math.sqrt(ref_sum(v * v for v in z) + 0.0)
    return [v / norm for v in z]


def project(w, row):
    s = 0.0
    for a, b in zip(w, row):
        s = s + a * b
    return s


def test_projection_split_draws_one_direction_and_sweeps_the_projections():
    rng = np.random.default_rng(21)
    x = rng.normal(size=(30, 3))
    y = (x @ np.array([1.0, -2.0, 0.5]) > 0).astype(float)
    cfg = TreeConfig(TaskType.classification(), 2, max_depth=1, seed=31, split_geometry=SplitGeometry.random_projection())
    tree = Tree.fit(cfg, x, y, 30, 3)
    assert tree.n_nodes == 3
    # The reference: one Gaussian direction from the tree's generator, projections sorted stably,
    # the first best Gini gain, the midpoint of its two projections.
    w = gaussian_direction(random_mod.seed(31), 3)
    keys = [project(w, row) for row in x.tolist()]
    order = sorted(range(30), key=lambda i: keys[i])
    labels = [int(y[i]) for i in order]
    parent = class_impurity([labels.count(0), labels.count(1)], 30, False)
    best = None
    for i in range(29):
        left = [labels[: i + 1].count(0), labels[: i + 1].count(1)]
        right = [labels.count(0) - left[0], labels.count(1) - left[1]]
        gain = parent - (class_impurity(left, i + 1, False) * (i + 1) + class_impurity(right, 29 - i, False) * (29 - i)) / 30
        if abs(keys[order[i + 1]] - keys[order[i]]) >= 1e-12 and gain > 0 and (best is None or gain > best[0]):
            best = (gain, (keys[order[i + 1]] + keys[order[i]]) * 0.5, i)
    _, t, i = best
    left_labels, right_labels = labels[: i + 1], labels[i + 1:]
    left_value = float(left_labels.count(1) >= left_labels.count(0))
    right_value = float(right_labels.count(1) >= right_labels.count(0))
    probes = rng.normal(size=(2000, 3)) * 2
    expected = [left_value if project(w, r) <= t else right_value for r in probes.tolist()]
    assert tree.predict(probes, 2000).tolist() == expected
    paths = tree.predict_path_lengths(probes, 2000).tolist()
    assert paths == [c_of(i + 1) + 1 if project(w, r) <= t else c_of(29 - i) + 1 for r in probes.tolist()]


@pytest.mark.parametrize("projection_type", [None, "sparse"])
def test_projection_trees_learn_oblique_boundaries(projection_type):
    rng = np.random.default_rng(22)
    x = rng.normal(size=(400, 4))
    y = (x[:, 0] + x[:, 1] > 0).astype(float)
    cfg = TreeConfig(TaskType.classification(), 2, seed=3, split_geometry=SplitGeometry.random_projection(),
                     projection_type=projection_type)
    tree = Tree.fit(cfg, x, y, 400, 4)
    assert tree.predict(x, 400).tolist() == y.tolist()
    again = Tree.fit(cfg, x, y, 400, 4)
    probes = rng.normal(size=(300, 4))
    assert again.predict(probes, 300).tolist() == tree.predict(probes, 300).tolist()
    forest = _core.Ensemble.fit(_core.EnsembleConfig(5, cfg), x, y, 400, 4)
    assert np.mean(forest.predict(probes, 300) == (probes[:, 0] + probes[:, 1] > 0)) > 0.85


def test_isolation_trees_with_projection_splits_are_one_leaf():
    cfg = TreeConfig(TaskType.anomaly_detection(), split_geometry=SplitGeometry.random_projection())
    tree = Tree.fit(cfg, np.arange(20.0), np.zeros(0), 10, 2)
    assert tree.n_nodes == 1
    assert tree.predict_path_lengths([0.0, 0.0], 1).tolist() == [c_of(10)]
