"""Array rich comparisons: < <= == != > >=.

Unlike NumPy, every comparison is made between float64 values, the result is 1/0 in self's dtype
and shape, and the other operand's elements are paired with self's in row-major order instead of
being broadcast. NumPy is the oracle for the comparisons themselves once both sides are float64.
"""

import array
import operator

import numpy as np
import pytest

from marrowdale import PanicException
from marrowdale._core import Array
from support import ELEMENT_TYPES, exact

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
NAN = float("nan")
INF = float("inf")

OPS = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


def arr(values, dtype="float64"):
    v = np.asarray(values, dtype=object if dtype == "int64" else None)
    return Array(list(v.shape), v.ravel().tolist(), dtype=dtype)


def assert_result(result, dtype, expected):
    """An Array of `dtype` holding exactly `expected` (1/0 values, with their shape)."""
    expected = np.asarray(expected, ELEMENT_TYPES[dtype])
    assert isinstance(result, Array)
    assert result.dtype == dtype
    assert result.shape == list(expected.shape)
    got = result.to_numpy()
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


# ---- the operand table ----

SELF_VALUES = {
    "float64": [[1.0, 2.5, NAN], [-0.0, 3.0, INF]],
    "float32": [[0.1, 2.5, NAN], [-0.0, 3.0, INF]],
    "int64": [[1, 2, 3], [-1, 2**53 + 1, INT64_MIN]],
}
OTHER_FLOATS = [[1.0, 2.9, NAN], [0.0, -3.5, INF]]
OTHER_INTS = [[1, 3, 3], [0, 2**53, INT64_MIN]]
FLAT = [v for row in OTHER_FLOATS for v in row]


def make_other(kind):
    """The operand and its values as float64, before any truncation, shaped like self."""
    floats = np.array(OTHER_FLOATS)
    ints = np.array(OTHER_INTS, np.int64)
    return {
        "float": (2.5, np.float64(2.5)),
        "int": (3, np.float64(3.0)),
        "bool": (True, np.float64(1.0)),
        "bigint": (2**70, np.float64(2.0**70)),
        "f64": (arr(OTHER_FLOATS), floats),
        "f32": (arr(OTHER_FLOATS, "float32"), floats.astype(np.float32).astype(np.float64)),
        "i64": (arr(OTHER_INTS, "int64"), ints.astype(np.float64)),
        "np64": (np.array(OTHER_FLOATS), floats),
        "np32": (np.array(OTHER_FLOATS, np.float32), floats.astype(np.float32).astype(np.float64)),
        "npi64": (np.array(OTHER_INTS, np.int64), ints.astype(np.float64)),
        "nested": ([list(r) for r in OTHER_FLOATS], floats),
        "flat": (list(FLAT), floats),  # six values paired with the (2, 3) self
        "buffer": (array.array("d", FLAT), floats),
    }[kind]


def truncated(values):
    """float values as the int64 conversion leaves them: toward zero, saturated, NaN as 0."""
    v = np.where(np.isnan(values), 0.0, values)
    return np.clip(np.trunc(v), -(2.0**63), 2.0**63)


INT_ARRAY = (TypeError, "expected float array; got integer array")
NOT_FLOAT_NUMPY = (TypeError, "expected float32 or float64 numpy array")
NOT_INT_NUMPY = (TypeError, "expected int64 or float64 numpy array")

# (self dtype, other kind, how the other side's values are taken)
CASES = [
    ("float64", "float", "as float64"),
    ("float64", "int", "as float64"),
    ("float64", "bool", "as float64"),
    ("float64", "bigint", "as float64"),
    ("float64", "f64", "as float64"),
    ("float64", "f32", "as float64"),
    ("float64", "i64", "as float64"),
    ("float64", "np64", "as float64"),
    ("float64", "np32", "as float64"),
    ("float64", "npi64", NOT_FLOAT_NUMPY),  # NumPy compares
    ("float64", "nested", "as float64"),
    ("float64", "flat", "as float64"),  # NumPy refuses (2, 3) against (6,)
    ("float64", "buffer", "as float64"),
    ("float32", "float", "as float64"),  # the scalar is not rounded to float32
    ("float32", "int", "as float64"),
    ("float32", "bigint", "as float64"),
    ("float32", "f64", "as float64"),
    ("float32", "f32", "as float64"),
    ("float32", "i64", INT_ARRAY),  # NumPy compares
    ("float32", "np64", "as float64"),
    ("float32", "np32", "as float64"),
    ("float32", "npi64", NOT_FLOAT_NUMPY),
    ("float32", "nested", "as float64"),
    ("float32", "flat", "as float64"),
    ("int64", "float", "as float64"),  # a scalar is not truncated
    ("int64", "int", "as float64"),  # NumPy compares int64 exactly: 2**53 + 1 != 2**53
    ("int64", "bigint", "as float64"),
    ("int64", "f64", "as float64"),  # an Array is read in its own type, not truncated
    ("int64", "f32", "as float64"),
    ("int64", "i64", "as float64"),
    ("int64", "np64", "truncated"),  # every other array-like goes through int64 first
    ("int64", "np32", NOT_INT_NUMPY),
    ("int64", "npi64", "as float64"),
    ("int64", "nested", "truncated"),
    ("int64", "flat", "truncated"),
    ("int64", "buffer", "truncated"),
]


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("self_dtype, kind, how", CASES)
def test_comparison_table(op, self_dtype, kind, how):
    a = arr(SELF_VALUES[self_dtype], self_dtype)
    other, values = make_other(kind)
    if isinstance(how, tuple):
        error, message = how
        with pytest.raises(error, match=exact(message)):
            op(a, other)
        return
    x = np.array(SELF_VALUES[self_dtype], ELEMENT_TYPES[self_dtype]).astype(np.float64)
    y = truncated(values) if how == "truncated" else values
    assert_result(op(a, other), self_dtype, op(x, y))


# ---- listed edge cases ----

A = lambda: arr([1.0, 2.0, 3.0])  # noqa: E731
I = lambda: arr([1, 2, 3], "int64")  # noqa: E731
F = lambda: arr([0.1, 2.0, 3.0], "float32")  # noqa: E731


@pytest.mark.parametrize(
    "expression, dtype, expected",
    [
        (lambda: A() < 2, "float64", [1, 0, 0]),
        (lambda: A() >= 2.0, "float64", [0, 1, 1]),
        (lambda: 2 < A(), "float64", [0, 0, 1]),  # runs as A() > 2
        (lambda: 2.0 >= A(), "float64", [1, 1, 0]),
        (lambda: I() == 2, "int64", [0, 1, 0]),
        (lambda: I() == 2.0, "int64", [0, 1, 0]),
        (lambda: I() == 2.5, "int64", [0, 0, 0]),
        (lambda: I() == A(), "int64", [1, 1, 1]),
        (lambda: A() == I(), "float64", [1, 1, 1]),
        (lambda: arr([2**53 + 1], "int64") == 2**53, "int64", [1]),
        (lambda: arr([2**53 + 1], "int64") == arr([2**53], "int64"), "int64", [1]),
        (lambda: arr([INT64_MAX], "int64") == 2.0**63, "int64", [1]),
        (lambda: F() == 0.1, "float32", [0, 0, 0]),
        (lambda: F() == [0.1, 2.0, 3.0], "float32", [0, 1, 1]),
        (lambda: F() == arr([0.1, 2.0, 3.0], "float32"), "float32", [1, 1, 1]),
        (lambda: A() == F(), "float64", [0, 1, 1]),
        (lambda: I() > F(), "int64", [1, 0, 0]),
        (lambda: I() == [1.9, 2.5, 3.0], "int64", [1, 1, 1]),
        (lambda: I() == np.array([1.9, 2.5, 3.0]), "int64", [1, 1, 1]),
        (lambda: I() == arr([1.9, 2.5, 3.0]), "int64", [0, 0, 1]),  # an Array: not truncated
        (lambda: I() != [-0.5, 2.5, 3.99], "int64", [1, 0, 0]),
        (lambda: arr([-0.0]) == 0.0, "float64", [1]),
        (lambda: arr([0.0]) == arr([-0.0]), "float64", [1]),
        (lambda: arr([-0.0]) < 0.0, "float64", [0]),
        (lambda: arr([-0.0], "float32") >= 0, "float32", [1]),
        (lambda: arr([-INF, INF]) < INF, "float64", [1, 0]),
    ],
)
def test_edge_cases(expression, dtype, expected):
    assert_result(expression(), dtype, expected)


def test_float32_compared_with_int64_array():
    with pytest.raises(TypeError, match=exact("expected float array; got integer array")):
        F() < I()


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize(
    "other",
    [NAN, 1.0, lambda d: arr([NAN, NAN], d), lambda d: arr([1.0, NAN], d), [NAN, NAN]],
    ids=["nan", "one", "nan array", "mixed array", "nan list"],
)
def test_nan_compares_false_except_not_equal(op, dtype, other):
    a = arr([NAN, 1.0], dtype)
    other = other(dtype) if callable(other) else other
    y = np.array(other.to_numpy() if isinstance(other, Array) else other, np.float64)
    expected = op(np.array([NAN, 1.0]), y)
    assert expected[0] == (op is operator.ne)
    assert_result(op(a, other), dtype, expected)


def test_shapes_are_not_compared():
    m = arr([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    assert_result(m == [1, 0, 3, 4, 0, 6], "float64", [[1, 0, 1], [1, 0, 1]])
    assert_result(m < arr([[2.0, 2.0], [2.0, 5.0], [5.0, 7.0]]), "float64", [[1, 0, 0], [1, 0, 1]])
    i = arr([[1, 2, 3], [4, 5, 6]], "int64")
    assert_result(i >= np.array([1.0, 9.0, 3.0, 0.0, 5.0, 7.0]), "int64", [[1, 0, 1], [1, 1, 0]])


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
def test_zero_dimensional_and_empty_self(dtype):
    assert_result(arr(np.array(2), dtype) > 1, dtype, np.array(1))
    assert_result(arr(np.zeros((2, 0)), dtype) == 0, dtype, np.zeros((2, 0)))


# ---- element counts that differ ----


OPERAND_MAKERS = {
    "list": lambda v: list(v),
    "float64 Array": lambda v: arr(v),
    "int64 Array": lambda v: arr(v, "int64"),
    "numpy": lambda v: np.array(v, np.float64),
}
# every pairing of self and operand kind that reaches the comparison (float32 refuses int64 Arrays)
COUNT_CASES = [
    (dtype, kind)
    for dtype in ("float64", "float32", "int64")
    for kind in OPERAND_MAKERS
    if (dtype, kind) != ("float32", "int64 Array")
]


@pytest.mark.parametrize("dtype, kind", COUNT_CASES)
def test_fewer_elements_than_self(dtype, kind):
    make = OPERAND_MAKERS[kind]
    m = arr([[1, 2, 3], [4, 5, 6]], dtype)
    # a broadcastable operand is still paired one to one: it runs short
    with pytest.raises(PanicException, match=exact("Storage length 3 doesn't match shape size 6")):
        m == make([1, 2, 3])
    with pytest.raises(PanicException, match=exact("Storage length 1 doesn't match shape size 6")):
        m < make([2])


@pytest.mark.parametrize("dtype, kind", COUNT_CASES)
def test_more_elements_than_self(dtype, kind):
    # refused rather than comparing only the first elements
    v = arr([1, 2, 3], dtype)
    with pytest.raises(ValueError, match=r"\b3\b.*\b7\b"):
        v == OPERAND_MAKERS[kind]([1, 2, 3, 4, 5, 6, 7])


def test_zero_dimensional_array_operand_is_not_a_scalar():
    a = arr([1.0, 2.0, 3.0])
    with pytest.raises(PanicException, match=exact("Storage length 1 doesn't match shape size 3")):
        a == arr(np.array(2.0))
    assert_result(a == 2.0, "float64", [0, 1, 0])


# ---- operands that are not taken ----


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
def test_refused_operand_falls_back_to_the_interpreter(dtype):
    a = arr([1, 2, 3], dtype)
    assert (a == "x") is False
    assert (a != "x") is True
    assert (a == None) is False  # noqa: E711
    assert (a != None) is True  # noqa: E711
    assert (a == object()) is False
    assert a.__eq__("x") is NotImplemented
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError, match="not supported between instances"):
            op(a, "x")
        with pytest.raises(TypeError, match="not supported between instances"):
            op(None, a)


def test_unhashable():
    with pytest.raises(TypeError, match="unhashable type: 'Array'"):
        hash(arr([1.0]))
    with pytest.raises(TypeError):
        {arr([1.0]): 1}


def test_operands_are_unchanged():
    a = arr([1.0, 2.0, 3.0])
    n = np.array([3.0, 2.0, 1.0])  # read in place
    r = a < n
    assert_result(r, "float64", [1, 0, 0])
    assert_result(a, "float64", [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(n, [3.0, 2.0, 1.0])
    assert r is not a


# ---- views ----


def contiguous(view):
    return arr(view.to_numpy(), view.dtype)


@pytest.mark.parametrize("op", OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
@pytest.mark.parametrize(
    "other",
    [
        lambda m: 2,
        lambda m: 4.5,
        lambda m: [5, 1, 2, 6],
        lambda m: m[:, 0:2],  # a view on the other side too
        lambda m: arr([[2.0, 2.0], [7.0, 7.0]]),
    ],
    ids=["int", "float", "list", "view", "array"],
)
def test_view_compares_like_its_contiguous_copy(op, dtype, other):
    m = arr([[1, 2, 3], [4, 5, 6]], dtype)
    v = m[:, 1:3]
    got = op(v, other(m))
    assert_result(got, dtype, op(contiguous(v), other(m)).to_numpy())
    assert got.shape == [2, 2]
