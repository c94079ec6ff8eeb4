"""Buffer export of Array, to_numpy / __array__, ndutils.from_numpy / to_numpy, and the reference
an array holds on a NumPy source it reads in place."""

import gc
import sys
import types

import numpy as np
import pytest

import marrowdale._core.ndutils as ndutils
from marrowdale._core import Array
from support import exact

# Request flags of the interpreter's buffer protocol.
PyBUF_SIMPLE = 0x0
PyBUF_WRITABLE = 0x1
PyBUF_FORMAT = 0x4
PyBUF_ND = 0x8
PyBUF_STRIDES = 0x18


def from_numpy_external():
    """An Array living on a NumPy array's memory, and that NumPy array."""
    src = np.arange(6.0).reshape(2, 3)
    return ndutils.from_numpy(src), src


# -- memoryview and the buffer slot ------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, data, dtype, fmt, itemsize, strides",
    [
        ([2, 3], range(6), None, "d", 8, (24, 8)),
        ([2, 3], range(6), "f32", "f", 4, (12, 4)),
        ([3], [1, -2, 3], "int", "q", 8, (8,)),
        ([], [4.5], None, "d", 8, ()),
        ([0, 3], [], None, "d", 8, (24, 8)),
        ([2, 0, 3], [], "f32", "f", 4, (0, 12, 4)),
    ],
)
def test_memoryview_fields(shape, data, dtype, fmt, itemsize, strides):
    a = Array(shape, data, dtype)
    m = memoryview(a)
    assert m.format == fmt
    assert m.itemsize == itemsize
    assert m.shape == tuple(shape)
    assert m.strides == strides
    assert m.ndim == len(shape)
    assert m.readonly is False
    assert m.nbytes == len(a) * itemsize
    assert m.c_contiguous
    assert m.obj is a
    np.testing.assert_array_equal(np.asarray(m), a.to_numpy(), strict=True)


@pytest.mark.parametrize(
    "dtype, index, value",
    [(None, (1, 2), 9.5), ("f32", (0, 1), -0.25), ("int", (1, 0), -7)],
)
def test_writes_through_memoryview_change_the_array(dtype, index, value):
    a = Array([2, 3], range(6), dtype)
    expected = a.to_numpy()
    memoryview(a)[index] = value
    expected[index] = value
    np.testing.assert_array_equal(a.to_numpy(), expected, strict=True)


def test_export_keeps_the_array_alive():
    m = memoryview(Array([3], [1.0, 2.0, 3.0]))
    gc.collect()
    assert type(m.obj) is Array
    assert m.tolist() == [1.0, 2.0, 3.0]
    m.release()


def test_numpy_asarray_reads_the_array_in_place():
    a = Array([2, 2], [1, 2, 3, 4], "f32")
    view = np.asarray(a)
    assert view.dtype == np.float32
    assert view.flags.writeable
    view[1, 1] = 40.0
    assert a.to_numpy()[1, 1] == 40.0


@pytest.mark.parametrize(
    "flags, fmt",
    [
        (PyBUF_SIMPLE, None),
        (PyBUF_ND, None),
        (PyBUF_WRITABLE, None),
        (PyBUF_STRIDES | PyBUF_FORMAT, b"d"),
        (PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE, b"d"),
    ],
)
def test_buffer_request_of_owned_array(request_buffer, flags, fmt):
    # the format is given only when asked for; shape and strides always
    a = Array([2, 3], range(6))
    info = request_buffer(a, flags)
    assert info["format"] == fmt
    assert info["itemsize"] == 8
    assert info["len"] == 48
    assert info["readonly"] == 0
    assert info["ndim"] == 2
    assert info["shape"] == (2, 3)
    assert info["strides"] == (24, 8)


def test_buffer_of_from_numpy_array_is_read_only_whatever_the_request(request_buffer):
    a, src = from_numpy_external()
    info = request_buffer(a, PyBUF_STRIDES | PyBUF_FORMAT)
    assert info["readonly"] == 1
    assert info["buf"] == src.ctypes.data  # the NumPy memory itself, not a copy
    assert info["format"] == b"d"
    assert info["shape"] == (2, 3) and info["strides"] == (24, 8)


@pytest.mark.parametrize(
    "make",
    [
        lambda: ndutils.from_numpy(np.arange(3.0)),
        lambda: ndutils.from_numpy(np.arange(3)),
        lambda: Array.asarray(np.arange(3.0)),
        lambda: Array.asarray(np.arange(3.0).data),
    ],
    ids=["from_numpy float64", "from_numpy int64", "asarray numpy", "asarray buffer"],
)
def test_writable_request_on_borrowed_memory_is_refused(request_buffer, make):
    a = make()
    with pytest.raises(BufferError, match=exact("Object is not writable")):
        request_buffer(a, PyBUF_WRITABLE)
    with pytest.raises(BufferError, match=exact("Object is not writable")):
        request_buffer(a, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE)
    assert request_buffer(a, PyBUF_STRIDES)["readonly"] == 1


def test_memoryview_of_from_numpy_array_shows_current_values():
    a, src = from_numpy_external()
    m = memoryview(a)
    assert m.readonly is True
    src[1, 2] = -8.0
    assert m.tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, -8.0]]
    with pytest.raises(TypeError):
        m[0, 0] = 1.0
    assert np.asarray(a).flags.writeable is False


# -- to_numpy and __array__ ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, data, dtype, expected",
    [
        ([2, 3], range(6), None, np.arange(6.0).reshape(2, 3)),
        ([2], [0.1, 2.5], "f32", np.array([0.1, 2.5], np.float32)),
        ([3, 1], [1, -2, 3], "int", np.array([[1], [-2], [3]], np.int64)),
        ([], [7.5], None, np.array(7.5)),
        ([], [7], "int", np.array(7, np.int64)),
        ([0, 3], [], "f32", np.zeros((0, 3), np.float32)),
    ],
)
def test_to_numpy(shape, data, dtype, expected):
    a = Array(shape, data, dtype)
    for out in (a.to_numpy(), ndutils.to_numpy(a), ndutils.to_numpy(arr=a)):
        np.testing.assert_array_equal(out, expected, strict=True)
        assert out.flags.c_contiguous
        assert out.flags.writeable


def test_to_numpy_is_a_copy():
    a = Array([2, 2], [1, 2, 3, 4])
    out = a.to_numpy()
    assert not np.shares_memory(out, np.asarray(a))
    assert not np.shares_memory(out, a.to_numpy())
    out[0, 0] = 100.0
    assert a.to_numpy()[0, 0] == 1.0
    assert repr(a) == "Array(dtype=float64, shape=[2, 2], data=[1.0, 2.0, 3.0, 4.0])"


def test_to_numpy_of_from_numpy_array_is_a_copy():
    a, src = from_numpy_external()
    out = a.to_numpy()
    assert not np.shares_memory(out, src)
    out[0, 0] = 100.0
    assert src[0, 0] == 0.0


@pytest.mark.parametrize("arg", [[1.0, 2.0], np.arange(3.0), None, "a"])
def test_ndutils_to_numpy_needs_an_array(arg):
    with pytest.raises(TypeError, match="'arr'"):
        ndutils.to_numpy(arg)


def test_to_numpy_takes_no_arguments():
    a = Array([1], [1.0])
    with pytest.raises(TypeError):
        a.to_numpy(np.float32)
    with pytest.raises(TypeError):
        ndutils.to_numpy()


@pytest.mark.parametrize(
    "dtype, args, expected",
    [
        (None, (), np.array([1.5, -2.5])),
        (None, (None,), np.array([1.5, -2.5])),
        (None, (np.float32,), np.array([1.5, -2.5], np.float32)),
        (None, ("int32",), np.array([1, -2], np.int32)),
        ("f32", (), np.array([1.5, -2.5], np.float32)),
        ("int", (np.float64,), np.array([1.0, -2.0])),
    ],
)
def test_dunder_array(dtype, args, expected):
    a = Array([2], [1.5, -2.5], dtype)
    np.testing.assert_array_equal(a.__array__(*args), expected, strict=True)
    np.testing.assert_array_equal(a.__array__(dtype=args[0] if args else None), expected, strict=True)


def test_dunder_array_result_is_independent():
    a = Array([2], [1.0, 2.0])
    out = a.__array__(np.float64)
    out[0] = 50.0
    assert a.to_numpy()[0] == 1.0


def test_dunder_array_passes_numpy_errors_on():
    with pytest.raises(TypeError):
        Array([1], [1.0]).__array__("no such dtype")


def test_numpy_constructors_accept_arrays():
    a = Array([2, 2], [1, 2, 3, 4], "int")
    np.testing.assert_array_equal(np.asarray(a), np.array([[1, 2], [3, 4]]), strict=True)
    np.testing.assert_array_equal(
        np.array(a, dtype=np.float32), np.array([[1, 2], [3, 4]], np.float32), strict=True
    )


# -- from_numpy ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "src, name",
    [
        (np.arange(6.0).reshape(2, 3), "float64"),
        (np.arange(6, dtype=np.float32).reshape(3, 2), "float32"),
        (np.arange(4, dtype=np.int64), "int64"),
        (np.arange(4, dtype=np.longlong), "int64"),
        (np.array(3.5), "float64"),
        (np.zeros((0, 2)), "float64"),
        (np.arange(3.0).view(type("Sub", (np.ndarray,), {})), "float64"),
    ],
    ids=["float64", "float32", "int64", "longlong", "0-d", "empty", "subclass"],
)
def test_from_numpy_shares_c_contiguous_memory(src, name, request_buffer):
    a = ndutils.from_numpy(src)
    assert type(a) is Array
    assert a.dtype == name
    assert a.shape == list(src.shape)
    np.testing.assert_array_equal(a.to_numpy(), np.asarray(src), strict=False)
    assert a.to_numpy().dtype == np.dtype(name)
    if src.size:
        assert request_buffer(a, PyBUF_STRIDES)["buf"] == src.ctypes.data
        src.flat[0] = 5
        assert a.to_numpy().flat[0] == 5


@pytest.mark.parametrize(
    "src",
    [
        np.arange(6.0).reshape(2, 3).T,
        np.arange(10.0)[::2],
        np.arange(5.0)[::-1],
        np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)),
        np.arange(12, dtype=np.int64).reshape(3, 4)[:, 1:3],
    ],
    ids=["transposed", "step 2", "reversed", "float32 F-order", "int64 column slice"],
)
def test_from_numpy_copies_other_layouts(src):
    expected = np.ascontiguousarray(src)
    a = ndutils.from_numpy(src)
    np.testing.assert_array_equal(a.to_numpy(), expected, strict=True)
    src[(0,) * src.ndim] = 99
    np.testing.assert_array_equal(a.to_numpy(), expected, strict=True)


@pytest.mark.parametrize("misalign, shared", [(0, True), (1, False), (3, False)])
def test_from_numpy_copies_unaligned_float64(float64_at, misalign, shared):
    # memory that is not aligned for float64 cannot be read in place
    values = [0.5, -1.5, 2.25, 3.0, 1e300]
    src = float64_at(values, misalign)
    a = ndutils.from_numpy(src)
    np.testing.assert_array_equal(a.to_numpy(), np.array(values), strict=True)
    src[0] = 99.0
    assert bool(a.to_numpy()[0] == 99.0) is shared


@pytest.mark.parametrize("dtype", [np.float32, np.int64])
def test_from_numpy_reads_unaligned_values(dtype):
    raw = np.zeros(8 * 6, dtype=np.uint8)
    start = (1 - raw.ctypes.data) % 8
    src = raw[start : start + 4 * np.dtype(dtype).itemsize].view(dtype)
    src[:] = [3, -1, 7, 2]
    assert not src.flags.aligned
    np.testing.assert_array_equal(
        ndutils.from_numpy(src).to_numpy(), np.array([3, -1, 7, 2], dtype), strict=True
    )


# A NumPy source read in place is held once while the array lives; one that had to be copied
# (here a transposed, non-contiguous one) is not held at all.
@pytest.mark.parametrize("convert", [Array.asarray, ndutils.from_numpy], ids=["Array.asarray", "from_numpy"])
@pytest.mark.parametrize(
    "make, held",
    [(lambda: np.arange(4.0), 1), (lambda: np.arange(4.0).reshape(2, 2).T, 0)],
    ids=["shared", "copied"],
)
def test_a_numpy_source_is_held_only_while_shared(convert, make, held):
    src = make()
    before = sys.getrefcount(src)
    a = convert(src)
    assert sys.getrefcount(src) == before + held
    del a
    assert sys.getrefcount(src) == before


def test_from_numpy_keeps_its_source_alive():
    a = ndutils.from_numpy(np.arange(1000.0) * 2.0)
    gc.collect()
    np.testing.assert_array_equal(a.to_numpy(), np.arange(1000.0) * 2.0, strict=True)


FROM_NUMPY_REFUSED = [
    ("int32", np.zeros(2, np.int32), "expected int64 numpy array"),
    ("int16", np.zeros(2, np.int16), "expected int64 numpy array"),
    ("int8", np.zeros(2, np.int8), "expected int64 numpy array"),
    ("uint8", np.zeros(2, np.uint8), "expected int64 numpy array"),
    ("uint64", np.zeros(2, np.uint64), "expected int64 numpy array"),
    ("float16", np.zeros(2, np.float16), "expected float64 numpy array"),
    ("bool", np.zeros(2, np.bool_), "unsupported numpy dtype kind: 'b'"),
    ("complex", np.zeros(2, np.complex128), "unsupported numpy dtype kind: 'c'"),
    ("object", np.zeros(2, object), "unsupported numpy dtype kind: 'O'"),
    ("str", np.array(["a"]), "unsupported numpy dtype kind: 'U'"),
    ("bytes", np.array([b"a"]), "unsupported numpy dtype kind: 'S'"),
    ("datetime", np.zeros(2, "datetime64[s]"), "unsupported numpy dtype kind: 'M'"),
    ("timedelta", np.zeros(2, "timedelta64[s]"), "unsupported numpy dtype kind: 'm'"),
    # byte-swapped data is not the native element type
    ("big-endian float64", np.arange(3.0).astype(">f8"), "expected float64 numpy array"),
    ("big-endian float32", np.arange(3.0).astype(">f4"), "expected float32 numpy array"),
    ("big-endian int64", np.arange(3).astype(">i8"), "expected int64 numpy array"),
    # only the dtype is read before the NumPy array check
    ("not numpy, f8", types.SimpleNamespace(dtype=np.dtype("f8")), "expected float64 numpy array"),
    ("not numpy, f4", types.SimpleNamespace(dtype=np.dtype("f4")), "expected float32 numpy array"),
    ("not numpy, i8", types.SimpleNamespace(dtype=np.dtype("i8")), "expected int64 numpy array"),
    ("kind of two letters", types.SimpleNamespace(dtype=types.SimpleNamespace(kind="ff")), "unsupported numpy dtype kind: 'ff'"),
    ("empty kind", types.SimpleNamespace(dtype=types.SimpleNamespace(kind="")), "unsupported numpy dtype kind: ''"),
]
if np.dtype(np.longdouble).itemsize not in (4, 8):
    FROM_NUMPY_REFUSED.append(("longdouble", np.zeros(2, np.longdouble), "expected float64 numpy array"))


@pytest.mark.parametrize(
    "arg, message", [c[1:] for c in FROM_NUMPY_REFUSED], ids=[c[0] for c in FROM_NUMPY_REFUSED]
)
def test_from_numpy_refusals(arg, message):
    with pytest.raises(TypeError, match=exact(message)):
        ndutils.from_numpy(arg)


@pytest.mark.parametrize(
    "arg",
    [
        [1.0, 2.0],
        5.0,
        Array([1], [1.0]),  # its dtype is a name, which has no kind
        types.SimpleNamespace(dtype=types.SimpleNamespace(kind="f")),  # no itemsize
    ],
    ids=["list", "float", "Array", "no itemsize"],
)
def test_from_numpy_refuses_objects_without_a_numpy_dtype(arg):
    # A TypeError naming the argument's type, not the AttributeError met while reading its dtype.
    with pytest.raises(TypeError, match=r"^from_numpy expects a NumPy array, got '[\w.]+'$") as caught:
        ndutils.from_numpy(arg)
    assert isinstance(caught.value.__cause__, AttributeError)


def test_from_numpy_argument_by_keyword():
    a = ndutils.from_numpy(arr=np.arange(2.0))
    assert a.shape == [2]
    with pytest.raises(TypeError):
        ndutils.from_numpy()


@pytest.mark.parametrize(
    "src",
    [np.arange(6.0).reshape(2, 3), np.array([0.1, -3.5], np.float32), np.array([[2**62, -1]], np.int64)],
)
def test_round_trip(src):
    a = ndutils.from_numpy(src)
    back = ndutils.to_numpy(a)
    np.testing.assert_array_equal(back, src, strict=True)
    np.testing.assert_array_equal(ndutils.from_numpy(back).to_numpy(), src, strict=True)


# Large results live in blocks of their own layout (aligned for huge pages); the sizes straddle the
# point where that layout starts (4 MiB), and the NumPy copy must outlive the array it came from.
@pytest.mark.parametrize("n", [2**19 - 1, 2**19, 3 * 2**19 + 5])
def test_large_results_hold_their_values_and_outlive_their_source(n):
    x = np.arange(n, dtype=np.float64)
    results = [ndutils.from_numpy(x) + float(i) for i in range(3)]  # several alive at once
    zeros = ndutils.zeros([n])
    copies = [r.to_numpy() for r in results]
    del results
    gc.collect()
    for i, copy in enumerate(copies):
        np.testing.assert_array_equal(copy, x + float(i))
    assert not zeros.to_numpy().any()
    assert (zeros + 1.0).to_numpy()[-1] == 1.0
