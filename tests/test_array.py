"""The Array class: constructor, dtype names, properties, repr and class behaviour."""

import inspect
import math
import weakref
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from marrowdale._core import Array, ndutils
from support import exact

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
NAN = float("nan")
INF = float("inf")


def repr_data(a):
    """The element texts of a repr, in order."""
    text = repr(a)
    inner = text[text.index("data=[") + len("data=[") : -2]
    return inner.split(", ") if inner else []


def test_constructor_2d():
    a = Array([2, 3], [1, 2, 3, 4, 5, 6])
    assert a.dtype == "float64"
    assert a.shape == [2, 3]
    assert type(a.shape) is list
    assert a.ndim == 2
    assert len(a) == 6  # the element count; NumPy's len would be the first axis (2)
    assert a.alive is True
    assert repr(a) == "Array(dtype=float64, shape=[2, 3], data=[1.0, 2.0, 3.0, 4.0, 5.0, 6.0])"
    np.testing.assert_array_equal(
        a.to_numpy(), np.arange(1.0, 7.0).reshape(2, 3), strict=True
    )


def test_shape_is_a_fresh_list():
    a = Array([2, 3], [0] * 6)
    a.shape.append(9)
    assert a.shape == [2, 3]
    assert a.shape is not a.shape


@pytest.mark.parametrize(
    "shape, data, ndim, length, truth, text",
    [
        ([], [7], 0, 1, True, "Array(dtype=float64, shape=[], data=[7.0])"),
        # truth is by element count: NumPy would call a 0-d zero false
        ([], [0.0], 0, 1, True, "Array(dtype=float64, shape=[], data=[0.0])"),
        ([0], [], 1, 0, False, "Array(dtype=float64, shape=[0], data=[])"),
        ([2, 0, 3], [], 3, 0, False, "Array(dtype=float64, shape=[2, 0, 3], data=[])"),
        # NumPy refuses the truth of a multi-element array; here it is true when not empty
        ([3], [0, 0, 0], 1, 3, True, "Array(dtype=float64, shape=[3], data=[0.0, 0.0, 0.0])"),
        ([1, 1, 1], [5], 3, 1, True, "Array(dtype=float64, shape=[1, 1, 1], data=[5.0])"),
    ],
)
def test_small_shapes(shape, data, ndim, length, truth, text):
    a = Array(shape, data)
    assert a.shape == shape
    assert a.ndim == ndim
    assert len(a) == length
    assert bool(a) is truth
    assert repr(a) == text


def test_zero_length_axis_after_huge_axes_is_empty():
    # the element count is 0 as soon as one length is 0, however long the other axes are
    a = Array([2**30, 2**30 - 1, 0], [])
    assert a.shape == [2**30, 2**30 - 1, 0]
    assert len(a) == 0
    assert not a


@pytest.mark.parametrize(
    "shape",
    [[2**63, 0], [0, 2**64 - 1], [2**40, 2**40, 0], [2**60, 0], [2**31, 2**31, 0, 2]],
)
def test_empty_shape_beyond_the_addressable_range_is_refused(shape):
    # Nothing is allocated for an empty array, but its lengths and strides (in bytes) must still fit
    # the interpreter's sizes and the buffer protocol: such shapes are refused where they are made.
    with pytest.raises(ValueError, match="^array is too big"):
        Array(shape, [])
    with pytest.raises(ValueError, match="^array is too big"):
        ndutils.zeros(shape)


@pytest.mark.parametrize(
    "name, dtype",
    [
        (None, "float64"),
        ("float", "float64"),
        ("float64", "float64"),
        ("f64", "float64"),
        ("float32", "float32"),
        ("f32", "float32"),
        ("int", "int64"),
        ("int64", "int64"),
        ("i64", "int64"),
    ],
)
def test_dtype_names(name, dtype):
    assert Array([2], [1.5, -2.5], dtype=name).dtype == dtype
    assert Array([2], [1.5, -2.5], name).dtype == dtype
    assert Array(data=[1.5, -2.5], dtype=name, shape=[2]).dtype == dtype


@pytest.mark.parametrize(
    "name", ["double", "Float64", "FLOAT", "Int", "int32", "float16", "", " float", "float64 ", "i32"]
)
def test_unknown_dtype_name(name):
    message = f"unsupported dtype '{name}'; expected 'float', 'float32', or 'int'"
    with pytest.raises(ValueError, match=exact(message)):
        Array([1], [1.0], dtype=name)


@pytest.mark.parametrize(
    "shape, data, message",
    [
        ([2, 2], [1, 2, 3], "Data length 3 doesn't match shape [2, 2] (expected 4)"),
        ([], [], "Data length 0 doesn't match shape [] (expected 1)"),
        ([], [1, 2], "Data length 2 doesn't match shape [] (expected 1)"),
        ([0], [1], "Data length 1 doesn't match shape [0] (expected 0)"),
        ([3, 0, 2**40], [1], "Data length 1 doesn't match shape [3, 0, 1099511627776] (expected 0)"),
        # lengths are unsigned 64-bit: 2**63 is a length, not an overflow
        (
            [2**63],
            [],
            "Data length 0 doesn't match shape [9223372036854775808] (expected 9223372036854775808)",
        ),
    ],
)
def test_data_length_mismatch(shape, data, message):
    with pytest.raises(ValueError, match=exact(message)):
        Array(shape, data)


def test_length_is_checked_before_the_dtype_name():
    message = "Data length 3 doesn't match shape [2, 2] (expected 4)"
    with pytest.raises(ValueError, match=exact(message)):
        Array([2, 2], [1, 2, 3], dtype="double")


@pytest.mark.parametrize("shape", [[2**32, 2**32, 2**32], [2**63, 2], [3, 2**62, 5]])
def test_element_count_overflow_is_a_value_error(shape):
    # the element count does not fit in 64 bits; no array may come out of it
    with pytest.raises(ValueError):
        Array(shape, [])
    with pytest.raises(ValueError):
        Array(shape, [1.0])


@pytest.mark.parametrize(
    "args, kwargs, error, pattern",
    [
        (("ab", [1]), {}, TypeError, "^argument 'shape': "),
        ((3, [1]), {}, TypeError, "^argument 'shape': "),
        (([2.0], [1, 2]), {}, TypeError, "^argument 'shape': "),
        ((["2"], [1, 2]), {}, TypeError, "^argument 'shape': "),
        (([-1], []), {}, OverflowError, None),
        (([2**64], []), {}, OverflowError, None),
        (([2], [1, "x"]), {}, TypeError, "^argument 'data': "),
        (([1], "a"), {}, TypeError, "^argument 'data': "),
        (([1], 5), {}, TypeError, "^argument 'data': "),
        (([2], [1, [2]]), {}, TypeError, "^argument 'data': "),
        (([1], [None]), {}, TypeError, "^argument 'data': "),
        (([1], {1.0: 2.0}), {}, TypeError, "^argument 'data': "),
        (([1], (x for x in [1.0])), {}, TypeError, "^argument 'data': "),
        # the float conversion's own error is not a TypeError and passes unchanged
        (([1], [10**400]), {}, OverflowError, None),
        (([1], [1]), {"dtype": 3}, TypeError, "^argument 'dtype': "),
        (([1], [1]), {"dtype": b"float"}, TypeError, "^argument 'dtype': "),
        (([1], [1]), {"dtype": np.float64}, TypeError, "^argument 'dtype': "),
        # arguments are converted in signature order, before any check of the call itself
        (("ab", [1, "x"]), {"dtype": 3}, TypeError, "^argument 'shape': "),
        (([2], [1, "x"]), {"dtype": 3}, TypeError, "^argument 'data': "),
        (([2, 2], [1, 2, 3]), {"dtype": 3}, TypeError, "^argument 'dtype': "),
    ],
)
def test_argument_errors(args, kwargs, error, pattern):
    with pytest.raises(error, match=pattern):
        Array(*args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (([1],), {}),
        (([1], [1], "f64", 4), {}),
        (([1], [1]), {"typ": "f64"}),
        (([1], [1]), {"shape": [1]}),
        ((), {"data": [1]}),
    ],
)
def test_missing_or_extra_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Array(*args, **kwargs)


class _IndexOnly:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "shape, data, expected",
    [
        ((2, 2), (1, 2, 3, 4), [[1.0, 2.0], [3.0, 4.0]]),
        ([3], range(3), [0.0, 1.0, 2.0]),
        ([3], np.arange(3.0), [0.0, 1.0, 2.0]),
        ([2], [True, False], [1.0, 0.0]),
        ([2], [Fraction(1, 4), Decimal("2.5")], [0.25, 2.5]),
        ([1], [_IndexOnly()], [3.0]),
        ([1], [np.float32(0.1)], [float(np.float32(0.1))]),
        ([1], [2**70], [2.0**70]),
    ],
)
def test_data_takes_numbers_through_float_conversion(shape, data, expected):
    a = Array(shape, data)
    np.testing.assert_array_equal(a.to_numpy(), np.array(expected), strict=True)


# Expected texts for float64 elements: shortest round-trip digits, positional for magnitudes in
# [1e-4, 1e16) and zero, scientific otherwise, with a bare exponent.
F64_REPR = [
    (1.0, "1.0"),
    (0.25, "0.25"),
    (-3.5, "-3.5"),
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (NAN, "NaN"),
    (INF, "inf"),
    (-INF, "-inf"),
    (0.1, "0.1"),
    (1 / 3, "0.3333333333333333"),
    (123456789.0, "123456789.0"),
    (12345.678, "12345.678"),
    (1e15, "1000000000000000.0"),
    (9999999999999998.0, "9999999999999998.0"),
    (1e16, "1e16"),
    (-2.5e20, "-2.5e20"),
    (1e100, "1e100"),
    (1.7976931348623157e308, "1.7976931348623157e308"),
    (1e-4, "0.0001"),
    (0.00012345, "0.00012345"),
    (9.999999999999999e-05, "9.999999999999999e-5"),
    (1e-5, "1e-5"),
    (1.5e-7, "1.5e-7"),
    (-1e-7, "-1e-7"),
    (5e-324, "5e-324"),
]


@pytest.mark.parametrize("value, text", F64_REPR)
def test_repr_float64_element(value, text):
    assert repr(Array([1], [value])) == f"Array(dtype=float64, shape=[1], data=[{text}])"


F32_REPR = [
    (0.1, "0.1"),
    (0.3, "0.3"),
    (1 / 3, "0.33333334"),
    (16777217.0, "16777216.0"),  # ties go to even
    (9999999.0, "9999999.0"),
    (1e40, "inf"),  # beyond the float32 range
    (-1e40, "-inf"),
    (3.4028234663852886e38, "3.4028235e38"),
    (1e-45, "1e-45"),
    (1e16, "1e16"),
    (1.5e-7, "1.5e-7"),
    (NAN, "NaN"),
    (-0.0, "-0.0"),
]


@pytest.mark.parametrize("value, text", F32_REPR)
def test_repr_float32_element(value, text):
    a = Array([1], [value], dtype="f32")
    assert repr(a) == f"Array(dtype=float32, shape=[1], data=[{text}])"


def test_float32_elements_are_rounded_once_from_float64():
    a = Array([2], [0.1, 1e40], dtype="f32")
    np.testing.assert_array_equal(
        a.to_numpy(), np.array([np.float32(0.1), np.inf], dtype=np.float32), strict=True
    )


# float -> int64 truncates toward zero; out-of-range values saturate and NaN becomes 0, where
# NumPy's cast leaves these undefined (INT64_MIN on x86).
INT_CASES = [
    (1.9, 1),
    (-1.9, -1),
    (2.5, 2),
    (-2.5, -2),
    (0.999, 0),
    (-0.0, 0),
    (NAN, 0),
    (INF, INT64_MAX),
    (-INF, INT64_MIN),
    (1e300, INT64_MAX),
    (-1e300, INT64_MIN),
    (9.223372036854776e18, INT64_MAX),  # exactly 2**63, one past the maximum
    (-9.223372036854776e18, INT64_MIN),  # exactly -2**63, representable
    (9.223372036854775e18, 9223372036854774784),
    (1e18, 10**18),
    # data values pass through float64 first: 2**53 + 1 arrives as 2**53
    (2**53 + 1, 2**53),
]


def test_int64_conversion_of_data():
    values = [v for v, _ in INT_CASES]
    expected = [e for _, e in INT_CASES]
    a = Array([len(values)], values, dtype="int")
    assert a.dtype == "int64"
    assert memoryview(a).tolist() == expected
    assert repr(a) == f"Array(dtype=int64, shape=[{len(values)}], data=[{', '.join(map(str, expected))}])"


def test_repr_int64_from_the_docs_example():
    a = Array([3], [1.9, -1.9, 2.5], dtype="int")
    assert repr(a) == "Array(dtype=int64, shape=[3], data=[1, -1, 2])"


def _f64_text(x):
    # Python's repr has the same digits and the same positional range; only the exponent
    # (1e+16, 1.5e-07) and the NaN spelling differ.
    if math.isnan(x):
        return "NaN"
    text = repr(x)
    if "e" in text:
        mantissa, exponent = text.split("e")
        text = f"{mantissa}e{int(exponent)}"
    return text


def _f32_text(x):
    # NumPy finds the shortest float32 digits; those few digits read back exactly as a
    # float64, whose text then follows the float64 rule
    return _f64_text(float(np.format_float_scientific(np.float32(x), unique=True)))


def test_repr_float64_shortest_digits_over_many_values():
    rng = np.random.default_rng(20240611)
    bits = rng.integers(0, 2**64, size=1500, dtype=np.uint64).view(np.float64)
    scaled = rng.standard_normal(1500) * 10.0 ** rng.integers(-12, 22, size=1500)
    values = [float(v) for v in np.concatenate([bits, scaled])]
    a = Array([len(values)], values)
    assert repr_data(a) == [_f64_text(v) for v in values]


def test_repr_float32_shortest_digits_over_many_values():
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 2**32, size=1500, dtype=np.uint64).astype(np.uint32).view(np.float32)
    scaled = (rng.standard_normal(1500) * 10.0 ** rng.integers(-10, 20, size=1500)).astype(np.float32)
    candidates = [float(v) for v in np.concatenate([bits, scaled])]
    # leave out values next to the two switch points, where float32 and float64 comparisons
    # of the threshold could disagree
    values = [
        v
        for v in candidates
        if not (0.99e-4 < abs(v) < 1.01e-4 or 0.99e16 < abs(v) < 1.01e16)
    ]
    a = Array([len(values)], values, dtype="float32")
    assert repr_data(a) == [_f32_text(v) for v in values]


def test_properties_are_read_only():
    a = Array([2], [1, 2])
    for name, value in [("shape", [1, 2]), ("ndim", 1), ("dtype", "int64"), ("alive", False)]:
        with pytest.raises(AttributeError):
            setattr(a, name, value)
    with pytest.raises(AttributeError):
        del a.alive
    assert a.shape == [2] and a.dtype == "float64" and a.alive is True


def test_unhashable():
    a = Array([1], [1.0])
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}


def test_not_subclassable():
    with pytest.raises(TypeError):

        class Sub(Array):
            pass


def test_no_instance_dict_or_weakref():
    a = Array([1], [1.0])
    assert not hasattr(a, "__dict__")
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(a)


@pytest.mark.parametrize("convert", [float, int, abs, complex])
def test_builtin_number_conversions_refuse_arrays(convert):
    # there is no number slot; float() and int() then read a buffer exporter's bytes as text,
    # which fails with ValueError
    with pytest.raises((TypeError, ValueError)):
        convert(Array([], [2.0]))


def test_class_identity():
    assert Array.__name__ == "Array"
    assert Array.__qualname__ == "Array"
    assert Array.__module__ == "builtins"


def test_class_signature():
    assert Array.__text_signature__ == "(shape, data, dtype=None)"
    assert str(inspect.signature(Array)) == "(shape, data, dtype=None)"
    # the docstring is only the call signature
    assert not Array.__doc__


@pytest.mark.parametrize(
    "name, unbound, bound",
    [
        ("to_numpy", "(self, /)", "()"),
        ("__array__", "(self, /, dtype=None)", "(dtype=None)"),
        ("asarray", "(data, shape=None, dtype=None)", "(data, shape=None, dtype=None)"),
    ],
)
def test_method_signatures(name, unbound, bound):
    a = Array([1], [1.0])
    assert str(inspect.signature(getattr(Array, name))) == unbound
    assert str(inspect.signature(getattr(a, name))) == bound
