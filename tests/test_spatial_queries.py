"""Neighbour queries of the indexes that search in the working distance (KDTree, BallTree, RPTree,
BruteForce): k-nearest and radius search on one row and on batches.

Answers are checked against SciPy's cKDTree (p = 1, 2, inf) and scikit-learn's brute-force cosine
search on tie-free random data, in float64 and float32. Where we differ from SciPy on purpose:
  - radius searches report distances in the index's working unit, so under the Euclidean metric
    they are squared distances (k-nearest searches report true distances);
  - radius results come in the order of the tree walk, not sorted by distance;
  - a radius under the cosine metric is compared with 2 (1 - cos), the squared chord between unit
    rows, and reported in that unit;
  - a k-nearest batch of two or more rows refuses a k larger than the number of points (SciPy pads
    with inf / n); a single-row query returns every point instead.
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.spatial import cKDTree
from sklearn.neighbors import NearestNeighbors

import marrowdale._core as _core
from marrowdale._core import Array
from support import CHILD_TIMEOUT, FLOAT_DTYPES, MINKOWSKI, exact, points, points_and_queries

sp = getattr(_core, "marrowdale._core.spatial")
KDTree = sp.KDTree
BallTree = sp.BallTree
RPTree = sp.RPTree
BruteForce = sp.BruteForce
# The vantage-point tree measures in the metric distance; its queries are in test_spatial_trees.py.
WORKING_UNIT = [KDTree, BallTree, RPTree, BruteForce]

NAN = float("nan")
INF = float("inf")


def rtol_of(dtype):
    return 1e-5 if dtype == np.float32 else 1e-12


def build(cls, x, **kwargs):
    if cls is BruteForce:
        kwargs.pop("leaf_size", None)
        return BruteForce(x, **kwargs)
    return cls(x, leaf_size=kwargs.pop("leaf_size", 5), **kwargs)


def working_distance(x, q, p):
    """The unit radius searches report in: squared under Euclidean."""
    diff = np.abs(x.astype(np.float64) - q.astype(np.float64))
    if p == 2:
        return (diff**2).sum(axis=-1)
    if p == 1:
        return diff.sum(axis=-1)
    return diff.max(axis=-1)


def radius_rows(result):
    """A radius result as one list of (row, distance) per query row."""
    idx = result.indices.to_numpy()
    dist = result.distances.to_numpy()
    counts = result.counts.to_numpy()
    out, start = [], 0
    for c in counts:
        out.append(list(zip(idx[start : start + c].tolist(), dist[start : start + c].tolist())))
        start += c
    return out


@pytest.fixture(scope="module")
def data():
    return points_and_queries(20240611, 600, 80, 3)


# ---- k nearest vs SciPy and scikit-learn ----


@pytest.mark.parametrize("cls", WORKING_UNIT)
@pytest.mark.parametrize("metric, p", MINKOWSKI)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_knn_matches_scipy(cls, metric, p, dtype, data):
    x, q = (a.astype(dtype) for a in data)
    tree = build(cls, x, metric=metric)
    ref_d, ref_i = cKDTree(x.astype(np.float64)).query(q.astype(np.float64), k=7, p=p)
    r = tree.query_knn(q, 7)
    assert r.indices.shape == [80, 7] and r.distances.dtype == "float64"
    np.testing.assert_array_equal(r.indices.to_numpy(), ref_i)
    np.testing.assert_allclose(r.distances.to_numpy(), ref_d, rtol=rtol_of(dtype))
    # one row at a time: the same neighbours
    for j in (0, 41, 79):
        single = tree.query_knn(q[j], 7)
        assert single.indices.tolist() == ref_i[j].tolist()
        assert single.distances.tolist() == r.distances.to_numpy()[j].tolist()


@pytest.mark.parametrize("cls", WORKING_UNIT)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_cosine_knn_matches_sklearn_for_queries_of_any_length(cls, dtype):
    # Rows and queries are scaled to unit length, so every distance is 1 - cos, whatever the
    # length of the query (here far from 1).
    rng = np.random.default_rng(5)
    x = rng.normal(size=(400, 5)).astype(dtype)
    q = (rng.normal(size=(50, 5)) * rng.uniform(0.01, 30, size=(50, 1))).astype(dtype)
    nn = NearestNeighbors(n_neighbors=6, metric="cosine", algorithm="brute").fit(x.astype(np.float64))
    ref_d, ref_i = nn.kneighbors(q.astype(np.float64))
    r = build(cls, x, metric="cosine").query_knn(q, 6)
    np.testing.assert_array_equal(r.indices.to_numpy(), ref_i)
    np.testing.assert_allclose(r.distances.to_numpy(), ref_d, rtol=rtol_of(dtype), atol=1e-6 if dtype == np.float32 else 1e-14)


def test_cosine_query_scaling_example():
    # The query (2, 0) of length 2 is at 1 - cos = 0 from the unit row (1, 0), and at 1 from (0, 3).
    x = np.array([[1.0, 0.0], [0.0, 3.0]])
    for cls in WORKING_UNIT:
        r = build(cls, x, metric="cosine", leaf_size=1).query_knn([2.0, 0.0], 2)
        assert r.indices.tolist() == [0, 1]
        assert r.distances.tolist() == [0.0, 1.0]


# ---- radius vs SciPy and scikit-learn ----


@pytest.mark.parametrize("cls", WORKING_UNIT)
@pytest.mark.parametrize("metric, p, radius", [("euclidean", 2, 0.15), ("manhattan", 1, 0.25), ("chebyshev", np.inf, 0.12)])
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_radius_matches_scipy_as_sets(cls, metric, p, radius, dtype, data):
    x, q = (a.astype(dtype) for a in data)
    tree = build(cls, x, metric=metric)
    expected = cKDTree(x.astype(np.float64)).query_ball_point(q.astype(np.float64), radius, p=p)
    rows = radius_rows(tree.query_radius(q, radius))
    assert len(rows) == 80
    unit_radius = radius * radius if p == 2 else radius
    for j, (got, want) in enumerate(zip(rows, expected)):
        ref = working_distance(x, q[j], p)
        # float32 rounding may move a point lying at the radius itself across it
        borderline = set(np.flatnonzero(np.abs(ref - unit_radius) <= 1e-5 * unit_radius).tolist()) if dtype == np.float32 else set()
        got_rows = {i for i, _ in got}
        assert len(got_rows) == len(got)
        assert got_rows ^ set(want) <= borderline
        # distances as built: the working unit (squared under Euclidean), not SciPy's distance
        np.testing.assert_allclose([d for _, d in got], ref[[i for i, _ in got]], rtol=rtol_of(dtype))
        assert tree.query_radius(q[j], radius).indices.tolist() == [i for i, _ in got]


@pytest.mark.parametrize("cls", WORKING_UNIT)
def test_cosine_radius_is_compared_in_the_working_unit(cls):
    # As built: radius r under cosine finds the rows with 2 (1 - cos) <= r, reported as 2 (1 - cos).
    rng = np.random.default_rng(9)
    x = rng.normal(size=(300, 4))
    q = rng.normal(size=(20, 4)) * 5
    r = 0.3
    nn = NearestNeighbors(metric="cosine", algorithm="brute").fit(x)
    ref_d, ref_i = nn.radius_neighbors(q, radius=r / 2)
    for got, d, i in zip(radius_rows(build(cls, x, metric="cosine").query_radius(q, r)), ref_d, ref_i):
        assert sorted(g for g, _ in got) == sorted(i.tolist())
        np.testing.assert_allclose(sorted(dd for _, dd in got), sorted(2 * d), atol=1e-12)


def test_radius_results_follow_the_walk_not_the_distance():
    # BruteForce walks the rows in input order; a k-d tree near subtree first. Neither sorts.
    x = np.array([[3.0], [1.0], [2.0], [0.5]])
    assert BruteForce(x).query_radius([0.0], 5.0).indices.tolist() == [0, 1, 2, 3]
    assert BruteForce(x).query_radius([0.0], 5.0).distances.tolist() == [9.0, 1.0, 4.0, 0.25]
    # splits at 2 (root), then 3 and 1: from 2.9 the walk visits 2.0, 3.0, then 1.0, 0.5
    r = KDTree(x, leaf_size=1).query_radius([2.9], 5.0)
    assert r.indices.tolist() == [2, 0, 1, 3]
    np.testing.assert_allclose(r.distances.to_numpy(), [0.81, 0.01, 3.61, 5.76])


@pytest.mark.parametrize("cls", WORKING_UNIT)
@pytest.mark.parametrize(
    "metric, radius, expected",
    [
        ("euclidean", 2.0, [0, 1, 2]),  # 1.5 at working distance 2.25 <= 4
        ("euclidean", 1.5, [0, 1, 2]),  # exactly at the radius: included
        ("euclidean", -1.5, [0, 1, 2]),  # squared: a negative radius acts as its size
        ("euclidean", 0.0, [0]),  # radius 0: coincident points only
        ("manhattan", -1.0, []),
        ("manhattan", 1.0, [0, 1]),
        ("chebyshev", 1.5, [0, 1, 2]),
        ("euclidean", INF, [0, 1, 2, 3]),
        ("euclidean", NAN, []),
    ],
)
def test_radius_thresholds(cls, metric, radius, expected):
    x = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.5], [3.0, 0.0]])
    r = build(cls, x, metric=metric, leaf_size=1).query_radius([0.0, 0.0], radius)
    assert sorted(r.indices.tolist()) == expected


def test_euclidean_radius_distances_are_squared():
    x = np.array([[0.0, 1.5], [10.0, 0.0]])
    for tree in (KDTree(x), BruteForce(x)):
        assert tree.query_radius([0.0, 0.0], 2.0).distances.tolist() == [2.25]
        assert tree.query_knn([0.0, 0.0], 1).distances.tolist() == [1.5]


# ---- query forms ----


@pytest.mark.parametrize("cls", WORKING_UNIT)
def test_one_row_and_a_one_row_matrix_give_equal_results(cls, data):
    x, q = data
    tree = build(cls, x)
    for method, arg in (("query_knn", 4), ("query_radius", 0.2)):
        flat = getattr(tree, method)(q[3], arg)
        matrix = getattr(tree, method)(q[3:4], arg)
        listed = getattr(tree, method)([q[3].tolist()], arg)
        for r in (flat, matrix, listed):
            assert r.indices.shape == [len(flat.indices)]
            assert r.indices.tolist() == flat.indices.tolist()
            assert r.distances.tolist() == flat.distances.tolist()
            assert r.counts is None
            assert isinstance(r.count(), float)


@pytest.mark.parametrize("cls", WORKING_UNIT)
def test_k_larger_than_the_point_count(cls):
    x = np.array([[0.0], [2.0], [1.0]])
    r = build(cls, x).query_knn([0.1], 10)
    assert r.indices.tolist() == [0, 2, 1]
    # a batch of one row is a single query: no limit
    assert build(cls, x).query_knn([[0.1]], 10).indices.tolist() == [0, 2, 1]


@pytest.mark.parametrize("cls", WORKING_UNIT)
@pytest.mark.parametrize("rows", [2, 3, 600])
def test_a_batch_with_k_above_the_point_count_is_refused(cls, rows):
    # Mended: such a batch cannot form an n x k result; it raises instead of reading past the rows.
    x = points(5, 2, seed=0)
    message = (
        f"k = 6 is larger than the number of indexed points (5): a batch of {rows} query rows needs k "
        "neighbours for every row; lower k or query the rows one at a time"
    )
    with pytest.raises(ValueError, match=exact(message)):
        build(cls, x).query_knn(np.zeros((rows, 2)), 6)
    assert build(cls, x).query_knn(np.zeros((rows, 2)), 5).indices.shape == [rows, 5]


def test_a_batch_on_an_empty_index():
    tree = KDTree(np.empty((0, 2)))
    with pytest.raises(ValueError, match="^k = 1 is larger than the number of indexed points \\(0\\)"):
        tree.query_knn(np.zeros((2, 2)), 1)
    assert tree.query_knn(np.zeros((2, 2)), 0).indices.shape == [2, 0]
    assert tree.query_radius(np.zeros((2, 2)), 1.0).counts.tolist() == [0, 0]


@pytest.mark.parametrize("cls", WORKING_UNIT)
def test_k_zero(cls):
    tree = build(cls, points(10, 2, seed=1))
    single = tree.query_knn([0.5, 0.5], 0)
    assert single.indices.shape == [0] and single.distances.shape == [0]
    batch = tree.query_knn(np.zeros((4, 2)), 0)
    assert batch.indices.shape == [4, 0] and batch.distances.shape == [4, 0]
    assert batch.count().tolist() == [0.0] * 4


@pytest.mark.parametrize("cls", WORKING_UNIT)
def test_zero_query_rows(cls):
    tree = build(cls, points(10, 2, seed=1))
    r = tree.query_knn(np.empty((0, 2)), 3)
    assert r.indices.shape == [0, 3] and r.distances.shape == [0, 3]
    assert r.count().shape == [0] and r.split() == []
    r = tree.query_radius(np.empty((0, 2)), 1.0)
    assert r.indices.shape == [0] and r.counts.shape == [0]
    assert r.mean().shape == [0]


@pytest.mark.parametrize("cls", WORKING_UNIT)
def test_radius_batch_with_an_empty_row(cls):
    x = np.array([[0.0, 0.0], [0.1, 0.0], [5.0, 5.0]])
    r = build(cls, x, leaf_size=1).query_radius([[0.0, 0.0], [2.5, 2.5], [5.0, 5.1]], 0.5)
    assert r.counts.tolist() == [2, 0, 1]
    assert r.counts.dtype == "int64"
    assert sorted(r.indices.tolist()[:2]) == [0, 1] and r.indices.tolist()[2:] == [2]
    assert r.indices.shape == [3]


@pytest.mark.parametrize("cls", WORKING_UNIT)
@pytest.mark.parametrize(
    "query, error, message",
    [
        ([0.0, 0.0, 0.0], ValueError, "Query dimension 3 doesn't match expected dimension 2"),
        ([[0.0, 0.0, 0.0]], ValueError, "Query dimension 3 doesn't match expected dimension 2"),
        ([0.0], ValueError, "Query dimension 1 doesn't match expected dimension 2"),
        (0.5, ValueError, "queries must be 1D or 2D array"),
        (np.zeros((1, 1, 2)), ValueError, "queries must be 1D or 2D array"),
        (None, ValueError, "Expected Array, NumPy array, list, or scalar"),
        ("ab", ValueError, "Expected Array, NumPy array, list, or scalar"),
        (Array([2], [0, 1], "int"), TypeError, "expected float array; got integer array"),
        (np.zeros(2, dtype=np.int32), TypeError, "expected float32 or float64 numpy array"),
    ],
)
def test_query_errors(cls, query, error, message):
    tree = build(cls, points(10, 2, seed=1))
    with pytest.raises(error, match=exact(message)):
        tree.query_knn(query, 1)
    with pytest.raises(error, match=exact(message)):
        tree.query_radius(query, 1.0)


@pytest.mark.parametrize("cls", WORKING_UNIT)
def test_argument_errors(cls):
    tree = build(cls, points(10, 2, seed=1))
    with pytest.raises(TypeError, match="^argument 'k': "):
        tree.query_knn([0.0, 0.0], "3")
    with pytest.raises(TypeError, match="^argument 'k': "):
        tree.query_knn([0.0, 0.0], 1.0)
    with pytest.raises(OverflowError):
        tree.query_knn([0.0, 0.0], -1)
    with pytest.raises(TypeError, match="^argument 'radius': "):
        tree.query_radius([0.0, 0.0], "1")
    with pytest.raises(TypeError):
        tree.query_knn([0.0, 0.0])
    with pytest.raises(TypeError):
        tree.query_knn(query=[0.0, 0.0], k=1, extra=2)
    # the query is converted first
    with pytest.raises(ValueError, match=exact("Expected Array, NumPy array, list, or scalar")):
        tree.query_knn(None, "3")
    # keywords and integers for the radius
    assert tree.query_radius(query=[0.0, 0.0], radius=2).indices.shape == [10]
    assert tree.query_knn(k=2, query=[0.0, 0.0]).indices.shape == [2]


def test_float32_index_takes_float64_queries_and_reports_float32_distances():
    rng = np.random.default_rng(3)
    x = rng.random((200, 3)).astype(np.float32)
    q = rng.random((30, 3))  # float64, narrowed for the search
    for tree in (KDTree(x), BruteForce(x)):
        d = tree.query_knn(q, 5).distances.to_numpy()
        assert np.array_equal(d, d.astype(np.float32).astype(np.float64))
        d = tree.query_radius(q, 0.3).distances.to_numpy()
        assert np.array_equal(d, d.astype(np.float32).astype(np.float64))
        ref_i = cKDTree(x.astype(np.float64)).query(q.astype(np.float32).astype(np.float64), k=5)[1]
        np.testing.assert_array_equal(tree.query_knn(q, 5).indices.to_numpy(), ref_i)


def test_indices_are_input_rows_whatever_the_storage_order(data):
    x, q = data
    ids = {copy: KDTree(x, leaf_size=3, copy=copy).query_knn(q, 5).indices.tolist() for copy in (True, False)}
    assert ids[True] == ids[False] == BruteForce(x).query_knn(q, 5).indices.tolist()


@pytest.mark.parametrize(
    "make",
    [
        lambda q: q,
        lambda q: q.tolist(),
        lambda q: Array(list(q.shape), q.ravel().tolist()),
        lambda q: np.asfortranarray(q),
        lambda q: np.repeat(q, 2, axis=1)[:, ::2],
        lambda q: memoryview(np.ascontiguousarray(q)),
    ],
    ids=["numpy", "list", "Array", "fortran", "strided", "buffer"],
)
def test_every_query_input_kind(make, data):
    x, q = data
    tree = KDTree(x)
    expected = tree.query_knn(q[:10], 3).indices.tolist()
    assert tree.query_knn(make(q[:10]), 3).indices.tolist() == expected


# ---- edge cases of the searches ----


def test_ties_keep_the_point_the_walk_reaches_first():
    x = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0], [3.0, 0.0]])
    assert BruteForce(x).query_knn([1.5, 0.0], 1).indices.tolist() == [1]  # rows in order
    assert BruteForce(x[::-1].copy()).query_knn([1.5, 0.0], 1).indices.tolist() == [1]
    tree = KDTree(x, leaf_size=1)  # root splits at x = 2: a query below it starts on the left
    assert tree.query_knn([1.5, 0.0], 1).indices.tolist() == [1]
    assert tree.query_knn([2.5, 0.0], 1).indices.tolist() == [2]


def test_a_nan_query_returns_the_first_points_reached_at_distance_nan():
    x = points(50, 2, seed=2)
    for metric in ("euclidean", "manhattan"):
        for tree in (KDTree(x, metric=metric), BruteForce(x, metric=metric)):
            r = tree.query_knn([NAN, 0.5], 3)
            assert len(r.indices.tolist()) == 3
            assert all(np.isnan(r.distances.to_numpy()))
            assert tree.query_radius([NAN, 0.5], 10.0).indices.tolist() == []
    # the exhaustive index reaches rows in input order
    assert set(BruteForce(x).query_knn([NAN, 0.5], 3).indices.tolist()) == {0, 1, 2}


def test_nan_rows_in_the_points():
    x = np.array([[0.0, 0.0], [NAN, 1.0], [1.0, 1.0], [0.5, NAN]])
    brute = BruteForce(x)
    r = brute.query_knn([0.0, 0.0], 4)
    assert sorted(r.indices.tolist()) == [0, 1, 2, 3]
    by_row = dict(zip(r.indices.tolist(), r.distances.tolist()))
    assert by_row[0] == 0.0 and by_row[2] == 2.0**0.5 and np.isnan([by_row[1], by_row[3]]).all()
    # a NaN distance enters while fewer than k are held and is displaced by any number (it ranks
    # after every number): row 2 takes row 1's place, and NaN points come only when numbers run out
    assert brute.query_knn([0.0, 0.0], 2).indices.tolist() == [0, 2]
    assert r.indices.tolist()[:2] == [0, 2] and sorted(r.indices.tolist()[2:]) == [1, 3]
    # a radius search never takes a NaN distance
    assert sorted(brute.query_radius([0.0, 0.0], 10.0).indices.tolist()) == [0, 2]
    # Chebyshev passes over a NaN coordinate
    cheb = BruteForce(x, metric="chebyshev").query_knn([0.0, 0.0], 4)
    assert cheb.distances.tolist() == [0.0, 0.5, 1.0, 1.0]
    assert cheb.indices.tolist()[:2] == [0, 3] and sorted(cheb.indices.tolist()[2:]) == [1, 2]
    # a k-d tree accepts NaN off its split columns (here: no split at all) ...
    tree = KDTree(x, leaf_size=4)
    assert tree.query_knn([0.0, 0.0], 2).indices.tolist() == [0, 2]
    assert sorted(tree.query_radius([0.0, 0.0], 10.0).indices.tolist()) == [0, 2]
    # ... but not on a column it must split
    with pytest.raises(_core.PanicException, match="NaN coordinate on the split column"):
        KDTree(x, leaf_size=1)


# ---- batches and the worker pool ----


@pytest.mark.parametrize("cls", WORKING_UNIT)
def test_batches_of_511_and_512_rows_agree_with_single_queries(cls):
    # 511 rows run on the calling thread, 512 on the worker pool: the same answers, row for row.
    rng = np.random.default_rng(11)
    x = rng.random((700, 3))
    q = rng.random((512, 3))
    tree = build(cls, x)
    knn = [tree.query_knn(q[:n], 4) for n in (511, 512)]
    rad = [tree.query_radius(q[:n], 0.1) for n in (511, 512)]
    np.testing.assert_array_equal(knn[0].indices.to_numpy(), knn[1].indices.to_numpy()[:511])
    np.testing.assert_array_equal(knn[0].distances.to_numpy(), knn[1].distances.to_numpy()[:511])
    assert radius_rows(rad[0]) == radius_rows(rad[1])[:511]
    rows = radius_rows(rad[1])
    for j in range(0, 512, 37):
        single = tree.query_knn(q[j], 4)
        assert single.indices.tolist() == knn[1].indices.to_numpy()[j].tolist()
        assert single.distances.tolist() == knn[1].distances.to_numpy()[j].tolist()
        single = tree.query_radius(q[j], 0.1)
        assert list(zip(single.indices.tolist(), single.distances.tolist())) == rows[j]


# A batch of many rows in few columns runs its rows in an order of its own, rows lying close
# together one after another; each row must still get exactly the answer it gets in a small batch
# (pieces of 500 rows, searched in input order, themselves checked against single rows above).
ORDERED_ROWS = 5000


def ordered_batch_queries(dim, dtype, seed):
    """Rows over and around the points, with non-finite values, duplicates and far-off rows."""
    rng = np.random.default_rng(seed)
    q = rng.random((ORDERED_ROWS, dim)) * 1.2 - 0.1
    q[5] = NAN
    q[17, 0] = NAN
    q[1000] = INF
    q[1001, -1] = -INF
    q[1002, 0] = INF
    q[1002, -1] = -INF
    q[2000:2050] = q[7]  # duplicates, far apart in the input
    q[ORDERED_ROWS - 1] = q[7]
    q[3000] = np.finfo(dtype).max
    q[3001] = -np.finfo(dtype).max
    q[4000:4100, 0] = 0.5  # many rows on one split plane
    return q.astype(dtype)


def in_small_batches(query, q, *args, **kwargs):
    return [query(q[i : i + 500], *args, **kwargs) for i in range(0, len(q), 500)]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize(
    "name, dim, metric, radius",
    [
        ("KDTree", 3, "euclidean", 0.15),
        ("KDTree", 1, "manhattan", 0.01),
        ("KDTree", 8, "chebyshev", 0.27),
        ("BallTree", 3, "cosine", 0.01),
        ("VPTree", 2, "euclidean", 0.05),
        ("RPTree", 3, "euclidean", 0.15),
        ("BruteForce", 3, "manhattan", 0.2),
    ],
)
def test_a_large_batch_answers_every_row_as_small_batches_do(name, dim, metric, radius, dtype):
    rng = np.random.default_rng(dim)
    x = rng.random((1500, dim)).astype(dtype)
    x[100:140] = x[99]  # equal points: which one a search keeps depends only on its own walk
    index = getattr(sp, name)(x, metric=metric)
    q = ordered_batch_queries(dim, dtype, seed=dim + 1)

    knn = index.query_knn(q, 5)
    pieces = in_small_batches(index.query_knn, q, 5)
    np.testing.assert_array_equal(knn.indices.to_numpy(), np.concatenate([p.indices.to_numpy() for p in pieces]))
    np.testing.assert_array_equal(knn.distances.to_numpy(), np.concatenate([p.distances.to_numpy() for p in pieces]))

    found = radius_rows(index.query_radius(q, radius))
    assert found == [row for p in in_small_batches(index.query_radius, q, radius) for row in radius_rows(p)]
    assert sum(len(row) for row in found) > len(q)

    if hasattr(index, "kernel_density"):
        density = index.kernel_density(q, bandwidth=0.1).to_numpy()
        small = np.concatenate([p.to_numpy() for p in in_small_batches(index.kernel_density, q, bandwidth=0.1)])
        np.testing.assert_array_equal(density, small)
    if hasattr(index, "query_ann"):
        for args in ((4, 30), (4, 30, 3)):
            ann = index.query_ann(q, *args)
            pieces = in_small_batches(index.query_ann, q, *args)
            np.testing.assert_array_equal(ann.indices.to_numpy(), np.concatenate([p.indices.to_numpy() for p in pieces]))
            np.testing.assert_array_equal(
                ann.distances.to_numpy(), np.concatenate([p.distances.to_numpy() for p in pieces])
            )


def test_rows_of_a_large_batch_match_single_row_queries():
    # The rows around the special ones, queried one at a time.
    rng = np.random.default_rng(3)
    x = rng.random((5000, 3))
    q = ordered_batch_queries(3, np.float64, seed=4)
    for index in (KDTree(x), KDTree(x, copy=False)):
        knn = index.query_knn(q, 7)
        radius = radius_rows(index.query_radius(q, 0.08))
        for j in [0, 5, 17, 1000, 1001, 1002, 2000, 2049, 3000, 3001, 4000, ORDERED_ROWS - 1]:
            one = index.query_knn(q[j], 7)
            assert one.indices.tolist() == knn.indices.to_numpy()[j].tolist()
            np.testing.assert_array_equal(one.distances.to_numpy(), knn.distances.to_numpy()[j])
            one = index.query_radius(q[j], 0.08)
            assert list(zip(one.indices.tolist(), one.distances.tolist())) == radius[j]


_THREAD_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import marrowdale._core as core

    sp = getattr(core, "marrowdale._core.spatial")
    rng = np.random.default_rng(77)
    x = rng.random((3000, 4)).astype(np.float32 if sys.argv[2] == "f32" else np.float64)
    q = rng.random((2500, 4))
    out = {}
    trees = (
        ("kd", sp.KDTree(x, leaf_size=8)),
        ("ball", sp.BallTree(x, leaf_size=8, metric="cosine")),
        ("vp", sp.VPTree(x, leaf_size=8, selection="first", metric="chebyshev")),
        ("rp", sp.RPTree(x, leaf_size=8, seed=5)),
        ("bf", sp.BruteForce(x, metric="manhattan")),
    )
    for name, tree in trees:
        r = tree.query_knn(q, 6)
        out[name + "_ki"], out[name + "_kd"] = r.indices.to_numpy(), r.distances.to_numpy()
        r = tree.query_radius(q, 0.2)
        out[name + "_ri"], out[name + "_rd"], out[name + "_rc"] = (
            r.indices.to_numpy(), r.distances.to_numpy(), r.counts.to_numpy())
    # 200 rows of 64 columns: below the row threshold, but costly enough to go to the pool.
    x64 = rng.random((20000, 64)).astype(x.dtype)
    r = sp.KDTree(x64).query_knn(rng.random((200, 64)), 5)
    out["kd64_ki"], out["kd64_kd"] = r.indices.to_numpy(), r.distances.to_numpy()
    # A batch large enough to be searched in an order of its own.
    big = sp.KDTree(x, leaf_size=8)
    qb = rng.random((20000, 4)).astype(x.dtype)
    r = big.query_knn(qb, 6)
    out["ordered_ki"], out["ordered_kd"] = r.indices.to_numpy(), r.distances.to_numpy()
    r = big.query_radius(qb, 0.2)
    out["ordered_ri"], out["ordered_rd"] = r.indices.to_numpy(), r.distances.to_numpy()
    # A build large enough to split its subtrees across the pool, over points with many equal
    # coordinates: which row lands where shows in the answers and in the saved tree, and must not
    # depend on the threads.
    grid = rng.integers(0, 5, (150000, 3)).astype(x.dtype)
    grid_tree = sp.KDTree(grid, leaf_size=4)
    r = grid_tree.query_knn(rng.integers(0, 5, (50, 3)).astype(float), 30)
    out["grid_ki"], out["grid_kd"] = r.indices.to_numpy(), r.distances.to_numpy()
    out["grid_state"] = np.frombuffer(grid_tree.__getstate__(), dtype=np.uint8)
    np.savez(sys.argv[1], **out)
    """
)


def _run_with_threads(tmp_path, threads, dtype):
    env = dict(os.environ)
    env.pop("MARROWDALE_NUM_THREADS", None)
    if threads is not None:
        env["MARROWDALE_NUM_THREADS"] = str(threads)
    path = tmp_path / f"out_{threads}_{dtype}.npz"
    subprocess.run([sys.executable, "-P", "-c", _THREAD_SCRIPT, str(path), dtype], env=env, check=True,
                   timeout=CHILD_TIMEOUT)
    return dict(np.load(path))


@pytest.mark.parametrize("dtype", ["f64", "f32"])
def test_one_worker_and_many_workers_give_identical_batches(tmp_path, dtype):
    one = _run_with_threads(tmp_path, 1, dtype)
    many = _run_with_threads(tmp_path, None, dtype)
    three = _run_with_threads(tmp_path, 3, dtype)
    assert one.keys() == many.keys()
    for key in one:
        np.testing.assert_array_equal(one[key], many[key], err_msg=key)
        np.testing.assert_array_equal(one[key], three[key], err_msg=key)
    assert one["kd_rc"].sum() == one["kd_ri"].size > 0


# A row of a batch cannot stop its search from Python: the Python layer checks the query's shape
# and dimension before any row runs, and the searches have no other stop for a well-formed row.
# The panic exception therefore reaches Python from the calling thread only (builds, shape checks).
