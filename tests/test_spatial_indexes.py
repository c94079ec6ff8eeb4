"""The submodule marrowdale._core.spatial: its classes, index construction, options, the taking of an
Array's data by `from_array`, and `data` / `dtype`.

Queries are in test_spatial_queries.py, SpatialResult in test_spatial_result.py.
"""

import inspect
import signal
import re
import sys
import weakref

import numpy as np
import pytest

import marrowdale._core as _core
from marrowdale._core import Array
from support import SPATIAL_INDEXES, exact, points

sp = getattr(_core, "marrowdale._core.spatial")
nd = getattr(_core, "marrowdale._core.ndutils")
KDTree = sp.KDTree
BallTree = sp.BallTree
VPTree = sp.VPTree
RPTree = sp.RPTree
BruteForce = sp.BruteForce
SpatialResult = sp.SpatialResult
ProjectionReducer = sp.ProjectionReducer
PanicException = _core.PanicException

INDEX_CLASSES = [getattr(sp, name) for name in SPATIAL_INDEXES]
# The classes with a leaf size and a copy / preserve_array flag.
TREE_CLASSES = [cls for cls in INDEX_CLASSES if cls is not BruteForce]
NAN = float("nan")
CONSUMED = "Array consumed by tree, use tree.data to access the data"
METRIC_MESSAGE = "Unknown distance metric '{}'. Valid options: 'euclidean', 'manhattan', 'chebyshev'"


def array_of(x):
    x = np.asarray(x, dtype=np.float64)
    return Array(list(x.shape), x.ravel().tolist())


def knn_rows(tree, queries, k):
    r = tree.query_knn(queries, k)
    return r.indices.to_numpy().tolist(), r.distances.to_numpy().tolist()


# ---- the submodule and its classes ----


def test_submodule_registration_order_and_names():
    assert sys.modules["marrowdale._core.spatial"] is sp
    assert sp.__all__ == [
        "SpatialResult", "_reconstruct", "ProjectionReducer", "BallTree", "KDTree", "VPTree", "AggTree", "BruteForce",
        "RPTree",
    ]
    public = {n for n in dir(sp) if not n.startswith("__")}
    assert public == set(sp.__all__)


def test_kdtree_and_balltree_are_one_class_object_in_both_modules():
    assert _core.KDTree is sp.KDTree
    assert _core.BallTree is sp.BallTree
    assert _core.__all__[:6] == ["Array", "PyArrayIter", "PyIntArrayIter", "Generator", "BallTree", "KDTree"]
    for name in ("BruteForce", "VPTree", "RPTree", "ProjectionReducer"):
        assert not hasattr(_core, name)
    for cls in INDEX_CLASSES + [SpatialResult, ProjectionReducer]:
        assert cls.__module__ == "marrowdale._core.spatial"
        assert cls.__qualname__ == cls.__name__


CONSTRUCTOR_SIGNATURES = {
    KDTree: "(array, leaf_size=20, metric='euclidean', copy=True)",
    BallTree: "(array, leaf_size=20, metric='euclidean', copy=True)",
    VPTree: "(array, leaf_size=20, metric='euclidean', selection='variance', copy=True)",
    RPTree: "(array, leaf_size=20, metric='euclidean', projection='gaussian', seed=0, copy=True)",
    BruteForce: "(array, metric='euclidean')",
    ProjectionReducer: "(input_dim, output_dim, projection_type='gaussian', density=0.1, seed=None)",
}


@pytest.mark.parametrize("cls, signature", CONSTRUCTOR_SIGNATURES.items(), ids=lambda c: getattr(c, "__name__", ""))
def test_class_docstrings_give_the_constructor_signatures(cls, signature):
    # The docstring is the text signature alone (written with double quotes).
    assert cls.__doc__ == ""
    assert cls.__text_signature__ == signature.replace("'", '"')
    assert str(inspect.signature(cls)) == signature


def test_spatial_result_has_no_signature():
    assert SpatialResult.__doc__ is None


@pytest.mark.parametrize(
    "cls, name, signature",
    [
        (KDTree, "from_array", "(array, leaf_size=20, metric='euclidean', preserve_array=True)"),
        (BallTree, "from_array", "(array, leaf_size=20, metric='euclidean', preserve_array=True)"),
        (VPTree, "from_array", "(array, leaf_size=20, metric='euclidean', selection='variance', preserve_array=True)"),
        (
            RPTree,
            "from_array",
            "(array, leaf_size=20, metric='euclidean', projection='gaussian', seed=0, preserve_array=True)",
        ),
        (BruteForce, "from_array", "(array, metric='euclidean')"),
    ]
    + [(cls, name, sig) for cls in INDEX_CLASSES for name, sig in
       [("query_knn", "(query, k)"), ("query_radius", "(query, radius)"), ("data", "(indices=None)")]],
)
def test_method_signatures(cls, name, signature):
    # Static methods are read from the class, instance methods from an object (bound: no self).
    owner = cls if name == "from_array" else cls(points())
    assert str(inspect.signature(getattr(owner, name))) == signature
    if name != "from_array":
        assert str(inspect.signature(getattr(cls, name))) == "(self, /, " + signature[1:]


@pytest.mark.parametrize("cls", INDEX_CLASSES + [SpatialResult, ProjectionReducer])
def test_classes_are_closed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", INDEX_CLASSES)
def test_index_objects_have_no_dict_no_weakref_and_a_read_only_dtype(cls):
    tree = cls(points())
    with pytest.raises(AttributeError):
        tree.dtype = "float32"
    with pytest.raises(AttributeError):
        tree.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(tree)
    assert tree.dtype == "float64"


def test_spatial_result_cannot_be_instantiated():
    with pytest.raises(TypeError):
        SpatialResult()
    result = KDTree(points()).query_knn([0.5, 0.5, 0.5], 2)
    with pytest.raises(TypeError):
        type(result)()
    with pytest.raises(AttributeError):
        result.indices = None
    with pytest.raises(TypeError):
        weakref.ref(result)


# ---- element type of the index ----


@pytest.mark.parametrize("cls", INDEX_CLASSES)
@pytest.mark.parametrize(
    "make, dtype",
    [
        (lambda x: x, "float64"),
        (lambda x: x.astype(np.float32), "float32"),
        (lambda x: x.tolist(), "float64"),
        (lambda x: array_of(x), "float64"),
        (lambda x: array_of(x).astype("float32"), "float32"),
        (lambda x: np.asfortranarray(x), "float64"),
        (lambda x: memoryview(np.ascontiguousarray(x)), "float64"),
    ],
    ids=["numpy64", "numpy32", "nested-list", "array64", "array32", "fortran", "buffer"],
)
def test_float32_input_builds_a_float32_index(cls, make, dtype):
    x = points(dtype=np.float64)
    tree = cls(make(x))
    assert tree.dtype == dtype
    np.testing.assert_array_equal(tree.data().to_numpy(), x.astype(np.float32) if dtype == "float32" else x)


@pytest.mark.parametrize("cls", INDEX_CLASSES)
def test_from_array_keeps_the_element_type(cls):
    x = points()
    assert cls.from_array(array_of(x)).dtype == "float64"
    assert cls.from_array(array_of(x).astype("float32")).dtype == "float32"


@pytest.mark.parametrize("cls", INDEX_CLASSES)
@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Array([2, 2], [0, 1, 2, 3], "int"), "expected float array; got integer array"),
        (lambda: np.zeros((2, 2), dtype=np.int64), "expected float32 or float64 numpy array"),
    ],
)
def test_integer_points_are_refused(cls, make, message):
    with pytest.raises(TypeError, match=exact(message)):
        cls(make())


@pytest.mark.parametrize("cls", INDEX_CLASSES)
@pytest.mark.parametrize("value", [[1.0, 2.0], 3.0, np.zeros(4), np.zeros((2, 2, 2))])
def test_points_that_are_not_2d_stop_the_build(cls, value):
    with pytest.raises(PanicException, match=exact("Expected 2D array (n_points, dim)")):
        cls(value)


@pytest.mark.parametrize("cls", INDEX_CLASSES)
def test_input_that_is_not_array_like(cls):
    for value in (None, "points", object()):
        with pytest.raises(ValueError, match=exact("Expected Array, NumPy array, list, or scalar")):
            cls(value)


# ---- options ----


@pytest.mark.parametrize("name", ["euclidean", "EUCLIDEAN", "Manhattan", "chebyshev", "Cosine", "cOsInE"])
@pytest.mark.parametrize("cls", INDEX_CLASSES)
def test_metric_names_match_without_regard_to_case(cls, name):
    x = points(30)
    q = np.full(3, 0.5)
    expected = knn_rows(cls(x, metric=name.lower()), q, 5)
    assert knn_rows(cls(x, metric=name), q, 5) == expected
    assert expected[0] == knn_rows(BruteForce(x, metric=name.lower()), q, 5)[0]


@pytest.mark.parametrize("cls", INDEX_CLASSES)
@pytest.mark.parametrize("name", ["Minkowski", "", " euclidean", "euclidean ", "l2", "cos", "Euclid\u00e9an"])
def test_unknown_metric_names(cls, name):
    # The message quotes the name as written (and does not list 'cosine', though it is accepted).
    with pytest.raises(ValueError, match=exact(METRIC_MESSAGE.format(name))):
        cls(points(), metric=name)
    with pytest.raises(ValueError, match=exact(METRIC_MESSAGE.format(name))):
        cls.from_array(array_of(points()), metric=name)


def test_metric_none_means_euclidean():
    x = points()
    q = [0.2, 0.4, 0.6]
    expected = knn_rows(KDTree(x), q, 4)
    assert knn_rows(KDTree(x, metric=None), q, 4) == expected
    assert knn_rows(BruteForce(x, metric=None), q, 4) == expected
    assert knn_rows(KDTree.from_array(array_of(x), metric=None), q, 4) == expected


def test_metric_is_parsed_before_the_points_are_converted():
    ints = Array([2, 2], [0, 1, 2, 3], "int")
    with pytest.raises(ValueError, match=exact(METRIC_MESSAGE.format("bad"))):
        KDTree(ints, metric="bad")
    with pytest.raises(ValueError, match=exact(METRIC_MESSAGE.format("bad"))):
        KDTree.from_array(ints, metric="bad")


def test_positional_and_keyword_arguments_build_the_same_tree():
    x = points(50)
    q = points(5, seed=3)
    a = KDTree(x, 3, "manhattan", False)
    b = KDTree(array=x, leaf_size=3, metric="manhattan", copy=False)
    c = KDTree.from_array(array_of(x), 3, "manhattan", True)
    assert knn_rows(a, q, 4) == knn_rows(b, q, 4) == knn_rows(c, q, 4)


@pytest.mark.parametrize("cls", TREE_CLASSES)
@pytest.mark.parametrize("leaf_size", [None, 1, 2, 7, 20, 1000, 2**64 - 1])
def test_leaf_sizes_give_the_same_answers(cls, leaf_size):
    x = points(64)
    q = points(6, seed=5)
    expected = knn_rows(BruteForce(x), q, 5)
    assert knn_rows(cls(x, leaf_size=leaf_size), q, 5) == expected
    assert knn_rows(cls.from_array(array_of(x), leaf_size=leaf_size), q, 5) == expected


@pytest.mark.parametrize("cls", TREE_CLASSES)
def test_leaf_size_zero_is_refused(cls):
    # A zero leaf size could never make a leaf (the vantage-point build would split a one-point node
    # without end): refused before anything is built or taken.
    a = array_of(points())
    with pytest.raises(ValueError, match=exact("leaf_size must be at least 1")):
        cls(points(), leaf_size=0)
    with pytest.raises(ValueError, match=exact("leaf_size must be at least 1")):
        cls.from_array(a, leaf_size=0, preserve_array=False)
    assert a.alive


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"leaf_size": "20"}, TypeError, "argument 'leaf_size': "),
        ({"leaf_size": 2.0}, TypeError, "argument 'leaf_size': "),
        ({"leaf_size": -1}, OverflowError, ""),
        ({"leaf_size": 2**64}, OverflowError, ""),
        ({"metric": 3}, TypeError, "argument 'metric': "),
        ({"copy": None}, TypeError, "argument 'copy': "),
        ({"copy": 1}, TypeError, "argument 'copy': "),
        ({"copy": "yes"}, TypeError, "argument 'copy': "),
    ],
)
@pytest.mark.parametrize("cls", TREE_CLASSES)
def test_constructor_option_errors(cls, kwargs, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        cls(points(), **kwargs)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"leaf_size": "20"}, TypeError, "argument 'leaf_size': "),
        ({"leaf_size": -1}, OverflowError, ""),
        ({"metric": b"euclidean"}, TypeError, "argument 'metric': "),
        ({"preserve_array": None}, TypeError, "argument 'preserve_array': "),
        ({"preserve_array": 0}, TypeError, "argument 'preserve_array': "),
    ],
)
@pytest.mark.parametrize("cls", TREE_CLASSES)
def test_from_array_option_errors_leave_the_array_untouched(cls, kwargs, error, message):
    a = array_of(points())
    with pytest.raises(error, match="^" + re.escape(message)):
        cls.from_array(a, **kwargs)
    assert a.alive


def test_options_are_converted_in_signature_order():
    with pytest.raises(TypeError, match="^argument 'leaf_size': "):
        KDTree(points(), leaf_size="x", metric=1, copy=None)
    with pytest.raises(TypeError, match="^argument 'metric': "):
        KDTree(points(), metric=1, copy=None)
    # every option is converted before the metric name is parsed
    with pytest.raises(TypeError, match="^argument 'copy': "):
        KDTree(points(), metric="bad", copy=None)


def test_numpy_bool_flags_are_accepted():
    x = points()
    a = array_of(x)
    assert KDTree.from_array(a, preserve_array=np.False_).data().shape == [40, 3]
    assert not a.alive
    assert KDTree(x, copy=np.True_).dtype == "float64"


def test_argument_binding_errors():
    with pytest.raises(TypeError):
        KDTree()
    with pytest.raises(TypeError):
        KDTree(points(), 20, "euclidean", True, "surplus")
    with pytest.raises(TypeError):
        KDTree(points(), leafsize=20)
    with pytest.raises(TypeError):
        BruteForce(points(), leaf_size=20)
    with pytest.raises(TypeError):
        BruteForce.from_array(array_of(points()), preserve_array=False)


# ---- where the points live ----


def test_copy_false_reads_the_callers_memory_under_euclidean():
    # As built: a C-contiguous float64 NumPy array is used in place, so later writes show.
    x = points(30)
    shared = KDTree(x, copy=False)
    copied = KDTree(x)
    brute = BruteForce(x)
    target = [5.0, 5.0, 5.0]
    x[17] = target
    for tree, expected in ((shared, 17), (brute, 17)):
        assert tree.query_knn(target, 1).indices.tolist() == [expected]
        assert tree.data([17]).tolist() == [target]
    assert copied.query_knn(target, 1).indices.tolist() != [17]


def test_cosine_copies_before_scaling_the_rows():
    x = points(10) * 4
    before = x.copy()
    for tree in [cls(x, metric="cosine", copy=False) for cls in TREE_CLASSES] + [BruteForce(x, metric="cosine")]:
        np.testing.assert_array_equal(x, before)
        stored = tree.data().to_numpy()
        np.testing.assert_allclose(np.linalg.norm(stored, axis=1), 1.0, rtol=1e-15)


def test_zero_rows_stay_zero_under_cosine():
    x = np.array([[0.0, 0.0], [3.0, 4.0]])
    assert BruteForce(x, metric="cosine").data().tolist() == [[0.0, 0.0], [0.6, 0.8]]
    for cls in TREE_CLASSES:
        assert cls(x, metric="cosine", leaf_size=1).data().tolist() == [[0.0, 0.0], [0.6, 0.8]]


def test_from_array_with_preserve_array_shares_an_external_array():
    x = points(30)
    a = nd.from_numpy(x)  # an Array over the NumPy array's memory
    tree = KDTree.from_array(a)
    assert a.alive
    x[3] = [9.0, 9.0, 9.0]
    assert tree.data([3]).tolist() == [[9.0, 9.0, 9.0]]


def test_from_array_with_preserve_array_copies_an_owned_array():
    a = array_of(points(30))
    tree = KDTree.from_array(a)
    a[3, 0] = 9.0
    assert tree.data([3]).tolist()[0][0] != 9.0
    assert a[3, 0] == 9.0


# ---- from_array: consuming an Array ----


@pytest.mark.parametrize("cls", TREE_CLASSES)
def test_preserve_array_false_consumes_the_array(cls):
    x = points(25)
    a = array_of(x)
    tree = cls.from_array(a, preserve_array=False)
    assert a.alive is False
    with pytest.raises(RuntimeError, match=exact(CONSUMED)):
        a.sum()
    with pytest.raises(RuntimeError, match=exact(CONSUMED)):
        KDTree.from_array(a)
    with pytest.raises(RuntimeError, match=exact(CONSUMED)):
        KDTree.from_array(a, preserve_array=False)
    with pytest.raises(RuntimeError, match=exact(CONSUMED)):
        BruteForce.from_array(a)
    with pytest.raises(BufferError):
        memoryview(a)
    np.testing.assert_array_equal(tree.data().to_numpy(), x)


@pytest.mark.parametrize("cls", TREE_CLASSES)
def test_preserve_array_false_consumes_a_float32_array(cls):
    x = points(25, dtype=np.float32)
    a = array_of(x).astype("float32")
    tree = cls.from_array(a, preserve_array=False)
    assert tree.dtype == "float32"
    assert a.alive is False
    np.testing.assert_array_equal(tree.data().to_numpy(), x)


@pytest.mark.parametrize("cls", INDEX_CLASSES)
def test_from_array_never_consumes_by_default(cls):
    a = array_of(points())
    cls.from_array(a)
    cls.from_array(a)
    assert a.alive
    assert a.shape == [40, 3]


@pytest.mark.parametrize("cls", INDEX_CLASSES)
@pytest.mark.parametrize("value", [[[0.0]], np.zeros((2, 2)), None, "a"])
def test_from_array_takes_only_an_array(cls, value):
    with pytest.raises(TypeError, match="^argument 'array': '.*' object cannot be cast as 'Array'$"):
        cls.from_array(value)


@pytest.mark.parametrize("cls", TREE_CLASSES)
@pytest.mark.parametrize("preserve_array", [True, False])
def test_from_array_refuses_an_int64_array_and_leaves_it_alive(cls, preserve_array):
    a = Array([2, 2], [0, 1, 2, 3], "int")
    with pytest.raises(TypeError, match=exact("operation not supported for non-float64 arrays")):
        cls.from_array(a, preserve_array=preserve_array)
    assert a.alive
    assert a.tolist() == [[0, 1], [2, 3]]


NOT_2D = "Expected 2D array (n_points, dim)"


@pytest.mark.parametrize(
    "cls, values, shape, message",
    [(cls, [1.0, 2.0, 3.0, 4.0], [4], NOT_2D) for cls in TREE_CLASSES]
    + [(cls, [1.0] * 8, [2, 2, 2], NOT_2D) for cls in TREE_CLASSES]
    + [
        # a NaN where a split must order it stops the build half-way
        (KDTree, [0.0, 1.0, 2.0, NAN], [4, 1], "unordered comparison: NaN coordinate on the split column of a k-d node"),
        (BallTree, [0.0, 1.0, 2.0, NAN], [4, 1], None),
        (RPTree, [0.0, 1.0, 2.0, NAN], [4, 1], None),
    ],
)
def test_a_failed_build_does_not_consume_the_array(cls, values, shape, message):
    # Mended: the data is taken only for a build that succeeds; a build that stops gives it back,
    # so the caller's Array is alive and unchanged afterwards.
    a = Array(shape, values)
    with pytest.raises(PanicException, match=exact(message) if message else "^unordered comparison: "):
        cls.from_array(a, leaf_size=1, preserve_array=False)
    assert a.alive
    assert a.shape == shape
    np.testing.assert_array_equal(a.to_numpy().ravel(), values)
    a.sum()


def test_an_exported_array_cannot_be_consumed():
    a = array_of(points())
    view = memoryview(a)
    with pytest.raises(BufferError):
        KDTree.from_array(a, preserve_array=False)
    assert a.alive
    assert view[0, 0] == a[0, 0]
    view.release()
    KDTree.from_array(a, preserve_array=False)
    assert not a.alive


def test_a_numpy_array_over_an_array_blocks_consumption():
    a = array_of(points())
    n = np.asarray(memoryview(a))
    with pytest.raises(BufferError):
        KDTree.from_array(a, preserve_array=False)
    del n
    KDTree.from_array(a, preserve_array=False)
    assert not a.alive


def test_a_consumed_array_given_to_a_constructor_reads_as_empty():
    a = array_of(points())
    KDTree.from_array(a, preserve_array=False)
    for cls in INDEX_CLASSES:
        tree = cls(a)
        assert tree.data().shape == [0, 0]
        assert tree.query_knn(np.empty((0, 0)), 2).indices.shape == [0, 2]


def test_from_array_holds_the_array_exclusively_while_converting_options():
    a = array_of(points())
    seen = []

    class LeafSize:
        def __index__(self):
            for use in (a.sum, lambda: KDTree.from_array(a)):
                try:
                    use()
                except RuntimeError as e:
                    seen.append(str(e))
            return 5

    tree = KDTree.from_array(a, leaf_size=LeafSize(), preserve_array=False)
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert not a.alive
    assert tree.data().shape == [40, 3]
    # the borrow is released on failure too
    b = array_of(points())
    with pytest.raises(ValueError):
        KDTree.from_array(b, metric="bad")
    b.sum()


# What Python code that a long from_array runs (a signal handler: a timer ticks through the build)
# can do with the Array the build holds: each use is refused with the exception of an Array in use.
ARRAY_IN_USE = [
    ("memoryview", lambda a: memoryview(a), BufferError),
    ("method", lambda a: a.sum(), RuntimeError),
    ("operand", lambda a: Array([1], [1.0]) + a, RuntimeError),
    ("argument", lambda a: nd.asarray(a), RuntimeError),
    ("points", lambda a: KDTree(a), RuntimeError),
    ("linalg operand", lambda a: getattr(_core, "marrowdale._core.linalg").transpose(a), RuntimeError),
]


@pytest.mark.parametrize("preserve_array", [True, False])
@pytest.mark.parametrize("handler_raises", [False, True])
def test_a_signal_handler_inside_from_array_is_refused_the_array(preserve_array, handler_raises):

    x = np.random.default_rng(0).random((200_000, 3))
    refusals = {}  # a later tick may run the handler again inside itself: the same keys

    def handler(signum, frame):
        if refusals:
            return
        try:
            with memoryview(a):
                return  # before or after the build: the Array is free; wait for the next tick
        except BufferError as e:
            refusals["memoryview"] = str(e)
        for name, use, error in ARRAY_IN_USE[1:]:
            with pytest.raises(error) as caught:
                use(a)
            refusals[name] = str(caught.value)
        if handler_raises:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(100):  # until a tick comes inside the build (nearly always the first)
            a = nd.from_numpy(x.copy())
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
            try:
                tree = KDTree.from_array(a, preserve_array=preserve_array)
            except KeyboardInterrupt:
                tree = None
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            if refusals:
                break
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert refusals == {name: "Already mutably borrowed" for name, _, _ in ARRAY_IN_USE}
    if handler_raises:  # the build stopped; the Array is as it was
        assert tree is None and a.alive
        np.testing.assert_array_equal(a.to_numpy(), x)
    else:  # the build went on to its usual end
        assert a.alive == preserve_array
        np.testing.assert_array_equal(tree.data().to_numpy(), x)
        assert knn_rows(tree, x[:5], 3) == knn_rows(KDTree(x), x[:5], 3)


# ---- data() ----


@pytest.mark.parametrize("cls", TREE_CLASSES)
@pytest.mark.parametrize("leaf_size", [1, 3, 20])
@pytest.mark.parametrize("copy", [True, False])
def test_data_returns_the_input_rows_in_input_order(cls, leaf_size, copy):
    x = points(37)
    tree = cls(x, leaf_size=leaf_size, copy=copy)
    np.testing.assert_array_equal(tree.data().to_numpy(), x)
    np.testing.assert_array_equal(tree.data([2, 0]).to_numpy(), x[[2, 0]])
    np.testing.assert_array_equal(tree.data([1, 1]).to_numpy(), x[[1, 1]])


@pytest.mark.parametrize("cls", INDEX_CLASSES)
@pytest.mark.parametrize(
    "indices, rows",
    [
        ([], []),
        (3, [3]),
        ([[0, 1], [2, 3]], [0, 1, 2, 3]),
        ([1.9], [1]),
        (np.array([4, 0], dtype=np.int64), [4, 0]),
        (Array([2], [5.0, 6.0]), [5, 6]),
        (None, list(range(8))),
    ],
)
def test_data_with_indices(cls, indices, rows):
    x = points(8)
    out = cls(x).data(indices)
    assert out.dtype == "float64"
    assert out.shape == [len(rows), 3]
    np.testing.assert_array_equal(out.to_numpy().reshape(len(rows), 3), x[rows])


@pytest.mark.parametrize("cls", INDEX_CLASSES)
@pytest.mark.parametrize("bad", [-1, 10, [0, 10, -1]])
def test_data_index_out_of_bounds(cls, bad):
    first = bad if isinstance(bad, int) else 10
    with pytest.raises(ValueError, match=exact(f"Index {first} out of bounds for tree with 10 points")):
        cls(points(10)).data(bad)


def test_data_argument_errors():
    tree = KDTree(points())
    with pytest.raises(ValueError, match=exact("Expected Array, NumPy array, list, or scalar")):
        tree.data(object())
    with pytest.raises(TypeError):
        tree.data(np.array(["a"]))
    with pytest.raises(TypeError):
        tree.data(indices=[0], extra=1)


def test_data_of_a_float32_index_is_widened_to_float64():
    x = points(12, dtype=np.float32)
    for tree in [cls(x, leaf_size=2) for cls in TREE_CLASSES] + [BruteForce(x)]:
        out = tree.data()
        assert out.dtype == "float64"
        np.testing.assert_array_equal(out.to_numpy(), x.astype(np.float64))


def test_data_is_a_copy():
    x = points(10)
    tree = KDTree(x)
    out = tree.data()
    out[0, 0] = 7.0
    np.testing.assert_array_equal(tree.data().to_numpy(), x)


def test_empty_point_sets():
    for cls in INDEX_CLASSES:
        tree = cls(np.empty((0, 3)))
        assert tree.data().shape == [0, 3]
        r = tree.query_knn([0.0, 0.0, 0.0], 3)
        assert r.indices.tolist() == [] and r.is_empty()
        assert tree.query_radius([0.0, 0.0, 0.0], 1.0).indices.tolist() == []


@pytest.mark.parametrize(
    "build",
    [
        lambda a: KDTree(a),
        lambda a: KDTree(a, copy=False),
        lambda a: KDTree.from_array(a, preserve_array=True),
    ],
    ids=["copy", "no-copy", "from_array-preserve"],
)
def test_a_build_leaves_the_callers_array_unchanged(build):
    # The build moves rows of its own copy into tree order; the caller's Array must not see that.
    x = points(500, 3, seed=4)
    a = nd.from_numpy(x)
    tree = build(a)
    assert a.alive
    np.testing.assert_array_equal(np.array(a.tolist()), x)
    np.testing.assert_array_equal(np.array(tree.data().tolist()), x)
