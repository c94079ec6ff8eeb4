"""Array layout methods (transpose/t, ravel, reshape), astype, diagonal, matmul/dot and the static
constructors zeros, ones, full, eye and diag."""

import inspect
import math

import numpy as np
import pytest

import marrowdale
from marrowdale._core import Array

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def values(a):
    return a.to_numpy().ravel().tolist()


@pytest.fixture
def m():
    return Array([2, 3], [0, 1, 2, 3, 4, 5])


@pytest.mark.parametrize("dtype", ["float", "float32", "int"])
def test_transpose_and_t_agree_and_match_numpy(dtype):
    a = Array([2, 3], [0, 1, 2, 3, 4, 5], dtype)
    for result in (a.transpose(), a.t()):
        assert result.dtype == a.dtype and result.shape == [3, 2]
        np.testing.assert_array_equal(result.to_numpy(), a.to_numpy().T)
    assert callable(a.t) and not isinstance(a.t, Array)  # t is a method, not a property


@pytest.mark.parametrize("shape", [[3], [2, 2, 2], []])
def test_transpose_needs_two_dimensions(shape):
    a = Array.zeros(shape)
    with pytest.raises(marrowdale.PanicException, match="transpose requires 2D array"):
        a.transpose()


def test_transpose_of_empty_matrix():
    assert Array.zeros([2, 0]).transpose().shape == [0, 2]


@pytest.mark.parametrize(
    "shape, data, expected_shape",
    [([2, 3], list(range(6)), [6]), ([], [7.0], [1]), ([0, 4], [], [0])],
)
def test_ravel(shape, data, expected_shape):
    r = Array(shape, data).ravel()
    assert r.shape == expected_shape and values(r) == [float(v) for v in data]


@pytest.mark.parametrize("shape", [[3, 2], [6, 1], (2, 3), [1, 6, 1]])
def test_reshape_keeps_row_major_order(m, shape):
    r = m.reshape(shape)
    assert r.shape == list(shape)
    np.testing.assert_array_equal(r.to_numpy(), m.to_numpy().reshape(shape))


@pytest.mark.parametrize(
    "source, shape, error, message",
    [
        (list(range(6)), [4, 2], ValueError, "Cannot reshape array of size 6 into shape [4, 2]"),
        (list(range(6)), [], ValueError, "Cannot reshape array of size 6 into shape []"),
        (list(range(6)), "ab", TypeError, "argument 'shape':"),
        (list(range(6)), 6, TypeError, "argument 'shape':"),  # no bare integer, unlike NumPy
        (list(range(6)), [-1, 6], OverflowError, ""),  # no inferred length, unlike NumPy
        (list(range(6)), [2**32, 2**32, 2**32], ValueError, "too big"),
    ],
)
def test_reshape_refusals(source, shape, error, message):
    a = Array([len(source)], source)
    with pytest.raises(error) as info:
        a.reshape(shape)
    assert message in str(info.value)


def test_reshape_to_zero_d_needs_one_element():
    assert Array([1], [4.0]).reshape([]).shape == []


def test_astype_conversion_table():
    a = Array([5], [1.9, -1.9, math.nan, 1e300, -1e300])
    assert values(a.astype("int64")) == [1, -1, 0, I64_MAX, I64_MIN]
    # int64 -> float32 rounds once: 2**24 + 1 is halfway between two float32 values (ties to even)
    assert values(Array([1], [2**24 + 1], "int").astype("float32")) == [2**24]
    f = Array([2], [0.1, 1e40])
    assert values(f.astype("f32")) == values(f.astype("float32"))
    assert values(f.astype("f32"))[1] == math.inf
    assert values(Array([1], [-2.5], "f32").astype("int")) == [-2]


def test_astype_to_own_type_is_a_new_array():
    a = Array([3], [1, 2, 3])
    b = a.astype("float64")
    assert b is not a and not np.shares_memory(np.asarray(a), np.asarray(b))


@pytest.mark.parametrize(
    "dtype, error, message",
    [
        ("double", ValueError, "unsupported dtype 'double'; expected 'float', 'float32', or 'int'"),
        (None, TypeError, "argument 'dtype':"),  # astype needs a str; the static methods accept None
    ],
)
def test_astype_refusals(dtype, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        Array([1], [1]).astype(dtype)


@pytest.mark.parametrize("k, expected", [(None, 3), (0, 3), (1, 3), (-1, 2), (5, 0), (-(2**63), 0), (2**63 - 1, 0)])
def test_diagonal_lengths_match_numpy(k, expected):
    x = np.arange(12.0).reshape(3, 4)
    a = Array([3, 4], x.ravel().tolist())
    d = a.diagonal() if k is None else a.diagonal(k)
    assert d.shape == [expected]
    if -3 < (k or 0) < 4:
        np.testing.assert_array_equal(d.to_numpy(), np.diagonal(x, k or 0))


def test_diagonal_refusals():
    with pytest.raises(TypeError, match="diagonal not supported for integer arrays"):
        Array([3], [1, 2, 3], "int").diagonal()
    with pytest.raises(ValueError, match="diagonal requires a 2D array"):
        Array([3], [1, 2, 3]).diagonal()
    assert Array([2, 2], [1, 2, 3, 4], "f32").diagonal().dtype == "float32"


@pytest.mark.parametrize("name", ["matmul", "dot"])
def test_matmul_and_dot(name):
    a = Array([2, 3], [1, 2, 3, 4, 5, 6], "f32")
    v = Array([3], [1, 0, -1], "f32")
    r = getattr(a, name)(v)
    assert r.dtype == "float32" and r.shape == [2] and values(r) == [-2.0, -2.0]
    with pytest.raises(TypeError, match="operation not supported for non-float64 arrays"):
        getattr(Array([3], [1, 2, 3]), name)(v)
    with pytest.raises(TypeError, match="argument 'other':"):
        getattr(a, name)([1, 2, 3])


def test_matmul_of_a_matrix_with_itself():
    a = Array([2, 2], [1, 2, 3, 4])
    np.testing.assert_array_equal(a.matmul(a).to_numpy(), np.array([[1, 2], [3, 4.0]]) @ np.array([[1, 2], [3, 4.0]]))


@pytest.mark.parametrize(
    "call, dtype, shape, data",
    [
        (lambda: Array.zeros([2, 3]), "float64", [2, 3], [0.0] * 6),
        (lambda: Array.zeros([2, 3], "int"), "int64", [2, 3], [0] * 6),
        (lambda: Array.zeros([]), "float64", [], [0.0]),
        (lambda: Array.zeros([0]), "float64", [0], []),
        (lambda: Array.ones((2,), "f32"), "float32", [2], [1.0, 1.0]),
        (lambda: Array.ones([2], dtype="int"), "int64", [2], [1, 1]),
        (lambda: Array.full([2], 2.7, "int64"), "int64", [2], [2, 2]),
        (lambda: Array.full([2], -2.7, "int"), "int64", [2], [-2, -2]),
        (lambda: Array.full([1], math.nan, "int"), "int64", [1], [0]),
        (lambda: Array.full([1], 1e300, "int"), "int64", [1], [I64_MAX]),
        (lambda: Array.full([2], 7), "float64", [2], [7.0, 7.0]),
        (lambda: Array.full([1], 0.1, "f32"), "float32", [1], [float(np.float32(0.1))]),
        (lambda: Array.eye(2), "float64", [2, 2], [1, 0, 0, 1]),
        (lambda: Array.eye(2, 3, 1, "int"), "int64", [2, 3], [0, 1, 0, 0, 0, 1]),
        (lambda: Array.eye(2, k=-5), "float64", [2, 2], [0, 0, 0, 0]),
        (lambda: Array.eye(2, k=-(2**63)), "float64", [2, 2], [0, 0, 0, 0]),
        (lambda: Array.eye(0), "float64", [0, 0], []),
        (lambda: Array.diag([1, 2]), "float64", [2, 2], [1, 0, 0, 2]),
        (lambda: Array.diag([1, 2], 1), "float64", [3, 3], [0, 1, 0, 0, 0, 2, 0, 0, 0]),
        (lambda: Array.diag([1, 2], k=-1), "float64", [3, 3], [0, 0, 0, 1, 0, 0, 0, 2, 0]),
        (lambda: Array.diag(Array([2], [1, 2], "f32")), "float32", [2, 2], [1, 0, 0, 2]),
        (lambda: Array.diag(np.array([1, 2], np.float32)), "float32", [2, 2], [1, 0, 0, 2]),
    ],
)
def test_static_constructors(call, dtype, shape, data):
    a = call()
    assert (a.dtype, a.shape, values(a)) == (dtype, shape, data)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Array.zeros(3), TypeError, "argument 'shape':"),
        (lambda: Array.zeros("ab"), TypeError, "argument 'shape':"),
        (lambda: Array.zeros([-1]), OverflowError, ""),
        (lambda: Array.zeros([2], "double"), ValueError, "unsupported dtype 'double'"),
        (lambda: Array.zeros([2**32, 2**32, 2**32]), ValueError, "too big"),
        (lambda: Array.full([2**40, 2**40], 1.0), ValueError, "too big"),
        (lambda: Array.full([1], "x"), TypeError, "argument 'fill_value':"),
        (lambda: Array.eye(-1), OverflowError, ""),
        (lambda: Array.eye(2, k=2**63), OverflowError, ""),
        (lambda: Array.eye(2, dtype=5), TypeError, "argument 'dtype':"),
        (lambda: Array.diag([[1, 2]]), marrowdale.PanicException, "Input must be 1D"),
        (lambda: Array.diag(Array([2], [1, 2], "int")), TypeError, "expected float array; got integer array"),
        (lambda: Array.diag([1.0], -(2**63)), ValueError, "too big"),
    ],
)
def test_static_constructor_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


def test_static_methods_work_on_instances_and_have_signatures():
    a = Array([1], [0])
    assert a.zeros([1]).shape == [1]
    assert str(inspect.signature(Array.eye)) == "(n, m=None, k=None, dtype=None)"
    assert str(inspect.signature(Array.full)) == "(shape, fill_value, dtype=None)"
    assert str(inspect.signature(a.reshape)) == "(shape)"
