"""Conversion of any Python input into an array, through Array.asarray and ndutils.asarray."""

import ctypes
import warnings
from array import array
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import marrowdale._core.ndutils as ndutils
from marrowdale._core import Array
from support import exact

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
EXPECTED_ARRAY_LIKE = "Expected Array, NumPy array, list, or scalar"


def check(a, expected):
    """`a` holds exactly `expected` (a NumPy array): same dtype, shape and values."""
    assert a.dtype == expected.dtype.name
    assert a.shape == list(expected.shape)
    np.testing.assert_array_equal(a.to_numpy(), expected, strict=True)


# -- small Python classes standing for the kinds of objects users pass ------------------------


class Seq:
    """A Python-defined flat sequence that exports no buffer."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, i):
        return self._items[i]


class Plain:
    pass


class FloatSub(float):
    pass


class IntSub(int):
    pass


class ListSub(list):
    pass


class Exporter:
    """A Python-defined class that exports a float64 buffer."""

    def __init__(self, values):
        self._data = array("d", values)

    def __buffer__(self, flags):
        return memoryview(self._data)


class ToNumpy:
    """Answers to_numpy with a fixed result and records what it was called with."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def to_numpy(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class ToNumpyListSeq(Seq):
    """A sequence whose to_numpy answers a list, which does not count."""

    def to_numpy(self, dtype):
        return [9.0, 9.0]


class BrokenToNumpyAttrSeq(Seq):
    """A sequence whose to_numpy attribute cannot even be read."""

    @property
    def to_numpy(self):
        raise RuntimeError("no to_numpy here")


class Boom(Exception):
    pass


# -- accepted inputs ----------------------------------------------------------------------------


def f64(values):
    return np.array(values, dtype=np.float64)


ACCEPTED = [
    ("Array float64", lambda: Array([2], [1.5, 2.5]), f64([1.5, 2.5])),
    ("Array float32", lambda: Array([2], [0.1, 2.5], "f32"), np.array([0.1, 2.5], np.float32)),
    ("Array int64", lambda: Array([2], [3, -4], "int"), np.array([3, -4], np.int64)),
    ("numpy 2-D", lambda: np.arange(6.0).reshape(2, 3), np.arange(6.0).reshape(2, 3)),
    ("numpy float32", lambda: np.array([0.1, 1.0], np.float32), np.array([0.1, 1.0], np.float32)),
    ("numpy 0-d", lambda: np.array(2.5), np.array(2.5)),
    ("numpy empty", lambda: np.zeros((0, 3)), np.zeros((0, 3))),
    ("numpy subclass", lambda: np.arange(4.0).view(type("Sub", (np.ndarray,), {})), np.arange(4.0)),
    ("flat list", lambda: [1, 2, 3], f64([1, 2, 3])),
    ("tuple", lambda: (1.5, -2), f64([1.5, -2])),
    ("range", lambda: range(3), f64([0, 1, 2])),
    ("bools in a list", lambda: [True, False], f64([1, 0])),
    ("huge int in a list", lambda: [2**70], f64([2.0**70])),
    ("numpy scalars in a list", lambda: [np.float32(0.1), np.int64(2)], f64([float(np.float32(0.1)), 2])),
    ("nested list", lambda: [[1, 2], [3, 4]], f64([[1, 2], [3, 4]])),
    ("nested tuples", lambda: ((1.5,), (2.5,)), f64([[1.5], [2.5]])),
    ("rows of length 0", lambda: [[], []], np.zeros((2, 0))),
    ("numpy rows in a list", lambda: [np.array([1.0, 2.0]), np.array([3.0, 4.0])], f64([[1, 2], [3, 4]])),
    # a Python int becomes int64 (shape [1]); floats become 0-d float64
    ("int", lambda: 5, np.array([5], np.int64)),
    ("bool", lambda: True, np.array([1], np.int64)),
    ("int64 minimum", lambda: INT64_MIN, np.array([INT64_MIN], np.int64)),
    ("int64 maximum", lambda: INT64_MAX, np.array([INT64_MAX], np.int64)),
    ("int past int64", lambda: 2**63, np.array(2.0**63)),
    ("int 2**70", lambda: 2**70, np.array(2.0**70)),
    ("float", lambda: 2.5, np.array(2.5)),
    ("numpy float64 scalar", lambda: np.float64(2.5), np.array(2.5)),
    # one-byte buffers are read as sequences of numbers
    ("bytes", lambda: b"\x01\x02", f64([1, 2])),
    ("bytearray", lambda: bytearray(b"\x01\x02"), f64([1, 2])),
    ("memoryview of bytes", lambda: memoryview(b"\x01\x02"), f64([1, 2])),
    ("array d", lambda: array("d", [1.5, 2.5]), f64([1.5, 2.5])),
    ("empty array d", lambda: array("d"), f64([])),
    # without a dtype only Array and NumPy float32 stay float32; other float32 buffers are
    # read as sequences of numbers into float64
    ("array f", lambda: array("f", [0.1]), f64([float(np.float32(0.1))])),
    ("array q", lambda: array("q", [1, -2]), f64([1, -2])),
    ("memoryview 2-D", lambda: memoryview(np.arange(6.0).reshape(2, 3)), np.arange(6.0).reshape(2, 3)),
    ("memoryview transposed", lambda: memoryview(np.arange(6.0).reshape(2, 3).T), np.arange(6.0).reshape(2, 3).T.copy()),
    ("memoryview strided", lambda: memoryview(np.arange(6.0))[::2], f64([0, 2, 4])),
    ("Python sequence", lambda: Seq([1, 2.5, 3]), f64([1, 2.5, 3])),
    ("Python list subclass", lambda: ListSub([1, 2]), f64([1, 2])),
    ("Python exporter", lambda: Exporter([1.5, -2.5]), f64([1.5, -2.5])),
    ("to_numpy float64", lambda: ToNumpy(np.array([[1.0, 2.0]])), f64([[1, 2]])),
    # what to_numpy returns counts as the NumPy input, float32 included
    ("to_numpy float32", lambda: ToNumpy(np.array([0.1], np.float32)), np.array([0.1], np.float32)),
    ("to_numpy gives a list", lambda: ToNumpyListSeq([1, 2, 3]), f64([1, 2, 3])),
    ("to_numpy unreadable", lambda: BrokenToNumpyAttrSeq([4, 5]), f64([4, 5])),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted_inputs(make, expected):
    check(Array.asarray(make()), expected)


def test_to_numpy_is_called_with_numpy_float64():
    obj = ToNumpy(np.array([1.0, 2.0]))
    Array.asarray(obj)
    assert obj.calls == [((np.float64,), {})]


def test_to_numpy_error_propagates_unchanged():
    error = Boom("from to_numpy")

    class Raising:
        def to_numpy(self, dtype):
            raise error

    with pytest.raises(Boom) as info:
        Array.asarray(Raising())
    assert info.value is error


# -- refused inputs -----------------------------------------------------------------------------


REFUSED = [
    ("None", lambda: None, None, ValueError, EXPECTED_ARRAY_LIKE),
    ("str", lambda: "abc", None, ValueError, EXPECTED_ARRAY_LIKE),
    ("empty str", lambda: "", None, ValueError, EXPECTED_ARRAY_LIKE),
    ("str with int dtype", lambda: "12", "int", ValueError, EXPECTED_ARRAY_LIKE),
    ("dict", lambda: {"a": 1}, None, ValueError, EXPECTED_ARRAY_LIKE),
    ("set", lambda: {1.0, 2.0}, None, ValueError, EXPECTED_ARRAY_LIKE),
    ("generator", lambda: (x for x in [1.0]), None, ValueError, EXPECTED_ARRAY_LIKE),
    ("complex", lambda: 1 + 2j, None, ValueError, EXPECTED_ARRAY_LIKE),
    ("int too large for float", lambda: 10**400, None, ValueError, EXPECTED_ARRAY_LIKE),
    ("three levels", lambda: [[[1]]], None, ValueError, EXPECTED_ARRAY_LIKE),
    ("row then number", lambda: [[1, 2], 3], None, ValueError, EXPECTED_ARRAY_LIKE),
    ("number then row", lambda: [1, [2]], None, ValueError, EXPECTED_ARRAY_LIKE),
    ("string in a row", lambda: [[1, "a"]], None, ValueError, EXPECTED_ARRAY_LIKE),
    ("numeric string", lambda: ["1"], None, ValueError, EXPECTED_ARRAY_LIKE),
    ("None in a list", lambda: [None], None, ValueError, EXPECTED_ARRAY_LIKE),
    ("empty list", lambda: [], None, ValueError, "Cannot create array from empty nested list"),
    ("empty tuple", lambda: (), None, ValueError, "Cannot create array from empty nested list"),
    ("empty list, int", lambda: [], "int", ValueError, "Cannot create array from empty nested list"),
    ("empty list, f32", lambda: [], "f32", ValueError, "Cannot create array from empty nested list"),
    ("ragged", lambda: [[1, 2], [3]], None, ValueError, "Nested lists must have consistent dimensions"),
    ("ragged, int", lambda: [[1], [2, 3]], "int", ValueError, "Nested lists must have consistent dimensions"),
    ("ragged, f32", lambda: [[1], []], "f32", ValueError, "Nested lists must have consistent dimensions"),
    # NumPy element types other than float64/float32 need an explicit dtype road
    ("numpy int64", lambda: np.arange(3), None, TypeError, "expected float32 or float64 numpy array"),
    ("numpy int32", lambda: np.arange(3, dtype=np.int32), None, TypeError, "expected float32 or float64 numpy array"),
    ("numpy bool", lambda: np.array([True]), None, TypeError, "expected float32 or float64 numpy array"),
    ("numpy float16", lambda: np.ones(2, np.float16), None, TypeError, "expected float32 or float64 numpy array"),
    ("numpy byte-swapped", lambda: np.arange(3.0).astype(">f8"), None, TypeError, "expected float32 or float64 numpy array"),
    ("numpy str", lambda: np.array(["a"]), None, TypeError, "expected float32 or float64 numpy array"),
    ("numpy int64, f32", lambda: np.arange(3), "f32", TypeError, "expected float32 or float64 numpy array"),
    ("to_numpy gives int64", lambda: ToNumpy(np.arange(3)), None, TypeError, "expected float32 or float64 numpy array"),
    ("numpy float32, int", lambda: np.ones(2, np.float32), "int", TypeError, "expected int64 or float64 numpy array"),
    ("numpy int32, int", lambda: np.ones(2, np.int32), "int", TypeError, "expected int64 or float64 numpy array"),
    ("Array int64, float", lambda: Array([1], [1], "int"), "float", TypeError, "expected float array; got integer array"),
    ("Array int64, f32", lambda: Array([1], [1], "int"), "f32", TypeError, "expected float array; got integer array"),
    # every class defined in Python is taken as a possible buffer exporter; one that exports
    # nothing and is no flat sequence of numbers is refused
    ("plain object", lambda: Plain(), None, TypeError, "buffer contents are not compatible with f64"),
    ("Fraction", lambda: Fraction(1, 2), None, TypeError, "buffer contents are not compatible with f64"),
    # Decimal's type is created at run time too (a heap type), so it counts as a buffer exporter
    ("Decimal", lambda: Decimal("1.5"), None, TypeError, "buffer contents are not compatible with f64"),
    ("float subclass", lambda: FloatSub(1.5), None, TypeError, "buffer contents are not compatible with f64"),
    ("int subclass", lambda: IntSub(3), None, TypeError, "buffer contents are not compatible with f64"),
    ("nested list subclass", lambda: ListSub([[1, 2], [3, 4]]), None, TypeError, "buffer contents are not compatible with f64"),
    ("nested Python sequence", lambda: Seq([[1, 2]]), None, TypeError, "buffer contents are not compatible with f64"),
    ("to_numpy list, no sequence", lambda: ToNumpy([1.0]), None, TypeError, "buffer contents are not compatible with f64"),
    ("float subclass, f32", lambda: FloatSub(1.5), "f32", TypeError, "buffer not compatible with f32 or f64"),
    ("float subclass, int", lambda: FloatSub(1.5), "int", TypeError, "buffer contents are not compatible with i64 or f64"),
    # a NumPy scalar exports a 0-d buffer; an int64 one has no float64 items
    ("numpy int64 scalar", lambda: np.int64(3), None, TypeError, "buffer contents are not compatible with f64"),
    # without a dtype only Array and NumPy arrays of float32 choose float32, not scalars
    ("numpy float32 scalar", lambda: np.float32(2.5), None, TypeError, "buffer contents are not compatible with f64"),
]


@pytest.mark.parametrize(
    "make, dtype, error, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED]
)
def test_refused_inputs(make, dtype, error, message):
    with pytest.raises(error, match=exact(message)):
        Array.asarray(make(), dtype=dtype)


# -- element type choice and conversions ------------------------------------------------------


CONVERSIONS = [
    ("int to float64", 5, "float", np.array(5.0)),
    ("int to float32", 5, "f32", np.array(5.0, np.float32)),
    ("float to int", 5.7, "int", np.array([5], np.int64)),
    ("negative float to int", -5.7, "int", np.array([-5], np.int64)),
    ("NaN to int", float("nan"), "int", np.array([0], np.int64)),
    ("huge float to int", 1e300, "int", np.array([INT64_MAX], np.int64)),
    ("-inf to int", float("-inf"), "int", np.array([INT64_MIN], np.int64)),
    ("int past int64 to int", 2**63, "int", np.array([INT64_MAX], np.int64)),
    ("list to int", [1.9, -1.9, 2.5], "int", np.array([1, -1, 2], np.int64)),
    ("nested to int", [[1.5], [-2.5]], "i64", np.array([[1], [-2]], np.int64)),
    ("list to float32", [0.1, 1e40], "float32", np.array([0.1, np.inf], np.float32)),
    ("Array float32 to float64", Array([1], [0.1], "f32"), "float", f64([float(np.float32(0.1))])),
    ("Array float64 to float32", Array([1], [0.1]), "f32", np.array([0.1], np.float32)),
    ("Array float64 to int", Array([2, 1], [2.9, float("nan")]), "int", np.array([[2], [0]], np.int64)),
    ("Array float32 to int", Array([1], [-7.9], "f32"), "int", np.array([-7], np.int64)),
    ("Array int64 to int", Array([1], [7], "int"), "int64", np.array([7], np.int64)),
    ("numpy float64 to int", np.array([[1.9, -1.9]]), "int", np.array([[1, -1]], np.int64)),
    ("numpy float64 F-order to int", np.arange(6.0).reshape(2, 3).T, "int", np.arange(6).reshape(2, 3).T.copy()),
    ("numpy float64 F-order to f32", np.arange(6.0).reshape(2, 3).T, "f32", np.arange(6, dtype=np.float32).reshape(2, 3).T.copy()),
    ("numpy int64 to int", np.array([[1, 2], [3, 4]]), "int", np.array([[1, 2], [3, 4]], np.int64)),
    ("numpy float32 to float64", np.array([0.1], np.float32), "float", f64([float(np.float32(0.1))])),
    ("array d to f32", array("d", [0.1, 2.5]), "f32", np.array([0.1, 2.5], np.float32)),
    ("array d to int", array("d", [1.9, -1.9]), "int", np.array([1, -1], np.int64)),
    ("memoryview 2-D d to int", memoryview(np.array([[1.5, 2.5], [3.5, 4.5]])), "int", np.array([[1, 2], [3, 4]], np.int64)),
    ("array f to f32", array("f", [0.1]), "f32", np.array([0.1], np.float32)),
    ("array q to int", array("q", [INT64_MAX, -1]), "int", np.array([INT64_MAX, -1], np.int64)),
    ("array q to f32", array("q", [3]), "f32", np.array([3], np.float32)),
    ("array i to int", array("i", [1, -2]), "int", np.array([1, -2], np.int64)),
    ("bytes to int", b"\x01\x02", "int", np.array([1, 2], np.int64)),
    ("numpy float32 scalar to f32", np.float32(2.5), "f32", np.array(2.5, np.float32)),
    ("numpy int64 scalar to int", np.int64(-3), "int", np.array(-3, np.int64)),
    ("bytes to f32", b"\x01\x02", "f32", np.array([1, 2], np.float32)),
    # a Python int reaches int64 exactly and float32 in one rounding
    ("int to int, exact", 2**53 + 1, None, np.array([2**53 + 1], np.int64)),
    ("int to float64", 2**53 + 1, "float", np.array(2.0**53)),
    # 2**62 + 2**38 + 1 lies just above the midpoint between two float32 values; rounded in one
    # step it goes up, through float64 it would land on the midpoint and go to even (down),
    # which is what NumPy does
    ("int to float32, one rounding", 2**62 + 2**38 + 1, "f32", np.array(2.0**62 + 2.0**39, np.float32)),
    # list items are float64 values first
    ("list item to float32", [2**62 + 2**38 + 1], "f32", np.array([2.0**62], np.float32)),
    ("list item to int", [2**53 + 1], "int", np.array([2**53], np.int64)),
]


@pytest.mark.parametrize(
    "data, dtype, expected", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS]
)
def test_conversions_by_dtype(data, dtype, expected):
    check(Array.asarray(data, dtype=dtype), expected)


@pytest.mark.parametrize(
    "data, dtype, expected",
    [
        (np.array([1e40, -1e300, 0.5]), "f32", np.array([np.inf, -np.inf, 0.5], np.float32)),
        (np.array([[1e40, 0.5]]).T, "f32", np.array([[np.inf], [0.5]], np.float32)),
        (np.array([np.nan, np.inf, -np.inf, 1e300, -2.7]), "int", np.array([0, INT64_MAX, INT64_MIN, INT64_MAX, -2])),
        (np.array([[np.nan, -1e300]]).T, "int", np.array([[0], [INT64_MIN]])),
        (array("d", [np.nan, 1e300, -1e300]), "int", np.array([0, INT64_MAX, INT64_MIN])),
        (array("d", [1e40]), "f32", np.array([np.inf], np.float32)),
        (Array([3], [1e40, float("nan"), -1e40], "f32"), "int", np.array([INT64_MAX, 0, INT64_MIN])),
        ([1e40, float("nan")], "f32", np.array([np.inf, np.nan], np.float32)),
    ],
    ids=["numpy to f32", "numpy F-order to f32", "numpy to int", "numpy F-order to int",
         "buffer to int", "buffer to f32", "Array f32 to int", "list to f32"],
)
def test_out_of_range_values_convert_silently(data, dtype, expected):
    # overflow to infinity, saturation and NaN -> 0 are the defined results, not numeric faults:
    # nothing is raised or warned, also when NumPy's own cast would warn
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        a = Array.asarray(data, dtype=dtype)
    check(a, expected)


# -- in place or copied -------------------------------------------------------------------------


def _numpy_c():
    src = np.arange(6.0).reshape(2, 3)
    return src, lambda: src.__setitem__((0, 0), 99.0)


def _numpy_f():
    base = np.arange(6.0).reshape(2, 3)
    return base.T, lambda: base.__setitem__((0, 0), 99.0)


def _numpy_strided():
    base = np.arange(10.0)
    return base[::2], lambda: base.__setitem__(0, 99.0)


def _numpy_f32():
    src = np.arange(3.0, dtype=np.float32)
    return src, lambda: src.__setitem__(0, 99.0)


def _numpy_i64():
    src = np.arange(3)
    return src, lambda: src.__setitem__(0, 99)


def _array_d():
    src = array("d", [1.0, 2.0, 3.0])
    return src, lambda: src.__setitem__(0, 99.0)


def _array_f():
    src = array("f", [1.0, 2.0, 3.0])
    return src, lambda: src.__setitem__(0, 99.0)


def _array_q():
    src = array("q", [1, 2, 3])
    return src, lambda: src.__setitem__(0, 99)


def _array_l():
    src = array("l", [1, 2, 3])
    return src, lambda: src.__setitem__(0, 99)


def _memoryview_c():
    base = np.arange(6.0).reshape(2, 3)
    return memoryview(base), lambda: base.__setitem__((0, 0), 99.0)


def _memoryview_t():
    base = np.arange(6.0).reshape(2, 3)
    return memoryview(base.T), lambda: base.__setitem__((0, 0), 99.0)


def _memoryview_unaligned():
    raw = bytearray(8 * 3 + 1)
    assert (ctypes.addressof(ctypes.c_char.from_buffer(raw)) + 1) % 8 != 0
    view = memoryview(raw)[1:].cast("d")
    view[0], view[1], view[2] = 1.0, 2.0, 3.0
    return view, lambda: view.__setitem__(0, 99.0)


def _array_f64():
    src = Array([3], [1.0, 2.0, 3.0])
    return src, lambda: memoryview(src).__setitem__(0, 99.0)


def _to_numpy_c():
    base = np.arange(3.0)
    return ToNumpy(base), lambda: base.__setitem__(0, 99.0)


SHARING = [
    ("numpy C-contiguous", _numpy_c, None, None, True),
    ("numpy C-contiguous, float", _numpy_c, "float", None, True),
    ("numpy C-contiguous with shape", _numpy_c, None, [3, 2], False),
    ("numpy F-contiguous", _numpy_f, None, None, False),
    ("numpy strided", _numpy_strided, None, None, False),
    ("numpy float32", _numpy_f32, None, None, False),
    ("numpy float64 to f32", _numpy_c, "f32", None, False),
    ("numpy int64 to int", _numpy_i64, "int", None, False),
    ("array d", _array_d, None, None, True),
    ("array d to int", _array_d, "int", None, False),
    ("array f", _array_f, None, None, False),
    ("array f to f32", _array_f, "f32", None, True),
    ("array q to int", _array_q, "int", None, True),
    ("memoryview C-contiguous", _memoryview_c, None, None, True),
    ("memoryview transposed", _memoryview_t, None, None, False),
    ("memoryview unaligned", _memoryview_unaligned, None, None, False),
    ("Array", _array_f64, None, None, False),
    ("to_numpy result", _to_numpy_c, None, None, True),
]
if array("l").itemsize == 8:
    SHARING.append(("array l to int", _array_l, "int", None, True))


@pytest.mark.parametrize(
    "make, dtype, shape, shared", [c[1:] for c in SHARING], ids=[c[0] for c in SHARING]
)
def test_in_place_or_copied(make, dtype, shape, shared):
    src, write = make()
    a = Array.asarray(src, shape=shape, dtype=dtype)
    before = a.to_numpy()
    write()
    after = a.to_numpy()
    assert before.flat[0] != 99
    assert bool(after.flat[0] == 99) is shared
    np.testing.assert_array_equal(after.flat[1:], before.flat[1:])


@pytest.mark.parametrize("misalign, shared", [(0, True), (1, False), (4, False)])
def test_unaligned_numpy_float64_is_copied(float64_at, misalign, shared):
    # memory that is not aligned for float64 cannot be read in place
    src = float64_at([0.5, 1.5, 2.5, 3.5, 4.5], misalign)
    a = Array.asarray(src)
    check(a, f64([0.5, 1.5, 2.5, 3.5, 4.5]))
    src[0] = 99.0
    assert bool(a.to_numpy()[0] == 99.0) is shared


@pytest.mark.parametrize(
    "make, readonly",
    [
        (lambda: [1.0, 2.0], False),
        (lambda: np.arange(6.0).reshape(2, 3).T, False),
        (lambda: np.arange(3.0), True),
        (lambda: array("d", [1.0]), True),
        (lambda: 2.5, False),
    ],
    ids=["list", "numpy copied", "numpy in place", "buffer in place", "float"],
)
def test_only_copies_export_writable_memory(make, readonly):
    assert memoryview(Array.asarray(make())).readonly is readonly


def test_in_place_buffer_is_held_until_the_array_goes():
    src = array("d", [1.0, 2.0])
    a = Array.asarray(src)
    # an exported array.array cannot be resized: the buffer is still held
    with pytest.raises(BufferError):
        src.append(3.0)
    del a
    src.append(3.0)
    assert src.tolist() == [1.0, 2.0, 3.0]


def test_buffer_fallback_releases_the_buffer():
    src = array("f", [1.0, 2.0])
    a = Array.asarray(src)
    src.append(3.0)  # nothing holds its buffer after a copy
    check(a, f64([1.0, 2.0]))


# -- the shape argument -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, shape, expected",
    [
        ([1, 2, 3, 4], [2, 2], f64([[1, 2], [3, 4]])),
        ([1, 2, 3, 4], (2, 2), f64([[1, 2], [3, 4]])),
        ([[1, 2], [3, 4]], [4], f64([1, 2, 3, 4])),
        (np.arange(6.0).reshape(2, 3), [3, 2], np.arange(6.0).reshape(3, 2)),
        (np.arange(6.0).reshape(2, 3).T, [6], np.arange(6.0).reshape(2, 3).T.ravel()),
        (np.zeros((2, 3)), [6, 1, 1], np.zeros((6, 1, 1))),
        (5.0, [1, 1], f64([[5.0]])),
        (5.0, [], np.array(5.0)),
        (5, [], np.array(5, np.int64)),
        ([7.0], [], np.array(7.0)),
        ([[], []], [0], f64([])),
        ([[], []], [0, 5], np.zeros((0, 5))),
    ],
)
def test_shape_reshapes(data, shape, expected):
    check(Array.asarray(data, shape=shape), expected)


@pytest.mark.parametrize(
    "kwargs, error, pattern",
    [
        ({"data": [1, 2, 3], "shape": [2, 2]}, ValueError, exact("Data length 3 doesn't match shape [2, 2] (expected 4)")),
        ({"data": 5.0, "shape": [2]}, ValueError, exact("Data length 1 doesn't match shape [2] (expected 2)")),
        ({"data": 5, "shape": [2]}, ValueError, exact("Data length 1 doesn't match shape [2] (expected 2)")),
        ({"data": [1, 2], "shape": []}, ValueError, exact("Data length 2 doesn't match shape [] (expected 1)")),
        ({"data": [[], []], "shape": [1]}, ValueError, exact("Data length 0 doesn't match shape [1] (expected 1)")),
        ({"data": [1.0], "shape": [2**32, 2**32, 2**32]}, ValueError, None),
        ({"data": [], "shape": [0]}, ValueError, exact("Cannot create array from empty nested list")),
        ({"data": [1.0], "shape": "ab"}, TypeError, "^argument 'shape': "),
        ({"data": [1.0], "shape": 1}, TypeError, "^argument 'shape': "),
        ({"data": [1.0], "shape": [1.0]}, TypeError, "^argument 'shape': "),
        ({"data": [1.0], "shape": [-1]}, OverflowError, None),
        ({"data": [1.0], "dtype": 3}, TypeError, "^argument 'dtype': "),
        ({"data": [1.0], "dtype": "double"}, ValueError, exact("unsupported dtype 'double'; expected 'float', 'float32', or 'int'")),
        # the dtype name is resolved before the data is converted or reshaped ...
        ({"data": [], "dtype": "Float64"}, ValueError, exact("unsupported dtype 'Float64'; expected 'float', 'float32', or 'int'")),
        ({"data": np.arange(3), "dtype": "i32"}, ValueError, exact("unsupported dtype 'i32'; expected 'float', 'float32', or 'int'")),
        ({"data": [1, 2, 3], "shape": [2, 2], "dtype": "double"}, ValueError, exact("unsupported dtype 'double'; expected 'float', 'float32', or 'int'")),
        # ... but taking the data as array-like is argument conversion, which comes first
        ({"data": None, "dtype": "double"}, ValueError, exact(EXPECTED_ARRAY_LIKE)),
        ({"data": "ab", "shape": "cd"}, ValueError, exact(EXPECTED_ARRAY_LIKE)),
        ({"data": [1, 2, 3], "shape": "ab", "dtype": "double"}, TypeError, "^argument 'shape': "),
    ],
)
def test_asarray_argument_errors(kwargs, error, pattern):
    with pytest.raises(error, match=pattern):
        Array.asarray(**kwargs)


def test_asarray_arguments_by_position_and_keyword():
    check(Array.asarray([1.5, 2.5], [2, 1], "int"), np.array([[1], [2]], np.int64))
    check(Array.asarray(data=[1.5, 2.5], shape=[1, 2], dtype="f32"), np.array([[1.5, 2.5]], np.float32))
    with pytest.raises(TypeError):
        Array.asarray()
    with pytest.raises(TypeError):
        Array.asarray([1.0], None, None, None)
    with pytest.raises(TypeError):
        Array.asarray([1.0], order="C")


def test_asarray_of_an_array_is_a_new_object():
    src = Array([2], [1.0, 2.0])
    out = Array.asarray(src)
    assert out is not src
    check(out, f64([1.0, 2.0]))


# -- ndutils.asarray is the same operation ------------------------------------------------------


@pytest.mark.parametrize(
    "data, shape, dtype",
    [
        ([1, 2, 3, 4], [2, 2], None),
        (5, None, None),
        (5.5, None, "int"),
        (np.arange(6.0).reshape(2, 3).T, None, "f32"),
        (Array([2], [1.5, 2.5], "f32"), None, None),
        (array("q", [4, 5]), [2, 1], "int"),
    ],
)
def test_ndutils_asarray_matches_the_static_method(data, shape, dtype):
    a = Array.asarray(data, shape, dtype)
    b = ndutils.asarray(data=data, shape=shape, dtype=dtype)
    assert type(b) is Array
    assert repr(b) == repr(a)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"data": None}, ValueError),
        ({"data": []}, ValueError),
        ({"data": np.arange(3)}, TypeError),
        ({"data": [1, 2, 3], "shape": [2, 2]}, ValueError),
        ({"data": [1.0], "dtype": "double"}, ValueError),
    ],
)
def test_ndutils_asarray_fails_like_the_static_method(kwargs, error):
    with pytest.raises(error) as first:
        Array.asarray(**kwargs)
    with pytest.raises(error) as second:
        ndutils.asarray(**kwargs)
    assert str(second.value) == str(first.value)
