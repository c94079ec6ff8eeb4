"""k-nearest answers, ties included, are those of the plain walk, however much of it a search skips.

A k-nearest search offers points to its candidate heap in walk order and keeps a point only while
fewer than k are held or when it is strictly nearer than the k-th. A node whose bound exceeds the
k-th distance, or a point whose partial sum already does, holds nothing that could enter, so a
search may pass it over, or measure it anyway, without changing the answer. The reference here
therefore takes every leaf in the walk's near-first order (the k-d tree's nodes read from its saved
state; the brute-force index's one leaf in row order), measures every point in full with the
ordered sum, and runs the heap rules on them in Python. Exact ties (small integer coordinates,
repeated rows), NaN rows and NaN queries make the tie and NaN rules visible: a NaN distance ranks
above every number in the heap (and equal to another NaN), so any number displaces it and it sorts
last.
"""

import math

import msgpack
import numpy as np
import pytest

import marrowdale._core as _core
from support import FLOAT_DTYPES, MINKOWSKI_METRICS, ordered_working_distance, points

sp = getattr(_core, "marrowdale._core.spatial")


# ---- the reference: heap rules and the walk without pruning ----


def above(a, b):
    """Whether distance a ranks above b in the candidate heap: greater, or NaN over a number."""
    return a > b or (math.isnan(a) and not math.isnan(b))


def sift_up(heap, pos, entry):
    """Places entry at the hole `pos`, moving it up past parents it exceeds."""
    while pos > 0:
        parent = (pos - 1) // 2
        if not above(entry[0], heap[parent][0]):
            break
        heap[pos] = heap[parent]
        pos = parent
    heap[pos] = entry


def heap_push(heap, entry):
    heap.append(entry)
    sift_up(heap, len(heap) - 1, entry)


def heap_pop(heap):
    last = heap.pop()
    n = len(heap)
    if n == 0:
        return
    hole, child = 0, 1
    while child + 1 < n:
        if not above(heap[child][0], heap[child + 1][0]):
            child += 1
        heap[hole] = heap[child]
        hole, child = child, 2 * child + 1
    if child + 1 == n:
        heap[hole] = heap[child]
        hole = child
    sift_up(heap, hole, last)


def heap_sort(heap):
    for end in range(len(heap) - 1, 0, -1):
        heap[0], heap[end] = heap[end], heap[0]
        pos, e, child = 0, heap[0], 1
        while child + 1 < end:
            if not above(heap[child][0], heap[child + 1][0]):
                child += 1
            if not above(heap[child][0], e[0]):
                break
            heap[pos] = heap[child]
            pos, child = child, 2 * child + 1
        else:
            if child + 1 == end and above(heap[child][0], e[0]):
                heap[pos] = heap[child]
                pos = child
        heap[pos] = e


def walk_positions(index, q):
    """Tree positions in the order a walk that takes every leaf visits them, and the position-to-row
    permutation."""
    record = msgpack.unpackb(index.__getstate__()[1:], raw=False, strict_map_key=False)
    nodes, indices = record[0], record[1]
    if isinstance(index, sp.BruteForce):
        return list(range(len(indices))), indices
    order = []

    def visit(node):
        start, end, left, right, axis, split = nodes[node][:6]
        if left is None:
            order.extend(range(start, end))
            return
        near_left = q[axis] < split  # equal or NaN goes right
        visit(left if near_left else right)
        visit(right if near_left else left)

    visit(0)
    return order, indices


def reference_knn(index, x, q, k, metric):
    dist = ordered_working_distance(x, q, metric)
    order, indices = walk_positions(index, q)
    heap = []
    for p in order:
        row = indices[p]
        d = float(dist[row])
        if len(heap) < k:
            heap_push(heap, (d, row))
        elif above(heap[0][0], d):
            heap_pop(heap)
            heap_push(heap, (d, row))
    heap_sort(heap)
    rows = [row for _, row in heap]
    dists = [d for d, _ in heap]
    if metric == "euclidean":
        dists = [float(np.sqrt(x.dtype.type(d))) for d in dists]
    return rows, dists


def assert_same_answer(got, expected):
    rows, dists = expected
    assert got.indices.tolist() == rows
    # NaN distances compare as equal to NaN here.
    assert [("nan" if math.isnan(d) else d) for d in got.distances.tolist()] == [
        ("nan" if math.isnan(d) else d) for d in dists
    ]


# ---- data ----


def queries(kind, dim, dtype, seed):
    rng = np.random.default_rng(seed + 1)
    if kind == "ties":
        q = rng.integers(0, 3, size=(4, dim)).astype(np.float64)
    else:
        q = rng.random((4, dim))
    q[3, dim // 2] = np.nan  # every distance NaN (a NaN coordinate is skipped under Chebyshev)
    return q.astype(dtype)


def make_index(kind, x, metric, leaf_size):
    if kind == "brute":
        return sp.BruteForce(x, metric=metric)
    return sp.KDTree(x, leaf_size=leaf_size, metric=metric, copy=(kind == "kd"))


# ---- the answers ----


@pytest.mark.parametrize("index_kind", ["kd", "kd-in-place", "brute"])
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize(
    "data, dim",
    # The NaN column needs a second column to split on.
    [(data, dim) for data in ("uniform", "ties", "nan") for dim in (*range(1, 18), 63, 64, 65) if (data, dim) != ("nan", 1)],
)
def test_knn_is_the_plain_walk_across_block_edges(index_kind, dtype, data, dim):
    n = 300
    x = points(n, dim, dtype, seed=dim, kind=data)
    index = make_index(index_kind, x, "euclidean", leaf_size=7)
    q = queries(data, dim, dtype, seed=dim)
    for k in (1, 10, 37):
        batch = index.query_knn(q, k)
        for i, row in enumerate(q):
            expected = reference_knn(index, x, row, k, "euclidean")
            assert_same_answer(index.query_knn(row, k), expected)
            assert batch.indices.to_numpy()[i].tolist() == expected[0]


@pytest.mark.parametrize("index_kind", ["kd", "kd-in-place", "brute"])
@pytest.mark.parametrize("metric", MINKOWSKI_METRICS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("data", ["uniform", "ties"])
@pytest.mark.parametrize("dim", [16, 64, 65])
def test_knn_is_the_plain_walk_where_bounds_seldom_prune(index_kind, metric, dtype, data, dim):
    # Enough points in many dimensions that the bounds rule out almost nothing: the k-d walk then
    # measures small subtrees whole, and most blocks of the scan stop part way through their sums.
    n = 3000
    x = points(n, dim, dtype, seed=100 + dim, kind=data)
    index = make_index(index_kind, x, metric, leaf_size=20)
    q = queries(data, dim, dtype, seed=100 + dim)[:3]
    for k in (1, 10):
        for row in q:
            assert_same_answer(index.query_knn(row, k), reference_knn(index, x, row, k, metric))


def test_knn_is_the_plain_walk_on_clustered_points():
    # Tight clusters in many dimensions: far clusters are pruned while inside one the bounds rule
    # out little, so both kinds of walk run within one query.
    rng = np.random.default_rng(21)
    centres = rng.random((12, 48))
    x = centres[rng.integers(0, 12, size=4000)] + rng.normal(0.0, 0.03, size=(4000, 48))
    q = centres[rng.integers(0, 12, size=6)] + rng.normal(0.0, 0.03, size=(6, 48))
    for index in (sp.KDTree(x, leaf_size=12), sp.KDTree(x, leaf_size=12, copy=False)):
        for row in q:
            for k in (1, 15):
                assert_same_answer(index.query_knn(row, k), reference_knn(index, x, row, k, "euclidean"))


@pytest.mark.parametrize("cls", ["BallTree", "VPTree", "RPTree"])
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("dim", [3, 8, 17, 64])
def test_other_trees_find_the_exact_neighbours(cls, dtype, dim):
    # Continuous data without ties: the nearest k are one set whatever the walk's order. The
    # vantage-point tree reports metric distances (the root of the working one under Euclidean).
    rng = np.random.default_rng(dim)
    x = rng.random((1500, dim)).astype(dtype)
    index = getattr(sp, cls)(x, leaf_size=10)
    for row in rng.random((3, dim)).astype(dtype):
        dist = ordered_working_distance(x, row, "euclidean")
        nearest = np.argsort(dist, kind="stable")[:10]
        got = index.query_knn(row, 10)
        assert got.indices.tolist() == nearest.tolist()
        assert got.distances.tolist() == np.sqrt(dist[nearest]).astype(np.float64).tolist()
