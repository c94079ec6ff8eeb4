"""SpatialResult: the arrays of a query's answer, its per-query statistics, split and centroid.

Statistics are checked bit for bit against plain-Python references written from their definitions:
sums left to right from -0.0, the population variance, and order statistics on a copy sorted by
plain less-than. With NaN among the distances that sort differs from the NaN-last order of the
stats module (a NaN stays where it stands), so a median or quantile can be NaN where stats.median
would skip it.
"""

import math

import numpy as np
import pytest

import marrowdale._core as _core
from marrowdale._core import Array
from support import exact, points, ref_median, ref_quantile, ref_sum, ref_var, same

sp = getattr(_core, "marrowdale._core.spatial")
KDTree = sp.KDTree
BruteForce = sp.BruteForce
SpatialResult = sp.SpatialResult

NAN = float("nan")
INF = float("inf")
STATS = ["count", "min", "max", "radius", "mean", "median", "var", "std"]


def line(values):
    """A Manhattan brute-force index over 1-D points: from the query 0 the distances are |x|."""
    return BruteForce([[v] for v in values], metric="manhattan")


# ---- plain references ----


def less_than_sorted(xs):
    """Stable insertion by plain less-than: NaN never moves and nothing moves past it."""
    s = list(xs)
    for i in range(1, len(s)):
        x, j = s[i], i
        while j > 0 and x < s[j - 1]:
            s[j] = s[j - 1]
            j -= 1
        s[j] = x
    return s


def ref_min(xs):
    return min((x for x in xs if not math.isnan(x)), default=INF) if xs else NAN


def ref_max(xs):
    return max((x for x in xs if not math.isnan(x)), default=-INF) if xs else NAN


REFERENCES = {
    "count": lambda xs: float(len(xs)),
    "min": ref_min,
    "max": ref_max,
    "radius": ref_max,
    "mean": lambda xs: ref_sum(xs) / len(xs) if xs else NAN,
    "median": lambda xs: ref_median(xs, less_than_sorted),
    "var": ref_var,
    "std": lambda xs: math.sqrt(ref_var(xs)) if xs else NAN,
}


def rows_of(result):
    """The per-query distance runs of a result, from its public arrays."""
    d = result.distances.to_numpy()
    if result.counts is not None:
        out, start = [], 0
        for c in result.counts.tolist():
            out.append(d[start : start + c].tolist())
            start += c
        return out
    if d.ndim == 1:
        return [d.tolist()]
    return [row.tolist() for row in d]


# ---- the three forms ----


def test_a_single_query_row():
    r = line([3.0, 1.0, 2.0, 10.0]).query_knn([0.0], 3)
    assert r.indices.tolist() == [1, 2, 0] and r.indices.dtype == "int64"
    assert r.distances.tolist() == [1.0, 2.0, 3.0] and r.distances.dtype == "float64"
    assert r.counts is None
    for name in STATS:
        value = getattr(r, name)()
        assert type(value) is float, name
    assert r.count() == 3.0
    assert r.centroid(Array([4, 1], [3.0, 1.0, 2.0, 10.0])).shape == [1]


def test_a_knn_batch():
    tree = BruteForce(points(30, 2, seed=0))
    r = tree.query_knn(points(6, 2, seed=1), 4)
    assert r.indices.shape == [6, 4] and r.distances.shape == [6, 4]
    assert r.counts is None
    assert r.count().tolist() == [4.0] * 6
    for name in STATS:
        value = getattr(r, name)()
        assert value.dtype == "float64" and value.shape == [6], name


def test_a_radius_batch():
    r = line([1.0, 2.0, 3.0, 7.0]).query_radius([[0.0], [20.0], [5.5]], 2.5)
    assert r.counts.tolist() == [2, 0, 2]
    assert r.indices.tolist() == [0, 1, 2, 3]
    assert r.distances.tolist() == [1.0, 2.0, 2.5, 1.5]
    assert r.count().tolist() == [2.0, 0.0, 2.0]
    assert r.mean().tolist()[::2] == [1.5, 2.0] and math.isnan(r.mean().tolist()[1])
    assert not r.is_empty()


# ---- statistics ----


@pytest.mark.parametrize("name", STATS)
def test_statistics_match_their_definitions(name):
    rng = np.random.default_rng(4)
    tree = BruteForce(rng.normal(size=(200, 3)))
    queries = rng.normal(size=(12, 3))
    for r in (tree.query_knn(queries, 9), tree.query_radius(queries, 1.2), tree.query_knn(queries[0], 10)):
        got = getattr(r, name)()
        got = [got] if isinstance(got, float) else got.tolist()
        want = [REFERENCES[name](row) for row in rows_of(r)]
        assert len(got) == len(want)
        assert all(same(g, w) for g, w in zip(got, want)), name


@pytest.mark.parametrize("q", [0, 0.1, 0.25, 0.5, 0.9, 1, 1.0])
def test_quantile_matches_its_definition(q):
    rng = np.random.default_rng(8)
    tree = BruteForce(rng.normal(size=(150, 2)))
    r = tree.query_radius(rng.normal(size=(9, 2)), 1.0)
    got = r.quantile(q).tolist()
    assert all(same(g, ref_quantile(row, float(q), less_than_sorted)) for g, row in zip(got, rows_of(r)))


def test_worked_example():
    r = line([1.0, 2.0, 3.0, 4.0]).query_knn([0.0], 4)
    assert r.distances.tolist() == [1.0, 2.0, 3.0, 4.0]
    assert (r.mean(), r.median(), r.var(), r.std()) == (2.5, 2.5, 1.25, math.sqrt(1.25))
    assert (r.quantile(0.25), r.quantile(0), r.quantile(1)) == (1.75, 1.0, 4.0)
    assert (r.min(), r.max(), r.radius()) == (1.0, 4.0, 4.0)
    # an unsorted run (radius results come in walk order)
    r = line([3.0, 1.0, 2.0]).query_radius([0.0], 5.0)
    assert r.distances.tolist() == [3.0, 1.0, 2.0]
    assert r.median() == 2.0 and r.quantile(0.5) == 2.0


def test_rows_without_neighbours():
    r = line([1.0]).query_radius([[0.0], [50.0]], 1.0)
    assert r.counts.tolist() == [1, 0]
    first_row = {"count": 1.0, "min": 1.0, "max": 1.0, "radius": 1.0, "mean": 1.0, "median": 1.0, "var": 0.0, "std": 0.0}
    for name in STATS:
        values = getattr(r, name)().tolist()
        assert values[0] == first_row[name], name
        if name == "count":
            assert values[1] == 0.0
        else:
            assert math.isnan(values[1]), name
    assert math.isnan(r.quantile(0.5).tolist()[1])
    single = line([1.0]).query_radius([50.0], 1.0)
    assert single.count() == 0.0 and math.isnan(single.mean()) and math.isnan(single.min())
    assert single.is_empty()


def test_all_nan_distances():
    r = BruteForce([[0.0], [1.0]]).query_knn([NAN], 2)
    assert r.count() == 2.0
    assert r.min() == INF and r.max() == -INF and r.radius() == -INF
    for name in ("mean", "median", "var", "std"):
        assert math.isnan(getattr(r, name)()), name


def test_statistics_with_a_nan_distance():
    # A k-nearest search lists a NaN distance after every number: rows 0, 1, 2 at 1, 2, NaN. The
    # order statistics sort by plain less-than, which leaves the NaN where it stands, last.
    r = line([1.0, 2.0, NAN]).query_knn([0.0], 3)
    d = r.distances.tolist()
    assert d[:2] == [1.0, 2.0] and math.isnan(d[2])
    assert r.median() == 2.0
    assert r.quantile(0) == 1.0 and r.quantile(0.5) == 2.0 and math.isnan(r.quantile(1))
    assert r.min() == 1.0 and r.max() == 2.0 and math.isnan(r.mean())
    for name in STATS:
        assert same(getattr(r, name)(), REFERENCES[name](d)), name


@pytest.mark.parametrize("q", [-0.1, 1.5, NAN, -INF, INF])
def test_quantile_out_of_range(q):
    r = line([1.0, 2.0]).query_knn([0.0], 2)
    with pytest.raises(ValueError, match=exact("quantile must be between 0 and 1")):
        r.quantile(q)
    # also on a batch of zero rows: q is checked first
    empty = line([1.0]).query_knn(np.empty((0, 1)), 1)
    with pytest.raises(ValueError, match=exact("quantile must be between 0 and 1")):
        empty.quantile(q)


def test_quantile_argument():
    r = line([1.0, 2.0]).query_knn([0.0], 2)
    assert r.quantile(q=1) == 2.0 and r.quantile(True) == 2.0
    with pytest.raises(TypeError, match="^argument 'q': "):
        r.quantile("0.5")
    with pytest.raises(TypeError):
        r.quantile()
    with pytest.raises(TypeError):
        r.quantile(0.5, 0.5)


def test_statistics_of_zero_rows_are_empty_arrays():
    r = line([1.0]).query_knn(np.empty((0, 1)), 1)
    for name in STATS:
        value = getattr(r, name)()
        assert value.shape == [0] and value.dtype == "float64", name
    assert r.quantile(0.5).shape == [0]
    assert r.is_empty()


# ---- is_empty, split ----


def test_is_empty():
    tree = line([1.0, 5.0])
    assert tree.query_radius([[0.0], [9.0]], 0.5).is_empty()
    assert not tree.query_radius([[0.0], [5.0]], 0.5).is_empty()
    assert tree.query_knn([0.0], 0).is_empty()
    assert not tree.query_knn([0.0], 1).is_empty()


def test_split():
    tree = line([1.0, 2.0, 3.0, 7.0])
    radius = tree.query_radius([[0.0], [20.0], [5.5]], 2.5)
    parts = radius.split()
    assert [type(p) for p in parts] == [SpatialResult] * 3
    assert [p.indices.tolist() for p in parts] == [[0, 1], [], [2, 3]]
    assert [p.distances.tolist() for p in parts] == [[1.0, 2.0], [], [2.5, 1.5]]
    assert all(p.counts is None and isinstance(p.count(), float) for p in parts)
    knn = tree.query_knn([[0.0], [6.5]], 2)
    parts = knn.split()
    assert [p.indices.tolist() for p in parts] == [[0, 1], [3, 2]]
    assert parts[1].mean() == knn.mean().tolist()[1]
    single = tree.query_knn([0.0], 3)
    (only,) = single.split()
    assert only.indices.tolist() == single.indices.tolist() and only is not single
    assert tree.query_knn(np.empty((0, 1)), 2).split() == []


# ---- centroid ----


def test_centroid_of_each_row():
    rng = np.random.default_rng(12)
    x = rng.random((60, 3))
    tree = KDTree(x, leaf_size=4)
    data = tree.data()
    knn = tree.query_knn(rng.random((5, 3)), 6)
    expected = x[knn.indices.to_numpy()].mean(axis=1)
    np.testing.assert_allclose(knn.centroid(data).to_numpy(), expected, rtol=1e-15)
    assert knn.centroid(data).shape == [5, 3]
    single = tree.query_knn(rng.random(3), 6)
    np.testing.assert_allclose(single.centroid(data).to_numpy(), x[single.indices.to_numpy()].mean(axis=0), rtol=1e-15)
    assert single.centroid(data=data).shape == [3]


def test_centroid_sums_in_neighbour_order():
    r = line([1e16, 1.0, -1e16]).query_radius([0.0], INF)  # walk order: rows 0, 1, 2
    assert r.centroid(Array([3, 1], [1e16, 1.0, -1e16])).tolist() == [((0.0 + 1e16) + 1.0 + -1e16) / 3]


def test_centroid_of_a_row_without_neighbours_is_nan():
    r = line([1.0, 2.0]).query_radius([[0.0], [50.0]], 1.5)
    c = r.centroid(Array([2, 1], [1.0, 2.0])).to_numpy()
    assert c.shape == (2, 1) and c[0, 0] == 1.0 and np.isnan(c[1, 0])


def test_centroid_reads_a_view_as_its_elements():
    big = Array([4, 2], [0.0, 1.0, 10.0, 11.0, 2.0, 3.0, 12.0, 13.0])
    view = big[::2]  # rows 0 and 2
    r = BruteForce([[0.0, 1.0], [2.0, 3.0]]).query_knn([0.0, 0.0], 2)
    assert view.shape == [2, 2]
    assert r.centroid(view).tolist() == r.centroid(Array([2, 2], [0.0, 1.0, 2.0, 3.0])).tolist() == [1.0, 2.0]


@pytest.mark.parametrize(
    "data, error, message",
    [
        ([[1.0]], TypeError, "argument 'data': 'list' object cannot be cast as 'Array'"),
        (np.zeros((3, 1)), TypeError, "argument 'data': 'numpy.ndarray' object cannot be cast as 'Array'"),
        (Array([3, 1], [1, 2, 3], "float32"), TypeError, "operation not supported for non-float64 arrays"),
        (Array([3, 1], [1, 2, 3], "int"), TypeError, "operation not supported for non-float64 arrays"),
        # mended: no out-of-bounds read for data without rows of points, or too few rows
        (Array([3], [1.0, 2.0, 3.0]), ValueError, "centroid needs data with at least 2 dimensions (one point per row), got 1"),
        (Array([2, 1], [1.0, 2.0]), ValueError, "Neighbour index 2 is out of bounds for data with 2 rows"),
        (Array([0, 1], []), ValueError, "Neighbour index 0 is out of bounds for data with 0 rows"),
    ],
)
def test_centroid_errors(data, error, message):
    r = line([1.0, 2.0, 3.0]).query_knn([0.0], 3)
    with pytest.raises(error, match=exact(message)):
        r.centroid(data)


def test_centroid_reads_rows_of_higher_dimensional_data_as_runs():
    # The row length is the second dimension; row r is the run [r*d, r*d + d) of the elements.
    data = Array([2, 2, 2], [float(v) for v in range(8)])
    r = line([0.0, 1.0, 2.0, 3.0]).query_knn([0.0], 4)  # rows 0..3, each a run of 2
    assert r.centroid(data).tolist() == [3.0, 4.0]
    too_far = line([0.0, 1.0, 2.0, 3.0, 4.0]).query_knn([0.0], 5)
    with pytest.raises(ValueError, match=exact("Neighbour index 4 is out of bounds for data with 4 rows")):
        too_far.centroid(data)


# ---- properties ----


def test_properties_are_independent_copies():
    r = line([1.0, 2.0, 3.0]).query_radius([[0.0], [2.0]], 1.5)
    d1, d2 = r.distances, r.distances
    assert d1 is not d2
    d1[0] = 99.0
    r.indices[0] = 99
    r.counts[0] = 99
    assert r.distances.tolist()[0] == 1.0 and d2.tolist()[0] == 1.0
    assert r.indices.tolist()[0] == 0 and r.counts.tolist()[0] == 1
    assert r.indices.alive and r.counts.alive
