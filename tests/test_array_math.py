"""Array element mathematics and reductions: abs ... sign, clip, sum, mean, var, std, median,
quantile, mode, min, max, any, all, item and tolist.

Exact results are checked bit for bit against small plain-Python references written from the
definitions in support.py (sums left to right from -0.0, the sorted copy with NaN last, the
interpolation formula); Python's float arithmetic rounds every operation on its own and `math`
calls the same C library as the native code. The float32 functions computed in float32 are checked
against the C library's float functions through ctypes. NumPy serves as an approximate oracle where
it agrees.
"""

import ctypes
import ctypes.util
import math
import struct

import numpy as np
import pytest

import marrowdale._core as _core
from marrowdale._core import Array
from support import exact, mixed_values, ref_median, ref_quantile, ref_sum, ref_var, same

PanicException = _core.PanicException
NAN = float("nan")
INF = float("inf")

ELEMENT_METHODS = ["abs", "sin", "cos", "tan", "arcsin", "arccos", "arctan", "exp", "log", "sqrt", "sign"]
FLOAT_REDUCTIONS = ["sum", "mean", "var", "std", "median", "min", "max"]


def bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def assert_same_list(got, want):
    assert len(got) == len(want)
    for i, (g, w) in enumerate(zip(got, want)):
        assert same(g, w), f"element {i}: {g!r} != {w!r}"


def f64(values, shape=None):
    values = list(values)
    return Array([len(values)] if shape is None else shape, values)


def f32(values, shape=None):
    values = list(values)
    return Array([len(values)] if shape is None else shape, values, dtype="float32")


def i64(values, shape=None):
    values = list(values)
    return Array([len(values)] if shape is None else shape, values, dtype="int64")


def as_f32(x):
    """The float64 value of the float32 nearest to x."""
    return float(np.float32(x))


# ---- the C library's float functions ----

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
C_FLOAT32 = {}
for _name, _c in [("log", "logf"), ("arccos", "acosf"), ("arcsin", "asinf"), ("arctan", "atanf")]:
    _fn = getattr(_libm, _c)
    _fn.restype = ctypes.c_float
    _fn.argtypes = [ctypes.c_float]
    C_FLOAT32[_name] = _fn


def c_function(fn):
    """fn as the C library answers it: NaN for a domain error (and -inf for log(0)), inf on
    overflow, where Python's math raises."""

    def call(x):
        try:
            return fn(x)
        except ValueError:
            return -INF if fn is math.log and x == 0 else NAN
        except OverflowError:
            return INF

    return call


FLOAT64_FUNCTIONS = {
    "abs": math.fabs,
    "sin": c_function(math.sin),
    "cos": c_function(math.cos),
    "tan": c_function(math.tan),
    "arcsin": c_function(math.asin),
    "arccos": c_function(math.acos),
    "arctan": math.atan,
    "exp": c_function(math.exp),
    "log": c_function(math.log),
    "sqrt": c_function(math.sqrt),
    "sign": lambda x: 1.0 if x > 0 else (-1.0 if x < 0 else 0.0),
}


def sample_inputs(method, seed=5, n=400):
    rng = np.random.default_rng(seed)
    if method in ("arcsin", "arccos"):
        xs = rng.uniform(-1.2, 1.2, n)
    elif method in ("log", "sqrt"):
        xs = rng.uniform(-1, 50, n)
    elif method == "exp":
        xs = rng.uniform(-30, 30, n)
    else:
        xs = rng.uniform(-50, 50, n)
    return xs.tolist() + [0.0, -0.0, INF, -INF, NAN]


@pytest.fixture
def consumed():
    """An Array whose data an index has taken (skipped until the spatial indexes are built)."""
    kdtree = getattr(_core, "KDTree", None)
    if kdtree is None:
        pytest.skip("needs KDTree.from_array to consume an Array")
    a = Array([2, 2], [1.0, 2.0, 3.0, 4.0])
    kdtree.from_array(a, preserve_array=False)
    assert a.alive is False
    return a


# ---- element functions ----


@pytest.mark.parametrize("method", ELEMENT_METHODS)
def test_float64_element_functions_match_the_c_library(method):
    xs = sample_inputs(method)
    out = getattr(f64(xs), method)()
    assert out.dtype == "float64" and out.shape == [len(xs)]
    assert_same_list(out.tolist(), [FLOAT64_FUNCTIONS[method](x) for x in xs])


@pytest.mark.parametrize("method", ["sin", "cos", "tan", "exp", "sqrt"])
def test_float32_functions_computed_in_float64_then_rounded(method):
    xs = [as_f32(x) for x in sample_inputs(method, seed=6, n=3000)]
    out = getattr(f32(xs), method)()
    assert out.dtype == "float32"
    want = [as_f32(FLOAT64_FUNCTIONS[method](x)) for x in xs]
    assert_same_list(out.tolist(), want)


@pytest.mark.parametrize("method", ["log", "arccos", "arcsin", "arctan"])
def test_float32_functions_computed_in_float32(method):
    # logf, acosf, asinf and atanf of the C library, not the float64 function rounded: the two
    # differ for some of these inputs, and the float32 one is what comes back.
    xs = [as_f32(x) for x in sample_inputs(method, seed=7, n=5000)]
    out = getattr(f32(xs), method)()
    assert out.dtype == "float32"
    want = [float(C_FLOAT32[method](x)) for x in xs]
    assert_same_list(out.tolist(), want)
    rounded = [as_f32(FLOAT64_FUNCTIONS[method](x)) for x in xs]
    assert any(not same(w, r) for w, r in zip(want, rounded)), "inputs do not tell the two apart"


@pytest.mark.parametrize("make", [f64, f32], ids=["float64", "float32"])
def test_sign_and_abs_of_zeros_and_nan(make):
    a = make([-0.0, NAN, -3.0, 2.0, 0.0, INF, -INF])
    assert_same_list(a.sign().tolist(), [0.0, 0.0, -1.0, 1.0, 0.0, 1.0, -1.0])  # every zero positive
    assert_same_list(a.abs().tolist(), [0.0, NAN, 3.0, 2.0, 0.0, INF, INF])


@pytest.mark.parametrize("shape, values", [([2, 3], [1, 2, 3, 4, 5, 6]), ([], [4.0]), ([3, 0], [])])
@pytest.mark.parametrize("make", [f64, f32], ids=["float64", "float32"])
def test_element_functions_keep_shape_and_dtype(make, shape, values):
    a = make(values, shape)
    for method in ELEMENT_METHODS:
        out = getattr(a, method)()
        assert out.shape == shape and out.dtype == a.dtype and out.alive
    assert a.tolist() == make(values, shape).tolist()  # self unchanged


@pytest.mark.parametrize("method", ELEMENT_METHODS + FLOAT_REDUCTIONS + ["any", "all"])
def test_int64_refused(method):
    with pytest.raises(TypeError, match=exact(f"{method} not supported for integer arrays")):
        getattr(i64([1, 2]), method)()


def test_int64_refused_by_clip_and_quantile_after_argument_conversion():
    a = i64([1, 2])
    with pytest.raises(TypeError, match=exact("clip not supported for integer arrays")):
        a.clip(0, 1)
    with pytest.raises(TypeError, match=exact("quantile not supported for integer arrays")):
        a.quantile(0.5)
    with pytest.raises(TypeError, match=exact("argument 'min': must be real number, not str")):
        a.clip("x", 1)
    with pytest.raises(ValueError, match=exact("Expected Array, NumPy array, list, or scalar")):
        a.quantile("x")


def test_domain_errors_give_nan_and_infinities():
    a = f64([-1.0, 0.0, 2.0, 1000.0])
    assert_same_list(a.log().tolist(), [NAN, -INF, math.log(2.0), math.log(1000.0)])
    assert_same_list(a.sqrt().tolist(), [NAN, 0.0, math.sqrt(2.0), math.sqrt(1000.0)])
    assert_same_list(a.arcsin().tolist(), [math.asin(-1.0), 0.0, NAN, NAN])
    assert a.exp().tolist()[3] == INF


# ---- clip ----


@pytest.mark.parametrize("make", [f64, f32], ids=["float64", "float32"])
def test_clip(make):
    assert_same_list(make([-1.0, NAN, 0.5, 2.0]).clip(0.0, 1.0).tolist(), [0.0, NAN, 0.5, 1.0])
    out = make([5.0, -5.0], [2, 1]).clip(min=-1, max=1)
    assert out.shape == [2, 1] and out.dtype == make([0.0]).dtype
    assert out.tolist() == [[1.0], [-1.0]]


def test_clip_float64_bounds_are_not_checked():
    # min and max are not compared: below min gives min, NaN stays, every other element gives max
    # (NumPy's clip gives max everywhere here).
    assert_same_list(f64([0.0, 1.5, 3.0, NAN]).clip(2.0, 1.0).tolist(), [2.0, 2.0, 1.0, NAN])
    # a NaN lower bound never applies
    assert f64([-1.0, 2.0]).clip(NAN, 1.0).tolist() == [-1.0, 1.0]


@pytest.mark.parametrize(
    "lo, hi, text",
    [
        (2.0, 1.0, "min = 2.0, max = 1.0"),
        (NAN, 1.0, "min = NaN, max = 1.0"),
        (0.0, NAN, "min = 0.0, max = NaN"),
        (INF, -INF, "min = inf, max = -inf"),
        (1e20, 0.1, "min = 1e20, max = 0.1"),  # shortest float32 text of each rounded bound
        (3, -7, "min = 3.0, max = -7.0"),
    ],
)
def test_clip_float32_refuses_unordered_bounds(lo, hi, text):
    with pytest.raises(PanicException, match=exact("min > max, or either was NaN. " + text)):
        f32([0.5]).clip(lo, hi)
    # only tested while there is an element to clip
    empty = f32([]).clip(lo, hi)
    assert empty.shape == [0] and empty.dtype == "float32"


def test_clip_float32_rounds_the_bounds_first():
    # 1 + 1e-10 > 1.0 as float64, but both bounds are 1.0 as float32: no refusal, and elements are
    # clipped to the float32 bounds.
    assert f32([0.5, 2.0]).clip(1.0000000001, 1.0).tolist() == [1.0, 1.0]
    assert f32([0.0, 1.0]).clip(0.1, 0.9).tolist() == [as_f32(0.1), as_f32(0.9)]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("a", 1), {}, TypeError, "argument 'min': must be real number, not str"),
        ((0, None), {}, TypeError, "argument 'max': must be real number, not NoneType"),
        ((0,), {}, TypeError, "clip() missing required argument 'max' (pos 2)"),
        ((), {"min": 0, "hi": 1}, TypeError, "clip() got an unexpected keyword argument 'hi'"),
        ((0, 1, 2), {}, TypeError, "clip() takes at most 2 arguments (3 given)"),
    ],
)
def test_clip_argument_errors(args, kwargs, error, message):
    with pytest.raises(error, match=exact(message)):
        f64([1.0]).clip(*args, **kwargs)


# ---- sums and means ----


def test_sum_adds_left_to_right_from_negative_zero():
    # Magnitudes chosen so that the order of additions changes the result: the left-to-right sum
    # is what comes back, not a pairwise or compensated one.
    rng = np.random.default_rng(3)
    xs = (rng.standard_normal(5000) * 10.0 ** rng.integers(-8, 16, 5000)).tolist()
    assert same(f64(xs).sum(), ref_sum(xs))
    assert same(f64(xs).mean(), ref_sum(xs) / len(xs))
    assert ref_sum(xs) != math.fsum(xs)  # the fixture does tell the orders apart
    assert f64([1e16, 1.0, -1e16, 1.0]).sum() == 1.0  # 1e16 + 1 rounds back to 1e16


@pytest.mark.parametrize(
    "values, total",
    [([], -0.0), ([-0.0], -0.0), ([-0.0, -0.0], -0.0), ([0.0], 0.0), ([-0.0, 0.0], 0.0), ([1.5, 2.5], 4.0)],
)
def test_sum_start_value(values, total):
    assert same(f64(values).sum(), total)
    assert same(f32(values).sum(), total)


@pytest.mark.parametrize("make", [f64, f32], ids=["float64", "float32"])
def test_reductions_of_a_zero_d_array(make):
    a = make([2.5], [])
    for name in ["sum", "mean", "median", "min", "max", "mode"]:
        assert getattr(a, name)() == 2.5, name
    assert a.var() == 0.0 and a.quantile(0.7) == 2.5 and a.quantile([0.2]).tolist() == [2.5]
    assert a.any() is True and a.all() is True


def test_float32_sum_and_mean_accumulate_in_float64():
    assert f32([1e8, 1.0, -1e8]).sum() == 1.0  # in float32 the 1.0 would be lost
    xs = [as_f32(x) for x in np.random.default_rng(4).standard_normal(3000)]
    assert same(f32(xs).sum(), ref_sum(xs))
    assert same(f32(xs).mean(), ref_sum(xs) / len(xs))


# ---- var, std, median, quantile ----


@pytest.mark.parametrize(
    "values, variance",
    [([1, 2, 3, 4], 1.25), ([7.5], 0.0), ([], NAN), ([2, 2, 2], 0.0), ([1, NAN], NAN)],
)
def test_var_divides_by_n(values, variance):
    assert same(f64(values).var(), variance)
    assert same(f64(values).std(), math.sqrt(variance))


@pytest.mark.parametrize("make", [f64, f32], ids=["float64", "float32"])
def test_var_and_std_exact_and_close_to_numpy(make):
    xs = [as_f32(x) for x in np.random.default_rng(8).standard_normal(2000) * 3 + 100]
    a = make(xs)
    assert same(a.var(), ref_var(xs))
    assert same(a.std(), math.sqrt(ref_var(xs)))
    assert a.var() == pytest.approx(np.var(np.array(xs)), rel=1e-12)


@pytest.mark.parametrize(
    "values, shape, median",
    [
        ([3, 1, 2], None, 2.0),
        ([4, 1, 3, 2], None, 2.5),
        ([1, 2, 3, 4], [2, 2], 2.5),
        ([5.0], [], 5.0),
        ([], None, NAN),
        ([-0.0, 0.0, 1.0], None, 0.0),  # the sorted copy keeps the zeros in order: -0.0, 0.0, 1.0
        ([0.0, -0.0, 1.0], None, -0.0),
        ([-0.0, -0.0], None, -0.0),
    ],
)
def test_median(values, shape, median):
    assert same(f64(values, shape).median(), median)
    assert same(f32(values, shape).median(), median)


@pytest.mark.parametrize(
    "values, q, value",
    [
        ([1, 2, 3, 4, 5], 0.25, 2.0),
        ([10, 20], 0.1, 11.0),
        ([7.0], 1.0, 7.0),
        ([1, 2, 3, 4], 0.5, 2.5),
        ([1, 2, 3, 4], 1, 4.0),  # an int level
        ([1, 2, 3, 4], 0, 1.0),
        ([1, 2, 3, 4], True, 4.0),  # a bool is an int
        ([], 0.5, NAN),
    ],
)
def test_quantile_scalar_levels(values, q, value):
    for make in (f64, f32):
        got = make(values).quantile(q)
        assert type(got) is float and same(got, value)


def test_quantile_interpolation_formula():
    # (1 - f)·lo + f·hi with two rounded products, which can differ from NumPy's lo + (hi - lo)·f
    xs = np.random.default_rng(9).standard_normal(101).tolist()
    a = f64(xs)
    for q in np.linspace(0, 1, 57).tolist() + [0.3, 1 / 3, 0.123456789]:
        assert same(a.quantile(q), ref_quantile(xs, q)), q
        assert a.quantile(q) == pytest.approx(np.quantile(xs, q), rel=1e-13, abs=1e-15)


@pytest.mark.parametrize(
    "q",
    [
        [0.5, 0.0, 1.0],
        (0.5, 0.0, 1.0),
        np.array([0.5, 0.0, 1.0]),
        np.array([[0.5], [0.0], [1.0]]),  # levels in row-major order, whatever the shape
        f64([0.5, 0.0, 1.0]),
        f32([0.5, 0.0, 1.0]),
    ],
    ids=["list", "tuple", "numpy", "numpy-2d", "Array", "Array-f32"],
)
def test_quantile_levels_in_the_order_given(q):
    out = f64([5, 1, 3]).quantile(q)
    assert isinstance(out, Array) and out.dtype == "float64" and out.shape == [3]
    assert out.tolist() == [3.0, 1.0, 5.0]


def test_quantiles_of_empty_array_and_empty_levels():
    assert_same_list(f64([]).quantile([0.1, 0.9]).tolist(), [NAN, NAN])
    assert_same_list(f32([]).quantile(np.array([0.5])).tolist(), [NAN])
    assert f64([1.0]).quantile(np.array([])).shape == [0]


@pytest.mark.parametrize("q", [1.5, -0.1, NAN, [0.5, 1.5], [NAN]])
@pytest.mark.parametrize("values", [[1, 2, 3], []], ids=["filled", "empty"])
def test_quantile_out_of_range_stops(values, q):
    with pytest.raises(PanicException, match=exact("Quantile must be between 0 and 1")):
        f64(values).quantile(q)


@pytest.mark.parametrize(
    "q, error, message",
    [
        ("0.5", ValueError, "Expected Array, NumPy array, list, or scalar"),  # not annotated
        (i64([0, 1]), TypeError, "expected float array; got integer array"),
        (np.array([0, 1]), TypeError, "expected float32 or float64 numpy array"),
    ],
)
def test_quantile_level_conversion_errors(q, error, message):
    with pytest.raises(error, match=exact(message)):
        f64([1, 2]).quantile(q)


def test_quantile_arguments():
    a = f64([1, 2, 3])
    assert a.quantile(q=0.5) == 2.0
    with pytest.raises(TypeError, match=exact("quantile() missing required argument 'q' (pos 1)")):
        a.quantile()


# ---- NaN in order statistics (the sort must tolerate it) ----


@pytest.mark.parametrize(
    "values, median",
    [
        ([NAN, 1.0, 3.0], 3.0),  # sorted copy: 1, 3, NaN
        ([1.0, NAN], NAN),
        ([2.0, NAN, 1.0, NAN], NAN),
        ([NAN], NAN),
        ([5.0, NAN, 1.0, 2.0, 9.0], 5.0),  # 1, 2, 5, 9, NaN
    ],
)
def test_median_puts_nan_last(values, median):
    # NumPy answers NaN for any NaN input; here NaN sorts after every number.
    assert same(f64(values).median(), median)


@pytest.mark.parametrize("seed", range(6))
def test_order_statistics_with_nan_zeros_and_repeats_match_the_stable_sort(seed):
    # Many equal elements, both zeros and NaNs: enough to break a sort that compares NaN with `<`
    # alone. Every answer, down to the sign of a zero, is that of the stable NaN-last sort.
    xs = mixed_values(seed, 301 + 37 * seed, nan_share=0.05 * seed)
    a = f64(xs)
    assert same(a.median(), ref_median(xs))
    levels = [0.0, 0.01, 0.25, 0.3, 0.5, 0.5001, 0.75, 0.99, 1.0]
    for q in levels:
        assert same(a.quantile(q), ref_quantile(xs, q)), q
    assert_same_list(a.quantile(levels).tolist(), [ref_quantile(xs, q) for q in levels])


def test_many_levels_at_once():
    # Beyond a few hundred positions the whole copy is sorted instead of selected.
    xs = mixed_values(11, 2000, nan_share=0.1)
    levels = np.linspace(0, 1, 700).tolist()
    assert_same_list(f64(xs).quantile(levels).tolist(), [ref_quantile(xs, q) for q in levels])


def test_order_statistics_close_to_numpy_without_nan():
    x = np.random.default_rng(12).standard_normal(10001)
    a = f64(x.tolist())
    assert a.median() == np.median(x)
    for q in (0.1, 0.5, 0.77):
        assert a.quantile(q) == pytest.approx(np.quantile(x, q), rel=1e-14)
    assert f64(x[:-1].tolist()).median() == np.median(x[:-1])


# ---- mode ----


@pytest.mark.parametrize(
    "values, mode",
    [
        ([1, 2, 2, 3, 3], 2.0),  # first of the most frequent
        ([3, 3, 2, 2, 1], 3.0),
        ([-0.0, 0.0], -0.0),  # the zeros count as one value; the first met is returned
        ([0.0, -0.0, -0.0, 5.0, 5.0], 0.0),
        ([NAN, NAN], NAN),  # NaN equals nothing: its count is 0 and the first element stays
        ([NAN, 1.0, NAN], 1.0),
        ([4.5], 4.5),
    ],
)
def test_mode(values, mode):
    assert same(f64(values).mode(), mode)
    assert same(f32(values).mode(), mode)


def test_mode_of_int64_returns_an_int():
    got = i64([2**62, 7, 2**62, 7, 7, -(2**63)]).mode()
    assert type(got) is int and got == 7
    # compared as int64, not as floats (the two are equal as float64)
    from_numpy = getattr(_core, "marrowdale._core.ndutils").from_numpy
    exact_ints = from_numpy(np.array([2**62 + 1, 2**62, 2**62], dtype=np.int64))
    assert exact_ints.mode() == 2**62


@pytest.mark.parametrize("make", [f64, f32, i64], ids=["float64", "float32", "int64"])
def test_mode_of_empty_array_stops(make):
    with pytest.raises(PanicException, match=exact("mode() called on empty array")):
        make([]).mode()


def test_mode_of_float32_is_the_widened_value():
    assert f32([0.1, 0.2, 0.1]).mode() == as_f32(0.1)


# ---- min and max ----


@pytest.mark.parametrize(
    "values, smallest, largest",
    [
        ([NAN, 1.0], 1.0, 1.0),
        ([NAN], INF, -INF),
        ([3.0, NAN, -2.0, 8.0], -2.0, 8.0),
        ([INF, -INF], -INF, INF),
        # -0.0 counts below +0.0, in either order (NumPy returns whichever zero it meets first)
        ([0.0, -0.0], -0.0, 0.0),
        ([-0.0, 0.0], -0.0, 0.0),
        ([-0.0, -0.0], -0.0, -0.0),
        ([0.0, 0.0, 1.0], 0.0, 1.0),
        ([-1.0, -0.0, 0.0], -1.0, 0.0),
    ],
)
@pytest.mark.parametrize("make", [f64, f32], ids=["float64", "float32"])
def test_min_max(make, values, smallest, largest):
    a = make(values)
    assert same(a.min(), smallest)
    assert same(a.max(), largest)


def test_min_max_of_empty_arrays_differ_by_dtype():
    assert math.isnan(f64([]).min()) and math.isnan(f64([]).max())
    assert f32([]).min() == INF and f32([]).max() == -INF


@pytest.mark.parametrize("make", [f64, f32], ids=["float64", "float32"])
@pytest.mark.parametrize("at", [0, 7, 63, 64, 130, 199])
def test_min_max_over_long_runs(make, at):
    # Long enough for the wide loop; the deciding element at various places, NaNs scattered.
    xs = [float(v) for v in np.random.default_rng(at).uniform(1, 100, 200)]
    xs[(at * 7 + 3) % 200] = NAN
    xs[(at * 13 + 5) % 200] = NAN
    xs[at] = -500.0
    assert make(xs).min() == -500.0
    xs[at] = 500.0
    assert make(xs).max() == 500.0
    assert make(xs).max() == np.nanmax(np.array(xs))
    # zeros: the minimum of non-negative data is -0.0 as soon as one -0.0 is present
    zs = [abs(x) if not math.isnan(x) else x for x in xs]
    zs[at] = 0.0
    zs[(at + 101) % 200] = -0.0
    assert same(make(zs).min(), -0.0)
    ws = [-z for z in zs]  # now the maximum is a zero: +0.0 as soon as one +0.0 is present
    assert same(make(ws).max(), 0.0)


def test_float32_min_max_compare_in_float32():
    a = f32([0.1, 0.3])
    assert a.min() == as_f32(0.1) and a.max() == as_f32(0.3)


# ---- any and all ----


@pytest.mark.parametrize(
    "values, some, every",
    [
        ([NAN], True, True),  # NaN counts as true
        ([-0.0, 1.0], True, False),
        ([0.0, -0.0], False, False),
        ([], False, True),
        ([2.0, -3.0], True, True),
    ],
)
@pytest.mark.parametrize("make", [f64, f32], ids=["float64", "float32"])
def test_any_all(make, values, some, every):
    a = make(values)
    assert a.any() is some
    assert a.all() is every


@pytest.mark.parametrize("at", [0, 63, 64, 500, 999])
def test_any_all_find_a_single_deciding_element(at):
    zeros = [0.0] * 1000
    zeros[at] = -7.0
    assert f64(zeros).any() is True and f32(zeros).any() is True
    ones = [1.0] * 1000
    ones[at] = -0.0
    assert f64(ones).all() is False and f32(ones).all() is False


# ---- item and tolist ----


@pytest.mark.parametrize(
    "make, shape, values, item",
    [
        (f64, [], [2.5], 2.5),
        (f64, [1, 1], [-0.0], -0.0),
        (f32, [1], [0.1], as_f32(0.1)),
        (i64, [1, 1, 1], [-(2**63)], -(2**63)),
    ],
)
def test_item(make, shape, values, item):
    got = make(values, shape).item()
    assert type(got) is type(item) and same(float(got), float(item)) and got == item


@pytest.mark.parametrize("shape, count", [([0], 0), ([2], 2), ([2, 3], 6), ([1, 0], 0)])
def test_item_needs_exactly_one_element(shape, count):
    n = math.prod(shape)
    with pytest.raises(
        ValueError, match=exact(f"item() can only be called on arrays with exactly one element, got {count} elements")
    ):
        f64([1.0] * n, shape).item()


@pytest.mark.parametrize(
    "shape, values, expected",
    [
        ([], [2.5], 2.5),  # a bare float
        ([1, 1], [3.0], [[3.0]]),
        ([2, 3], [1, 2, 3, 4, 5, 6], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
        ([2, 1, 2], [1, 2, 3, 4], [[[1.0, 2.0]], [[3.0, 4.0]]]),
        ([0], [], []),
        ([0, 3], [], []),
        ([2, 0], [], [[], []]),
    ],
)
def test_tolist(shape, values, expected):
    assert f64(values, shape).tolist() == expected

    def truncated(x):
        return [truncated(v) for v in x] if isinstance(x, list) else int(x)

    ints = i64(values, shape).tolist()
    assert ints == truncated(expected)
    flat = [ints] if shape == [] else ints
    while flat and isinstance(flat[0], list):
        flat = [v for row in flat for v in row]
    assert all(type(v) is int for v in flat)


def test_tolist_float32_values_are_widened_and_floats():
    got = f32([0.1, 1e-45, -0.0], [3]).tolist()
    assert_same_list(got, [as_f32(0.1), as_f32(1e-45), -0.0])
    assert all(type(v) is float for v in got)
    assert f32([7.0], []).tolist() == 7.0


def test_tolist_matches_numpy():
    x = np.random.default_rng(2).standard_normal((3, 4, 5))
    assert f64(x.ravel().tolist(), [3, 4, 5]).tolist() == x.tolist()


# ---- every method: views, argument-free calls, consumed arrays ----


def all_results(a):
    """The answers of every method of this family for an Array (errors recorded by type)."""
    out = {}
    for name in ELEMENT_METHODS + FLOAT_REDUCTIONS + ["any", "all", "mode", "tolist"]:
        try:
            value = getattr(a, name)()
        except BaseException as exc:  # the panic exception is a BaseException
            value = type(exc)
        out[name] = value.tolist() if isinstance(value, Array) else value
    out["clip"] = a.clip(-1.0, 2.0).tolist()
    out["quantile"] = a.quantile([0.0, 0.3, 1.0]).tolist()
    return out


def assert_same_results(got, want):
    assert got.keys() == want.keys()
    for key in got:
        g, w = got[key], want[key]
        if isinstance(g, float) and isinstance(w, float):
            assert same(g, w), key
        elif isinstance(g, list) and g and not isinstance(g[0], list):
            assert_same_list(g, w)
        else:
            assert g == w or repr(g) == repr(w), key


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize(
    "cut",
    [
        lambda a: a[::2],
        lambda a: a[:, 1:3],
        lambda a: a[1:3, ::3],
        lambda a: a[2:2],
    ],
    ids=["rows-stepped", "columns", "both", "empty"],
)
def test_views_answer_as_their_contiguous_copies(dtype, cut):
    base = Array([4, 6], mixed_values(21, 24, nan_share=0.1), dtype=dtype)
    try:
        view = cut(base)
    except (TypeError, NotImplementedError):
        pytest.skip("slicing not available")
    copy = Array(view.shape, [v for row in view.tolist() for v in row], dtype=dtype)
    assert_same_results(all_results(view), all_results(copy))


@pytest.mark.parametrize("name", ELEMENT_METHODS + FLOAT_REDUCTIONS + ["any", "all", "mode", "item", "tolist"])
def test_methods_without_parameters_refuse_arguments(name):
    with pytest.raises(TypeError):
        getattr(f64([1.0]), name)(1)


def test_text_signatures():
    for name in ELEMENT_METHODS + FLOAT_REDUCTIONS + ["any", "all", "mode", "item", "tolist"]:
        assert getattr(Array, name).__text_signature__ == "($self)"
    assert Array.clip.__text_signature__ == "($self, min, max)"
    assert Array.quantile.__text_signature__ == "($self, q)"


@pytest.mark.parametrize("name", ELEMENT_METHODS + FLOAT_REDUCTIONS + ["any", "all", "mode", "item", "tolist"])
def test_consumed_array_refused(consumed, name):
    with pytest.raises(RuntimeError, match=exact("Array consumed by tree, use tree.data to access the data")):
        getattr(consumed, name)()


def test_consumed_array_arguments_are_converted_first(consumed):
    with pytest.raises(RuntimeError, match="Array consumed by tree"):
        consumed.clip(0, 1)
    with pytest.raises(RuntimeError, match="Array consumed by tree"):
        consumed.quantile(0.5)
    with pytest.raises(TypeError, match=exact("argument 'min': must be real number, not str")):
        consumed.clip("x", 1)
    with pytest.raises(ValueError, match=exact("Expected Array, NumPy array, list, or scalar")):
        consumed.quantile("x")
