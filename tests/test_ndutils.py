"""The ndutils submodule: its function table, outer, column_stack, linspace, and the constructors it
shares with the Array static methods."""

import inspect
import sys

import numpy as np
import pytest

import marrowdale
import marrowdale._core as core
from marrowdale._core import Array

nd = sys.modules["marrowdale._core.ndutils"]

SIGNATURES = {
    "outer": "(a, b)",
    "from_numpy": "(arr)",
    "to_numpy": "(arr)",
    "zeros": "(shape, dtype=None)",
    "ones": "(shape, dtype=None)",
    "full": "(shape, fill_value, dtype=None)",
    "asarray": "(data, shape=None, dtype=None)",
    "eye": "(n, m=None, k=None, dtype=None)",
    "diag": "(v, k=None)",
    "column_stack": "(arrays)",
    "linspace": "(start, stop, num)",
}


def values(a):
    return a.to_numpy().ravel().tolist()


def test_function_table_order_and_signatures():
    assert nd.__all__ == list(SIGNATURES)
    for name, signature in SIGNATURES.items():
        fn = getattr(nd, name)
        assert str(inspect.signature(fn)) == signature
        assert fn.__doc__ in (None, "")  # the docstring is the text signature alone


def test_outer():
    r = nd.outer([1, 2], [3, 4, 5])
    assert r.dtype == "float64" and r.shape == [2, 3]
    assert values(r) == [3, 4, 5, 6, 8, 10]
    f = Array([2], [1, 2], "f32")
    assert nd.outer(f, f).dtype == "float64"  # always float64, also for float32 input
    assert nd.outer(np.zeros(0), [1, 2]).shape == [0, 2]  # an empty list is an empty nested list


@pytest.mark.parametrize(
    "a, b, error, message",
    [
        ([[1, 2]], [1], marrowdale.PanicException, "First input must be 1D"),
        ([1], [[1, 2]], marrowdale.PanicException, "Second input must be 1D"),
        (Array([1], [1], "int"), [1], TypeError, "expected float array; got integer array"),
        (None, [1], ValueError, "Expected Array, NumPy array, list, or scalar"),
    ],
)
def test_outer_refusals(a, b, error, message):
    with pytest.raises(error, match=message):
        nd.outer(a, b)


def test_column_stack():
    r = nd.column_stack([Array([2], [1, 2]), Array([2, 2], [3, 4, 5, 6])])
    assert r.shape == [2, 3] and values(r) == [1, 3, 4, 2, 5, 6]
    assert values(nd.column_stack((Array([2], [1, 2]),))) == [1, 2]


@pytest.mark.parametrize(
    "arrays, error, message",
    [
        ([], ValueError, "Need at least one array"),
        ([Array([2], [1, 2], "int")], TypeError, "operation not supported for non-float64 arrays"),
        ([Array([2], [1, 2]), Array([2], [1, 2], "f32")], TypeError, "operation not supported for non-float64 arrays"),
        ([[1, 2]], TypeError, "argument 'arrays':"),
        ("ab", TypeError, "argument 'arrays':"),
        ([Array([3], [1, 2, 3]), Array([2], [1, 2])], marrowdale.PanicException, "All arrays must have the same number of rows"),
        ([Array([1, 1, 1], [1])], marrowdale.PanicException, "column_stack only supports 1D and 2D arrays"),
    ],
)
def test_column_stack_refusals(arrays, error, message):
    with pytest.raises(error, match=message):
        nd.column_stack(arrays)


@pytest.mark.parametrize(
    "start, stop, num, shape, expected",
    [
        (0, 1, 5, [5], [0.0, 0.25, 0.5, 0.75, 1.0]),
        # the last value is start + (stop - start), which need not equal stop
        (0.1, -0.3, 2, [2], [0.1, -0.30000000000000004]),
        ([0, 10], 1, 3, [3, 2], [0, 10, 0.5, 5.5, 1, 1]),
        ([[0], [1]], [2, 4], 2, [2, 2, 2], [0, 0, 1, 1, 2, 4, 2, 4]),
    ],
)
def test_linspace(start, stop, num, shape, expected):
    r = nd.linspace(start, stop, num)
    assert r.shape == shape and values(r) == expected


def test_linspace_matches_numpy_bit_for_bit_on_scalars():
    # start + (j / (num - 1)) * (stop - start), division first
    ours = values(nd.linspace(-3.7, 11.1, 9))
    ref = [-3.7 + (j / 8) * (11.1 - -3.7) for j in range(9)]
    assert ours == ref


@pytest.mark.parametrize(
    "start, stop, num, error, message",
    [
        (0, 1, 1, ValueError, "num must be >= 2"),
        ([0, 1], [0, 1, 2], 3, ValueError, "start and stop shapes are not broadcastable"),
        (0, 1, 2.0, TypeError, "argument 'num':"),
        (0, 1, 2**63, OverflowError, None),
        # a failed conversion of an accepted array-like is a stop, not a TypeError
        (Array([1], [1], "int"), 1, 3, marrowdale.PanicException, "expected float array; got integer array"),
        ([[1, 2], [3]], 1, 3, marrowdale.PanicException, "Nested lists must have consistent dimensions"),
    ],
)
def test_linspace_refusals(start, stop, num, error, message):
    with pytest.raises(error, match=message):
        nd.linspace(start, stop, num)


@pytest.mark.parametrize(
    "name, args",
    [
        ("zeros", ([2, 3], "int")),
        ("ones", ([2],)),
        ("full", ([2], 2.7, "int64")),
        ("asarray", ([1, 2, 3, 4], [2, 2])),
        ("eye", (2, 3, 1, "f32")),
        ("diag", ([1, 2], 1)),
    ],
)
def test_module_constructors_match_static_methods(name, args):
    a = getattr(nd, name)(*args)
    b = getattr(Array, name)(*args)
    assert repr(a) == repr(b)
