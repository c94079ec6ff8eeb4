"""Approximate k-nearest search (query_ann): best-first without n_probes, multi-probe with it.

Answers are compared with the exact search of the same index (query_knn). Best-first search over
an index whose bounds are true lower bounds (the k-d tree's boxes) has no visit budget, so it is
exact; multi-probe search is judged by its recall on clustered data and by its determinism (each
probe's random draws are seeded from the probe's number). A NaN distance or bound is ordered after
every number, as the exact search orders it, so NaN in the data or the query never raises.
"""

import numpy as np
import pytest

import marrowdale._core as _core
from support import APPROXIMATE_SEARCH_INDEXES, FLOAT_DTYPES, METRICS, exact, points, run_with_workers

sp = getattr(_core, "marrowdale._core.spatial")
NAN = float("nan")


def make_index(name, points, metric="euclidean"):
    return getattr(sp, name)(points, metric=metric)


def clustered(rng, n, dim, centres=20, spread=0.05):
    c = rng.random((centres, dim))
    return (c[rng.integers(0, centres, n)] + rng.normal(scale=spread, size=(n, dim))).astype(np.float64)


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found.tolist(), truth.tolist())])


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(4)
    points = clustered(rng, 4000, 8)
    queries = clustered(rng, 200, 8)
    return points, queries


# The random-projection tree's far bound is the squared gap along its direction: a lower bound of
# the working distance under the Euclidean and cosine metrics only.
EXACT_CASES = [(name, metric) for name in APPROXIMATE_SEARCH_INDEXES for metric in METRICS
               if name != "RPTree" or metric in ("euclidean", "cosine")]


@pytest.mark.parametrize(("name", "metric"), EXACT_CASES)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_best_first_with_lower_bounds_is_exact(data, name, metric, dtype):
    points, queries = data
    index = make_index(name, points.astype(dtype), metric)
    got = index.query_ann(queries, 10)
    want = index.query_knn(queries, 10)
    assert got.indices.tolist() == want.indices.tolist()
    assert got.distances.tolist() == want.distances.tolist()


# Least recall@10 of the multi-probe search on the clustered fixture, per index, at (default 2k
# candidates, 1 probe), (2k, 16), (80, 1), (80, 16); measured a few hundredths above these. The k-d
# tree's cells are the tightest, so its probes find the most.
RECALL_FLOORS = {
    "KDTree": (0.75, 0.85, 0.95, 0.95),
    "BallTree": (0.5, 0.7, 0.62, 0.75),
    "RPTree": (0.55, 0.65, 0.65, 0.7),
}
BUDGETS = [(None, 1), (None, 16), (80, 1), (80, 16)]


@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
@pytest.mark.parametrize("budget", range(len(BUDGETS)))
def test_multi_probe_answers_are_sorted_true_distances_with_high_recall(data, name, budget):
    points, queries = data
    n_candidates, n_probes = BUDGETS[budget]
    index = make_index(name, points)
    got = index.query_ann(queries, 10, n_candidates, n_probes)
    rows, dist = got.indices.to_numpy(), got.distances.to_numpy()
    assert rows.shape == (len(queries), 10)
    assert np.all(np.diff(dist, axis=1) >= 0)
    true = np.sqrt(((points[rows] - queries[:, None, :]) ** 2).sum(axis=2))
    np.testing.assert_allclose(dist, true, rtol=1e-12)
    assert recall(rows, index.query_knn(queries, 10).indices.to_numpy()) >= RECALL_FLOORS[name][budget]


@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
def test_candidate_and_probe_rules(data, name):
    points, queries = data
    index = make_index(name, points)
    q = queries[0]

    def answer(*args, **kwargs):
        r = index.query_ann(q, *args, **kwargs)
        return r.indices.tolist(), r.distances.tolist()

    for n_probes in (None, 3):
        # No candidate count is 2k; a count below k (0 included) keeps k.
        assert answer(5, n_probes=n_probes) == answer(5, 10, n_probes=n_probes)
        assert answer(5, 0, n_probes=n_probes) == answer(5, 5, n_probes=n_probes)
        assert answer(5, 2, n_probes=n_probes) == answer(5, 5, n_probes=n_probes)
    assert answer(5, None, None) == answer(5)  # None is omission: best-first
    assert answer(5, n_probes=0) == answer(5, n_probes=1)  # both run the greedy probe alone
    # A huge k: 2k saturates, and every point comes back sorted.
    small = make_index(name, points[:30])
    r = small.query_ann(q, 2**63, n_probes=2)
    assert sorted(r.indices.tolist()) == list(range(30))
    assert r.distances.tolist() == sorted(r.distances.tolist())
    assert small.query_ann(q, 40, 2**64 - 1).indices.tolist() == small.query_knn(q, 40).indices.tolist()
    assert index.query_ann(q, 0).indices.tolist() == []
    assert index.query_ann(queries[:3], 0).indices.shape == [3, 0]


@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
def test_multi_probe_is_deterministic_and_rows_do_not_depend_on_the_batch(data, name):
    points, queries = data
    index = make_index(name, points)
    first = index.query_ann(queries, 7, 20, 8)
    again = index.query_ann(queries, 7, 20, 8)
    assert first.indices.tolist() == again.indices.tolist()
    assert first.distances.tolist() == again.distances.tolist()
    for i in (0, 17, 199):
        alone = index.query_ann(queries[i], 7, 20, 8)
        assert alone.indices.tolist() == first.indices.tolist()[i]


@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
@pytest.mark.parametrize("n_probes", [None, 1, 5])
def test_nan_in_the_query_never_raises(name, n_probes):
    # Every distance is NaN (the final sort meets them) and so is every far bound on the NaN column
    # (multi-probe's median sort meets them): both order NaN last instead of stopping.
    rng = np.random.default_rng(9)
    index = make_index(name, rng.random((300, 3)))
    for q in ([NAN, 0.5, 0.5], [NAN, NAN, NAN]):
        r = index.query_ann(q, 4, n_probes=n_probes)
        assert len(r.indices.tolist()) == 4 and np.isnan(r.distances.to_numpy()).all()


@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
def test_fewer_points_than_k(name):
    index = make_index(name, [[0.0, 0.0], [3.0, 0.0], [1.0, 0.0]])
    for n_probes in (None, 4):
        r = index.query_ann([0.9, 0.0], 10, n_probes=n_probes)
        assert r.indices.tolist() == [2, 0, 1]
        assert r.distances.tolist() == pytest.approx([0.1, 0.9, 2.1])


@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        (([0.0, 0.0], -1), {}, OverflowError, None),
        (([0.0, 0.0], 1), {"n_candidates": -1}, OverflowError, None),
        (([0.0, 0.0], 1), {"n_probes": "two"}, TypeError, "^argument 'n_probes': "),
        (([0.0, 0.0], "one"), {}, TypeError, "^argument 'k': "),
        (([0.0, 0.0, 0.0], 1), {}, ValueError, exact("Query dimension 3 doesn't match expected dimension 2")),
        ((1.0, 1), {}, ValueError, exact("queries must be 1D or 2D array")),
        (([[0.0, 0.0], [1.0, 1.0]], 3), {}, ValueError, None),
    ],
)
def test_refusals(name, args, kwargs, error, message):
    index = make_index(name, [[0.0, 0.0], [1.0, 1.0]])
    with pytest.raises(error, match=message):
        index.query_ann(*args, **kwargs)


def test_a_batch_larger_than_the_points_is_refused_like_query_knn():
    index = sp.KDTree([[0.0, 0.0], [1.0, 1.0]])
    with pytest.raises(ValueError) as ann:
        index.query_ann([[0.0, 0.0], [1.0, 1.0]], 3)
    with pytest.raises(ValueError) as knn:
        index.query_knn([[0.0, 0.0], [1.0, 1.0]], 3)
    assert str(ann.value) == str(knn.value)


# ---- batches on the worker pool ----

_THREAD_SCRIPT = """
import sys
import numpy as np
import marrowdale._core as _core
sp = getattr(_core, "marrowdale._core.spatial")
names = sys.argv[2].split(",")
rng = np.random.default_rng(12)
points, queries = rng.normal(size=(3000, 6)), rng.normal(size=(700, 6))
out = {}
for name in names:
    for dtype in (np.float64, np.float32):
        index = getattr(sp, name)(points.astype(dtype))
        for probes in (None, 6):
            r = index.query_ann(queries, 5, 12, probes)
            out[f"{name}{dtype.__name__}{probes}i"] = r.indices.to_numpy()
            out[f"{name}{dtype.__name__}{probes}d"] = r.distances.to_numpy()
np.savez(sys.argv[1], **out)
"""


def test_one_worker_and_many_give_identical_answers(tmp_path):
    names = ",".join(APPROXIMATE_SEARCH_INDEXES)
    one = run_with_workers(tmp_path, 1, _THREAD_SCRIPT, names)
    many = run_with_workers(tmp_path, None, _THREAD_SCRIPT, names)
    for key in one:
        np.testing.assert_array_equal(one[key], many[key], err_msg=key, strict=True)


@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
@pytest.mark.parametrize("n_probes", [None, 4])
def test_511_and_512_rows_give_the_same_answers(data, name, n_probes):
    x, _ = data
    queries = points(512, 8, seed=6)
    index = make_index(name, x)
    serial = index.query_ann(queries[:511], 6, None, n_probes)
    pooled = index.query_ann(queries, 6, None, n_probes)
    assert pooled.indices.tolist()[:511] == serial.indices.tolist()
    assert pooled.distances.tolist()[:511] == serial.distances.tolist()


@pytest.mark.parametrize("name", APPROXIMATE_SEARCH_INDEXES)
def test_an_uninitialised_index(name):
    empty = sp._reconstruct(getattr(sp, name))
    for n_probes in (None, 2):
        with pytest.raises(ValueError, match=exact("Tree is uninitialized")):
            empty.query_ann([0.0, 1.0, 2.0], 1, None, n_probes)
    with pytest.raises(ValueError, match=exact("Expected Array, NumPy array, list, or scalar")):
        empty.query_ann(object(), 1)  # the query's conversion comes first
    with pytest.raises(TypeError, match="^argument 'n_candidates': "):
        empty.query_ann([0.0], 1, "many")
