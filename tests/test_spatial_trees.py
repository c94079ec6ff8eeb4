"""The ball, vantage-point and random-projection trees, ProjectionReducer and _reconstruct.

Queries of the trees that search in the working distance (BallTree, RPTree) are also checked in
test_spatial_queries.py. The vantage-point tree measures in the metric distance: its k-nearest and
radius answers report the Euclidean distance under "euclidean" and the chord between unit rows,
sqrt(2 (1 - cos)), under "cosine" (where the other indexes report 1 - cos), and its radius is
compared in that same unit (not squared).
"""

import inspect
import math
import sys

import numpy as np
import pytest
from scipy.spatial import cKDTree
from sklearn.neighbors import BallTree as SkBallTree
from sklearn.neighbors import NearestNeighbors

import marrowdale._core as _core
from marrowdale._core import Array
from support import FLOAT_DTYPES, METRICS, MINKOWSKI, MINKOWSKI_METRICS, SPATIAL_INDEXES, exact, points, points_and_queries

sp = getattr(_core, "marrowdale._core.spatial")
rnd = getattr(_core, "marrowdale._core.random")
KDTree, BallTree, VPTree, RPTree, BruteForce = sp.KDTree, sp.BallTree, sp.VPTree, sp.RPTree, sp.BruteForce
ProjectionReducer = sp.ProjectionReducer
PanicException = _core.PanicException

TREES = [BallTree, VPTree, RPTree]
NAN = float("nan")


def rtol_of(dtype):
    return 1e-5 if dtype == np.float32 else 1e-12


def rows(result):
    return result.indices.to_numpy(), result.distances.to_numpy()


def radius_sets(result):
    idx, counts = result.indices.to_numpy(), result.counts.to_numpy()
    starts = np.concatenate([[0], np.cumsum(counts)])
    return [set(idx[a:b].tolist()) for a, b in zip(starts[:-1], starts[1:])]


@pytest.fixture(scope="module")
def data():
    return points_and_queries(31, 1500, 700, 5, kind="normal")


# ---- exact answers: every tree equals brute force ----


@pytest.mark.parametrize("selection", ["first", "random", "variance"])
@pytest.mark.parametrize("metric, p", MINKOWSKI)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_vp_tree_knn_and_radius_match_scipy_in_metric_units(selection, metric, p, dtype, data):
    x, q = (a.astype(dtype) for a in data)
    tree = VPTree(x, leaf_size=6, metric=metric, selection=selection)
    ref = cKDTree(x.astype(np.float64))
    ref_d, ref_i = ref.query(q.astype(np.float64), k=5, p=p)
    idx, dist = rows(tree.query_knn(q, 5))
    np.testing.assert_array_equal(idx, ref_i)
    np.testing.assert_allclose(dist, ref_d, rtol=rtol_of(dtype))
    radius = {2: 1.2, 1: 2.0, np.inf: 0.8}[p]
    expected = ref.query_ball_point(q.astype(np.float64), radius, p=p)
    got = radius_sets(tree.query_radius(q, radius))
    for j, (g, want) in enumerate(zip(got, expected)):
        # float32 rounding may move a point at the radius itself across it
        assert g ^ set(want) <= borderline(x, q[j], p, radius, dtype)
    single = tree.query_radius(q[3], radius)
    np.testing.assert_allclose(
        single.distances.to_numpy(), np.linalg.norm(x[single.indices.to_numpy()] - q[3], ord=p, axis=1), rtol=rtol_of(dtype)
    )


def borderline(x, q, p, radius, dtype):
    if dtype == np.float64:
        return set()
    d = np.linalg.norm(x.astype(np.float64) - q.astype(np.float64), ord=p, axis=1)
    return set(np.flatnonzero(np.abs(d - radius) <= 1e-5 * radius).tolist())


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_vp_tree_cosine_reports_the_chord(dtype, data):
    x, q = (a.astype(dtype) for a in data)
    nn = NearestNeighbors(n_neighbors=6, metric="cosine", algorithm="brute").fit(x.astype(np.float64))
    ref_d, ref_i = nn.kneighbors(q.astype(np.float64))
    idx, dist = rows(VPTree(x, leaf_size=4, metric="cosine").query_knn(q, 6))
    np.testing.assert_array_equal(idx, ref_i)
    np.testing.assert_allclose(dist, np.sqrt(2 * ref_d), rtol=1e-4 if dtype == np.float32 else 1e-7)


@pytest.mark.parametrize("cls", TREES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("leaf_size", [1, 3, 40])
def test_every_tree_equals_brute_force(cls, metric, leaf_size):
    # Small leaves give deep trees and many pruning decisions; the cosine case is where the ball
    # tree's former bound (half the squared distance to the centre minus the radius) over-pruned.
    rng = np.random.default_rng(leaf_size)
    x = rng.normal(size=(900, 3))
    q = rng.normal(size=(300, 3)) * rng.uniform(0.1, 10, size=(300, 1))
    brute = BruteForce(x, metric=metric)
    tree = cls(x, leaf_size=leaf_size, metric=metric)
    np.testing.assert_array_equal(tree.query_knn(q, 8).indices.to_numpy(), brute.query_knn(q, 8).indices.to_numpy())
    # A cosine radius is compared with the squared chord 2 (1 - cos), except by the vantage-point
    # tree, which compares it with the chord itself.
    brute_radius = 0.3 if metric == "cosine" else 0.9
    radius = math.sqrt(brute_radius) if (cls is VPTree and metric == "cosine") else brute_radius
    assert radius_sets(tree.query_radius(q, radius)) == radius_sets(brute.query_radius(q, brute_radius))


@pytest.mark.parametrize("metric", MINKOWSKI_METRICS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_ball_tree_matches_scikit_learn(metric, dtype, data):
    x, q = (a.astype(dtype) for a in data)
    ref_d, ref_i = SkBallTree(x.astype(np.float64), leaf_size=10, metric=metric).query(q.astype(np.float64), k=7)
    idx, dist = rows(BallTree(x, leaf_size=10, metric=metric).query_knn(q, 7))
    np.testing.assert_array_equal(idx, ref_i)
    np.testing.assert_allclose(dist, ref_d, rtol=rtol_of(dtype))


@pytest.mark.parametrize("cls", TREES)
def test_duplicates_all_equal_points_and_one_point(cls):
    dup = np.repeat(points(30, 2, seed=2), 3, axis=0)
    q = points(20, 2, seed=3)
    brute = BruteForce(dup)
    got = cls(dup, leaf_size=2).query_knn(q, 4).distances.to_numpy()
    np.testing.assert_array_equal(got, brute.query_knn(q, 4).distances.to_numpy())
    same = np.ones((25, 3))
    r = cls(same, leaf_size=1).query_knn([1.0, 1.0, 1.0], 5)
    assert r.distances.tolist() == [0.0] * 5 and len(set(r.indices.tolist())) == 5
    assert sorted(cls(same, leaf_size=1).query_radius([1.0, 1.0, 2.0], 1.0).indices.tolist()) == list(range(25))
    one = cls([[2.0, 3.0]], leaf_size=1)
    assert one.query_knn([2.0, 4.0], 3).indices.tolist() == [0]
    assert one.query_knn([2.0, 4.0], 3).distances.tolist() == [1.0]


# ---- NaN rows ----


@pytest.mark.parametrize("cls", [BallTree, RPTree])
@pytest.mark.parametrize("metric", ["euclidean", "chebyshev"])
def test_a_nan_row_in_a_split_node_stops_the_ball_and_projection_builds(cls, metric):
    x = points(50, 3, seed=4)
    x[17, 1] = NAN
    with pytest.raises(PanicException, match="^unordered comparison: "):
        cls(x, leaf_size=5, metric=metric)
    # a tree that is one leaf never orders its rows
    assert cls(x, leaf_size=50).data()[17, 0] == x[17, 0]


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("selection", ["first", "random", "variance"])
def test_nan_rows_stop_no_vantage_point_build(metric, selection):
    # Mended: the median of the distances is selected in an order where NaN comes last, so NaN
    # distances neither stop the build nor make the selection read out of range.
    x = points(400, 2, seed=5)
    x[::7, 0] = NAN
    tree = VPTree(x, leaf_size=2, metric=metric, selection=selection)
    np.testing.assert_array_equal(tree.data().to_numpy(), VPTree(x, leaf_size=400, metric=metric).data().to_numpy())


# ---- options ----


def test_vp_selection_names_and_errors():
    x = points(60, 2, seed=6)
    q = [0.5, 0.5]
    expected = BruteForce(x).query_knn(q, 4).indices.tolist()
    for selection in ["First", "RANDOM", "Variance", None]:
        assert VPTree(x, leaf_size=3, selection=selection).query_knn(q, 4).indices.tolist() == expected
        assert VPTree.from_array(Array([60, 2], x.ravel().tolist()), selection=selection).query_knn(q, 4).indices.tolist() == expected
    message = "Unknown vantage point selection method '{}'. Valid options: 'first', 'random'"
    for bad in ["median", "", " first"]:
        with pytest.raises(ValueError, match=exact(message.format(bad))):
            VPTree(x, selection=bad)
    # the metric is parsed first, both before the points are converted
    with pytest.raises(ValueError, match="^Unknown distance metric 'bad'"):
        VPTree(Array([2, 2], [0, 1, 2, 3], "int"), metric="bad", selection="bad")
    with pytest.raises(ValueError, match=exact(message.format("bad"))):
        VPTree(Array([2, 2], [0, 1, 2, 3], "int"), selection="bad")
    with pytest.raises(TypeError, match="^argument 'selection': "):
        VPTree(x, selection=1)


def test_rp_tree_options():
    x = points(80, 16, seed=7)
    message = "Unknown projection type '{}'. Valid options: 'gaussian'"
    with pytest.raises(ValueError, match=exact(message.format("dense"))):
        RPTree(x, projection="dense")
    # the projection is parsed after the points: an int64 input reports its own error first
    with pytest.raises(TypeError, match=exact("expected float array; got integer array")):
        RPTree(Array([2, 2], [0, 1, 2, 3], "int"), projection="dense")
    with pytest.raises(TypeError, match=exact("operation not supported for non-float64 arrays")):
        RPTree.from_array(Array([2, 2], [0, 1, 2, 3], "int"), projection="dense")
    with pytest.raises(TypeError, match="^argument 'seed': "):
        RPTree(x, seed=None)
    with pytest.raises(OverflowError):
        RPTree(x, seed=-1)
    with pytest.raises(TypeError, match="^argument 'projection': "):
        RPTree(x, projection=1)
    expected = BruteForce(x).query_knn(x[:5], 3).indices.to_numpy()
    for kwargs in [{}, {"projection": None}, {"projection": "Sparse"}, {"projection": "GAUSSIAN", "seed": 2**64 - 1}]:
        np.testing.assert_array_equal(RPTree(x, leaf_size=4, **kwargs).query_knn(x[:5], 3).indices.to_numpy(), expected)


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_a_bad_projection_name_never_consumes_the_array(dtype):
    # Mended: the projection is parsed from the Array's shape before its data is taken, for float32
    # Arrays too, so a failed construction leaves the Array alive.
    a = Array([4, 2], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]).astype(dtype)
    with pytest.raises(ValueError, match="^Unknown projection type 'dense'"):
        RPTree.from_array(a, projection="dense", preserve_array=False)
    assert a.alive
    RPTree.from_array(a, projection="sparse", preserve_array=False, leaf_size=1)
    assert not a.alive


def test_a_sparse_projection_over_rows_without_columns_is_refused():
    # Mended: a sparse direction over no columns has no component to fall back on (a remainder by
    # zero); refused before anything is built or taken.
    message = "a sparse random direction needs at least one component, got 0"
    with pytest.raises(ValueError, match=exact(message)):
        RPTree(np.empty((5, 0)), leaf_size=2, projection="sparse")
    a = Array([5, 0], [])
    with pytest.raises(ValueError, match=exact(message)):
        RPTree.from_array(a, leaf_size=2, projection="sparse", preserve_array=False)
    assert a.alive
    # a tree that is one leaf draws no direction; the Gaussian draw over no columns is empty
    assert RPTree(np.empty((5, 0)), leaf_size=5, projection="sparse").data().shape == [5, 0]
    assert RPTree(np.empty((5, 0)), leaf_size=2).query_knn(np.empty((0,)), 2).distances.tolist() == [0.0, 0.0]


@pytest.mark.parametrize("value", [[1.0, 2.0], 3.0, np.zeros((2, 2, 2))])
def test_rp_tree_points_that_are_not_2d(value):
    # The column count is read only from points that have one; the rest stop as for every index.
    for projection in ("gaussian", "sparse"):
        with pytest.raises(PanicException, match=exact("Expected 2D array (n_points, dim)")):
            RPTree(value, projection=projection)


def test_rp_tree_is_reproducible_from_its_seed():
    rng = np.random.default_rng(8)
    x, q = rng.random((500, 4)), rng.random((40, 4))

    def walk(tree):
        # radius results come in walk order, which the drawn directions decide
        r = tree.query_radius(q, 0.3)
        return r.indices.tolist(), tree.data().tolist()

    for projection in ("gaussian", "sparse"):
        a = walk(RPTree(x, leaf_size=3, projection=projection, seed=11))
        assert a == walk(RPTree(x, leaf_size=3, projection=projection, seed=11))
        assert a == walk(RPTree.from_array(Array([500, 4], x.ravel().tolist()), leaf_size=3, projection=projection, seed=11))
        assert a[0] != walk(RPTree(x, leaf_size=3, projection=projection, seed=12))[0]


# ---- _reconstruct and uninitialised objects ----

UNINITIALIZED = "Tree is uninitialized"


def test_reconstruct_signature():
    assert str(inspect.signature(sp._reconstruct)) == "(cls)"
    assert sp._reconstruct.__doc__ == "Pickle helper: creates an uninitialized instance for `__setstate__` to populate."


@pytest.mark.parametrize("cls", [getattr(sp, name) for name in SPATIAL_INDEXES])
def test_reconstructed_indexes_are_uninitialized(cls):
    tree = sp._reconstruct(cls)
    assert type(tree) is cls and tree.dtype == "uninitialized"
    assert sp._reconstruct(cls=cls).dtype == "uninitialized"
    for call in (
        lambda: tree.query_knn([0.0], 1),
        lambda: tree.query_knn([[0.0, 1.0, 2.0]] * 3, 1),
        lambda: tree.query_radius([0.0], 1.0),
        lambda: tree.data(),
        lambda: tree.data([0]),
    ):
        with pytest.raises(ValueError, match=exact(UNINITIALIZED)):
            call()
    # a query that is not array-like at all reports the conversion first
    with pytest.raises(ValueError, match=exact("Expected Array, NumPy array, list, or scalar")):
        tree.query_knn(object(), 1)


def test_reconstructed_reducer_is_uninitialized():
    reducer = sp._reconstruct(ProjectionReducer)
    assert type(reducer) is ProjectionReducer
    for prop in ("input_dim", "output_dim"):
        with pytest.raises(ValueError, match=exact("Reducer not initialized")):
            getattr(reducer, prop)
    with pytest.raises(ValueError, match=exact(UNINITIALIZED)):
        reducer.transform([[1.0, 2.0]])


class Raising:
    def __eq__(self, other):
        raise KeyError("compared")

    __hash__ = None


class EqualsBallTree:
    def __eq__(self, other):
        return other is BallTree

    __hash__ = None


@pytest.mark.parametrize("value", [sp.SpatialResult, int, "KDTree", None, 3])
def test_reconstruct_refuses_other_objects(value):
    with pytest.raises(ValueError, match=exact("Unknown spatial type for reconstruction")):
        sp._reconstruct(value)


def test_reconstruct_compares_with_python_equality():
    assert type(sp._reconstruct(EqualsBallTree())) is BallTree
    with pytest.raises(KeyError, match="compared"):
        sp._reconstruct(Raising())
    with pytest.raises(TypeError):
        sp._reconstruct()


# ---- ProjectionReducer ----


def matrix_of(seed, d, k):
    """The matrix a reducer draws: d x k standard normals of the seeded generator, each / sqrt(k)."""
    z = rnd.seed(seed).standard_normal([d, k]).to_numpy()
    return z * (1.0 / math.sqrt(k))


def test_reducer_matrix_rows_come_back_through_transform():
    reducer = ProjectionReducer(6, 4, seed=42)
    assert (reducer.input_dim, reducer.output_dim) == (6, 4)
    m = matrix_of(42, 6, 4)
    for i in range(6):
        unit = [0.0] * 6
        unit[i] = 1.0
        assert reducer.transform(unit).to_numpy().tolist() == m[i].tolist()
    np.testing.assert_array_equal(reducer.transform(np.eye(6)).to_numpy(), m)


def test_reducer_transform_keeps_the_summation_order():
    x = points(7, 5, seed=9, kind="normal")
    out = ProjectionReducer(5, 3, seed=1).transform(x).to_numpy()
    m = matrix_of(1, 5, 3)
    for i in range(7):
        for j in range(3):
            s = -0.0
            for t in range(5):
                s += x[i, t] * m[t, j]
            assert out[i, j] == s
    np.testing.assert_allclose(out, x @ m, rtol=1e-12)


def test_reducer_seeds():
    a, b = ProjectionReducer(5, 2, seed=7), ProjectionReducer(5, 2, seed=7)
    x = points(3, 5, seed=10)
    assert a.transform(x).tolist() == b.transform(x).tolist()
    c, d = ProjectionReducer(5, 2), ProjectionReducer(5, 2, seed=None)
    assert c.transform(x).tolist() != d.transform(x).tolist()
    assert ProjectionReducer(input_dim=5, output_dim=2, projection_type="GAUSSIAN", density=3, seed=7).transform(
        x
    ).tolist() == a.transform(x).tolist()


def test_fit_transform_equals_a_seeded_reducer():
    x = points(10, 7, seed=11)
    reducer, projected = ProjectionReducer.fit_transform(x, 2, seed=5)
    assert (reducer.input_dim, reducer.output_dim) == (7, 2)
    assert projected.shape == [10, 2] and projected.dtype == "float64"
    assert projected.tolist() == ProjectionReducer(7, 2, seed=5).transform(x).tolist()
    assert reducer.transform(x).tolist() == projected.tolist()
    r2, p2 = ProjectionReducer.fit_transform(data=x.tolist(), output_dim=2, projection_type="gaussian", density=0.5, seed=5)
    assert p2.tolist() == projected.tolist()


@pytest.mark.parametrize(
    "data, shape",
    [([1.0, 2.0, 3.0, 4.0, 5.0], [2]), (np.ones((3, 5)), [3, 2]), (np.ones((0, 5)), [0, 2]), (np.ones((2, 5), dtype=np.float32), [2, 2])],
)
def test_transform_shapes(data, shape):
    assert ProjectionReducer(5, 2, seed=1).transform(data).shape == shape


@pytest.mark.parametrize("data, got", [(np.ones((3, 4)), 4), ([1.0, 2.0, 3.0, 4.0], 4), (np.ones((2, 6)), 6)])
def test_transform_dimension_mismatch(data, got):
    with pytest.raises(ValueError, match=exact(f"Dimension mismatch: expected 5, got {got}")):
        ProjectionReducer(5, 2, seed=1).transform(data)


def test_reducer_data_without_the_needed_dimensions():
    # Mended: a single number has no columns to project, and fit_transform needs rows of columns to
    # size its projection: clear ValueErrors instead of reading a dimension that is not there.
    reducer = ProjectionReducer(1, 2, seed=1)
    with pytest.raises(ValueError, match="^transform needs a row"):
        reducer.transform(3.0)
    for data in (3.0, [1.0, 2.0]):
        with pytest.raises(ValueError, match="^fit_transform needs 2D data"):
            ProjectionReducer.fit_transform(data, 2)
    # more dimensions pass the column check and stop in the matrix product
    with pytest.raises(PanicException, match=exact("matmul requires 1D or 2D arrays")):
        ProjectionReducer.fit_transform(np.ones((2, 3, 4)), 2)


def test_reducer_errors():
    sparse = "not implemented: Sparse projection matrix not yet supported, use generate_direction for tree splits"
    with pytest.raises(PanicException, match=exact(sparse)):
        ProjectionReducer(5, 2, "sparse")
    with pytest.raises(PanicException, match=exact(sparse)):
        ProjectionReducer.fit_transform(np.ones((3, 5)), 2, "Sparse")
    with pytest.raises(ValueError, match=exact("Unknown projection type 'dense'. Valid options: 'gaussian'")):
        ProjectionReducer(5, 2, "dense")
    for kwargs, name in [({"projection_type": None}, "projection_type"), ({"density": None}, "density"), ({"seed": 1.5}, "seed")]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            ProjectionReducer(5, 2, **kwargs)
    with pytest.raises(OverflowError):
        ProjectionReducer(-1, 2)
    with pytest.raises(OverflowError):
        ProjectionReducer(5, 2, seed=-1)
    with pytest.raises(ValueError, match=exact("Expected Array, NumPy array, list, or scalar")):
        ProjectionReducer(5, 2, seed=1).transform(object())
    with pytest.raises(TypeError, match=exact("expected float array; got integer array")):
        ProjectionReducer(2, 2, seed=1).transform(Array([2], [1, 2], "int"))
    with pytest.raises(AttributeError):
        ProjectionReducer(5, 2).input_dim = 3


def test_reducer_output_dim_zero():
    out = ProjectionReducer(4, 0, seed=1).transform(np.ones((3, 4)))
    assert out.shape == [3, 0]


@pytest.mark.parametrize(
    "owner, name, signature",
    [
        (ProjectionReducer, "fit_transform", "(data, output_dim, projection_type='gaussian', density=0.1, seed=None)"),
        (ProjectionReducer(2, 1, seed=0), "transform", "(data)"),
    ],
)
def test_reducer_method_signatures(owner, name, signature):
    assert str(inspect.signature(getattr(owner, name))) == signature


@pytest.mark.parametrize("metric, radius", [("manhattan", 3.0), ("chebyshev", 1.2), ("euclidean", 2.0), ("cosine", 1.5)])
def test_rp_tree_radius_is_exact_for_wide_radii(metric, radius):
    # Mended: the squared projection gap bounds only the Euclidean distance; a radius search that
    # pruned by it under Manhattan or Chebyshev missed points whose gap exceeds 1. The exact
    # searches judge the far child by child_lower_bound (0 for this tree) instead.
    rng = np.random.default_rng(12)
    x, q = rng.normal(size=(800, 4)), rng.normal(size=(100, 4))
    got = radius_sets(RPTree(x, leaf_size=4, metric=metric, seed=3).query_radius(q, radius))
    assert got == radius_sets(BruteForce(x, metric=metric).query_radius(q, radius))
