"""Every index over finite rows too large for their distances: they build, answer and load back.

Beyond the element type's range a distance is infinite, as NumPy computes it: a squared sum (the
"euclidean" working distance) from rows about 1e154 apart in float64 (1e19 in float32), a sum of
absolute differences from about 1.8e308 (3.4e38). The ball and aggregation trees split a node by
projecting its rows on a line, products that overflow from rows about 1e154 in size; such a node is
keyed with its values shifted by a power of two. The oracle is NumPy's brute force over the same
rows, summed column by column in the element type as the indexes sum (support.ordered_working_distance),
so both sides meet the same infinities; under "cosine" the rows are scaled to unit length first and
nothing overflows (test_spatial_cosine_scaling holds the cosine oracle).

Neighbours at an infinite distance are tied: the indexes report any of them, not NumPy's lowest
row numbers, so only their distances are compared.
"""

import pickle

import msgpack
import numpy as np
import pytest

import marrowdale._core as _core
from support import (
    APPROXIMATE_SEARCH_INDEXES,
    DENSITY_INDEXES,
    EXACT_SEARCH_INDEXES,
    FLOAT_DTYPES,
    KERNELS,
    METRICS,
    MINKOWSKI_METRICS,
    ordered_working_distance,
)
from test_spatial_cosine_scaling import cosine_distance, unit_rows

sp = getattr(_core, "marrowdale._core.spatial")
AggTree = sp.AggTree

# The oracle overflows where the indexes do; that is the point, not a warning.
pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")

# Magnitudes by element type: where every square and projection overflows, and where squared sums
# fall on either side of the range.
SCALES = {np.float64: {"huge": 1e300, "edge": 1e154}, np.float32: {"huge": 3e37, "edge": 1e19}}
CLOUDS = ["huge", "edge", "mixed"]  # mixed: every other row of the huge cloud at an ordinary scale
TOLERANCE = {np.float64: 1e-12, np.float32: 2e-6}


def cloud(kind, dtype, n, seed):
    """n rows of 3 columns of the given kind, and the scale of its large rows."""
    rng = np.random.default_rng(seed)
    scale = SCALES[dtype]["edge" if kind == "edge" else "huge"]
    x = rng.normal(size=(n, 3)) * scale
    if kind == "mixed":
        x[::2] /= scale
    return x.astype(dtype), scale


def data_and_queries(kind, dtype):
    x, scale = cloud(kind, dtype, 300, 1)
    q, _ = cloud(kind, dtype, 24, 2)
    return x, np.concatenate([q, x[:4]]), scale  # some queries sit on rows: distance 0


def working(x, q, metric):
    """[queries, rows] working distances as the indexes sum them (squared sums overflow alike)."""
    return np.array([ordered_working_distance(x, row, metric) for row in q]).astype(np.float64)


def reported(x, q, metric, name):
    """The distance each index reports: the output distance, the metric one on a VPTree."""
    if metric == "cosine":
        if name == "VPTree":  # the chord, from the unit rows' differences (no cancellation near 0)
            return np.linalg.norm(unit_rows(q)[:, None, :] - unit_rows(x)[None, :, :], axis=2)
        return cosine_distance(x, q)
    w = working(x, q, metric)
    return np.sqrt(w) if metric == "euclidean" else w


def true_euclidean(x, q):
    """[queries, rows] Euclidean distances in float64 without overflow: the differences scaled by
    their largest magnitude before squaring (inf only where that magnitude is)."""
    d = q.astype(np.float64)[:, None, :] - x.astype(np.float64)[None, :, :]
    m = np.abs(d).max(axis=2)
    with np.errstate(invalid="ignore", divide="ignore"):
        scaled = m * np.sqrt(((d / np.where(m > 0, m, 1)[..., None]) ** 2).sum(axis=2))
    return np.where(np.isfinite(m), scaled, np.inf)


def make(name, x, metric):
    cls = getattr(sp, name)
    return cls(x, metric=metric) if name == "BruteForce" else cls(x, metric=metric, leaf_size=4)


def tolerance(metric, dtype):
    """(rtol, atol): the Minkowski distances are NumPy's own sums, up to the square root's rounding;
    cosine distances come from another path (test_spatial_cosine_scaling's oracle)."""
    return (0.0, TOLERANCE[dtype]) if metric == "cosine" else (TOLERANCE[dtype], 0.0)


def assert_at_their_distances(result, want, metric, dtype):
    """Each reported row at its reported distance; returns the distances, one row per query."""
    idx = np.atleast_2d(result.indices.to_numpy())
    dist = np.atleast_2d(result.distances.to_numpy()).astype(np.float64)
    rtol, atol = tolerance(metric, dtype)
    np.testing.assert_allclose(np.take_along_axis(want, idx, axis=1), dist, rtol=rtol, atol=atol)
    return dist


def assert_knn(result, want, k, metric, dtype):
    """The k smallest distances of `want` per row, each reported row at its reported distance."""
    dist = assert_at_their_distances(result, want, metric, dtype)
    rtol, atol = tolerance(metric, dtype)
    np.testing.assert_allclose(dist, np.sort(want, axis=1)[:, :k], rtol=rtol, atol=atol)


# ---- the neighbour indexes ----


@pytest.mark.parametrize("kind", CLOUDS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", EXACT_SEARCH_INDEXES)
def test_nearest_neighbours_are_numpys(name, metric, dtype, kind):
    x, q, _ = data_and_queries(kind, dtype)
    tree = make(name, x, metric)
    want = reported(x, q, metric, name)
    assert_knn(tree.query_knn(q, 7), want, 7, metric, dtype)
    assert_knn(tree.query_knn(q[5], 7), want[5:6], 7, metric, dtype)
    # k of every row: the finite distances first, exact, then every row beyond the range.
    assert_knn(tree.query_knn(q[:3], len(x)), want[:3], len(x), metric, dtype)


@pytest.mark.parametrize("kind", CLOUDS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("metric", MINKOWSKI_METRICS)
@pytest.mark.parametrize("name", EXACT_SEARCH_INDEXES)
def test_radius_hits_are_numpys(name, metric, dtype, kind):
    # Radii in the large rows' scale and an ordinary one. Where a Euclidean radius squares beyond
    # the range, a row whose distance is infinite too is decided by its true distance, on every
    # index (the vantage-point tree compares the root of the squared sum, infinite at those rows).
    x, q, scale = data_and_queries(kind, dtype)
    tree = make(name, x, metric)
    w = working(x, q, metric)
    for radius in (2.0, 2.0 * scale):
        r = dtype(radius)
        if name == "VPTree":  # compares true distances
            inside = (np.sqrt(w) if metric == "euclidean" else w) <= r
        else:
            inside = w <= (np.float64(r * r) if metric == "euclidean" else r)
        if metric == "euclidean" and np.isinf(r * r):
            inside = (w < np.inf) | (true_euclidean(x, q) <= r)
        got = tree.query_radius(q, radius)
        idx, counts = got.indices.to_numpy(), got.counts.to_numpy()
        starts = np.concatenate([[0], np.cumsum(counts)])
        for j in range(len(q)):
            assert sorted(idx[starts[j] : starts[j + 1]].tolist()) == np.flatnonzero(inside[j]).tolist()


@pytest.mark.parametrize("kind", CLOUDS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
def test_approximate_neighbours_are_at_their_distances(name, metric, dtype, kind):
    x, q, _ = data_and_queries(kind, dtype)
    tree = make(name, x, metric)
    want = reported(x, q, metric, name)
    best_first = tree.query_ann(q, 5)
    if name == "RPTree":  # its far bound is Euclidean under every metric, so not always a lower bound
        assert_at_their_distances(best_first, want, metric, dtype)
    else:  # true lower bounds: the best-first answer is exact
        assert_knn(best_first, want, 5, metric, dtype)
    assert_at_their_distances(tree.query_ann(q, 5, n_candidates=len(x), n_probes=16), want, metric, dtype)


@pytest.mark.parametrize("kind", CLOUDS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("metric", MINKOWSKI_METRICS)
@pytest.mark.parametrize("name", DENSITY_INDEXES)
def test_densities_are_numpys(name, metric, dtype, kind):
    x, q, scale = data_and_queries(kind, dtype)
    tree = make(name, x, metric)
    for h in (1.0, scale):
        want = np.exp(-0.5 * (reported(x, q, metric, name) / h) ** 2).sum(axis=1)
        got = tree.kernel_density(q, h, "gaussian").to_numpy()
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=len(x) * 1e-10)


@pytest.mark.parametrize("kind", CLOUDS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", EXACT_SEARCH_INDEXES)
def test_saved_states_load_back_and_answer_alike(name, metric, dtype, kind):
    x, q, _ = data_and_queries(kind, dtype)
    tree = make(name, x, metric)
    state = tree.__getstate__()
    loaded = pickle.loads(pickle.dumps(tree))
    assert loaded.__getstate__() == state
    a, b = tree.query_knn(q, 5), loaded.query_knn(q, 5)
    assert a.indices.tolist() == b.indices.tolist()
    assert a.distances.to_numpy().tobytes() == b.distances.to_numpy().tobytes()


# ---- the split of a ball or aggregation node ----


def state_of(tree):
    return msgpack.unpackb(tree.__getstate__()[1:], raw=False)


# Powers of two past which every split projection overflows, or vanishes below the normal range,
# while the Manhattan and Chebyshev distances (differences, not products) stay in range and exact.
SPLIT_SHIFTS = {np.float64: {"larger": 600, "smaller": -600}, np.float32: {"larger": 70, "smaller": -80}}


@pytest.mark.parametrize("direction", ["larger", "smaller"])
@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("metric", ["manhattan", "chebyshev"])
@pytest.mark.parametrize("name", ["BallTree", "AggTree"])
def test_a_power_of_two_scaled_cloud_is_split_alike(name, metric, dtype, direction):
    # Scaling every row by a power of two scales each distance, centre and radius exactly, and the
    # keys of the shifted split order the rows as the plain keys did: the tree over the scaled rows
    # is the ordinary tree, scaled. (Plain keys of the smaller rows would all be 0, in no order.)
    shift = SPLIT_SHIFTS[dtype][direction]
    x = np.random.default_rng(3).normal(size=(500, 3)).astype(dtype)
    scaled = np.ldexp(x, shift).astype(dtype)
    if name == "AggTree":
        # atol 0 aggregates nothing, so that the ranges compare whatever the moments underflow to.
        atol = 20.0 if direction == "larger" else 0.0
        small_tree = AggTree(x, metric=metric, leaf_size=6, bandwidth=0.5, atol=atol)
        large_tree = AggTree(scaled, metric=metric, leaf_size=6, bandwidth=float(np.ldexp(0.5, shift)), atol=atol)
    else:
        small_tree, large_tree = (sp.BallTree(rows, metric=metric, leaf_size=6) for rows in (x, scaled))
    small, big = state_of(small_tree), state_of(large_tree)
    assert big[1] == small[1]  # the permutation from tree position to input row
    assert len(big[0]) == len(small[0])
    for s, b in zip(small[0], big[0]):
        assert b[0] == np.ldexp(np.array(s[0], dtype=dtype), shift).tolist()  # centre
        assert b[1] == float(np.ldexp(dtype(s[1]), shift))  # radius
        assert b[-4:] == s[-4:]  # range and children


@pytest.mark.parametrize("kind", CLOUDS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("name", ["BallTree", "AggTree"])
def test_nan_still_stops_a_build_at_any_magnitude(name, metric, dtype, kind):
    x, _ = cloud(kind, dtype, 60, 4)
    x[7, 1] = np.nan
    with pytest.raises(_core.PanicException):
        getattr(sp, name)(x, metric=metric, leaf_size=4)


# ---- the aggregation tree ----


def aggregated_bounds(tree):
    record = state_of(tree)
    return [node[5] for node in record[0] if node[8] is None and node[5] < record[9]]


@pytest.mark.parametrize("kind", CLOUDS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("atol", [0.0, 0.5])
def test_aggregation_densities_are_numpys_within_their_bounds(atol, kernel, metric, dtype, kind):
    x, q, scale = data_and_queries(kind, dtype)
    x[::30] = x[0]  # repeated rows: leaves of radius 0, aggregated wherever atol is positive
    h = 0.5 if metric == "cosine" else scale
    tree = AggTree(x, metric=metric, kernel=kernel, bandwidth=h, atol=atol, leaf_size=4)
    loaded = pickle.loads(pickle.dumps(tree))
    assert loaded.__getstate__() == tree.__getstate__()
    got = loaded.kernel_density(q, normalize=False).to_numpy()
    u = reported(x, q, metric, "AggTree") / h
    inside = u < 1
    want = {
        "gaussian": np.exp(-0.5 * u * u),
        "epanechnikov": np.where(inside, 0.75 * (1 - u * u), 0.0),
        "uniform": np.where(inside, 0.5, 0.0),
        "triangular": np.where(inside, 1 - u, 0.0),
    }[kernel].sum(axis=1)
    allowed = sum(aggregated_bounds(tree)) + 1e-10 * len(x) + len(x) * TOLERANCE[dtype] * 4
    np.testing.assert_array_less(np.abs(got - want), allowed)


@pytest.mark.parametrize("metric", MINKOWSKI_METRICS)
@pytest.mark.parametrize("scale", [3e76, 2e102, 2e153])
def test_aggregation_moments_past_the_range_of_their_sums_load_back(scale, metric):
    # Distances whose fourth, third or second powers summed over a node overflow though the
    # radius's power does not: each mean is still at most that power, as the load checks demand.
    x = np.random.default_rng(5).normal(size=(200, 3)) * scale
    tree = AggTree(x, metric=metric, bandwidth=scale, atol=0.0)
    root = state_of(tree)[0][0]
    radius = np.float64(root[1])
    powers = [radius**2, radius**3, radius**4]
    for mean, power in zip(root[2:5], powers):
        assert 0.0 < mean <= power * (1 + 1e-12)
    loaded = pickle.loads(pickle.dumps(tree))
    q = x[:5] * 0.5
    assert loaded.kernel_density(q).to_numpy().tobytes() == tree.kernel_density(q).to_numpy().tobytes()


# Powers of two near the top of each element type's range: sums of their multiples are exact.
TOP_POWER = {np.float64: 996, np.float32: 124}


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
def test_an_aggregated_leaf_beyond_the_range_weighs_nothing(dtype):
    # Two clusters of one repeated row each, each an aggregated leaf of radius 0 (in float32 the
    # sum of a cluster's rows overflows; their mean does not). The query at the origin is beyond
    # the range of both, where every kernel value is 0, as NumPy's infinite distance gives.
    big = float(np.ldexp(1.0, TOP_POWER[dtype]))
    x = np.array([[big, 0.0]] * 50 + [[-big, 0.0]] * 50, dtype=dtype)
    tree = AggTree(x, leaf_size=10, bandwidth=1.0, atol=0.5)
    bounds = aggregated_bounds(tree)
    # A float32 leaf's bound also counts float32 rounding of the query's distance, so even a leaf of
    # radius 0 claims a small error there.
    assert len(bounds) == 2 and all(0.0 <= b < 0.5 for b in bounds)
    if dtype == np.float64:
        assert bounds == [0.0, 0.0]
    got = tree.kernel_density([[0.0, 0.0], [big, 0.0], [big, 1.0]], normalize=False).tolist()
    assert got == [0.0, 50.0, pytest.approx(50 * np.exp(-0.5), rel=1e-15)]


# ---- a Euclidean radius whose square overflows ----

# The largest element value and a radius just past the square root of it, by element type.
RANGE_EDGE = {np.float64: 1.3407807929942596e154, np.float32: 1.8446743e19}


def radius_lists(result):
    idx, counts = result.indices.to_numpy(), result.counts.to_numpy()
    starts = np.concatenate([[0], np.cumsum(counts)])
    return [sorted(idx[starts[j] : starts[j + 1]].tolist()) for j in range(len(counts))]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("name", EXACT_SEARCH_INDEXES)
def test_a_radius_squared_beyond_the_range_takes_no_farther_row(name, dtype):
    # Row 2 lies seven radii away; its squared distance and the squared radius are both +inf.
    edge = RANGE_EDGE[dtype]
    x = np.array([[0, 0], [1, 0], [7.2 * edge, 0]], dtype=dtype)
    for leaf_size in (1, 20):
        tree = sp.BruteForce(x) if name == "BruteForce" else getattr(sp, name)(x, leaf_size=leaf_size)
        got = tree.query_radius(np.zeros(2, dtype), 1.05 * edge)
        assert sorted(got.indices.tolist()) == [0, 1]
        assert sorted(got.distances.tolist()) == [0.0, 1.0]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=["float64", "float32"])
@pytest.mark.parametrize("name", EXACT_SEARCH_INDEXES)
def test_a_row_beyond_the_range_within_such_a_radius_is_a_hit(name, dtype):
    # Squared distances beyond the range on both sides of a radius whose square is too: the true
    # distance decides, and a hit is reported at the distance compared, +inf. Every leaf size
    # (one node, many nodes whose bounds overflow) and a batch of rows answer alike.
    edge = RANGE_EDGE[dtype]
    x = np.array([[0, 0], [1.5 * edge, 0], [0, -1.9 * edge], [2.1 * edge, 0], [1.5 * edge, 1.5 * edge],
                  [3, 4], [-5 * edge, 0], [1.4 * edge, -0.6 * edge]], dtype=dtype)
    q = np.array([[0, 0], [1.5 * edge, 0]], dtype=dtype)
    want = [[0, 1, 2, 5, 7], [0, 1, 3, 4, 5, 7]]
    for leaf_size in (1, 2, 20):
        tree = sp.BruteForce(x) if name == "BruteForce" else getattr(sp, name)(x, leaf_size=leaf_size)
        assert radius_lists(tree.query_radius(q, 2.0 * edge)) == want
        if name == "VPTree":  # compares the radius itself, below every distance
            assert radius_lists(tree.query_radius(q, -2.0 * edge)) == [[], []]
        else:  # compare its square
            assert radius_lists(tree.query_radius(q, -2.0 * edge)) == want
        for j in range(len(q)):
            single = tree.query_radius(q[j], 2.0 * edge)
            assert sorted(single.indices.tolist()) == want[j]
            d = dict(zip(single.indices.tolist(), single.distances.tolist()))
            assert d[0 if j == 0 else 1] == 0.0 and np.isinf(d[7 if j == 0 else 0])
    # An ordinary radius and an infinite one are compared as before: squared, every row for +inf.
    tree = getattr(sp, name)(x) if name == "BruteForce" else getattr(sp, name)(x, leaf_size=1)
    assert sorted(tree.query_radius(q[0], 5.0).indices.tolist()) == [0, 5]
    assert sorted(tree.query_radius(q[0], np.inf).indices.tolist()) == list(range(len(x)))
