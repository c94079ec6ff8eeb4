"""Kernel density over the point indexes (KDTree, BallTree, VPTree, BruteForce) and the aggregation
tree (AggTree).

Unnormalised estimates are checked against a direct NumPy sum over all points; the walk may skip a
child whose largest contribution is below 1e-10, so they agree within 1e-10 per point. Normalised
estimates divide by bandwidth^dim times the kernel's integral, so every normalised kernel has mass
1 per point; scikit-learn's KernelDensity (Euclidean) is the oracle for them, after dividing by the
number of points, which we do not do (a sum, not a mean, on purpose). Under the cosine metric the
index scales its rows and each query to unit length and the distance is 1 - cos, except on the
vantage-point tree, whose unit is the chord between the unit rows, sqrt(2 (1 - cos)).
"""

import msgpack
import numpy as np
import pytest
from sklearn.neighbors import KernelDensity

import marrowdale._core as _core
from marrowdale._core import Array
from support import (
    DENSITY_INDEXES,
    FLOAT_DTYPES,
    KERNELS,
    METRICS,
    exact,
    points,
    points_and_queries,
    run_with_workers,
)

sp = getattr(_core, "marrowdale._core.spatial")
AggTree = sp.AggTree

SKLEARN_KERNEL = {"gaussian": "gaussian", "epanechnikov": "epanechnikov", "uniform": "tophat", "triangular": "linear"}
SKIP = 1e-10  # the largest contribution a skipped child may carry


def profile(kernel, u):
    if kernel == "gaussian":
        return np.exp(-0.5 * u * u)
    inside = u < 1
    if kernel == "epanechnikov":
        return np.where(inside, 0.75 * (1 - u * u), 0.0)
    if kernel == "uniform":
        return np.where(inside, 0.5, 0.0)
    return np.where(inside, 1 - u, 0.0)


def unit(rows):
    rows = np.atleast_2d(rows)
    norms = np.linalg.norm(rows, axis=1, keepdims=True)
    return np.where(norms == 0, rows, rows / np.where(norms == 0, 1, norms))


def distances(points, q, metric, index="KDTree"):
    if metric == "cosine" and index == "VPTree":
        return np.sqrt(((unit(points) - unit(q)) ** 2).sum(axis=1))  # its unit: the chord
    if metric == "euclidean":
        return np.sqrt(((points - q) ** 2).sum(axis=1))
    if metric == "manhattan":
        return np.abs(points - q).sum(axis=1)
    if metric == "chebyshev":
        return np.abs(points - q).max(axis=1)
    return 0.5 * ((unit(points) - unit(q)) ** 2).sum(axis=1)  # 1 - cos between the unit rows


def direct_sums(points, queries, metric, kernel, h, index="KDTree"):
    return np.array([profile(kernel, distances(points, q, metric, index) / h).sum() for q in queries])


def make_index(name, points, metric="euclidean"):
    return getattr(sp, name)(points, metric=metric)


@pytest.fixture(scope="module")
def cloud():
    return points_and_queries(7, 700, 40, 3, kind="normal")


# ---- the point indexes ----


@pytest.mark.parametrize("name", DENSITY_INDEXES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kernel", KERNELS)
def test_unnormalised_density_is_the_direct_kernel_sum(cloud, name, metric, kernel):
    points, queries = cloud
    h = 0.3 if metric == "cosine" else 0.8
    got = make_index(name, points, metric).kernel_density(queries, bandwidth=h, kernel=kernel).to_numpy()
    want = direct_sums(points, queries, metric, kernel, h, name)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=SKIP * len(points))


@pytest.mark.parametrize("name", DENSITY_INDEXES)
@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_normalised_density_matches_scikit_learn(cloud, name, kernel, dtype):
    points, queries = cloud
    h = 0.7
    index = make_index(name, points.astype(dtype))
    got = index.kernel_density(queries, bandwidth=h, kernel=kernel, normalize=True).to_numpy()
    kde = KernelDensity(kernel=SKLEARN_KERNEL[kernel], bandwidth=h, rtol=0, atol=0).fit(points.astype(dtype))
    want = np.exp(kde.score_samples(queries.astype(dtype))) * len(points)  # a sum, not a mean
    np.testing.assert_allclose(got, want, rtol=1e-5 if dtype == np.float32 else 1e-10, atol=1e-9)


@pytest.mark.parametrize("kernel", KERNELS)
def test_every_normalised_kernel_integrates_to_one(kernel):
    # Was 0.75 for Epanechnikov and 0.5 for Uniform: the profiles' factors are in the constant now.
    index = sp.BruteForce([[0.25]])
    grid = np.linspace(-12.0, 12.0, 240001)
    for h in (0.5, 2.0):
        values = index.kernel_density(grid[:, None], bandwidth=h, kernel=kernel, normalize=True).to_numpy()
        # The trapezoids straddling a bounded kernel's edge miss up to a grid step of mass.
        assert np.trapezoid(values, grid) == pytest.approx(1.0, abs=2e-4)


def test_two_dimensional_normalisation_is_the_ball_integral():
    # The uniform kernel's normalised value inside its support is 1 / (pi h^2) in the plane.
    index = sp.KDTree([[0.0, 0.0]])
    assert index.kernel_density([0.1, 0.0], bandwidth=2.0, kernel="uniform", normalize=True) == pytest.approx(
        1 / (np.pi * 4.0), rel=1e-14
    )
    assert index.kernel_density([1.0, 0.0], bandwidth=1.0, normalize=True) == pytest.approx(
        np.exp(-0.5) / (2 * np.pi), rel=1e-14
    )


@pytest.mark.parametrize("name", DENSITY_INDEXES)
def test_without_queries_the_densities_follow_the_input_rows(cloud, name):
    points, _ = cloud
    index = make_index(name, points)
    at_points = index.kernel_density(points, bandwidth=0.5).to_numpy()
    own = index.kernel_density(bandwidth=0.5).to_numpy()
    assert own.tolist() == at_points.tolist()  # row i is the density at input row i
    want = direct_sums(points, points, "euclidean", "gaussian", 0.5)
    np.testing.assert_allclose(own, want, rtol=1e-12, atol=SKIP * len(points))


@pytest.mark.parametrize("name", DENSITY_INDEXES)
def test_answer_forms(name):
    index = make_index(name, [[0.0, 0.0], [3.0, 4.0]])
    one = index.kernel_density([3.0, 0.0])
    assert isinstance(one, float) and one == pytest.approx(np.exp(-4.5) + np.exp(-8.0), rel=1e-15)
    assert isinstance(index.kernel_density([[3.0, 0.0]]), float)
    many = index.kernel_density([[3.0, 0.0], [0.0, 0.0]])
    assert isinstance(many, Array) and many.dtype == "float64" and many.shape == [2]
    empty = index.kernel_density(np.zeros((0, 2)))
    assert isinstance(empty, Array) and empty.shape == [0]
    # No arguments, or None for each: stored points, bandwidth 1, Gaussian, not normalised.
    assert index.kernel_density().tolist() == index.kernel_density(None, None, None, None).tolist()
    assert index.kernel_density(bandwidth=2).tolist() == index.kernel_density(bandwidth=2.0).tolist()
    assert index.kernel_density([0.0, 0.0], kernel="GAUSSIAN") == index.kernel_density([0.0, 0.0])
    assert isinstance(make_index(name, [[1.0, 1.0]]).kernel_density(), float)


@pytest.mark.parametrize("name", DENSITY_INDEXES)
def test_a_float32_index_gives_float64_densities(name):
    index = make_index(name, np.array([[0.0, 0.0], [1.0, 0.5]], dtype=np.float32))
    d = index.kernel_density(np.array([[0.1, 0.1], [0.3, 0.2]]), bandwidth=0.7)
    assert index.dtype == "float32" and d.dtype == "float64"


@pytest.mark.parametrize("name", DENSITY_INDEXES)
@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"bandwidth": 0.0}, ValueError, "bandwidth must be positive, got 0.0"),
        ({"bandwidth": -1}, ValueError, "bandwidth must be positive, got -1.0"),
        ({"bandwidth": float("nan")}, ValueError, "bandwidth must be positive, got nan"),
        ({"kernel": "box"}, ValueError,
         "Unknown kernel type 'box'. Valid options: 'gaussian', 'epanechnikov', 'uniform', 'triangular'"),
        ({"queries": [1.0, 2.0, 3.0]}, ValueError, "Query dimension 3 doesn't match expected dimension 2"),
        ({"queries": 1.0}, ValueError, "queries must be 1D or 2D array"),
        ({"queries": object()}, ValueError, "Expected Array, NumPy array, list, or scalar"),
    ],
)
def test_refusals(name, kwargs, error, message):
    with pytest.raises(error, match=exact(message)):
        make_index(name, [[0.0, 0.0], [1.0, 1.0]]).kernel_density(**kwargs)


@pytest.mark.parametrize("name", DENSITY_INDEXES)
@pytest.mark.parametrize("argument", ["bandwidth", "kernel", "normalize"])
def test_arguments_of_the_wrong_type_name_themselves(name, argument):
    bad = {"bandwidth": "wide", "kernel": 3, "normalize": 1}[argument]
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        make_index(name, [[0.0, 0.0]]).kernel_density([0.0, 0.0], **{argument: bad})


# ---- the aggregation tree ----


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("atol", [0.0, -1.0])
def test_aggregation_tree_without_tolerance_is_the_direct_sum(cloud, metric, kernel, atol):
    points, queries = cloud
    h = 0.3 if metric == "cosine" else 0.8
    tree = AggTree(points, leaf_size=8, metric=metric, kernel=kernel, bandwidth=h, atol=atol)
    got = tree.kernel_density(queries, normalize=False).to_numpy()
    np.testing.assert_allclose(got, direct_sums(points, queries, metric, kernel, h), rtol=1e-12,
                               atol=SKIP * len(points))


def test_aggregation_tree_gap_under_cosine_is_a_lower_bound():
    # Many directions close to the query's: nodes whose half-squared gap exceeded the bandwidth used
    # to be skipped although some of their rows lie inside it.
    rng = np.random.default_rng(3)
    points = unit(rng.normal(size=(3000, 3)))
    queries = unit(rng.normal(size=(50, 3)))
    for kernel, h in [("uniform", 0.05), ("triangular", 0.08), ("epanechnikov", 0.1)]:
        tree = AggTree(points, leaf_size=4, metric="cosine", kernel=kernel, bandwidth=h, atol=0.0)
        got = tree.kernel_density(queries, normalize=False).to_numpy()
        np.testing.assert_allclose(got, direct_sums(points, queries, "cosine", kernel, h), rtol=1e-12, atol=1e-12)


def aggregated_leaves(tree):
    """The leaves an aggregation tree answers from their moments, as its saved state lists them:
    [center, radius, variance, moment3, moment4, max_abs_error, start, end, left, right]."""
    record = msgpack.unpackb(tree.__getstate__()[1:], raw=False)
    return [node for node in record[0] if node[8] is None and node[5] < record[9]]


def aggregated_rows(tree):
    """The input rows of the aggregated leaves (their ranges are tree positions)."""
    record = msgpack.unpackb(tree.__getstate__()[1:], raw=False)
    positions = [p for leaf in aggregated_leaves(tree) for p in range(leaf[6], leaf[7])]
    return np.array(record[1], dtype=np.int64)[positions]


def as_stored(rows, metric):
    """Rows as an index of their element type keeps them, and each query as it is measured: under
    cosine divided by their norm, its squares summed in column order, all in that type."""
    rows = np.atleast_2d(rows)
    if metric != "cosine":
        return rows
    squares = np.zeros(len(rows), dtype=rows.dtype)
    for column in rows.T:
        squares = squares + column * column
    norms = np.sqrt(squares)[:, None]
    return np.where(norms == 0, rows, rows / np.where(norms == 0, 1, norms))


def measured_distances(points, q, metric):
    """The distances from q as the index measures them, in the element type of the rows: one
    difference per column, folded in column order."""
    fold = np.zeros(len(points), dtype=points.dtype)
    for column, value in zip(points.T, q):
        difference = value - column
        if metric in ("euclidean", "cosine"):
            fold = fold + difference * difference
        elif metric == "manhattan":
            fold = fold + np.abs(difference)
        else:
            fold = np.maximum(fold, np.abs(difference))
    if metric == "euclidean":
        return np.sqrt(fold)
    return fold * fold.dtype.type(0.5) if metric == "cosine" else fold


def stored_sums(stored_points, stored_queries, metric, kernel, h, measured=False):
    """Kernel sums over rows already as the index stores them: exact (float64) distances, or
    with `measured` the distances the index computes in their element type."""
    sums = []
    for q in stored_queries:
        if measured:
            d = measured_distances(stored_points, q, metric).astype(np.float64)
        else:
            p, x = stored_points.astype(np.float64), q.astype(np.float64)
            # Under cosine the stored rows are of unit length already: no second scaling.
            d = 0.5 * ((p - x) ** 2).sum(axis=1) if metric == "cosine" else distances(p, x, metric)
        sums.append(profile(kernel, d / h).sum())
    return np.array(sums)


def around(center, reach, n, rng):
    """n queries at distances 0 to `reach` from `center`, in random directions and along the
    first axis, so that some meet a bounded kernel's edge inside the leaf."""
    dim = len(center)
    directions = rng.normal(size=(n, dim))
    directions[: n // 4] = np.eye(dim)[0]
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    return center + directions * np.linspace(0.0, reach, n)[:, None]


FAR = np.array([30.0, -20.0, 10.0])  # a place where float32 steps are about 2e-6 apart


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("dim", range(1, 9))
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kernel", KERNELS)
def test_an_aggregated_leaf_answers_within_its_bound(kernel, metric, dim, dtype):
    # One leaf holding every point, aggregated whatever its bound (atol infinite): at every query
    # its answer is within the bound it stores of the exact sum over its rows as stored, which a
    # finite atol must exceed for the leaf to be aggregated. Narrow leaves test the moment
    # estimate, wide ones the kernels' edges; the points are anisotropic, so the curvature across
    # the radial direction counts. Far from the origin, and in float32, the distances are rounded
    # and the leaf multiplies that by its count: the bound must cover it there too (only float64
    # arithmetic, 1e-12 per point, is outside it). Points of no spread share one centre.
    rng = np.random.default_rng(dim)
    h = 0.05 if metric == "cosine" else 0.5
    unit_length = np.sqrt(2 * h) if metric == "cosine" else h  # one bandwidth, as a chord under cosine
    base = np.eye(dim)[0] if metric == "cosine" else np.full(dim, 0.3)
    far = np.resize(FAR, dim)
    for at, spread in [(0, 0.03), (0, 0.4), (1, 0.0), (1, 1e-7), (1, 0.03), (1, 0.4)]:
        offsets = rng.normal(size=(200, dim)) * (spread * unit_length) / np.arange(1, dim + 1)
        if metric == "cosine":  # the same directions, 30 times farther out
            points = ((base + offsets) * (30.0 if at else 1.0)).astype(dtype)
        else:
            points = (base + at * far + offsets).astype(dtype)
        tree = AggTree(points, leaf_size=200, metric=metric, kernel=kernel, bandwidth=h, atol=float("inf"))
        (leaf,) = aggregated_leaves(tree)
        assert tree.kernel_density(normalize=False).shape == [0]  # no row kept
        reach = 3 * unit_length * (30.0 if at and metric == "cosine" else 1.0)
        queries = around(points.mean(axis=0, dtype=np.float64), reach, 300, rng).astype(dtype)
        got = tree.kernel_density(queries, normalize=False).to_numpy()
        want = stored_sums(as_stored(points, metric), as_stored(queries, metric), metric, kernel, h)
        assert np.max(np.abs(got - want)) <= leaf[5] + len(points) * 1e-12, (at, spread)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kernel", KERNELS)
def test_a_leaf_far_from_the_origin_is_within_atol_or_kept(kernel, metric, dtype):
    # 300 points within a float32 step or a few of (30, -20, 10), bandwidth 1, one leaf: in float32
    # it once stored a bound of 0 and missed the exact sum by 14 times atol = 1e-6. Over a sweep of
    # tolerances the leaf is either aggregated, and then within its bound, below atol, of the
    # exact sum over its rows as stored, or kept, and then answers as the tree without tolerance.
    rng = np.random.default_rng(24)
    h = 0.3 if metric == "cosine" else 1.0
    reach = 15.0 if metric == "cosine" else 1.0  # a query spread of about one bandwidth
    queries = (FAR + rng.normal(size=(200, 3)) * reach).astype(dtype)
    for spread in (1e-7, 1e-5):
        points = (FAR + rng.normal(size=(300, 3)) * spread).astype(dtype)
        plain = AggTree(points, leaf_size=400, metric=metric, kernel=kernel, bandwidth=h, atol=0.0)
        kept = plain.kernel_density(queries, normalize=False).tolist()
        want = stored_sums(as_stored(points, metric), as_stored(queries, metric), metric, kernel, h)
        for atol in (1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1.0):
            tree = AggTree(points, leaf_size=400, metric=metric, kernel=kernel, bandwidth=h, atol=atol)
            got = tree.kernel_density(queries, normalize=False).to_numpy()
            leaves = aggregated_leaves(tree)
            if not leaves:
                assert got.tolist() == kept
                continue
            (leaf,) = leaves
            assert leaf[5] < atol
            assert np.max(np.abs(got - want)) <= leaf[5] + len(points) * 1e-12, (spread, atol)


def assert_within_tolerance(tree, points, queries, metric, kernel, h):
    """Each aggregated leaf may add its stored bound (below atol) to the exact sum over its rows,
    each skipped node 1e-10; the kept rows count as the index measures them, in its element type
    (so float32 rounding of the kept rows is not charged to the tolerance)."""
    got = tree.kernel_density(queries, normalize=False).to_numpy()
    stored_points, stored_queries = as_stored(points, metric), as_stored(queries, metric)
    aggregated = np.zeros(len(points), dtype=bool)
    aggregated[aggregated_rows(tree)] = True
    want = stored_sums(stored_points[aggregated], stored_queries, metric, kernel, h) + stored_sums(
        stored_points[~aggregated], stored_queries, metric, kernel, h, measured=True)
    allowed = sum(leaf[5] for leaf in aggregated_leaves(tree)) + (SKIP + 1e-12) * len(points)
    np.testing.assert_array_less(np.abs(got - want), allowed)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("dim, atol", [(2, 0.1), (5, 1.0), (1, 0.1)])
@pytest.mark.parametrize("leaf_size", [500, 20])
def test_narrow_clouds_stay_within_the_tolerance(dim, atol, leaf_size, dtype):
    # 500 points of spread 0.1 with bandwidth 1: the one-dimensional error estimate let the whole
    # cloud be aggregated and missed by 2.0 (dim 2, atol 0.1), 8.2 (dim 5, atol 1) and 0.22 (dim 1).
    rng = np.random.default_rng(4)
    points = (rng.normal(size=(500, dim)) * 0.1).astype(dtype)
    queries = (rng.normal(size=(200, dim)) * 0.3).astype(dtype)
    tree = AggTree(points, leaf_size=leaf_size, bandwidth=1.0, atol=atol)
    assert_within_tolerance(tree, points, queries, "euclidean", "gaussian", 1.0)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kernel", KERNELS)
def test_many_aggregated_leaves_stay_within_the_tolerance(metric, kernel, dtype):
    rng = np.random.default_rng(9)
    points = rng.normal(size=(3000, 3)).astype(dtype)
    queries = rng.normal(size=(100, 3)).astype(dtype)
    h = 0.1 if metric == "cosine" else 1.0
    tree = AggTree(points, leaf_size=4, metric=metric, kernel=kernel, bandwidth=h, atol=2.5)
    assert len(aggregated_leaves(tree)) > 10
    assert_within_tolerance(tree, points, queries, metric, kernel, h)


def test_aggregated_root_of_one_repeated_point():
    tree = AggTree([[1.0, 2.0]] * 50, leaf_size=4, bandwidth=2.0, atol=0.5)
    assert tree.kernel_density([1.0, 2.0], normalize=False) == 50.0
    assert tree.kernel_density([4.0, 6.0], normalize=False) == pytest.approx(50 * np.exp(-0.5 * 6.25), rel=1e-15)
    assert tree.kernel_density(normalize=False).shape == [0]  # every row aggregated, none kept


def test_aggregation_tree_normalisation_flag():
    tree = AggTree([[0.0, 0.0], [1.0, 0.0]], bandwidth=1.5, atol=0.0)
    raw = tree.kernel_density([0.5, 0.0], normalize=False)
    assert raw == 2 * np.exp(-0.5 * (0.5 / 1.5) ** 2)
    assert tree.kernel_density([0.5, 0.0]) == pytest.approx(raw / (1.5**2 * 2 * np.pi), rel=1e-15)
    assert tree.kernel_density([0.5, 0.0], normalize=None) == raw
    assert tree.kernel_density([0.5, 0.0], normalize=np.bool_(False)) == raw


def test_aggregation_tree_without_queries_covers_its_kept_rows_in_input_order(cloud):
    x, _ = cloud
    full = AggTree(x, bandwidth=0.4, atol=0.0)
    assert full.kernel_density().tolist() == full.kernel_density(x).tolist()
    big = points(5000, 2, seed=1, kind="normal")
    tree = AggTree(big, bandwidth=1.0, atol=0.1)
    own = tree.kernel_density(normalize=False).tolist()
    at_rows = tree.kernel_density(big, normalize=False).tolist()
    assert 0 < len(own) < len(big)
    # A subsequence of the densities at the input rows, in their order.
    it = iter(at_rows)
    assert all(any(v == w for w in it) for v in own)


@pytest.mark.parametrize(
    ("build", "message"),
    [
        (lambda: AggTree(np.zeros((0, 3))), "AggTree needs at least one point"),
        (lambda: AggTree.from_array(Array([0, 2], [])), "AggTree needs at least one point"),
        (lambda: AggTree([[1.0]], bandwidth=0.0), "bandwidth must be positive, got 0.0"),
        (lambda: AggTree([[1.0]], bandwidth=-2.0), "bandwidth must be positive, got -2.0"),
        (lambda: AggTree([[1.0]], bandwidth=float("nan")), "bandwidth must be positive, got nan"),
        (lambda: AggTree([[1.0]], leaf_size=0), "leaf_size must be at least 1"),
        (lambda: AggTree([[1.0]], atol=float("nan")), "atol must be a number, got nan"),
        (lambda: AggTree.from_array(Array([1, 1], [1.0]), atol=np.nan), "atol must be a number, got nan"),
        (lambda: AggTree([[1.0]], kernel="box"),
         "Unknown kernel type 'box'. Valid options: 'gaussian', 'epanechnikov', 'uniform', 'triangular'"),
    ],
)
def test_aggregation_tree_refusals(build, message):
    with pytest.raises(ValueError, match=exact(message)):
        build()


def test_aggregation_tree_construction_forms():
    x = points(300, 3, seed=2)
    a = AggTree(x, 10, "manhattan", "triangular", 0.5, 0.0, False)
    b = AggTree(x, leaf_size=10, metric="MANHATTAN", kernel="Triangular", bandwidth=0.5, atol=0.0, copy=False)
    assert a.kernel_density(normalize=False).tolist() == b.kernel_density(normalize=False).tolist()
    assert AggTree(x.astype(np.float32)).dtype == "float32"
    arr = Array([300, 3], x.ravel().tolist())
    c = AggTree.from_array(arr, 10, "manhattan", "triangular", 0.5, 0.0, preserve_array=False)
    assert not arr.alive
    assert c.kernel_density(normalize=False).tolist() == a.kernel_density(normalize=False).tolist()
    with pytest.raises(TypeError, match="^argument 'copy': "):
        AggTree(x, copy=None)
    with pytest.raises(TypeError, match="^argument 'bandwidth': "):
        AggTree(x, bandwidth="wide")
    assert not hasattr(AggTree, "query_knn") and not hasattr(AggTree, "data")


# ---- batches on the worker pool ----

_THREAD_SCRIPT = """
import sys
import numpy as np
import marrowdale._core as _core
sp = getattr(_core, "marrowdale._core.spatial")
rng = np.random.default_rng(11)
x, queries = rng.normal(size=(3000, 3)), rng.normal(size=(700, 3))
out = {}
for dtype in (np.float64, np.float32):
    for name in ("KDTree", "BruteForce"):
        index = getattr(sp, name)(x.astype(dtype))
        out[f"{name}{dtype.__name__}"] = index.kernel_density(queries, bandwidth=0.4, kernel="epanechnikov").to_numpy()
    tree = sp.AggTree(x.astype(dtype), bandwidth=0.6, atol=0.01)
    out[f"agg{dtype.__name__}"] = tree.kernel_density(queries).to_numpy()
np.savez(sys.argv[1], **out)
"""


def test_one_worker_and_many_give_identical_densities(tmp_path):
    one = run_with_workers(tmp_path, 1, _THREAD_SCRIPT)
    many = run_with_workers(tmp_path, None, _THREAD_SCRIPT)
    for key in one:
        np.testing.assert_array_equal(one[key], many[key], err_msg=key, strict=True)


@pytest.mark.parametrize("name", [*DENSITY_INDEXES, "AggTree"])
def test_511_and_512_rows_give_the_same_densities(name):
    rng = np.random.default_rng(5)
    points, queries = rng.normal(size=(400, 2)), rng.normal(size=(512, 2))
    if name == "AggTree":
        index = AggTree(points, bandwidth=0.5, atol=0.001)
        run = lambda q: index.kernel_density(q)
    else:
        index = make_index(name, points)
        run = lambda q: index.kernel_density(q, bandwidth=0.5)
    serial, pooled = run(queries[:511]).tolist(), run(queries).tolist()
    assert pooled[:511] == serial
    assert pooled[511] == run(queries[511])  # the single-row answer, a float


@pytest.mark.parametrize("name", DENSITY_INDEXES)
def test_an_uninitialised_index(name):
    empty = sp._reconstruct(getattr(sp, name))
    with pytest.raises(ValueError, match=exact("Tree is uninitialized")):
        empty.kernel_density()
    with pytest.raises(ValueError, match=exact("Tree is uninitialized")):
        empty.kernel_density([[1.0, 2.0, 3.0]], bandwidth=0.5)  # before the query's shape is looked at
    # The kernel name and the bandwidth are checked first.
    with pytest.raises(ValueError, match="^Unknown kernel type 'box'"):
        empty.kernel_density(kernel="box")
    with pytest.raises(ValueError, match=exact("bandwidth must be positive, got 0.0")):
        empty.kernel_density(bandwidth=0.0)


@pytest.mark.parametrize("name", DENSITY_INDEXES)
def test_an_unpickled_index_gives_the_same_densities(cloud, name):
    import pickle

    points, queries = cloud
    index = make_index(name, points)
    if not hasattr(index, "__getstate__") or "__reduce__" not in type(index).__dict__:
        pytest.skip(f"{name} cannot be saved yet")
    again = pickle.loads(pickle.dumps(index))
    assert again.kernel_density(queries, 0.5).tolist() == index.kernel_density(queries, 0.5).tolist()
    assert again.kernel_density(bandwidth=0.5).tolist() == index.kernel_density(bandwidth=0.5).tolist()
