"""How the indexes scale rows and queries to unit length under the cosine metric, at any magnitude.

A row whose squares overflow (float64 from about 1.3e154, float32 from about 1.8e19) or lose bits
below the normal range (float64 from about 1e-154 down, float32 from about 1e-19 down; they vanish
altogether near 1e-162 and 1e-23) is still scaled to unit length, so its cosine distances are those
of its direction. The oracle is NumPy in float64 on each row divided by its largest magnitude
first, which keeps every such row in range. Rows of no columns have nothing to scale: a cosine
build over them ends as the Euclidean one does.
"""

import numpy as np
import pytest

import marrowdale._core as _core
from marrowdale._core import Array
from support import APPROXIMATE_SEARCH_INDEXES, DENSITY_INDEXES, EXACT_SEARCH_INDEXES, SPATIAL_INDEXES, UNDER_SANITIZER

sp = getattr(_core, "marrowdale._core.spatial")

# Row magnitudes: ordinary ones, ones whose squares overflow, and ones whose squares leave the
# normal range (the last of each dtype's list is subnormal itself).
SCALES = {
    np.float64: [1.0, 3e160, 1e300, 1e-170, 1e-300, 1e-318],
    np.float32: [1.0, 3e19, 1e35, 1e-24, 1e-35, 1e-40],
}
TOLERANCE = {np.float64: 1e-12, np.float32: 2e-6}


def unit_rows(x):
    """Each row over its Euclidean norm, measured after dividing by its largest magnitude."""
    x = np.asarray(x, dtype=np.float64)
    x = x / np.abs(x).max(axis=1, keepdims=True)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def cosine_distance(x, q):
    """1 - cos between every query row and every row, [n_queries, n_rows]."""
    return 1.0 - unit_rows(q) @ unit_rows(x).T


def chord(x, q):
    """The vantage-point tree's unit: the chord between the unit rows, sqrt(2 (1 - cos))."""
    return np.sqrt(np.maximum(2.0 * cosine_distance(x, q), 0.0))


def magnitudes(rng, n, dim, dtype):
    """n rows of dimension dim, their directions random, each row at one of the dtype's scales in turn."""
    directions = rng.choice([-1.0, 1.0], size=(n, dim)) * rng.uniform(0.2, 2.0, size=(n, dim))
    scales = np.array(SCALES[dtype])[np.arange(n) % len(SCALES[dtype])]
    return (directions * scales[:, None]).astype(dtype)


@pytest.fixture(scope="module", params=[np.float64, np.float32], ids=["float64", "float32"])
def cloud(request):
    dtype = request.param
    rng = np.random.default_rng(11)
    return dtype, magnitudes(rng, 300, 4, dtype), magnitudes(rng, 18, 4, dtype)


def assert_knn(result, want, k, tol):
    """Each row's k distances are the k smallest of `want`, and each reported row is at its distance."""
    idx = np.atleast_2d(result.indices.to_numpy())
    dist = np.atleast_2d(result.distances.to_numpy())
    want = np.atleast_2d(want)
    np.testing.assert_allclose(dist, np.sort(want, axis=1)[:, :k], rtol=0, atol=tol)
    np.testing.assert_allclose(np.take_along_axis(want, idx, axis=1), dist, rtol=0, atol=tol)


def test_the_reproducer_of_huge_rows():
    x = [[3e160, 4e160], [4e160, 3e160], [1e160, -1e160]]
    r = sp.KDTree(x, metric="cosine").query_knn([3.0, 4.0], 3)
    assert r.indices.tolist() == [0, 1, 2]
    np.testing.assert_allclose(r.distances.to_numpy(), [0.0, 0.04, 1 + 0.1 * np.sqrt(2)], rtol=0, atol=1e-15)


@pytest.mark.parametrize("name", SPATIAL_INDEXES)
def test_stored_rows_have_unit_length_at_every_magnitude(cloud, name):
    dtype, x, _ = cloud
    stored = getattr(sp, name)(x, metric="cosine").data().to_numpy()  # widened to float64
    np.testing.assert_allclose(stored, unit_rows(x), rtol=0, atol=4 * np.finfo(dtype).eps)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_ordinary_rows_keep_the_plain_division(dtype):
    # Rows in range are divided by the square root of their plain squared sum, as before.
    x = np.random.default_rng(2).normal(size=(50, 5)).astype(dtype)
    plain = x / np.sqrt((x * x).sum(axis=1, dtype=dtype, keepdims=True))
    assert sp.BruteForce(x, metric="cosine").data().to_numpy().tobytes() == plain.astype(np.float64).tobytes()


@pytest.mark.parametrize("name", EXACT_SEARCH_INDEXES)
def test_knn_answers_by_direction_at_every_magnitude(cloud, name):
    dtype, x, q = cloud
    tree = getattr(sp, name)(x, metric="cosine")
    want = chord(x, q) if name == "VPTree" else cosine_distance(x, q)
    assert_knn(tree.query_knn(q, 7), want, 7, TOLERANCE[dtype])
    for j in range(len(q)):  # single rows take their own path
        assert_knn(tree.query_knn(q[j], 7), want[j], 7, TOLERANCE[dtype])


@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
def test_approximate_search_at_every_magnitude(cloud, name):
    dtype, x, q = cloud
    tree = getattr(sp, name)(x, metric="cosine")
    want = cosine_distance(x, q)
    assert_knn(tree.query_ann(q, 5), want, 5, TOLERANCE[dtype])  # best-first over true bounds: exact
    got = tree.query_ann(q, 5, n_candidates=len(x), n_probes=64)
    np.testing.assert_allclose(np.take_along_axis(want, got.indices.to_numpy(), axis=1), got.distances.to_numpy(),
                               rtol=0, atol=TOLERANCE[dtype])


@pytest.mark.parametrize("name", ["KDTree", "BallTree", "RPTree", "BruteForce"])
def test_radius_search_at_every_magnitude(cloud, name):
    # Radius searches compare and report the working unit, 2 (1 - cos); rows within the tolerance
    # of the radius may fall either side.
    dtype, x, q = cloud
    tol = TOLERANCE[dtype]
    want = 2.0 * cosine_distance(x, q)
    r = getattr(sp, name)(x, metric="cosine").query_radius(q, 0.6)
    idx, dist, counts = r.indices.to_numpy(), r.distances.to_numpy(), r.counts.to_numpy()
    start = 0
    for j, c in enumerate(counts):
        rows = idx[start : start + c]
        np.testing.assert_allclose(dist[start : start + c], want[j, rows], rtol=0, atol=2 * tol)
        assert set(np.flatnonzero(want[j] <= 0.6 - 2 * tol)) <= set(rows.tolist())
        assert set(rows.tolist()) <= set(np.flatnonzero(want[j] <= 0.6 + 2 * tol))
        start += c


def triangular_sums(distances, h):
    return np.clip(1.0 - distances / h, 0.0, None).sum(axis=-1)


@pytest.mark.parametrize("name", DENSITY_INDEXES + ["AggTree"])
def test_density_at_every_magnitude(cloud, name):
    dtype, x, q = cloud
    h = 0.5
    if name == "AggTree":
        tree = sp.AggTree(x, metric="cosine", kernel="triangular", bandwidth=h, atol=0.0)
        got = tree.kernel_density(q, normalize=False).to_numpy()
    else:
        got = getattr(sp, name)(x, metric="cosine").kernel_density(q, h, "triangular").to_numpy()
    want = triangular_sums(chord(x, q) if name == "VPTree" else cosine_distance(x, q), h)
    np.testing.assert_allclose(got, want, rtol=0, atol=len(x) * TOLERANCE[dtype] / h)


# ---- rows of no columns ----


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer aborts on an allocation that cannot be served")
@pytest.mark.parametrize("name", SPATIAL_INDEXES + ["AggTree"])
def test_a_cosine_build_over_rows_of_no_columns_ends_as_the_euclidean_one(name):
    # 2**40 rows of no columns: no values, but the row order alone cannot be allocated, under any
    # metric; the cosine build used to walk every empty row first.
    cls = getattr(sp, name)
    for metric in ("euclidean", "cosine"):
        with pytest.raises(MemoryError):
            cls(Array([2**40, 0], []), metric=metric)


@pytest.mark.parametrize("name", SPATIAL_INDEXES + ["AggTree"])
def test_a_few_rows_of_no_columns_answer_as_under_euclidean(name):
    cls = getattr(sp, name)
    queries = np.empty((2, 0))
    euclidean, cosine = (cls(np.empty((6, 0)), metric=m) for m in ("euclidean", "cosine"))
    if name == "AggTree":
        assert cosine.kernel_density(queries).tolist() == euclidean.kernel_density(queries).tolist()
    else:
        assert cosine.query_knn(queries, 3).indices.tolist() == euclidean.query_knn(queries, 3).indices.tolist()
