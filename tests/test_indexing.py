"""Array subscript, item assignment, deletion, membership, iteration, get and take.

NumPy is the oracle where it agrees. Where this library differs on purpose the table says so:
index errors are ValueError (NumPy: IndexError), a list of integers is not an index list, an
integer on a 2-D array gives a copy (NumPy: a view), a lone bool is an integer (NumPy: a new
axis with a mask), a tuple of bools is a mask (NumPy: one bool per axis), and membership and
iteration are flat over all elements (NumPy iterates rows).
"""

import collections
import ctypes
import gc
import re
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import marrowdale._core as _core
import marrowdale._core.ndutils as ndutils
from marrowdale import PanicException
from marrowdale._core import Array
from support import exact

PyBUF_SIMPLE = 0x0
PyBUF_WRITABLE = 0x1
PyBUF_FORMAT = 0x4
PyBUF_ND = 0x8
PyBUF_STRIDES = 0x18
PyBUF_C_CONTIGUOUS = 0x38
PyBUF_F_CONTIGUOUS = 0x58
PyBUF_ANY_CONTIGUOUS = 0x98

INT64_MAX = 2**63 - 1
NAN = float("nan")
INF = float("inf")
OWNED_ONLY = "setitem requires owned array"
PANIC_REPORT = re.compile(r"marrowdale: panic at src/\S+\.cpp:\d+:\d+ in .+\n  setitem requires owned array")


def make(name):
    """The subjects of the tables, made fresh for every case."""
    if name == "a":
        return Array([3], [10.0, 20.0, 30.0])
    if name == "m":
        return Array([2, 3], range(6))
    if name == "t":
        return Array([2, 3, 4], range(24))
    if name == "q":
        return Array([4], [1.0, 2.0, 3.0, 4.0])
    if name == "i":
        return Array([4], [5, -6, 7, 8], "int")
    if name == "f":
        return Array([2, 2], [0.5, 1.5, 2.5, 3.5], "f32")
    if name == "z":
        return Array([], [7.0])
    if name == "e":
        return Array([0], [])
    if name == "n":
        return Array([0, 3], [])
    raise KeyError(name)


def ints(*values):
    return Array([len(values)], values, "int")


def is_view(r):
    """A view reads a shared, read-only buffer; every copy is writable Owned storage."""
    with memoryview(r) as m:
        return m.readonly


def flat(r):
    return r.to_numpy().ravel().tolist()


def to_numpy_key(key):
    if isinstance(key, Array):
        return key.to_numpy()
    if isinstance(key, tuple):
        return tuple(to_numpy_key(k) for k in key)
    return key


class BoolSeq(collections.abc.Sequence):
    """A user sequence of booleans (not a list or tuple)."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class FailingIteration(BoolSeq):
    """A sequence whose iteration yields one boolean and then fails."""

    def __iter__(self):
        yield True
        raise RuntimeError("iteration broke")


class Index:
    """An object with only an integer conversion."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# -- __getitem__ --------------------------------------------------------------------------------

S = slice
# (subject, key, result, numpy) with result a Python number, or ("view" | "copy", shape, elements);
# numpy: True where NumPy gives the same elements and shape, else why it differs.
GETITEM = [
    ("a", 1, 20.0, True),
    ("a", -1, 30.0, True),
    ("a", -3, 10.0, True),
    ("a", True, 20.0, "a lone bool is an integer here; NumPy adds an axis and masks"),
    ("a", False, 10.0, "a lone bool is an integer here; NumPy adds an axis and masks"),
    ("a", np.int64(2), 30.0, True),
    ("a", Index(1), 20.0, True),
    ("a", np.array(1), 20.0, True),
    ("a", S(None), ("view", [3], [10, 20, 30]), True),
    ("a", S(0, 2), ("view", [2], [10, 20]), True),
    ("a", S(None, None, 2), ("view", [2], [10, 30]), True),
    ("a", S(-2, None), ("view", [2], [20, 30]), True),
    ("a", S(-10, 10), ("view", [3], [10, 20, 30]), True),
    ("a", S(5, 10), ("view", [0], []), True),
    ("a", S(2, 1), ("view", [0], []), True),
    ("a", S(None, None, -1), ("copy", [3], [30, 20, 10]), True),
    ("a", S(2, 0, -1), ("copy", [2], [30, 20]), True),
    ("a", S(0, 2, -1), ("copy", [0], []), True),
    ("a", [True, False, True], ("copy", [2], [10, 30]), True),
    ("a", [np.True_, np.False_, True], ("copy", [2], [10, 30]), True),
    ("a", (True, False, True), ("copy", [2], [10, 30]), "a tuple of bools is a mask; NumPy: one bool per axis"),
    ("a", np.array([True, False, True]), ("copy", [2], [10, 30]), True),
    ("a", np.array([True, True, False, True, True, False])[::2], ("copy", [2], [10, 30]), True),
    ("a", np.array([True, False, True], dtype=object), ("copy", [2], [10, 30]), "NumPy refuses object arrays as keys"),
    ("a", BoolSeq([False, True, False]), ("copy", [1], [20]), "NumPy reads a sequence of bools as one mask too"),
    ("a", [False, False, False], ("copy", [0], []), True),
    ("a", ints(2, 0, -1), ("copy", [3], [30, 10, 30]), True),
    ("a", Array([2, 2], [0, 1, 2, 0], "int"), ("copy", [4], [10, 20, 30, 10]), "the key's shape is dropped; NumPy keeps it"),
    ("m", 1, ("copy", [3], [3, 4, 5]), "NumPy gives a view"),
    ("m", -2, ("copy", [3], [0, 1, 2]), "NumPy gives a view"),
    ("m", (1, 2), 5.0, True),
    ("m", (-1, -1), 5.0, True),
    ("m", (np.int64(1), True), 4.0, "a bool inside a tuple is an integer; NumPy masks with it"),
    ("m", (S(None), 1), ("copy", [2], [1, 4]), "NumPy gives a view"),
    ("m", (1,), ("copy", [3], [3, 4, 5]), "NumPy gives a view"),
    ("m", S(0, 1), ("view", [1, 3], [0, 1, 2]), True),
    ("m", (S(None), S(None, None, 2)), ("view", [2, 2], [0, 2, 3, 5]), True),
    ("m", (S(1, None), S(1, 2)), ("view", [1, 1], [4]), True),
    ("m", S(None, None, -1), ("copy", [2, 3], [3, 4, 5, 0, 1, 2]), True),
    ("m", (S(None, None, -1), S(None, None, -2)), ("copy", [2, 2], [5, 3, 2, 0]), True),
    ("m", (1, S(None, None, -1)), ("copy", [3], [5, 4, 3]), True),
    ("m", S(0, 0), ("view", [0, 3], []), True),
    ("m", (S(0, 0), 1), ("copy", [0], []), True),
    ("m", (S(None), S(3, None, -1)), ("copy", [2, 3], [2, 1, 0, 5, 4, 3]), True),
    ("m", (S(None), S(1, None, -1)), ("copy", [2, 2], [1, 0, 4, 3]), True),
    ("m", ints(1, 1), ("copy", [2, 3], [3, 4, 5, 3, 4, 5]), True),
    ("m", ints(-1, 0), ("copy", [2, 3], [3, 4, 5, 0, 1, 2]), True),
    ("m", [True, False], ("copy", [1, 3], [0, 1, 2]), True),
    ("m", np.array([False, True]), ("copy", [1, 3], [3, 4, 5]), True),
    ("t", (1, S(1, 3), S(None, None, 2)), ("copy", [2, 2], [16, 18, 20, 22]), True),
    ("t", (S(None), 1), ("copy", [2, 4], [4, 5, 6, 7, 16, 17, 18, 19]), True),
    ("t", (S(None), S(None), -1), ("copy", [2, 3], [3, 7, 11, 15, 19, 23]), True),
    ("t", (S(None, None, -1), 2, S(1, None, 2)), ("copy", [2, 2], [21, 23, 9, 11]), True),
    ("t", (S(1, 2), S(None, None, 2)), ("view", [1, 2, 4], [12, 13, 14, 15, 20, 21, 22, 23]), True),
    ("t", (S(None), S(1, 3), S(1, None, 2)), ("view", [2, 2, 2], [5, 7, 9, 11, 17, 19, 21, 23]), True),
    ("t", ints(1), ("copy", [1, 3, 4], list(range(12, 24))), True),
    ("n", ints(), ("copy", [0, 3], []), True),  # an empty Array key is an empty sequence: an empty mask
    ("q", np.asfortranarray([[True, True], [False, False]]), ("copy", [2], [1, 3]), "NumPy refuses a 2-D mask on a 1-D array; here it is read in memory order"),
    ("i", 1, -6, True),
    ("i", S(1, 3), ("view", [2], [-6, 7]), True),
    ("i", ints(3, 3), ("copy", [2], [8, 8]), True),
    ("f", (0, 1), 1.5, True),
    ("f", 0, ("copy", [2], [0.5, 1.5]), "NumPy gives a view"),
    ("f", (S(None), S(1, 2)), ("view", [2, 1], [1.5, 3.5]), True),
    ("e", S(None), ("view", [0], []), True),
    ("e", [], ("copy", [0], []), "NumPy reads [] as an empty index list; the same result here"),
]


@pytest.mark.parametrize("subject, key, expected, numpy", GETITEM)
def test_getitem(subject, key, expected, numpy):
    a = make(subject)
    r = a[key]
    if isinstance(expected, tuple):
        kind, shape, elements = expected
        assert type(r) is Array
        assert r.dtype == a.dtype
        assert r.shape == shape
        assert r.alive is True
        assert is_view(r) == (kind == "view")
        assert flat(r) == elements
    else:
        assert type(r) is (int if a.dtype == "int64" else float)
        assert r == expected
    if numpy is True:
        peer = a.to_numpy()[to_numpy_key(key)]
        if isinstance(r, Array):
            np.testing.assert_array_equal(r.to_numpy(), peer, strict=True)
        else:
            assert r == peer and np.ndim(peer) == 0


def test_getitem_float32_elements_widen_exactly():
    a = Array([2], [0.1, 1e-3], "f32")
    assert a[0] == float(np.float32(0.1))
    assert a[1] == float(np.float32(1e-3))
    assert a[0:1].dtype == "float32"


# Every error is ValueError here where NumPy raises IndexError.
GETITEM_ERRORS = [
    ("a", 3, ValueError, "index 3 is out of bounds for axis 0 with size 3"),
    ("a", -4, ValueError, "index -4 is out of bounds for axis 0 with size 3"),
    ("a", INT64_MAX, ValueError, f"index {INT64_MAX} is out of bounds for axis 0 with size 3"),
    ("a", -(2**63), ValueError, f"index {-(2**63)} is out of bounds for axis 0 with size 3"),
    ("a", 2**63, ValueError, "unsupported index type for axis 0"),
    ("a", 1.0, ValueError, "unsupported index type for axis 0"),
    ("a", None, ValueError, "unsupported index type for axis 0"),
    ("a", ..., ValueError, "unsupported index type for axis 0"),
    ("a", "x", ValueError, "unsupported index type for axis 0"),
    ("a", [0, 2], ValueError, "unsupported index type for axis 0"),  # NumPy: an index list
    ("a", np.array([0, 2]), ValueError, "unsupported index type for axis 0"),  # NumPy: an index array
    ("a", [True, 0], ValueError, "unsupported index type for axis 0"),
    ("a", range(3), ValueError, "unsupported index type for axis 0"),
    ("a", {0: True}, ValueError, "unsupported index type for axis 0"),
    ("a", FailingIteration([True, True, True]), ValueError, "unsupported index type for axis 0"),
    ("a", [True], ValueError, "Boolean mask length 1 doesn't match first dimension 3"),
    ("a", [], ValueError, "Boolean mask length 0 doesn't match first dimension 3"),
    ("a", (), ValueError, "Boolean mask length 0 doesn't match first dimension 3"),
    ("a", range(0), ValueError, "Boolean mask length 0 doesn't match first dimension 3"),
    ("a", b"", ValueError, "Boolean mask length 0 doesn't match first dimension 3"),
    ("a", ints(), ValueError, "Boolean mask length 0 doesn't match first dimension 3"),
    ("t", ints(), ValueError, "Boolean mask length 0 doesn't match first dimension 2"),
    ("a", np.array([], dtype=np.int64), ValueError, "Boolean mask length 0 doesn't match first dimension 3"),
    ("a", np.array(True), ValueError, "Boolean mask length 1 doesn't match first dimension 3"),
    ("m", np.ones((2, 3), bool), ValueError, "Boolean mask length 6 doesn't match first dimension 2"),
    ("m", np.ones((4, 4), bool)[::2, ::2], TypeError, "The given array is not contiguous"),
    ("a", Array([1], [0.0]), ValueError, "index arrays must be integer type"),
    ("a", Array([1], [0.0], "f32"), ValueError, "index arrays must be integer type"),
    ("a", ints(3), ValueError, "index 3 is out of bounds for axis 0 with size 3"),
    ("a", ints(0, -4, 9), ValueError, "index -4 is out of bounds for axis 0 with size 3"),
    ("m", (ints(1, 0), 0), ValueError, "unsupported index type for axis 0"),
    ("m", ([True, False], 0), ValueError, "unsupported index type for axis 0"),
    ("m", (0, 1.5), ValueError, "unsupported index type for axis 1"),
    ("m", (0, 3), ValueError, "index 3 is out of bounds for axis 1 with size 3"),
    ("m", (S(None), -4), ValueError, "index -4 is out of bounds for axis 1 with size 3"),
    ("m", (1, 2, 0), ValueError, "too many indices for array: array is 2-dimensional, but 3 were indexed"),
    ("m", (1, 2, S(None)), ValueError, "too many indices for array: array is 2-dimensional, but 3 were indexed"),
    ("z", 0, ValueError, "too many indices for array: array is 0-dimensional, but 1 were indexed"),
    ("z", S(None), ValueError, "too many indices for array: array is 0-dimensional, but 1 were indexed"),
    ("z", (0,), ValueError, "too many indices for array: array is 0-dimensional, but 1 were indexed"),
    ("z", ints(0), ValueError, "too many indices for array: array is 0-dimensional, but 1 were indexed"),
    ("z", Array([1], [0.0]), ValueError, "index arrays must be integer type"),
    ("z", (), ValueError, "Cannot apply boolean mask to scalar"),
    ("z", [True], ValueError, "Cannot apply boolean mask to scalar"),
    ("e", 0, ValueError, "index 0 is out of bounds for axis 0 with size 0"),
]


@pytest.mark.parametrize("subject, key, error, message", GETITEM_ERRORS)
def test_getitem_errors(subject, key, error, message):
    with pytest.raises(error, match=exact(message)):
        make(subject)[key]


@pytest.mark.parametrize(
    "key, error, message",
    [
        (S(None, None, 0), ValueError, "slice step cannot be zero"),
        (S("x", None), TypeError, "slice indices must be integers or None or have an __index__ method"),
        ((0, S(0, 1.5)), TypeError, "slice indices must be integers or None or have an __index__ method"),
    ],
)
def test_getitem_passes_slice_errors_on(key, error, message):
    m = make("m")
    with pytest.raises(error, match=exact(message)):
        m[key]
    with pytest.raises(error, match=exact(message)):
        [0, 1][key if isinstance(key, slice) else key[1]]  # the interpreter's own error


LONGEST_EMPTY_AXIS = 2**60 - 1  # the longest axis an empty float64 array may have


@pytest.mark.parametrize(
    "key",
    [
        S(-3, None),
        S(None, 2),
        S(None, None, -1),
        S(2**63 + 1, None),
        S(2**60 - 4, None),
        S(None, -(2**63) - 3, -1),
        S(-(2**64), -(2**60) + 3),
        S(2**200, None, -(2**70)),
        S(None, None, 2**64),
    ],
)
def test_slices_of_a_very_long_empty_axis(key):
    # Bounds beyond 64 bits still resolve against a long axis as the interpreter resolves them.
    r = Array([LONGEST_EMPTY_AXIS, 0], [])[key]
    assert r.shape == [len(range(LONGEST_EMPTY_AXIS)[key]), 0]
    assert len(r) == 0
    assert Array([LONGEST_EMPTY_AXIS, 0], [])[-1, S(None)].shape == [0]


def test_int64_key_with_negative_values_and_views():
    m = Array([4, 3], range(12))
    key = Array([2, 3], [0, -1, 2, 1, 1, -4], "int")[:, 1:]  # a view as key: -1, 2, 1, -4
    np.testing.assert_array_equal(m[key].to_numpy(), np.arange(12.0).reshape(4, 3)[[3, 2, 1, 0]], strict=True)
    v = m[::2, ::2]  # a view as subject: rows 0, 2; columns 0, 2
    np.testing.assert_array_equal(v[ints(1, 0, 1)].to_numpy(), np.array([[6.0, 8], [0, 2], [6, 8]]), strict=True)
    assert flat(make("a")[::2][ints(1, -2)]) == [30.0, 10.0]


@pytest.mark.parametrize("shape", [(1000,), (1000, 3), (999, 2, 2), (257, 0)])
@pytest.mark.parametrize("density", [0.0, 0.03, 0.5, 1.0])
def test_large_masks_match_numpy(shape, density):
    rng = np.random.default_rng(len(shape) * 1000 + int(density * 100))
    x = rng.random(shape)
    mask = rng.random(shape[0]) < density
    a = Array(list(shape), x.ravel().tolist())
    for key in (mask, mask.tolist()):
        r = a[key]
        assert r.shape == [int(mask.sum()), *shape[1:]]  # also for empty blocks
        np.testing.assert_array_equal(r.to_numpy(), x[mask], strict=True)


def test_key_array_is_the_subject():
    k = ints(2, 0, 1)
    assert flat(k[k]) == [1, 2, 0]


# Indexing a view gives what indexing its contiguous copy gives, through every path.
VIEW_KEYS = [1, -1, (1, 0), (0, 1, 1), S(None, None, -1), (S(None), S(None), 0), (1, S(None, None, -1), 1),
             (S(None), 1), ints(1, 0, 1), [True, False], (S(None), S(1, None))]


@pytest.mark.parametrize("key", VIEW_KEYS)
def test_indexing_a_view_matches_its_copy(key):
    base = np.arange(60.0).reshape(3, 4, 5)
    v = Array([3, 4, 5], base.ravel().tolist())[1:, ::2, 1::2]  # shape (2, 2, 2)
    expected = base[1:, ::2, 1::2]
    assert is_view(v)
    r = v[key]
    ours = r.to_numpy() if isinstance(r, Array) else np.asarray(r)
    np.testing.assert_array_equal(ours, expected[to_numpy_key(key)], strict=True)


def test_edge_cases_of_a_view():
    v = make("m")[:, 1:3]
    assert v[1, 0] == 4.0
    assert flat(v[0]) == [1.0, 2.0]
    assert list(v) == [1.0, 2.0, 4.0, 5.0]
    assert 4.0 in v
    assert 0.0 not in v
    assert v.get([1, 1]) == 5.0
    assert flat(v.take([3, 0])) == [5.0, 1.0]


# -- views and copies ------------------------------------------------------------------------------


def test_view_is_a_snapshot_and_cannot_be_written(capfd):
    a = make("a")
    v = a[0:2]
    a[0] = 99.0
    assert flat(v) == [10.0, 20.0]
    with pytest.raises(PanicException, match=exact(OWNED_ONLY)):
        v[0] = 1.0
    assert PANIC_REPORT.search(capfd.readouterr().err)
    assert flat(v) == [10.0, 20.0]


def test_copy_is_independent_and_writable():
    m = make("m")
    c = m[1]
    m[1, 0] = 50.0
    assert flat(c) == [3.0, 4.0, 5.0]
    c[0] = 9.0
    assert flat(c) == [9.0, 4.0, 5.0]
    assert flat(m) == [0.0, 1.0, 2.0, 50.0, 4.0, 5.0]


def test_view_outlives_its_source():
    a = Array([6], range(6))
    v = a[1::2]
    w = v[1:]
    del a
    gc.collect()
    assert flat(v) == [1.0, 3.0, 5.0]
    assert flat(w) == [3.0, 5.0]


# -- buffer export of views -----------------------------------------------------------------------


NOT_CONTIGUOUS = "Array is not contiguous; request strides (PyBUF_STRIDES) or call to_contiguous() first"


def test_memoryview_of_a_strided_view():
    v = make("m")[:, ::2]
    with memoryview(v) as mv:
        assert mv.shape == (2, 2)
        assert mv.strides == (24, 16)
        assert mv.readonly
        assert not mv.c_contiguous
        assert mv.tolist() == [[0.0, 2.0], [3.0, 5.0]]
    n = np.asarray(v)
    np.testing.assert_array_equal(n, np.array([[0.0, 2.0], [3.0, 5.0]]), strict=True)
    assert n.flags.writeable is False


@pytest.mark.parametrize(
    "flags, message",
    [
        (PyBUF_SIMPLE, NOT_CONTIGUOUS),
        (PyBUF_ND, NOT_CONTIGUOUS),
        (PyBUF_ND | PyBUF_FORMAT, NOT_CONTIGUOUS),
        (PyBUF_C_CONTIGUOUS, NOT_CONTIGUOUS),
        (PyBUF_F_CONTIGUOUS, NOT_CONTIGUOUS),
        (PyBUF_ANY_CONTIGUOUS, NOT_CONTIGUOUS),
        (PyBUF_WRITABLE | PyBUF_STRIDES, "Object is not writable"),
        (PyBUF_WRITABLE | PyBUF_ND, "Object is not writable"),
    ],
)
def test_buffer_requests_a_strided_view_refuses(request_buffer, flags, message):
    with pytest.raises(BufferError, match=exact(message)):
        request_buffer(make("m")[:, ::2], flags)


def test_buffer_request_of_a_view_with_strides(request_buffer):
    info = request_buffer(make("m")[:, ::2], PyBUF_STRIDES | PyBUF_FORMAT)
    assert info["readonly"] == 1
    assert info["shape"] == (2, 2)
    assert info["strides"] == (24, 16)
    # a view that happens to be C-ordered satisfies a contiguous request
    info = request_buffer(make("m")[1:], PyBUF_C_CONTIGUOUS)
    assert info["shape"] == (1, 3) and info["strides"] == (24, 8)


# -- __setitem__ ------------------------------------------------------------------------------------

# (subject, key, value, flat position, stored); NumPy stores the same in every case.
SETITEM = [
    ("a", 1, 5, 1, 5.0),
    ("a", -1, 2.5, 2, 2.5),
    ("a", True, 7.0, 1, 7.0),
    ("a", np.int64(0), -1.0, 0, -1.0),
    ("a", Index(2), Fraction(1, 4), 2, 0.25),
    ("a", 0, Decimal("1.5"), 0, 1.5),
    ("a", 0, Index(4), 0, 4.0),
    ("a", 0, NAN, 0, NAN),
    ("a", 0, -INF, 0, -INF),
    ("m", (1, 2), 7, 5, 7.0),
    ("m", (-1, -3), 9.5, 3, 9.5),
    ("m", (np.int64(0), True), 4.0, 1, 4.0),
    ("t", (1, 2, 3), -2.0, 23, -2.0),
    ("i", 0, True, 0, 1),
    ("i", 1, INT64_MAX, 1, INT64_MAX),
    ("i", -1, np.int64(-(2**63)), 3, -(2**63)),
    ("i", 2, Index(-3), 2, -3),
    ("f", (1, 0), 0.1, 2, float(np.float32(0.1))),
    ("f", (0, 0), 1e40, 0, INF),
    ("z", (), 3, 0, 3.0),
]


@pytest.mark.parametrize("subject, key, value, position, stored", SETITEM)
def test_setitem(subject, key, value, position, stored):
    a = make(subject)
    expected = a.to_numpy().ravel()
    a[key] = value
    expected[position] = stored
    np.testing.assert_array_equal(a.to_numpy().ravel(), expected, strict=True)
    assert not is_view(a) and a.shape == make(subject).shape


def test_float32_assignment_rounds_once():
    f = Array([2], [0.0, 0.0], "f32")
    f[0] = 0.1
    assert f[0] == float(np.float32(0.1))
    assert 0.1 in f
    # the double nearest to this rounds to the same float32, so it is found as well
    assert 0.10000000001 in f


# (subject, key, value, error, message); the array stays unchanged.
SETITEM_ERRORS = [
    ("m", 1, 5, ValueError, "single index assignment only supported for 1D arrays; use tuple indexing for nD arrays"),
    ("z", 0, 5, ValueError, "single index assignment only supported for 1D arrays; use tuple indexing for nD arrays"),
    ("m", (1,), 7, ValueError, "cannot set item: expected 2 indices, got 1"),
    ("m", (1, 2, 0), 7, ValueError, "cannot set item: expected 2 indices, got 3"),
    ("a", (), 7, ValueError, "cannot set item: expected 1 indices, got 0"),
    ("a", S(0, 2), 1, ValueError, "indices must be integers or tuples of integers for assignment"),
    ("a", [0], 1, ValueError, "indices must be integers or tuples of integers for assignment"),
    ("a", None, 1, ValueError, "indices must be integers or tuples of integers for assignment"),
    ("a", 1.0, 1, ValueError, "indices must be integers or tuples of integers for assignment"),
    ("a", 2**64, 1, ValueError, "indices must be integers or tuples of integers for assignment"),
    ("a", 3, 1, ValueError, "index 3 is out of bounds for axis 0 with size 3"),
    ("a", -4, 1, ValueError, "index -4 is out of bounds for axis 0 with size 3"),
    ("m", (0, 3), 1, ValueError, "index 3 is out of bounds for axis 1 with size 3"),
    ("m", (-3, 0), 1, ValueError, "index -3 is out of bounds for axis 0 with size 2"),
    ("m", (0, S(1, 2)), 1, TypeError, "'slice' object cannot be interpreted as an integer"),
    ("m", (0, 1.0), 1, TypeError, "'float' object cannot be interpreted as an integer"),
    ("m", (0, 2**64), 1, OverflowError, None),
    ("i", 0, 2.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ("i", 0, 2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("i", 0, 2**63, OverflowError, None),
    ("a", 0, "1.0", TypeError, None),
    ("a", 0, None, TypeError, None),
    ("a", 0, 2**1024, OverflowError, None),
    # the key is checked completely before the value is converted
    ("a", 5, "x", ValueError, "index 5 is out of bounds for axis 0 with size 3"),
    ("m", (1,), "x", ValueError, "cannot set item: expected 2 indices, got 1"),
]


@pytest.mark.parametrize("subject, key, value, error, message", SETITEM_ERRORS)
def test_setitem_errors(subject, key, value, error, message):
    a = make(subject)
    before = a.to_numpy()
    with pytest.raises(error, match=exact(message) if message else None):
        a[key] = value
    np.testing.assert_array_equal(a.to_numpy(), before, strict=True)


@pytest.mark.parametrize(
    "target, key",
    [
        (lambda: make("m")[:, ::2], (0, 0)),
        (lambda: make("a")[::2], 0),
        (lambda: ndutils.from_numpy(np.arange(3.0)), 0),
        (lambda: ndutils.from_numpy(np.arange(3)), 1),
        (lambda: Array.asarray(np.arange(6.0).reshape(2, 3)), (1, 1)),
        (lambda: Array.asarray(np.arange(3.0).data), 2),
    ],
    ids=["view, tuple key", "view, integer key", "NumPy float64 memory", "NumPy int64 memory",
         "NumPy memory, 2-D", "buffer memory"],
)
def test_setitem_requires_owned_storage(target, key, capfd):
    a = target()
    before = a.to_numpy()
    with pytest.raises(PanicException, match=exact(OWNED_ONLY)):
        a[key] = 1
    assert PANIC_REPORT.search(capfd.readouterr().err)
    np.testing.assert_array_equal(a.to_numpy(), before, strict=True)


def test_value_is_converted_before_the_storage_is_checked():
    with pytest.raises(TypeError):
        make("a")[::2][0] = "x"


# -- deletion -------------------------------------------------------------------------------------


@pytest.mark.parametrize("key", [0, 99, "x", None, S(None), (0, 0)])
@pytest.mark.parametrize("subject", [lambda: make("a"), lambda: make("m")[:, ::2], lambda: make("z")])
def test_deletion_is_refused_without_looking_at_the_key(subject, key):
    a = subject()
    before = a.to_numpy()
    with pytest.raises(NotImplementedError, match=exact("can't delete item")):
        del a[key]
    np.testing.assert_array_equal(a.to_numpy(), before, strict=True)


# -- sequence slots ----------------------------------------------------------------------------------

_seq_get = ctypes.pythonapi.PySequence_GetItem
_seq_get.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
_seq_get.restype = ctypes.py_object
_seq_set = ctypes.pythonapi.PySequence_SetItem
_seq_set.argtypes = [ctypes.py_object, ctypes.c_ssize_t, ctypes.py_object]
_seq_set.restype = ctypes.c_int
_seq_del = ctypes.pythonapi.PySequence_DelItem
_seq_del.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
_seq_del.restype = ctypes.c_int
_seq_check = ctypes.pythonapi.PySequence_Check
_seq_check.argtypes = [ctypes.py_object]
_seq_check.restype = ctypes.c_int


def test_sequence_slots_pass_the_position_on_as_key():
    a = make("a")
    assert _seq_check(a) == 1
    assert _seq_get(a, 1) == 20.0
    assert _seq_get(a, -1) == 30.0  # the position as given: no length slot adjusts it
    assert flat(_seq_get(make("m"), 1)) == [3.0, 4.0, 5.0]
    assert _seq_set(a, 0, 5.5) == 0
    assert flat(a) == [5.5, 20.0, 30.0]
    with pytest.raises(ValueError, match=exact("index 3 is out of bounds for axis 0 with size 3")):
        _seq_get(a, 3)
    with pytest.raises(ValueError, match="single index assignment only supported for 1D arrays"):
        _seq_set(make("m"), 0, 1.0)
    with pytest.raises(NotImplementedError, match=exact("can't delete item")):
        _seq_del(a, 0)


# -- membership -----------------------------------------------------------------------------------

SIGNED_ZERO = Array([2], [1.0, -0.0])
WITH_NAN = Array([2], [NAN, 1.0])

# (array, value, found); NumPy's `in` agrees unless the row says otherwise.
CONTAINS = [
    (lambda: make("a"), 20.0, True, True),
    (lambda: make("a"), 20, True, True),
    (lambda: make("a"), 25.0, False, True),
    (lambda: make("a"), True, False, True),
    (lambda: make("a"), Decimal("30"), True, "NumPy compares the Decimal object itself"),
    (lambda: make("a"), Index(10), True, "NumPy does not convert through __index__"),
    (lambda: make("m"), 5.0, True, True),
    (lambda: WITH_NAN, NAN, False, True),
    (lambda: SIGNED_ZERO, 0.0, True, True),
    (lambda: Array([1], [0.0]), -0.0, True, True),
    (lambda: Array([2], [INF, 1.0]), INF, True, True),
    (lambda: make("i"), -6, True, True),
    (lambda: make("i"), np.int64(8), True, True),
    (lambda: make("i"), 4, False, True),
    (lambda: Array([2], [0, 1], "int"), True, True, True),
    (lambda: Array([1], [INT64_MAX], "int"), INT64_MAX, True, True),
    (lambda: Array([1], [0.1], "f32"), 0.1, True, "NumPy compares 0.1 with the widened float32 and misses"),
    (lambda: make("f"), 2.5, True, True),
    (lambda: make("e"), 1.0, False, True),
    (lambda: make("z"), 7.0, True, True),
    (lambda: make("m")[:, 1:3], 4.0, True, True),
    (lambda: make("m")[:, 1:3], 0.0, False, True),
    (lambda: make("t")[1:, ::2, 1::2], 23.0, True, True),
    (lambda: make("t")[1:, ::2, 1::2], 12.0, False, True),
]


@pytest.mark.parametrize("make_array, value, found, numpy", CONTAINS)
def test_contains(make_array, value, found, numpy):
    a = make_array()
    assert (value in a) is found
    if numpy is True:
        assert (value in a.to_numpy()) is found


@pytest.mark.parametrize(
    "array, value, error",
    [
        (lambda: make("i"), 2.5, TypeError),
        (lambda: make("i"), 7.0, TypeError),  # even an integral float
        (lambda: make("i"), 2**63, OverflowError),
        (lambda: make("a"), "x", TypeError),
        (lambda: make("a"), None, TypeError),
        (lambda: make("a"), [20.0], TypeError),
        (lambda: make("e"), "x", TypeError),  # converted even when nothing is searched
        (lambda: Array([0], [], "int"), 1.5, TypeError),
    ],
)
def test_contains_conversion_errors(array, value, error):
    with pytest.raises(error):
        value in array()


@pytest.mark.parametrize("n", [1, 63, 64, 65, 200, 1000])
def test_contains_finds_every_position(n):
    # the scan runs in fixed-size chunks; every chunk boundary and the tail are covered
    a = Array([n], range(n))
    for p in {0, n - 1, min(63, n - 1), min(64, n - 1), n // 2}:
        assert float(p) in a
    assert -1.0 not in a and float(n) not in a
    i = Array([n], range(n), "int")
    assert n - 1 in i and -1 not in i


# -- iteration ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "array, items, kind",
    [
        (lambda: make("m"), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], float),  # flat; NumPy yields rows
        (lambda: make("i"), [5, -6, 7, 8], int),
        (lambda: Array([2], [0.1, -1e-3], "f32"), [float(np.float32(0.1)), float(np.float32(-1e-3))], float),
        (lambda: make("z"), [7.0], float),
        (lambda: make("e"), [], float),
        (lambda: Array([0, 3], [], "int"), [], int),
        (lambda: make("m")[:, 1:3], [1.0, 2.0, 4.0, 5.0], float),
        (lambda: make("t")[1:, ::2, 1::2], [13.0, 15.0, 21.0, 23.0], float),
        (lambda: ndutils.from_numpy(np.arange(4).reshape(2, 2)), [0, 1, 2, 3], int),
    ],
)
def test_iteration_is_flat(array, items, kind):
    a = array()
    got = list(a)
    assert got == items
    assert all(type(x) is kind for x in got)
    assert [x for x in a] == items
    assert got == a.to_numpy().ravel().tolist()


def test_iterator_classes():
    f, i = iter(make("a")), iter(make("i"))
    assert type(f) is _core.PyArrayIter and type(i) is _core.PyIntArrayIter
    assert type(iter(make("f"))) is _core.PyArrayIter
    for it, name in [(f, "PyArrayIter"), (i, "PyIntArrayIter")]:
        cls = type(it)
        assert cls.__name__ == name
        assert cls.__module__ == "builtins"
        assert iter(it) is it
        assert [n for n in vars(cls) if not n.startswith("__")] == []
        with pytest.raises(TypeError, match=f"cannot create '{name}' instances"):
            cls()
        with pytest.raises(TypeError):
            class Sub(cls):  # noqa: F841
                pass


def test_exhausted_iterator_stays_exhausted():
    it = iter(Array([2], [1, 2], "int"))
    assert next(it) == 1 and next(it) == 2
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert list(it) == []


def test_iterator_holds_its_own_copy():
    a = make("a")
    it = iter(a)
    assert next(it) == 10.0
    later = iter(a)
    a[0] = 99.0
    a[1] = 98.0
    assert list(it) == [20.0, 30.0]
    assert list(later) == [10.0, 20.0, 30.0]
    it2 = iter(make("m"))
    gc.collect()
    assert list(it2) == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]


# -- get and take ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "subject, indices, expected",
    [
        ("m", [1, 2], 5.0),
        ("m", (0, 1), 1.0),
        ("m", np.array([1, 0]), 3.0),
        ("m", ints(1, 1), 4.0),
        ("m", [True, Index(2)], 5.0),
        ("z", [], 7.0),
        ("i", [1], -6),
        ("f", [0, 1], 1.5),
        ("t", [1, 2, 3], 23.0),
    ],
)
def test_get(subject, indices, expected):
    a = make(subject)
    for r in (a.get(indices), a.get(indices=indices)):
        assert r == expected
        assert type(r) is type(expected)


def test_indices_list_changed_while_converting():
    items = []

    class Shrinks:
        def __index__(self):
            items.clear()  # drops the list's references, this item's included
            return 1

    items.extend([Shrinks(), 2, 0])
    # only the items still in the list are read: one index where two are needed
    with pytest.raises(ValueError, match=exact("Index out of bounds")):
        make("m").get(items)
    items.extend([Shrinks(), 2])
    assert flat(make("m").take(items)) == [1.0]


def test_get_reads_a_view_through_its_strides():
    v = make("t")[1:, ::2, 1::2]
    assert v.get([0, 1, 1]) == 23.0
    assert v.get([0, 0, 0]) == 13.0


@pytest.mark.parametrize(
    "subject, indices, error, pattern",
    [
        ("m", [1], ValueError, exact("Index out of bounds")),
        ("m", [2, 0], ValueError, exact("Index out of bounds")),
        ("m", [0, 3], ValueError, exact("Index out of bounds")),
        ("m", [0, 0, 0], ValueError, exact("Index out of bounds")),
        ("z", [0], ValueError, exact("Index out of bounds")),
        ("m", [-1, 0], OverflowError, None),
        ("m", [2**64, 0], OverflowError, None),
        ("m", [1.0, 0], TypeError, "^argument 'indices': "),
        ("m", "ab", TypeError, "^argument 'indices': "),
        ("m", 5, TypeError, "^argument 'indices': "),
        ("m", {0: 1}, TypeError, "^argument 'indices': "),
    ],
)
def test_get_errors(subject, indices, error, pattern):
    with pytest.raises(error, match=pattern):
        make(subject).get(indices)


@pytest.mark.parametrize(
    "subject, indices, expected",
    [
        ("m", [5, 0, 5], [5.0, 0.0, 5.0]),
        ("m", [], []),
        ("m", range(6), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
        ("i", (3, 1), [8, -6]),
        ("f", np.array([2]), [2.5]),
        ("z", [0, 0], [7.0, 7.0]),
        ("t", ints(23, 0), [23.0, 0.0]),
    ],
)
def test_take(subject, indices, expected):
    a = make(subject)
    r = a.take(indices)
    assert r.dtype == a.dtype
    assert r.shape == [len(expected)]
    assert not is_view(r)
    assert flat(r) == expected
    np.testing.assert_array_equal(r.to_numpy(), np.take(a.to_numpy(), np.asarray(list(indices), dtype=np.intp)))
    assert flat(a.take(indices=indices)) == expected


def test_take_from_a_view_uses_logical_order():
    v = make("t")[1:, ::2, 1::2]  # 13, 15, 21, 23
    assert flat(v.take([3, 0, 1])) == [23.0, 13.0, 15.0]


def test_take_out_of_range_stops():
    with pytest.raises(PanicException, match="index 6"):
        make("m").take([0, 6])
    with pytest.raises(PanicException, match="index 2"):
        make("a")[::2].take([2])  # a view's own count, not its buffer's


@pytest.mark.parametrize(
    "indices, error",
    [([-1], OverflowError), (["a"], TypeError), ("ab", TypeError), (None, TypeError)],
)
def test_take_argument_errors(indices, error):
    with pytest.raises(error):
        make("m").take(indices)


def test_method_signatures_and_arguments():
    import inspect

    a = make("m")
    for name in ("get", "take"):
        assert getattr(Array, name).__text_signature__ == "($self, indices)"
        assert str(inspect.signature(getattr(a, name))) == "(indices)"
        assert not getattr(Array, name).__doc__
    with pytest.raises(TypeError):
        a.get()
    with pytest.raises(TypeError):
        a.take([0], [1])
    with pytest.raises(TypeError):
        a.get(index=[0, 0])


# -- borrows -----------------------------------------------------------------------------------------


def test_reading_during_assignment_conflicts():
    a = make("a")

    class Reads:
        def __float__(self):
            return a[0]

    with pytest.raises(RuntimeError, match=exact("Already mutably borrowed")):
        a[1] = Reads()
    assert flat(a) == [10.0, 20.0, 30.0]


def test_assignment_during_membership_conflicts():
    a = make("a")

    class Writes:
        def __float__(self):
            a[0] = 1.0
            return 10.0

    with pytest.raises(RuntimeError, match=exact("Already borrowed")):
        Writes() in a
    assert flat(a) == [10.0, 20.0, 30.0]


def test_array_key_that_cannot_be_read_is_no_index_array():
    b = make("a")
    k = ints(0, 1)
    seen = []

    class Indexes:
        def __index__(self):
            try:
                b[k]  # k is being assigned to, so it cannot be read
            except ValueError as e:
                seen.append(str(e))
            return 2

    k[0] = Indexes()
    assert seen == ["unsupported index type for axis 0"]
    assert flat(k) == [2, 1]
    assert flat(b[k]) == [30.0, 20.0]  # readable again afterwards


# -- consumed arrays ------------------------------------------------------------------------------


@pytest.fixture
def consumed():
    kdtree = getattr(_core, "KDTree", None)
    if kdtree is None:
        pytest.skip("no spatial index in this build to consume an Array")
    a = Array([2, 2], [0.0, 1.0, 2.0, 3.0])
    tree = kdtree.from_array(a, preserve_array=False)
    assert a.alive is False
    return a, tree


def test_consumed_array(consumed):
    a, _tree = consumed
    message = exact("Array consumed by tree, use tree.data to access the data")
    assert [x for x in a] == []
    for use in (lambda: a[0], lambda: a[0:1], lambda: 0.0 in a, lambda: a.get([0, 0]), lambda: a.take([0])):
        with pytest.raises(RuntimeError, match=message):
            use()
    with pytest.raises(RuntimeError, match=message):
        a[0, 0] = 1.0
    with pytest.raises(NotImplementedError, match=exact("can't delete item")):
        del a[0]
    # as a key it is an empty sequence, so an empty mask
    with pytest.raises(ValueError, match=exact("Boolean mask length 0 doesn't match first dimension 3")):
        make("a")[a]
