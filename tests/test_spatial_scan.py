"""The leaf scan measures several points at once; every distance must still be the one-point sum.

The reference is the working distance accumulated column by column in the index's element type,
each difference, product and sum rounded on its own (NumPy does exactly that one column at a
time). A radius of +inf returns every point with its working distance, so each one is compared
bit for bit; a k-nearest query for every point checks the reported (output) distances. Leaf and
point counts leave partial blocks of points, and the column counts are not multiples of the lane
count.
"""

import numpy as np
import pytest

import marrowdale._core as _core
from support import FLOAT_DTYPES, MINKOWSKI_METRICS, ordered_working_distance

sp = getattr(_core, "marrowdale._core.spatial")


def make_index(kind, x, metric):
    if kind == "brute":
        return sp.BruteForce(x, metric=metric)
    return sp.KDTree(x, leaf_size=11, metric=metric, copy=(kind == "kd"))


@pytest.mark.parametrize("kind", ["kd", "kd-in-place", "brute"])
@pytest.mark.parametrize("metric", MINKOWSKI_METRICS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("n, dim", [(1, 1), (33, 2), (7, 3), (50, 4), (9, 5), (101, 8), (101, 13), (60, 64)])
def test_every_scanned_distance_is_the_ordered_one_point_sum(kind, metric, dtype, n, dim):
    rng = np.random.default_rng(n * 100 + dim)
    # Spread magnitudes so that a different summation order would change the last bits.
    x = (rng.standard_normal((n, dim)) * rng.choice([1e-3, 1.0, 1e3], size=(n, dim))).astype(dtype)
    queries = rng.standard_normal((3, dim)).astype(dtype)
    index = make_index(kind, x, metric)
    for q in queries:
        expected = ordered_working_distance(x, q, metric)
        got = index.query_radius(q, np.inf)
        rows, dists = got.indices.to_numpy(), got.distances.to_numpy()
        assert sorted(rows.tolist()) == list(range(n))
        np.testing.assert_array_equal(dists.astype(dtype), expected[rows])

        knn = index.query_knn(q, n)
        reported = np.sqrt(expected) if metric == "euclidean" else expected
        np.testing.assert_array_equal(knn.distances.to_numpy().astype(dtype), reported[knn.indices.to_numpy()])


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_a_batch_reads_the_same_distances_as_single_rows(dtype):
    # Rows of a batch, searched on the calling thread or on the pool, scan exactly as single rows do.
    rng = np.random.default_rng(5)
    x = rng.random((3000, 64)).astype(dtype)
    q = rng.random((40, 64)).astype(dtype)
    for index in (sp.KDTree(x), sp.KDTree(x, copy=False), sp.BruteForce(x)):
        batch = index.query_knn(q, 5)
        for i in range(0, 40, 7):
            one = index.query_knn(q[i], 5)
            assert one.indices.tolist() == batch.indices.to_numpy()[i].tolist()
            assert one.distances.tolist() == batch.distances.to_numpy()[i].tolist()


def test_an_in_place_index_sees_a_later_change_in_every_lane():
    # Rows read in place are gathered afresh at every query: a moved point is found wherever its
    # lane falls in a block. One leaf holds every point, so no stale box prunes the moved one.
    rng = np.random.default_rng(9)
    x = rng.random((45, 10))
    index = sp.KDTree(x, leaf_size=64, copy=False)
    for row in (0, 7, 8, 22, 44):
        target = np.full(10, 3.0 + row)
        x[row] = target
        assert index.query_knn(target, 1).indices.tolist() == [row]
        assert index.query_knn(target, 1).distances.tolist() == [0.0]
