"""Query rows holding a NaN (or an infinity), and points holding a NaN, on trees deep enough to prune.

Approximate search: a NaN query coordinate makes every distance NaN under Euclidean, Manhattan and
cosine (cosine scales the row to unit length, which spreads the NaN over it) and every bound of the
k-d and random-projection trees NaN; Chebyshev passes over the NaN coordinate. The multi-probe search
must then still report k rows whenever the index holds k points, ranked as the exact and best-first
searches rank them (NaN after every number), and a batch row must get its single-row answer.

Density: a density is the brute-force scan's sum whatever the index's shape. A NaN distance adds
NaN under the Gaussian kernel and 0 under the bounded ones, so a NaN query, a point with a NaN
coordinate or an infinite query coordinate under cosine (scaled to NaN) must give what
BruteForce.kernel_density gives over the same points; small leaves make the trees prune all they can.
"""

import math
import pickle

import numpy as np
import pytest

import marrowdale._core as _core
from support import (
    APPROXIMATE_SEARCH_INDEXES,
    DENSITY_INDEXES,
    FLOAT_DTYPES,
    KERNELS,
    METRICS,
    nan_last_sorted,
    ordered_working_distance,
)

sp = getattr(_core, "marrowdale._core.spatial")
NAN = math.nan
INF = math.inf
K = 5


# ---- multi-probe approximate search ----


def deep_index(name, x, metric):
    return getattr(sp, name)(x, metric=metric, leaf_size=2)


def nan_query(q, column):
    q = np.array(q, copy=True)
    if column == "all":
        q[:] = np.nan
    else:
        q[column] = np.nan
    return q


def numeric_answer_is_exact(x, q, metric, rows, dists, k, dtype):
    """Chebyshev passes over a NaN query coordinate: the k rows are at their own (numeric)
    distances, which are k of the smallest, ascending."""
    w = ordered_working_distance(x, q, metric).astype(np.float64)
    assert len(rows) == k
    np.testing.assert_allclose(dists, w[rows], rtol=1e-6 if dtype == np.float32 else 1e-12)
    assert dists == sorted(dists)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("column", [0, 1, 2, "all"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
def test_multi_probe_nan_query_gives_k_rows_as_the_other_searches(name, metric, column, dtype):
    rng = np.random.default_rng(11)
    x = rng.random((400, 3)).astype(dtype)
    index = deep_index(name, x, metric)
    q = nan_query(rng.random(3).astype(dtype), column)
    exact = index.query_knn(q, K)
    best_first = index.query_ann(q, K)
    for n_probes in (1, 3, 16):
        for n_candidates in (None, 0, 40):
            got = index.query_ann(q, K, n_candidates=n_candidates, n_probes=n_probes)
            rows, dists = got.indices.tolist(), got.distances.tolist()
            assert len(rows) == K and len(set(rows)) == K
            assert dists == nan_last_sorted(dists)
            if metric == "chebyshev" and column != "all":
                numeric_answer_is_exact(x, q, metric, rows, dists, K, dtype)
            else:
                # Every search finds only NaN distances here (Chebyshev over an all-NaN row: 0).
                for other in (exact, best_first):
                    want = other.distances.to_numpy()
                    assert np.array_equal(np.isnan(got.distances.to_numpy()), np.isnan(want))


def test_multi_probe_nan_query_on_a_deep_kd_tree():
    # One NaN coordinate made every far bound NaN, so no probe left the near path: 2 rows of 5.
    x = np.random.default_rng(0).random((1000, 3))
    got = sp.KDTree(x, leaf_size=2).query_ann([0.5, NAN, 0.5], 5, n_probes=3)
    assert len(got.indices.tolist()) == 5 and np.isnan(got.distances.to_numpy()).all()


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
def test_multi_probe_nan_query_finds_every_point_when_k_is_all(name, metric):
    x = np.random.default_rng(2).random((9, 2))
    index = deep_index(name, x, metric)
    got = index.query_ann([NAN, 0.3], 9, n_probes=4)
    assert sorted(got.indices.tolist()) == list(range(9))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("n_queries", [40, 600], ids=["calling thread", "worker pool"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
def test_multi_probe_batch_rows_with_nan_are_their_single_answers(name, metric, n_queries, dtype):
    rng = np.random.default_rng(5)
    x = rng.random((500, 3)).astype(dtype)
    index = deep_index(name, x, metric)
    q = rng.random((n_queries, 3)).astype(dtype)
    q[3::7, 1] = np.nan  # clean rows around NaN ones
    q[5::11, :] = np.nan
    q[6::13, 0] = np.nan
    batch = index.query_ann(q, K, n_probes=3)
    rows, dists = batch.indices.to_numpy(), batch.distances.to_numpy()
    assert rows.shape == (n_queries, K)
    for i in range(n_queries):
        alone = index.query_ann(q[i], K, n_probes=3)
        assert rows[i].tolist() == alone.indices.tolist()
        np.testing.assert_array_equal(dists[i], alone.distances.to_numpy().astype(np.float64))


# ---- density ----


def density_cases():
    """(case id, points, query rows, index name, leaf size, whether a k-d tree of several leaves
    builds under cosine) for every index that can hold the points: a k-d tree over several leaves
    only with the NaN off its split columns (a constant column is never split), a ball tree only as
    one leaf (its splits measure whole rows, where a NaN or infinity stops them)."""
    rng = np.random.default_rng(8)
    clean = rng.normal(size=(60, 3))
    with_nan = clean.copy()
    with_nan[:, 0] = 0.25
    with_nan[[3, 17, 41], 0] = np.nan
    queries = np.concatenate([rng.normal(size=(4, 3)), clean[:2]])
    nan_queries = queries.copy()
    nan_queries[0, 1] = np.nan
    nan_queries[1, :] = np.nan
    nan_queries[2, 2] = np.nan
    inf_queries = queries.copy()
    inf_queries[0, 0] = np.inf
    inf_queries[1, 2] = -np.inf
    inf_queries[2, :] = np.inf
    with_inf = clean.copy()  # an infinite query coordinate meeting the same infinity: NaN
    with_inf[5, 0] = np.inf
    with_inf[20, 2] = -np.inf
    cases = []
    for name in DENSITY_INDEXES:
        leaf = 1 if name != "BruteForce" else None
        cases.append(("nan query", clean, nan_queries, name, leaf, True))
        cases.append(("inf query", clean, inf_queries, name, leaf, True))
        nan_leaf = len(with_nan) if name == "BallTree" else leaf
        cases.append(("nan point", with_nan, queries, name, nan_leaf, False))
        cases.append(("inf point", with_inf, inf_queries, name, nan_leaf, False))
    return cases


def make_density_index(name, x, metric, leaf):
    cls = getattr(sp, name)
    return cls(x, metric=metric) if leaf is None else cls(x, metric=metric, leaf_size=leaf)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize(
    ("case", "x", "q", "name", "leaf", "cosine_ok"),
    density_cases(),
    ids=[f"{c[0]}-{c[3]}" for c in density_cases()],
)
def test_density_is_the_brute_force_sum(case, x, q, name, leaf, cosine_ok, metric, kernel, dtype):
    if metric == "cosine" and not cosine_ok and name == "KDTree":
        pytest.skip("scaling a row with a NaN or an infinity makes a NaN on a split column")
    x, q = x.astype(dtype), q.astype(dtype)
    index = make_density_index(name, x, metric, leaf)
    scan = sp.BruteForce(x, metric=metric)
    for h in (0.3, 2.0):
        got = index.kernel_density(q, h, kernel).to_numpy()
        want = scan.kernel_density(q, h, kernel).to_numpy()
        assert np.array_equal(np.isnan(got), np.isnan(want)), (got, want)
        if not (name == "VPTree" and metric == "cosine"):  # that tree measures the chord, not 1 - cos
            np.testing.assert_allclose(got, want, rtol=1e-5, atol=len(x) * 1e-10)
        for i in range(len(q)):  # a single row is answered alike
            alone = index.kernel_density(q[i], h, kernel)
            assert math.isnan(alone) == math.isnan(want[i])


@pytest.mark.parametrize("form", ["copied", "in place", "loaded"])
@pytest.mark.parametrize("leaf_size", [1, 2, 20])
def test_kd_density_sees_a_nan_off_the_split_column(leaf_size, form):
    x = np.array([[0.0, 0.0], [1000.0, NAN], [2000.0, 0.5], [3000.0, 0.2]])
    tree = sp.KDTree(x, leaf_size=leaf_size, copy=form != "in place")
    if form == "loaded":
        tree = pickle.loads(pickle.dumps(tree))
    assert math.isnan(tree.kernel_density([1000.0, 0.0], 2000.0, "gaussian"))
    # Bounded kernels weigh a NaN distance 0: the other three rows within the bandwidth count.
    want = sum(0.75 * (1 - (d / 2000.0) ** 2) for d in (1000.0, math.hypot(1000.0, 0.5)))
    assert tree.kernel_density([1000.0, 0.0], 2000.0, "epanechnikov") == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize(
    ("metric", "q"),
    [("euclidean", [NAN, 0.0]), ("manhattan", [0.0, NAN]), ("cosine", [INF, 0.0]), ("cosine", [NAN, NAN])],
)
def test_kd_density_of_a_nan_row_is_nan_on_a_pruning_tree(metric, q):
    x = np.random.default_rng(1).random((50, 2)) + 0.1
    tree = sp.KDTree(x, metric=metric, leaf_size=1)
    assert math.isnan(tree.kernel_density(q, 0.5, "gaussian"))
    assert tree.kernel_density(q, 0.5, "triangular") == 0.0
