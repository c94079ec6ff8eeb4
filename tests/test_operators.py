"""Array arithmetic operators: + - * / ** @ and unary -, forward and reflected.

NumPy is the oracle for values wherever the same IEEE operation runs on the same operands; the
result dtype of each case is written out in the tables, with a note where NumPy would pick another
one. Powers are checked against the C library's pow / powf (called through ctypes), which is what
the operators use, and matrix products against a plain loop that accumulates in the element type.
"""

import array
import ctypes
import ctypes.util
import operator
from fractions import Fraction

import numpy as np
import pytest

from marrowdale import PanicException
from marrowdale._core import Array, ndutils
from support import ELEMENT_TYPES, exact

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
NAN = float("nan")
INF = float("inf")


_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]
_libm.pow.restype = ctypes.c_double
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
_libm.powf.restype = ctypes.c_float


def arr(values, dtype="float64"):
    """An Array holding `values` (a nested list or NumPy array) with their shape."""
    v = np.asarray(values, dtype=object if dtype == "int64" else None)
    return Array(list(v.shape), v.ravel().tolist(), dtype=dtype)


def assert_identical(result, expected):
    """Same dtype, shape and elements, bit for bit (-0.0 is not 0.0; any NaN matches any NaN)."""
    expected = np.asarray(expected)
    assert isinstance(result, Array)
    assert result.dtype == expected.dtype.name
    assert result.shape == list(expected.shape)
    got = result.to_numpy()
    assert got.dtype == expected.dtype and got.shape == expected.shape
    if got.dtype.kind == "f":
        nan = np.isnan(expected)
        np.testing.assert_array_equal(np.isnan(got), nan)
        bits = {4: np.uint32, 8: np.uint64}[got.dtype.itemsize]
        np.testing.assert_array_equal(got[~nan].view(bits), expected[~nan].view(bits))
    else:
        np.testing.assert_array_equal(got, expected)


def numpy_op(op, x, y):
    with np.errstate(all="ignore"):
        return op(x, y)


# ---- operands of + - * / ----

SELF_VALUES = {
    "float64": [[1.5, -2.0, 0.0], [3.25, 1e300, -7.0]],
    "float32": [[0.1, -2.5, 0.0], [3.0, 1e30, -7.0]],
    "int64": [[3, -2, 0], [7, 2**62, -(2**62)]],
}
OTHER_FLOATS = [[0.5, 4.0, -0.0], [0.3, 1e300, 0.0]]
OTHER_INTS = [[2, -3, 0], [5, 3, 1]]
FLAT = [0.5, -1.0, 0.0]


class FloatSubclass(float):
    """A class defined in Python: taken as a buffer-protocol candidate, not as a number."""


def float32_array(values):
    with np.errstate(over="ignore"):
        return np.array(values, np.float32)


def make_other(kind):
    """The operand of kind `kind` and the NumPy array of values it stands for."""
    if kind == "float":
        return 0.1, np.array(0.1)
    if kind == "int":
        return 3, np.array(3)
    if kind == "bool":
        return True, np.array(1)
    if kind == "bigint":  # too large for 64 bits: a float operand
        return 2**70, np.array(float(2**70))
    if kind == "f64":
        return arr(OTHER_FLOATS), np.array(OTHER_FLOATS)
    if kind == "f32":  # 1e300 becomes inf in float32
        return arr(OTHER_FLOATS, "float32"), float32_array(OTHER_FLOATS)
    if kind == "i64":
        return arr(OTHER_INTS, "int64"), np.array(OTHER_INTS, np.int64)
    if kind == "np64":
        return np.array(OTHER_FLOATS), np.array(OTHER_FLOATS)
    if kind == "np32":
        return float32_array(OTHER_FLOATS), float32_array(OTHER_FLOATS)
    if kind == "npi64":
        return np.array(OTHER_INTS, np.int64), np.array(OTHER_INTS, np.int64)
    if kind == "list":
        return list(FLAT), np.array(FLAT)
    if kind == "nested":
        return [list(r) for r in OTHER_FLOATS], np.array(OTHER_FLOATS)
    if kind == "buffer":
        return array.array("d", FLAT), np.array(FLAT)
    if kind == "float_subclass":
        return FloatSubclass(1.0), None
    raise AssertionError(kind)


INT_ARRAY = (TypeError, "expected float array; got integer array")
INT_NUMPY = (TypeError, "expected float32 or float64 numpy array")
NOT_F64_BUFFER = (TypeError, "buffer contents are not compatible with f64")

# (self dtype, other kind, result of + - *, result of /): a dtype name or (error, message).
ARITHMETIC_CASES = [
    ("float64", "float", "float64", "float64"),
    ("float64", "int", "float64", "float64"),
    ("float64", "bool", "float64", "float64"),
    ("float64", "bigint", "float64", "float64"),
    ("float64", "f64", "float64", "float64"),
    ("float64", "f32", "float64", "float64"),
    ("float64", "i64", INT_ARRAY, INT_ARRAY),  # NumPy: float64
    ("float64", "np64", "float64", "float64"),
    ("float64", "np32", "float64", "float64"),
    ("float64", "npi64", INT_NUMPY, INT_NUMPY),  # NumPy: float64
    ("float64", "list", "float64", "float64"),
    ("float64", "nested", "float64", "float64"),
    ("float64", "buffer", "float64", "float64"),
    ("float64", "float_subclass", NOT_F64_BUFFER, NOT_F64_BUFFER),
    ("float32", "float", "float64", "float64"),  # NumPy keeps float32
    ("float32", "int", "float64", "float64"),  # NumPy keeps float32
    ("float32", "bigint", "float64", "float64"),
    ("float32", "f64", "float64", "float64"),
    ("float32", "f32", "float32", "float32"),
    ("float32", "i64", INT_ARRAY, INT_ARRAY),
    ("float32", "np64", "float64", "float64"),
    ("float32", "np32", "float32", "float32"),
    ("float32", "npi64", INT_NUMPY, INT_NUMPY),
    ("float32", "list", "float64", "float64"),
    ("float32", "nested", "float64", "float64"),
    ("float32", "buffer", "float64", "float64"),
    ("int64", "int", "int64", "float64"),
    ("int64", "bool", "int64", "float64"),
    ("int64", "float", "float64", "float64"),
    ("int64", "bigint", "float64", "float64"),
    ("int64", "f64", "float64", "float64"),
    ("int64", "f32", "float64", "float64"),
    ("int64", "i64", "int64", INT_ARRAY),  # NumPy divides int64 arrays to float64
    ("int64", "np64", "float64", "float64"),
    ("int64", "np32", "float64", "float64"),
    ("int64", "npi64", INT_NUMPY, INT_NUMPY),  # NumPy: int64 / float64
    ("int64", "list", "float64", "float64"),
    ("int64", "nested", "float64", "float64"),
    ("int64", "buffer", "float64", "float64"),
]

ARITHMETIC_OPS = [operator.add, operator.sub, operator.mul, operator.truediv]


@pytest.mark.parametrize("op", ARITHMETIC_OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("self_dtype, kind, arith, div", ARITHMETIC_CASES)
def test_forward_table(op, self_dtype, kind, arith, div):
    a = arr(SELF_VALUES[self_dtype], self_dtype)
    other, other_np = make_other(kind)
    outcome = div if op is operator.truediv else arith
    if isinstance(outcome, tuple):
        error, message = outcome
        with pytest.raises(error, match=exact(message)):
            op(a, other)
        return
    rd = ELEMENT_TYPES[outcome]
    x = np.array(SELF_VALUES[self_dtype], ELEMENT_TYPES[self_dtype]).astype(rd)
    assert_identical(op(a, other), numpy_op(op, x, other_np.astype(rd)))


# (self dtype, left operand, result of + - *, result of /); the left operand goes through the
# interpreter's float or 64-bit integer conversion.
REFLECTED_CASES = [
    ("float64", 0.1, "float64", "float64"),
    ("float64", -5, "float64", "float64"),
    ("float64", True, "float64", "float64"),
    ("float64", Fraction(1, 3), "float64", "float64"),
    ("float32", 0.1, "float32", "float32"),  # the scalar rounded to float32, then float32 math
    ("float32", 2**24 + 1, "float32", "float32"),  # float conversion, then rounded to float32
    ("float32", Fraction(1, 3), "float32", "float32"),
    ("int64", -5, "int64", "float64"),
    ("int64", True, "int64", "float64"),
    ("int64", 0.1, "float64", "float64"),
    ("int64", 2**64, "float64", "float64"),  # no 64-bit integer: the float conversion
    ("int64", Fraction(1, 3), "float64", "float64"),  # no integer conversion either
]


def scalar_as(value, dtype):
    if dtype == "int64":
        return np.int64(value)
    return ELEMENT_TYPES[dtype](float(value))


@pytest.mark.parametrize("op", ARITHMETIC_OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("self_dtype, left, arith, div", REFLECTED_CASES)
def test_reflected_table(op, self_dtype, left, arith, div):
    a = arr(SELF_VALUES[self_dtype], self_dtype)
    rd = ELEMENT_TYPES[div if op is operator.truediv else arith]
    x = np.array(SELF_VALUES[self_dtype], ELEMENT_TYPES[self_dtype]).astype(rd)
    expected = numpy_op(op, scalar_as(left, rd.__name__), x)
    assert_identical(op(left, a), expected)


def test_float32_scalar_side_decides_the_dtype():
    f = arr([0.1, 2.0], "float32")
    assert_identical(f + 1.5, np.array([0.1, 2.0], np.float32).astype(np.float64) + 1.5)
    assert_identical(1.5 + f, np.array([0.1, 2.0], np.float32) + np.float32(1.5))


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda i: i + 1, [INT64_MIN, INT64_MIN + 1]),
        (lambda i: 1 + i, [INT64_MIN, INT64_MIN + 1]),
        (lambda i: i * 2, [-2, 0]),
        (lambda i: -1 * i, [-INT64_MAX, INT64_MIN]),
        (lambda i: i * -1, [-INT64_MAX, INT64_MIN]),
        (lambda i: 0 - i, [-INT64_MAX, INT64_MIN]),
        (lambda i: -i, [-INT64_MAX, INT64_MIN]),
        (lambda i: i - arr([-1, 1], "int64"), [INT64_MIN, INT64_MAX]),
        (lambda i: i + i, [-2, 0]),
    ],
)
def test_int64_wraps(expression, expected):
    i = arr([INT64_MAX, INT64_MIN], "int64")
    assert_identical(expression(i), np.array(expected, np.int64))


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: arr([1.0, -1.0, 0.0]) / 0, [INF, -INF, NAN]),
        (lambda: arr([1.0, -1.0, 0.0]) / 0.0, [INF, -INF, NAN]),
        (lambda: arr([1.0, -1.0, 0.0]) / arr([0.0, 0.0, 0.0]), [INF, -INF, NAN]),
        (lambda: arr([1, -1, 0], "int64") / 0, [INF, -INF, NAN]),
        (lambda: arr([1, -1, 0], "int64") / arr([0.0, -0.0, 0.0]), [INF, INF, NAN]),
        (lambda: 1.0 / arr([-0.0, 0.0]), [-INF, INF]),
        (lambda: 1 / arr([0, -0], "int64"), [INF, INF]),
        (lambda: arr([INF, 1e308]) - arr([INF, -1e308]), [NAN, INF]),
        (lambda: arr([0.0, -0.0]) * -1.0, [-0.0, 0.0]),
        (lambda: -1.0 * arr([0.0, -0.0]), [-0.0, 0.0]),
        (lambda: 0.0 - arr([0.0, -0.0]), [0.0, 0.0]),
        (lambda: -0.0 - arr([0.0, -0.0]), [-0.0, 0.0]),
        (lambda: arr([-0.0]) + -0.0, [-0.0]),
        (lambda: arr([-0.0]) + 0, [0.0]),
        (lambda: arr([NAN]) * 0.0, [NAN]),
    ],
)
def test_float64_special_values(expression, expected):
    assert_identical(expression(), np.array(expected))


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: arr([0.0, 1.0], "float32") / arr([0.0, -0.0], "float32"), [NAN, -INF]),
        (lambda: arr([3e38], "float32") * arr([10.0], "float32"), [INF]),
        (lambda: 1.0 / arr([-0.0], "float32"), [-INF]),
        (lambda: 1e39 * arr([1.0], "float32"), [INF]),  # the scalar overflows float32 first
        (lambda: -arr([0.0, -0.0, NAN, INF], "float32"), [-0.0, 0.0, NAN, -INF]),
    ],
)
def test_float32_special_values(expression, expected):
    assert_identical(expression(), np.array(expected, np.float32))


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([[0.0, -0.0, 1.5], [NAN, INF, -INF]], "float64"),
        ([[0.0, -0.0, 1.5], [NAN, INF, -1e30]], "float32"),
        ([[0, 5, -7], [INT64_MAX, INT64_MIN, 1]], "int64"),
        ([], "float64"),
    ],
)
def test_negation(values, dtype):
    a = arr(values, dtype)
    x = np.array(values, ELEMENT_TYPES[dtype])
    with np.errstate(over="ignore"):
        assert_identical(-a, -x)  # NumPy's int64 negation wraps as well


# ---- ** ----

POW_SELF = {
    "float64": [[0.5, 2.0, -3.0], [0.0, 10.0, 1.1]],
    "float32": [[0.5, 2.0, -3.0], [0.0, 10.0, 1.1]],
    "int64": [[2, 3, -3], [0, 10, 1]],
}
POW_FLOAT_EXPONENTS = [[2.0, 0.5, 3.0], [-1.0, 0.3, 7.5]]
POW_INT_EXPONENTS = [[2, 0, 3], [-1, 5, 7]]


def make_exponent(kind):
    """The exponent operand and its values as a flat list of Python numbers."""
    floats = [v for row in POW_FLOAT_EXPONENTS for v in row]
    ints = [v for row in POW_INT_EXPONENTS for v in row]
    f32 = [float(np.float32(v)) for v in floats]
    return {
        "float": (0.5, [0.5]),
        "negfloat": (-1.5, [-1.5]),
        "int": (3, [3]),
        "negint": (-2, [-2]),
        "bool": (True, [1]),
        "f64": (arr(POW_FLOAT_EXPONENTS), floats),
        "f32": (arr(POW_FLOAT_EXPONENTS, "float32"), f32),
        "i64": (arr(POW_INT_EXPONENTS, "int64"), ints),
        "np64": (np.array(POW_FLOAT_EXPONENTS), floats),
        "np32": (np.array(POW_FLOAT_EXPONENTS, np.float32), f32),
        "npi64": (np.array(POW_INT_EXPONENTS), ints),
        "nested": ([list(r) for r in POW_FLOAT_EXPONENTS], floats),
        # six elements in one row: paired one to one with the (2, 3) self, not broadcast
        "flat": (list(floats), floats),
        "buffer": (array.array("d", floats), floats),
    }[kind]


def c_pow(x, y, dtype):
    if dtype == "float32":
        return _libm.powf(x, y)  # ctypes rounds both arguments to float32
    return _libm.pow(float(x), float(y))


# (self dtype, exponent kind, result dtype or error). No exponent is broadcast; a scalar applies
# to every element. NumPy would give float32 ** int64 array as float64 and int64 ** int as int64.
POW_CASES = [
    ("float64", "float", "float64"),
    ("float64", "negfloat", "float64"),
    ("float64", "int", "float64"),
    ("float64", "negint", "float64"),
    ("float64", "bool", "float64"),
    ("float64", "f64", "float64"),
    ("float64", "f32", "float64"),
    ("float64", "i64", "float64"),  # an Array exponent of any element type
    ("float64", "np64", "float64"),
    ("float64", "np32", "float64"),
    ("float64", "npi64", INT_NUMPY),
    ("float64", "nested", "float64"),
    ("float64", "flat", "float64"),  # NumPy refuses to broadcast (6,) with (2, 3)
    ("float64", "buffer", "float64"),
    ("float32", "float", "float32"),
    ("float32", "negfloat", "float32"),
    ("float32", "int", "float32"),
    ("float32", "negint", "float32"),
    ("float32", "f64", "float32"),  # exponent rounded to float32; NumPy: float64
    ("float32", "f32", "float32"),
    ("float32", "i64", INT_ARRAY),
    ("float32", "np64", "float32"),
    ("float32", "np32", "float32"),
    ("float32", "npi64", INT_NUMPY),
    ("float32", "nested", "float32"),
    ("float32", "flat", "float32"),
    ("int64", "float", "float64"),
    ("int64", "int", "float64"),  # NumPy: int64
    ("int64", "negint", "float64"),  # NumPy refuses negative integer powers of integers
    ("int64", "f64", "float64"),
    ("int64", "f32", "float64"),
    ("int64", "i64", "float64"),
    ("int64", "np64", "float64"),
    ("int64", "npi64", INT_NUMPY),
    ("int64", "nested", "float64"),
    ("int64", "flat", "float64"),
]


@pytest.mark.parametrize("self_dtype, kind, outcome", POW_CASES)
def test_pow_table(self_dtype, kind, outcome):
    a = arr(POW_SELF[self_dtype], self_dtype)
    exponent, ys = make_exponent(kind)
    if isinstance(outcome, tuple):
        error, message = outcome
        with pytest.raises(error, match=exact(message)):
            a ** exponent
        return
    xs = [v for row in POW_SELF[self_dtype] for v in row]
    if len(ys) == 1:
        ys = ys * len(xs)
    expected = [c_pow(x, y, outcome) for x, y in zip(xs, ys)]
    assert_identical(a**exponent, np.array(expected, ELEMENT_TYPES[outcome]).reshape(2, 3))


@pytest.mark.parametrize("base", [2.0, 3, -2.0, 0.5, True, 2**64, Fraction(1, 2), 0.0])
@pytest.mark.parametrize("self_dtype, result", [("float64", "float64"), ("float32", "float32"), ("int64", "float64")])
def test_rpow_table(base, self_dtype, result):
    a = arr(POW_SELF[self_dtype], self_dtype)
    xs = [v for row in POW_SELF[self_dtype] for v in row]
    expected = [c_pow(float(base), x, result) for x in xs]
    assert_identical(base**a, np.array(expected, ELEMENT_TYPES[result]).reshape(2, 3))


def test_rpow_edge_values():
    assert_identical(2 ** arr([0.0, 3.0, -1.0]), np.array([1.0, 8.0, 0.5]))
    assert_identical(2 ** arr([0, 3, -1], "int64"), np.array([1.0, 8.0, 0.5]))
    assert_identical((-8.0) ** arr([1 / 3]), np.array([NAN]))
    assert_identical(0.0 ** arr([-1.0]), np.array([INF]))


@pytest.mark.parametrize(
    "base, error",
    [
        ("x", TypeError),
        ([1.0], TypeError),
        (None, TypeError),
        # neither the float nor the 64-bit integer conversion takes it
        (10**400, OverflowError),
    ],
)
def test_rpow_base_conversion_errors(base, error):
    with pytest.raises(error):
        base ** arr([1.0, 2.0])


def test_pow_modulo_is_ignored():
    a = arr([1.5, -2.0, 3.0])
    assert_identical(pow(a, 2, 5), np.array([2.25, 4.0, 9.0]))
    assert_identical(pow(2, a, 5), np.array([_libm.pow(2.0, v) for v in (1.5, -2.0, 3.0)]))
    assert_identical(pow(a, 2, INT64_MIN), np.array([2.25, 4.0, 9.0]))


@pytest.mark.parametrize("modulo", [2.5, 2**64, "m", [1]])
def test_pow_unusable_modulo_declines(modulo):
    a = arr([1.0, 2.0])
    assert a.__pow__(2, modulo) is NotImplemented
    assert a.__rpow__(2, modulo) is NotImplemented
    with pytest.raises(TypeError):
        pow(a, 2, modulo)
    with pytest.raises(TypeError):
        pow(2, a, modulo)


@pytest.mark.parametrize(
    "dtype, exponent_dtype",
    [
        ("float64", "float64"),
        ("float64", "int64"),
        ("float32", "float64"),
        ("float32", "float32"),
        ("int64", "float64"),
        ("int64", "int64"),
    ],
)
def test_pow_array_exponent_counts(dtype, exponent_dtype):
    a = arr([[1, 2, 3], [4, 5, 6]], dtype)
    fewer, more = [1, 2, 3], [1] * 7
    # a broadcastable exponent is still paired: too few elements for self's shape
    with pytest.raises(PanicException, match=exact("Storage length 3 doesn't match shape size 6")):
        a ** arr(fewer, exponent_dtype)
    with pytest.raises(PanicException, match=exact("Storage length 3 doesn't match shape size 6")):
        a ** list(fewer)
    with pytest.raises(ValueError, match=r"\b6\b.*\b7\b"):
        a ** arr(more, exponent_dtype)
    with pytest.raises(ValueError, match=r"\b6\b.*\b7\b"):
        a ** list(more)


def test_pow_exponent_of_other_shape_pairs_row_major():
    a = arr([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    e = arr([[1.0, 2.0], [0.0, 1.0], [2.0, 0.5]])
    assert_identical(a**e, np.array([[1.0, 4.0, 1.0], [4.0, 25.0, _libm.pow(6.0, 0.5)]]))
    assert_identical(a**a, np.array([[1.0, 4.0, 27.0], [256.0, 3125.0, 46656.0]]))


# ---- pairing of float32 operands ----


@pytest.mark.parametrize("op", ARITHMETIC_OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("make", [lambda v: arr(v, "float32"), lambda v: np.array(v, np.float32)], ids=["Array", "numpy"])
def test_float32_pairs_regardless_of_shape(op, make):
    a = arr([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], "float32")
    b = make([[0.5, -1.0], [2.0, 0.25], [3.0, 10.0]])
    x = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], np.float32)
    y = np.array([0.5, -1.0, 2.0, 0.25, 3.0, 10.0], np.float32).reshape(2, 3)
    # NumPy refuses (2, 3) with (3, 2); here elements pair in row-major order
    assert_identical(op(a, b), op(x, y))


@pytest.mark.parametrize("op", ARITHMETIC_OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("make", [lambda v: arr(v, "float32"), lambda v: np.array(v, np.float32)], ids=["Array", "numpy"])
def test_float32_pair_counts(op, make):
    six = arr([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], "float32")
    three = [1.0, 2.0, 3.0]
    # (2, 3) with (3,): float64 would broadcast, float32 operands are paired and run short
    with pytest.raises(PanicException, match=exact("Storage length 3 doesn't match shape size 6")):
        op(six, make(three))
    # more elements than self: refused rather than silently dropped
    with pytest.raises(ValueError, match=r"\b3\b.*\b6\b"):
        op(arr(three, "float32"), make([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
    assert_identical(
        op(arr([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), arr(three)),
        op(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), np.array(three)),
    )


# ---- broadcasting ----

BROADCAST_SHAPES = [
    ([3], [2, 3]),
    ([2, 3], [3]),
    ([3, 1], [1, 4]),
    ([2, 1, 3], [4, 1]),
    ([], [3]),
    ([3], []),
    ([], []),
    ([0], [1]),
    ([1], [0]),
    ([2, 0], [2, 0]),
    ([2, 3], [1, 2, 3]),
    ([1, 1], [5]),
]


def filled(shape, dtype, start):
    n = int(np.prod(shape, dtype=np.int64))
    values = np.arange(start, start + n).reshape(shape)
    if dtype != "int64":
        values = values * 0.75
    return values.astype(ELEMENT_TYPES[dtype])


@pytest.mark.parametrize("op", ARITHMETIC_OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "left_dtype, right_dtype, result",
    [
        ("float64", "float64", "float64"),
        ("float64", "float32", "float64"),
        ("float32", "float64", "float64"),
        ("int64", "float64", "float64"),
        ("int64", "int64", "int64"),
    ],
)
@pytest.mark.parametrize("left_shape, right_shape", BROADCAST_SHAPES)
def test_broadcasting(op, left_dtype, right_dtype, result, left_shape, right_shape):
    x = filled(left_shape, left_dtype, -2)
    y = filled(right_shape, right_dtype, 1)
    if op is operator.truediv and result == "int64":
        with pytest.raises(TypeError, match=exact(INT_ARRAY[1])):
            op(arr(x, left_dtype), arr(y, right_dtype))
        return
    got = op(arr(x, left_dtype), arr(y, right_dtype))
    rd = ELEMENT_TYPES[result]
    assert_identical(got, numpy_op(op, x.astype(rd), y.astype(rd)))


@pytest.mark.parametrize(
    "left_dtype, right_dtype",
    [("float64", "float64"), ("float32", "float64"), ("int64", "float64"), ("int64", "int64")],
)
@pytest.mark.parametrize("left_shape, right_shape", [([2, 3], [3, 2]), ([2], [3]), ([0], [2]), ([2, 3], [2])])
def test_incompatible_shapes(left_dtype, right_dtype, left_shape, right_shape):
    a = arr(filled(left_shape, left_dtype, 0), left_dtype)
    b = arr(filled(right_shape, right_dtype, 0), right_dtype)
    with pytest.raises(PanicException, match=exact("Shapes are not broadcast-compatible")):
        a + b


def test_list_operand_broadcasts_on_the_right_only():
    a = arr([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    assert_identical(a + [1, 2, 3], np.array([[2.0, 4.0, 6.0], [5.0, 7.0, 9.0]]))
    with pytest.raises(TypeError, match="must be real number, not list"):
        [1, 2, 3] + a
    with pytest.raises(TypeError, match="must be real number, not list"):
        [1, 2, 3] * arr([1, 2, 3], "int64")


@pytest.mark.parametrize(
    "a, other, expected",
    [
        # the int becomes a one-element 1-D array; NumPy keeps 0-d
        (lambda: arr(np.array(5), "int64"), 1, np.array([6], np.int64)),
        (lambda: arr(np.array(5), "int64"), True, np.array([6], np.int64)),
        (lambda: arr(np.array(5), "int64"), arr(np.array(2), "int64"), np.array(7, np.int64)),
        (lambda: arr(np.array(5), "int64"), 1.0, np.array(6.0)),
        (lambda: arr(np.array(5.0)), 1, np.array(6.0)),
        (lambda: arr(np.array(5.0), "float32"), 1, np.array(6.0)),
        (lambda: arr(np.array(5.0), "float32"), arr(np.array(1.5), "float32"), np.array(6.5, np.float32)),
    ],
)
def test_zero_dimensional_plus_scalar(a, other, expected):
    assert_identical(a() + other, expected)


# ---- declined operands ----


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a + None,
        lambda a: a + "x",
        lambda a: a - object(),
        lambda a: a * {1: 2},
        lambda a: a / "x",
        lambda a: a ** None,
        lambda a: a + 10**400,  # the float conversion of the int fails: not an operand
        lambda a: a @ 2,
        lambda a: a @ [1.0, 2.0],
        lambda a: a @ (1.0, 2.0),
        lambda a: [1.0, 2.0] @ a,  # no reflected @
        lambda a: 2.0 @ a,
        lambda a: a // 2,
        lambda a: a % 2,
        lambda a: +a,
        lambda a: abs(a),
        lambda a: ~arr([1], "int64"),
    ],
)
def test_unsupported_operands_raise_the_interpreters_type_error(call):
    with pytest.raises(TypeError, match="unsupported operand|bad operand type"):
        call(arr([1.0, 2.0]))


@pytest.mark.parametrize("method", ["__add__", "__sub__", "__mul__", "__truediv__", "__pow__", "__matmul__"])
@pytest.mark.parametrize("other", [None, "x", object()])
def test_forward_methods_return_not_implemented(method, other):
    assert getattr(arr([1.0, 2.0]), method)(other) is NotImplemented


def test_matmul_with_numpy_is_left_to_numpy():
    a = arr([[1.0, 2.0], [3.0, 4.0]])
    assert a.__matmul__(np.eye(2)) is NotImplemented
    assert not isinstance(a @ np.eye(2), Array)


@pytest.mark.parametrize(
    "left, error, pattern",
    [
        ([1, 2, 3], TypeError, "must be real number, not list"),
        (None, TypeError, "must be real number, not NoneType"),
        ("x", TypeError, "must be real number, not str"),
        (10**400, OverflowError, "too large to convert to float"),
    ],
)
@pytest.mark.parametrize("op", ARITHMETIC_OPS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
def test_reflected_conversion_error_is_raised(left, error, pattern, op, dtype):
    with pytest.raises(error, match=pattern):
        op(left, arr([1, 2, 3], dtype))


# ---- operands are never changed ----


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
def test_augmented_assignment_rebinds(dtype):
    original = arr([[1, 2, 3], [4, 5, 6]], dtype)
    a = original
    a += 1
    a -= 2
    a *= 3
    a /= 2
    a **= 2
    assert a is not original
    assert_identical(original, np.array([[1, 2, 3], [4, 5, 6]], ELEMENT_TYPES[dtype]))


def test_augmented_assignment_with_arrays():
    original = arr([1.0, 2.0, 3.0])
    other = arr([[1.0, 1.0, 1.0], [2.0, 2.0, 2.0]])
    a = original
    a += other
    assert a is not original and a.shape == [2, 3]
    m = arr([[1.0, 0.0], [0.0, 1.0]], "float32")
    k = m
    k @= arr([[2.0, 3.0], [4.0, 5.0]], "float32")
    assert k is not m
    assert_identical(original, np.array([1.0, 2.0, 3.0]))
    assert_identical(m, np.array([[1.0, 0.0], [0.0, 1.0]], np.float32))
    assert_identical(other, np.array([[1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]))


def test_numpy_operand_memory_is_only_read():
    a = arr([1.0, 2.0, 3.0])
    n = np.array([10.0, 20.0, 30.0])  # read in place by the conversion
    b = np.array([1.0, 2.0, 3.0])
    _ = a + n, a - n, a * n, a / n, a**n, arr([1, 2, 3], "int64") + b
    np.testing.assert_array_equal(n, [10.0, 20.0, 30.0])
    np.testing.assert_array_equal(b, [1.0, 2.0, 3.0])


# ---- @ ----


def matmul_reference(x, y):
    """Each output is a sum starting from -0.0, adding x(i, t) * y(t, j) for t = 0, 1, ...,
    rounded after every operation in the element type."""
    t = x.dtype.type
    x2 = x if x.ndim == 2 else x[None, :]
    y2 = y if y.ndim == 2 else y[:, None]
    m, n = x2.shape
    p = y2.shape[1]
    out = np.empty((m, p), x.dtype)
    for i in range(m):
        for j in range(p):
            s = t(-0.0)
            for k in range(n):
                s = t(s + t(x2[i, k] * y2[k, j]))
            out[i, j] = s
    if x.ndim == 1 and y.ndim == 1:
        return out.reshape(1)
    if x.ndim == 1:
        return out.reshape(p)
    if y.ndim == 1:
        return out.reshape(m)
    return out


MATMUL_SHAPES = [
    ([3], [3], [1]),  # NumPy gives a 0-d result
    ([0], [0], [1]),
    ([2, 3], [3], [2]),
    ([3], [3, 4], [4]),
    ([2, 3], [3, 4], [2, 4]),
    ([1, 1], [1, 1], [1, 1]),
    ([2, 0], [0, 3], [2, 3]),
    ([0, 3], [3, 5], [0, 5]),
    ([2, 3], [3, 0], [2, 0]),
    ([0], [0, 2], [2]),
    ([2, 0], [0], [2]),
    ([5, 7], [7, 3], [5, 3]),
]


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("left_shape, right_shape, result_shape", MATMUL_SHAPES)
def test_matmul_shapes_and_values(dtype, left_shape, right_shape, result_shape):
    rng = np.random.default_rng(sum(left_shape) * 31 + sum(right_shape))
    x = (rng.standard_normal(left_shape) * 100).astype(ELEMENT_TYPES[dtype])
    y = (rng.standard_normal(right_shape) / 3).astype(ELEMENT_TYPES[dtype])
    got = arr(x, dtype) @ arr(y, dtype)
    expected = matmul_reference(x, y)
    assert list(expected.shape) == result_shape
    assert_identical(got, expected)


def test_matmul_empty_sums_are_negative_zero():
    # a sum of products starts at -0.0; NumPy starts at +0.0
    assert_identical(arr(np.zeros(0)) @ arr(np.zeros(0)), np.array([-0.0]))
    assert_identical(arr(np.zeros((2, 0))) @ arr(np.zeros((0, 3))), np.full((2, 3), -0.0))
    assert_identical(arr([0.0, 1.0]) @ arr([-0.0, -0.0]), np.array([-0.0]))
    assert_identical(arr([[1.0, 2.0]], "float32") @ arr([-0.0, -0.0], "float32"), np.array([-0.0], np.float32))


@pytest.mark.parametrize(
    "left, right, expected",
    [
        # float64 accumulation would give 1.0
        ([1e8, 1.0, -1e8], [1.0, 1.0, 1.0], [0.0]),
        ([[1e8, 1.0, -1e8]], [[1.0], [1.0], [1.0]], [[0.0]]),
        ([1e8, 1.0, -1e8], [[1.0, 2.0], [1.0, 1.0], [1.0, 2.0]], [0.0, 0.0]),
        ([[1e8, 1.0, -1e8], [1.0, 1.0, 1.0]], [1.0, 1.0, 1.0], [0.0, 3.0]),
    ],
)
def test_float32_matmul_accumulates_in_float32(left, right, expected):
    x = np.array(left, np.float32)
    y = np.array(right, np.float32)
    got = arr(x, "float32") @ arr(y, "float32")
    assert_identical(got, matmul_reference(x, y))
    np.testing.assert_array_equal(got.to_numpy(), np.array(expected, np.float32))


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize(
    "left_shape, right_shape, message",
    [
        ([2, 3], [4, 5], "Inner dimensions must match: 3 vs 4"),
        ([2, 3], [4], "Inner dimensions must match"),
        ([3], [4, 5], "Inner dimensions must match"),
        ([3], [4], "Vectors must have same length"),
        ([], [3], "matmul requires 1D or 2D arrays"),
        ([3], [], "matmul requires 1D or 2D arrays"),
        ([], [], "matmul requires 1D or 2D arrays"),
        ([1, 2, 3], [3], "matmul requires 1D or 2D arrays"),
        ([2, 2], [2, 2, 2], "matmul requires 1D or 2D arrays"),
        # the dimension counts are checked before the lengths
        ([2, 2, 2], [5], "matmul requires 1D or 2D arrays"),
    ],
)
def test_matmul_refused_shapes(dtype, left_shape, right_shape, message):
    a = arr(np.ones(left_shape), dtype)
    b = arr(np.ones(right_shape), dtype)
    with pytest.raises(PanicException) as info:
        a @ b
    assert message in str(info.value)


@pytest.mark.parametrize(
    "left, right",
    [
        ("float32", "float64"),
        ("float64", "float32"),
        ("int64", "int64"),
        ("int64", "float64"),
        ("float64", "int64"),
        ("float32", "int64"),
    ],
)
def test_matmul_mixed_dtypes(left, right):
    with pytest.raises(TypeError, match=exact("operation not supported for non-float64 arrays")):
        arr([1, 2], left) @ arr([1, 2], right)


def test_matmul_with_itself():
    m = arr([[1.0, 2.0], [3.0, 4.0]])
    assert_identical(m @ m, np.array([[7.0, 10.0], [15.0, 22.0]]))


# ---- view operands ----


def contiguous(view):
    return arr(view.to_numpy(), view.dtype)


def views(dtype):
    """Slices of a 4 x 5 array: a stepped (2, 2), an offset (2, 2), a (1, 2) row and a (2, 1)
    column, each sharing the base's buffer."""
    base = arr(np.arange(-6, 14).reshape(4, 5) * (1 if dtype == "int64" else 0.75), dtype)
    return {
        "stepped": base[::2, 1::2],
        "offset": base[1:3, 2:4],
        "row": base[3:4, ::3],
        "column": base[1::2, 4:5],
    }


VIEW_EXPRESSIONS = {
    "add": lambda x, y: x + y,
    "sub": lambda x, y: x - y,
    "mul": lambda x, y: x * y,
    "truediv": lambda x, y: x / y,
    "pow": lambda x, y: x**y,
    "matmul": lambda x, y: x @ y,
    "neg": lambda x, y: -x,
    "scalar right": lambda x, y: x / 3 - 0.5,
    "int scalar": lambda x, y: x * 3 + 1,
    "scalar left": lambda x, y: 2.5 - x,
    "rpow": lambda x, y: 2 ** x,
}


def outcome(call):
    try:
        return call()
    except (TypeError, ValueError, PanicException) as exc:
        return type(exc)


@pytest.mark.parametrize("expression", VIEW_EXPRESSIONS, ids=str)
@pytest.mark.parametrize(
    "left_dtype, right_dtype",
    [
        ("float64", "float64"),
        ("float32", "float32"),
        ("int64", "int64"),
        ("float32", "float64"),
        ("int64", "float64"),
        ("float64", "float32"),
    ],
)
@pytest.mark.parametrize(
    "left, right",
    [("stepped", "offset"), ("offset", "stepped"), ("stepped", "row"), ("column", "offset")],
)
def test_view_operands_match_their_contiguous_copies(expression, left_dtype, right_dtype, left, right):
    f = VIEW_EXPRESSIONS[expression]
    x, y = views(left_dtype)[left], views(right_dtype)[right]
    expected = outcome(lambda: f(contiguous(x), contiguous(y)))
    got = outcome(lambda: f(x, y))
    if isinstance(expected, type):
        assert got is expected
    else:
        assert_identical(got, expected.to_numpy())


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_matmul_with_stepped_views(dtype):
    base = arr(np.arange(16.0).reshape(4, 4) - 5.5, dtype)
    v = base[::2, ::2]  # every second row and column
    c = contiguous(v)
    vec = arr([1.5, -2.0], dtype)
    mat = arr([[1.0, 2.0, 3.0], [-1.0, 0.5, 4.0]], dtype)
    left = arr([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], dtype)
    row = base[1:2, 1::2]  # (1, 2)
    col = base[::3, 2:3]  # (2, 1)
    for got, expected in [
        (v @ vec, c @ vec),
        (v @ mat, c @ mat),
        (left @ v, left @ c),
        (vec @ v, vec @ c),
        (v @ v, c @ c),
        (row @ v, contiguous(row) @ c),
        (v @ col, c @ contiguous(col)),
        (col @ row, contiguous(col) @ contiguous(row)),
    ]:
        assert_identical(got, expected.to_numpy())


@pytest.mark.parametrize("expression", VIEW_EXPRESSIONS, ids=str)
@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
def test_numpy_memory_used_in_place_is_only_read(expression, dtype):
    f = VIEW_EXPRESSIONS[expression]
    left = np.array([[1, -2], [3, 4]], ELEMENT_TYPES[dtype])
    right = np.array([[2, 5], [-1, 3]], ELEMENT_TYPES[dtype])
    x, y = ndutils.from_numpy(left), ndutils.from_numpy(right)  # both over NumPy's memory
    expected = outcome(lambda: f(arr(left, dtype), arr(right, dtype)))
    got = outcome(lambda: f(x, y))
    if isinstance(expected, type):
        assert got is expected
    else:
        assert_identical(got, expected.to_numpy())
    z = x
    z += y
    z *= 2
    z -= 1
    np.testing.assert_array_equal(left, [[1, -2], [3, 4]])
    np.testing.assert_array_equal(right, [[2, 5], [-1, 3]])
