"""Exact k-nearest, radius and approximate searches over point sets with NaN coordinates.

Every index that accepts NaN points is asked: the brute-force index and the vantage-point tree
(NaN anywhere), the k-d tree (NaN in a column it never splits: here a narrow first column) and every
tree whose points all fit one leaf. A NaN coordinate makes the distance NaN under Euclidean,
Manhattan and cosine; Chebyshev passes over it (the row's other columns decide). A NaN distance
ranks after every number, so a NaN point is reported only when fewer than k points have a numeric
distance, and then last.

The oracle is NumPy: every distance from every query row (in the index's element type, summed as
the index sums), NaN taken as +inf, sorted stably. On these random points numbers seldom tie, but
rounding may swap two nearly equal distances, so a numeric answer is checked by distance: the rows
returned must lie at the oracle's k smallest distances, in order, and be reported at their own.
NaN neighbours all tie, and ties come out in the candidate heap's order, not by row: the NaN tail
is checked as a set of NaN rows.
"""

import pickle

import numpy as np
import pytest

import marrowdale._core as _core
from support import FLOAT_DTYPES, METRICS, ordered_working_distance, points_and_queries

sp = getattr(_core, "marrowdale._core.spatial")

N_POINTS = 300
DIM = 3
K = 5
# Batches of 512 rows or more run on the worker pool.
N_QUERIES = 600

# (name, build, whether the NaN must stay in column 0): the k-d tree splits on columns of wide
# spread, and its first column is narrow, so it never splits there.
INDEXES = [
    ("BruteForce", lambda x, metric: sp.BruteForce(x, metric=metric), False),
    ("VPTree", lambda x, metric: sp.VPTree(x, metric=metric, leaf_size=4), False),
    ("KDTree", lambda x, metric: sp.KDTree(x, metric=metric, leaf_size=4), True),
    ("KDTree in place", lambda x, metric: sp.KDTree(x, metric=metric, leaf_size=4, copy=False), True),
    ("KDTree one leaf", lambda x, metric: sp.KDTree(x, metric=metric, leaf_size=len(x)), False),
    ("BallTree one leaf", lambda x, metric: sp.BallTree(x, metric=metric, leaf_size=len(x)), False),
    ("RPTree one leaf", lambda x, metric: sp.RPTree(x, metric=metric, leaf_size=len(x)), False),
]


def index_metric_cases(metrics):
    """(index name, build, whether NaN stays in column 0, metric) for every pair that can hold NaN
    points: under cosine a k-d tree over several leaves cannot, since scaling a row with a NaN
    makes every column NaN, its split columns too."""
    return [
        pytest.param(name, make, column_zero_only, metric, id=f"{name}-{metric}")
        for name, make, column_zero_only in INDEXES
        for metric in metrics
        if not (column_zero_only and metric == "cosine")
    ]


NAN_ROWS = {
    "first row": [0],
    "k-th row": [K - 1],
    "last row": [N_POINTS - 1],
    "several rows": [0, 1, K - 1, 2 * K, N_POINTS // 2, N_POINTS - 1],
}


def points_with_narrow_column(seed, n, m):
    """n points and m query rows whose first column is narrow among the points (never split by a
    k-d tree); the query rows lie in that band in odd rows and spread over [0, 1) in even ones,
    far from it, where a bound that counted the column would exceed a NaN point's Chebyshev distance."""
    x, q = points_and_queries(seed, n, m, DIM)
    x[:, 0] = 0.4 + 1e-3 * x[:, 0]
    q[1::2, 0] = 0.4 + 1e-3 * q[1::2, 0]
    return x, q


def with_nan_rows(x, rows, column_zero_only):
    x = x.copy()
    for i, row in enumerate(rows):
        x[row, 0 if column_zero_only else i % x.shape[1]] = np.nan
    return x


def reported_distances(x, q, metric, vantage_point):
    """Every query row's distance to every point (m x n, float64) in the unit the index reports."""
    if metric == "cosine":
        # The index scales its rows and the query rows to unit length; the working distance between
        # unit rows is 2 (1 - cos), reported as 1 - cos (the vantage-point tree reports the chord).
        x = x.astype(np.float64)
        q = q.astype(np.float64)
        xu = x / np.linalg.norm(x, axis=1, keepdims=True)
        qu = q / np.linalg.norm(q, axis=1, keepdims=True)
        w = ((qu[:, None, :] - xu[None, :, :]) ** 2).sum(axis=-1)
        return np.sqrt(w) if vantage_point else w / 2
    w = ordered_working_distance(x, q, metric).astype(np.float64)
    return np.sqrt(w) if metric == "euclidean" else w


def assert_nearest(rows, dists, oracle, k, dtype):
    """One row's answer against the oracle distances of that query row."""
    rtol, atol = (2e-5, 1e-6) if dtype == np.float32 else (1e-12, 1e-15)
    m = min(k, len(oracle))
    assert len(rows) == m and len(set(rows)) == m
    numeric = min(m, int(np.count_nonzero(~np.isnan(oracle))))
    nearest = np.sort(np.where(np.isnan(oracle), np.inf, oracle), kind="stable")[:numeric]
    np.testing.assert_allclose(oracle[rows[:numeric]], nearest, rtol=rtol, atol=atol)
    np.testing.assert_allclose(dists[:numeric], oracle[rows[:numeric]], rtol=rtol, atol=atol)
    # The rest, if any, are NaN points, reported last at distance NaN.
    assert np.isnan(dists[numeric:]).all()
    assert np.isnan(oracle[rows[numeric:]]).all()


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("position", list(NAN_ROWS))
@pytest.mark.parametrize("name, make, column_zero_only, metric", index_metric_cases(METRICS))
def test_knn_with_nan_points_is_the_nearest_numbers(name, make, column_zero_only, metric, position, dtype):
    x, q = points_with_narrow_column(24, N_POINTS, N_QUERIES)
    x = with_nan_rows(x, NAN_ROWS[position], column_zero_only).astype(dtype)
    q = q.astype(dtype)
    index = make(x, metric)
    oracle = reported_distances(x, q, metric, vantage_point=name == "VPTree")

    batch = index.query_knn(q, K)
    rows = batch.indices.to_numpy()
    dists = batch.distances.to_numpy()
    for i in range(N_QUERIES):
        assert_nearest(rows[i], dists[i], oracle[i], K, dtype)
    # One row at a time (on the calling thread): the same answers as the pooled batch.
    for i in range(0, N_QUERIES, 41):
        single = index.query_knn(q[i], K)
        assert single.indices.tolist() == rows[i].tolist()
        np.testing.assert_array_equal(single.distances.to_numpy(), dists[i])
    # A batch below the pool's threshold, and a pickled copy (its bounds rebuilt from the loaded
    # points): the same answers again.
    small = index.query_knn(q[:100], K)
    np.testing.assert_array_equal(small.indices.to_numpy(), rows[:100])
    loaded = pickle.loads(pickle.dumps(index))
    np.testing.assert_array_equal(loaded.query_knn(q, K).indices.to_numpy(), rows)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize(
    "name, make, column_zero_only, metric", index_metric_cases(["euclidean", "manhattan", "cosine"])
)
def test_nan_points_come_last_when_numbers_run_out(name, make, column_zero_only, metric, dtype):
    # Eight points on a line, five of them NaN in the first column (which stays unsplit): only
    # three have a numeric distance.
    x = np.column_stack([np.full(8, 0.5), np.arange(8.0) + 1.0])
    nan_rows = [0, 2, 3, 5, 7]
    x[nan_rows, 0] = np.nan
    x = x.astype(dtype)
    index = make(x, metric)
    q = np.array([[0.5, 4.2], [0.5, 8.0], [0.5, 0.0]], dtype=dtype)
    oracle = reported_distances(x, q, metric, vantage_point=name == "VPTree")
    for k in (3, 4, 6, 8):
        for i in range(len(q)):
            got = index.query_knn(q[i], k)
            rows = np.array(got.indices.tolist())
            assert_nearest(rows, got.distances.to_numpy(), oracle[i], k, dtype)
            assert sorted(rows[:3].tolist()) == [1, 4, 6]  # the three numbers first
            assert set(rows[3:].tolist()) <= set(nan_rows)
        batch = index.query_knn(q, k)
        for i in range(len(q)):
            assert batch.indices.to_numpy()[i].tolist() == index.query_knn(q[i], k).indices.tolist()


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize(
    "name, make, column_zero_only, metric", index_metric_cases(["euclidean", "manhattan", "chebyshev"])
)
def test_radius_with_nan_points_finds_what_lies_within(name, make, column_zero_only, metric, dtype):
    # Radius searches report in the working unit and compare in it (the vantage-point tree in true
    # distances). Under Chebyshev a point with a NaN coordinate lies at the distance of its other
    # columns and must be found; under the other metrics it is never within any radius.
    x, q = points_with_narrow_column(25, N_POINTS, 60)
    x = with_nan_rows(x, NAN_ROWS["several rows"], column_zero_only).astype(dtype)
    q = q.astype(dtype)
    index = make(x, metric)
    radius = dtype(0.15)
    working = ordered_working_distance(x, q, metric)
    if metric != "euclidean":
        within = working <= radius
    elif name == "VPTree":
        within = np.sqrt(working) <= radius
    else:
        within = working <= radius * radius
    result = index.query_radius(q, radius)
    counts = result.counts.to_numpy()
    found = np.split(result.indices.to_numpy(), np.cumsum(counts)[:-1])
    for i in range(len(q)):
        assert sorted(found[i].tolist()) == np.flatnonzero(within[i]).tolist()
    assert counts.sum() > 0


# The approximate searches keep their candidates by the same rule. Over a tree of one leaf the
# best-first search scans every point, and so does every probe of the multi-probe search: with as
# many candidates as points both must find the exact answer, NaN points last.
ANN_INDEXES = [case for case in INDEXES if case[0] in ("KDTree one leaf", "BallTree one leaf", "RPTree one leaf")]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("n_probes", [None, 3], ids=["best-first", "multi-probe"])
@pytest.mark.parametrize("n_candidates", [K, N_POINTS], ids=["k candidates", "every point a candidate"])
@pytest.mark.parametrize("position", ["first row", "several rows"])
@pytest.mark.parametrize(
    "name, make, metric",
    [pytest.param(name, make, metric, id=f"{name}-{metric}") for name, make, _ in ANN_INDEXES for metric in METRICS],
)
def test_approximate_search_with_nan_points_is_not_frozen(name, make, metric, position, n_candidates, n_probes, dtype):
    x, q = points_with_narrow_column(26, N_POINTS, N_QUERIES)
    x = with_nan_rows(x, NAN_ROWS[position], False).astype(dtype)
    q = q.astype(dtype)
    index = make(x, metric)
    oracle = reported_distances(x, q, metric, vantage_point=False)
    batch = index.query_ann(q, K, n_candidates=n_candidates, n_probes=n_probes)
    rows = batch.indices.to_numpy()
    dists = batch.distances.to_numpy()
    # A candidate list as long as k is still exact here: the one leaf is scanned whole, and a NaN
    # candidate is the first to go (before, a NaN lifted to the top turned every later point away).
    for i in range(N_QUERIES):
        assert_nearest(rows[i], dists[i], oracle[i], K, dtype)
    single = index.query_ann(q[7], K, n_candidates=n_candidates, n_probes=n_probes)
    assert single.indices.tolist() == rows[7].tolist()
