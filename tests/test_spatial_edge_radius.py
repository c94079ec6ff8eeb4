"""Searches at exactly a point's distance: radii equal to distances that points have, and bounded
kernels whose edge falls on points, over data with repeated rows and grid coordinates.

A tree prunes a node by a lower bound of the distances under it, computed in the element type like
the distances themselves. Such data puts many points at exactly the distance a search compares
with, and there a bound a few units in the last place too large would drop points that the leaf
test takes. The reference for every index is the same class built as one leaf (a leaf size above
the point count), which scans every point with the same distance and the same threshold rule; for
the indexes that search in the working distance it agrees with the brute-force index as well.

The same holds at a tiny scale: grids whose spacing is 1e-200 down to below the normal range. There
the bounds must stay true under every metric, and under Manhattan and Chebyshev, where nothing is
squared, they must not fall back on an allowance sized for squares that lose their bits (which
would zero every bound and only slow the walk: that is measured in bench/tasks_spatial_scale.py).
"""

import numpy as np
import pytest

import marrowdale._core as _core
from support import DENSITY_INDEXES, EXACT_SEARCH_INDEXES, FLOAT_DTYPES, METRICS

sp = getattr(_core, "marrowdale._core.spatial")

LEAF_SIZES = [1, 2, 3, 5]
# A batch of 512 rows or more runs on the worker pool.
POOL_ROWS = 600


def grid_cloud(rng, dim, dtype, spacing=1.0):
    """2 to 5 grid points, each repeated 1 to 8 times, in random order."""
    k = int(rng.integers(2, 6))
    base = rng.integers(0, 9, size=(k, dim)).astype(np.float64) * spacing
    x = np.repeat(base, rng.integers(1, 9, size=k), axis=0)
    rng.shuffle(x)
    return x.astype(dtype)


def grid_queries(rng, x, count, spacing=1.0):
    """Rows of the cloud and grid points one step beside them."""
    rows = x[rng.integers(len(x), size=count)].astype(np.float64)
    return (rows + rng.integers(-1, 2, size=rows.shape) * spacing).astype(x.dtype)


def build(cls, x, metric, leaf_size):
    if cls == "BruteForce":
        return sp.BruteForce(x, metric=metric)
    if cls == "VPTree":
        return sp.VPTree(x, metric=metric, leaf_size=leaf_size, selection="first")
    return getattr(sp, cls)(x, metric=metric, leaf_size=leaf_size)


def one_leaf(cls, x, metric):
    return build(cls, x, metric, len(x) + 1)


def radii_at_points(cls, ref, x, q, metric):
    """Every distinct distance of a point from q, as the radius that reaches exactly that far: the
    distance query_knn reports for the vantage-point tree (its unit); for the others the working
    distance as the brute-force scan finds it, given back as a radius (under Euclidean the float
    whose square is that distance, where one exists)."""
    if cls == "VPTree":
        return sorted(set(ref.query_knn(q, len(x)).distances.tolist()))
    found = sp.BruteForce(x, metric=metric).query_radius(q, float("inf")).distances.to_numpy()
    if metric != "euclidean":
        return sorted(set(found.tolist()))
    t = x.dtype.type
    out = set()
    for w in set(found.tolist()):
        r = np.sqrt(t(w))
        for c in (r, np.nextafter(r, t(np.inf)), np.nextafter(r, t(0))):
            if c * c == t(w):
                r = c
                break
        out.add(float(r))
    return sorted(out)


def as_dict(result):
    return dict(zip(result.indices.tolist(), result.distances.tolist()))


def rows_of(result):
    """A radius batch as one {row: distance} per query row."""
    idx = result.indices.to_numpy().tolist()
    dist = result.distances.to_numpy().tolist()
    out, start = [], 0
    for c in result.counts.to_numpy().tolist():
        out.append(dict(zip(idx[start : start + c], dist[start : start + c])))
        start += c
    return out


def test_reported_example():
    # Row 20 (6.0) lies at Manhattan distance exactly 1 from 7.0.
    x = np.array([[3.0], [1.0], [3.0], [8.0], [8.0], [8.0], [6.0], [4.0], [6.0], [7.0], [6.0], [0.0], [1.0], [4.0],
                  [0.0], [3.0], [3.0], [7.0], [8.0], [5.0], [6.0]])
    tree = sp.VPTree(x, metric="manhattan", leaf_size=1, selection="first")
    want = sorted(sp.BruteForce(x, metric="manhattan").query_radius([7.0], 1.0).indices.tolist())
    assert sorted(tree.query_radius([7.0], 1.0).indices.tolist()) == want
    assert want == [3, 4, 5, 6, 8, 9, 10, 17, 18, 20]


@pytest.mark.parametrize("leaf_size", LEAF_SIZES)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("cls", EXACT_SEARCH_INDEXES)
def test_a_radius_at_a_points_distance_finds_what_the_scan_finds(cls, metric, dtype, leaf_size):
    rng = np.random.default_rng(leaf_size * 1000 + METRICS.index(metric))
    for trial in range(12):
        x = grid_cloud(rng, 1 + trial % 3, dtype)
        tree = build(cls, x, metric, leaf_size)
        ref = one_leaf(cls, x, metric)
        for q in grid_queries(rng, x, 4):
            for r in radii_at_points(cls, ref, x, q, metric):
                want = as_dict(ref.query_radius(q, r))
                assert as_dict(tree.query_radius(q, r)) == want, (x.tolist(), q.tolist(), r)
                if cls != "VPTree":
                    assert as_dict(sp.BruteForce(x, metric=metric).query_radius(q, r)) == want


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("cls", EXACT_SEARCH_INDEXES)
def test_a_pooled_radius_batch_at_a_points_distance_finds_what_the_scan_finds(cls, metric, dtype):
    rng = np.random.default_rng(7 + METRICS.index(metric))
    for trial in range(4):
        x = grid_cloud(rng, 1 + trial % 3, dtype)
        ref = one_leaf(cls, x, metric)
        distinct = grid_queries(rng, x, 6)
        queries = np.resize(distinct, (POOL_ROWS, x.shape[1]))
        for leaf_size in (1, 3):
            tree = build(cls, x, metric, leaf_size)
            for r in radii_at_points(cls, ref, x, distinct[0], metric):
                got = rows_of(tree.query_radius(queries, r))
                assert got == rows_of(ref.query_radius(queries, r)), (x.tolist(), r)
                assert got[: len(distinct)] == [as_dict(tree.query_radius(q, r)) for q in distinct]


@pytest.mark.parametrize("leaf_size", LEAF_SIZES)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("cls", EXACT_SEARCH_INDEXES)
def test_k_nearest_never_loses_a_nearer_point(cls, metric, dtype, leaf_size):
    # Among equally distant points the walk may keep others than the scan; the distances are the
    # same, and every point strictly nearer than the k-th distance is in both answers. The
    # best-first approximate search, whose bounds are those of the exact search, finds the same
    # distances too (not over the random-projection tree, whose far bound only orders its walk).
    rng = np.random.default_rng(50 + leaf_size * 10 + METRICS.index(metric))
    for trial in range(12):
        x = grid_cloud(rng, 1 + trial % 3, dtype)
        tree = build(cls, x, metric, leaf_size)
        ref = one_leaf(cls, x, metric)
        for q in grid_queries(rng, x, 3):
            for k in range(1, len(x) + 1, 3):
                got, want = tree.query_knn(q, k), ref.query_knn(q, k)
                assert got.distances.tolist() == want.distances.tolist()
                kth = want.distances.tolist()[-1]
                nearer = {i for i, d in as_dict(want).items() if d < kth}
                assert nearer <= set(got.indices.tolist())
                if cls in ("KDTree", "BallTree"):
                    assert tree.query_ann(q, k).distances.tolist() == want.distances.tolist()


def density_grid(spacing, dim, dtype):
    """A grid of 24 (one column) or 24 x 24 (two columns) points of the given spacing in the
    element type, the points whose first coordinate lies below ten spacings given twice."""
    axis = np.arange(24) * spacing
    g = axis[:, None] if dim == 1 else np.array(np.meshgrid(axis, axis)).reshape(2, -1).T
    g = np.concatenate([g, g[g[:, 0] < 10 * spacing]])
    return g.astype(dtype)


def density_tree(cls, x, metric, leaf_size, h):
    if cls == "AggTree":
        return sp.AggTree(x, leaf_size=leaf_size, metric=metric, kernel="uniform", bandwidth=h, atol=0.0)
    return build(cls, x, metric, leaf_size)


def density_of(tree, cls, queries, h):
    if cls == "AggTree":
        return np.asarray(tree.kernel_density(queries).to_numpy())
    return np.asarray(tree.kernel_density(queries, h, "uniform").to_numpy())


@pytest.mark.parametrize("dim", [1, 2])
@pytest.mark.parametrize("spacing, steps", [(0.1, 1), (0.1, 2), (1 / 3, 1), (1 / 3, 2)])
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("cls", DENSITY_INDEXES + ["AggTree"])
def test_a_uniform_kernel_edge_on_grid_points_keeps_every_point_inside(cls, metric, spacing, steps, dim):
    # Every kernel value is 0.5 or 0, so the sums are exact whatever their order, and a tree's
    # density equals the one-leaf scan's exactly; an aggregation tree without tolerance aggregates
    # nothing. The two-column grid's 816 query rows run on the worker pool. The brute-force index
    # agrees too, except with the vantage-point tree under cosine, whose unit is the chord.
    x = density_grid(spacing, dim, np.float32)
    h = steps * spacing
    want = density_of(density_tree(cls, x, metric, len(x) + 1, h), cls, x, h)
    if cls != "AggTree" and not (cls == "VPTree" and metric == "cosine"):
        np.testing.assert_array_equal(want, density_of(sp.BruteForce(x, metric=metric), "BruteForce", x, h))
    for leaf_size in (1, 4):
        got = density_of(density_tree(cls, x, metric, leaf_size, h), cls, x, h)
        np.testing.assert_array_equal(got, want)


# Grid spacings far below 1: tiny ones in the normal range, one whose distances straddle the least
# normal value, and one below the normal range (float64 from 1e-308 down, float32 from 1e-38).
TINY_SCALES = [(np.float64, 1e-200), (np.float64, 1e-300), (np.float64, 1e-307), (np.float64, 1e-310),
               (np.float32, 1e-25), (np.float32, 1e-38), (np.float32, 1e-40)]
TINY_IDS = [f"{np.dtype(t).name}-{s:g}" for t, s in TINY_SCALES]


@pytest.mark.parametrize("dtype, scale", TINY_SCALES, ids=TINY_IDS)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("cls", EXACT_SEARCH_INDEXES)
def test_searches_at_a_tiny_scale_find_what_the_scan_finds(cls, metric, dtype, scale):
    # Radii at exactly the distances points have, and k-nearest answers, over grid clouds with
    # repeated rows. Under Euclidean the squares of such rows underflow, often to 0: the answers
    # must still be those of the scan.
    rng = np.random.default_rng(int(-np.log10(scale)) * 10 + METRICS.index(metric))
    for trial in range(8):
        x = grid_cloud(rng, 1 + trial % 3, dtype, spacing=scale)
        ref = one_leaf(cls, x, metric)
        trees = [build(cls, x, metric, leaf_size) for leaf_size in (1, 3)]
        for q in grid_queries(rng, x, 3, spacing=scale):
            for r in radii_at_points(cls, ref, x, q, metric):
                want = as_dict(ref.query_radius(q, r))
                for tree in trees:
                    assert as_dict(tree.query_radius(q, r)) == want, (x.tolist(), q.tolist(), r)
                if cls != "VPTree":
                    assert as_dict(sp.BruteForce(x, metric=metric).query_radius(q, r)) == want
            for k in sorted({1, len(x) // 2, len(x)} - {0}):
                want = ref.query_knn(q, k)
                kth = want.distances.tolist()[-1]
                nearer = {i for i, d in as_dict(want).items() if d < kth}
                for tree in trees:
                    got = tree.query_knn(q, k)
                    assert got.distances.tolist() == want.distances.tolist(), (x.tolist(), q.tolist(), k)
                    assert nearer <= set(got.indices.tolist())


@pytest.mark.parametrize("dtype, scale", TINY_SCALES, ids=TINY_IDS)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("cls", DENSITY_INDEXES + ["AggTree"])
def test_a_uniform_kernel_edge_at_a_tiny_scale_keeps_every_point_inside(cls, metric, dtype, scale):
    # As on the grids of spacing 0.1 and 1/3 above, with the spacing and the bandwidth scaled down;
    # the sums are left unnormalised (the normalising volume of such a bandwidth underflows).
    for dim in (1, 2):
        x = density_grid(scale, dim, dtype)
        for steps in (1, 2):
            h = steps * scale

            def density(tree):
                if cls == "AggTree":
                    return np.asarray(tree.kernel_density(x, normalize=False).to_numpy())
                return np.asarray(tree.kernel_density(x, h, "uniform", normalize=False).to_numpy())

            want = density(density_tree(cls, x, metric, len(x) + 1, h))
            if cls != "AggTree" and not (cls == "VPTree" and metric == "cosine"):
                brute = sp.BruteForce(x, metric=metric).kernel_density(x, h, "uniform", normalize=False)
                np.testing.assert_array_equal(want, np.asarray(brute.to_numpy()))
            for leaf_size in (1, 4):
                np.testing.assert_array_equal(density(density_tree(cls, x, metric, leaf_size, h)), want)
