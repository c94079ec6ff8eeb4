"""The submodule marrowdale._core.stats: its twelve functions, their inputs and errors.

Results are checked bit for bit against plain-Python references written from the definitions (see
support.py) and against SciPy's pearsonr, spearmanr and rankdata where they agree.
"""

import array
import inspect
import math
import sys

import numpy as np
import pytest
from scipy import stats as sp

import marrowdale._core as _core
from marrowdale._core import Array
from support import exact, mixed_values, ref_median, ref_quantile, ref_sum, ref_var, same

st = getattr(_core, "marrowdale._core.stats")
PanicException = _core.PanicException
NAN = float("nan")
INF = float("inf")

FUNCTIONS = ["sum", "mean", "var", "std", "median", "max", "min", "quantile", "any", "all", "pearson", "spearman"]
ONE_INPUT = ["sum", "mean", "var", "std", "median", "max", "min", "any", "all"]


class ToNumpy:
    """An object offering its data through to_numpy(dtype)."""

    def __init__(self, values):
        self.values = values

    def to_numpy(self, dtype):
        return np.asarray(self.values, dtype=dtype)


@pytest.fixture
def consumed():
    kdtree = getattr(_core, "KDTree", None)
    if kdtree is None:
        pytest.skip("needs KDTree.from_array to consume an Array")
    a = Array([2, 2], [1.0, 2.0, 3.0, 4.0])
    kdtree.from_array(a, preserve_array=False)
    return a


# ---- the module ----


def test_module_registration():
    assert sys.modules["marrowdale._core.stats"] is st
    assert st.__name__ == "marrowdale._core.stats"
    assert st.__all__ == FUNCTIONS
    assert not hasattr(_core, "stats")
    for name in FUNCTIONS:
        fn = getattr(st, name)
        assert fn.__name__ == name and fn.__module__ == "marrowdale._core.stats"


def test_signatures():
    for name in FUNCTIONS:
        params = list(inspect.signature(getattr(st, name)).parameters)
        want = ["a", "q"] if name == "quantile" else ["a", "b"] if name in ("pearson", "spearman") else ["a"]
        assert params == want, name
        assert getattr(st, name).__text_signature__ == "(" + ", ".join(want) + ")"


@pytest.mark.parametrize("name", ONE_INPUT)
def test_arguments_bind_by_position_or_keyword(name):
    fn = getattr(st, name)
    assert same(fn(a=[1.0, 2.0, 4.0]), fn([1.0, 2.0, 4.0]))
    with pytest.raises(TypeError, match=exact(f"{name}() missing required argument 'a' (pos 1)")):
        fn()
    with pytest.raises(TypeError, match=exact(f"{name}() takes at most 1 argument (2 given)")):
        fn([1.0], [2.0])
    with pytest.raises(TypeError, match=exact(f"{name}() got an unexpected keyword argument 'x'")):
        fn(x=[1.0])


# ---- inputs ----


@pytest.mark.parametrize(
    "data",
    [
        [1, 2, 3, 4],
        (1.0, 2.0, 3.0, 4.0),
        [[1, 2], [3, 4]],
        np.array([1.0, 2.0, 3.0, 4.0]),
        np.array([[1.0, 2.0], [3.0, 4.0]], dtype=np.float32),
        np.array([1.0, 9.0, 2.0, 9.0, 3.0, 9.0, 4.0])[::2],  # not contiguous: copied
        Array([2, 2], [1, 2, 3, 4]),
        Array([4], [1, 2, 3, 4], dtype="float32"),
        array.array("d", [1, 2, 3, 4]),
        ToNumpy([1, 2, 3, 4]),
    ],
    ids=["list", "tuple", "nested", "numpy", "numpy-f32", "numpy-strided", "Array", "Array-f32", "buffer", "to_numpy"],
)
def test_any_array_like_input(data):
    assert st.sum(data) == 10.0
    assert st.mean(data) == 2.5
    assert st.var(data) == 1.25
    assert st.std(data) == math.sqrt(1.25)
    assert st.median(data) == 2.5
    assert st.max(data) == 4.0 and st.min(data) == 1.0
    assert st.any(data) is True and st.all(data) is True


@pytest.mark.parametrize("number, total", [(5, 5.0), (2.5, 2.5), (True, 1.0), (-0.0, -0.0)])
def test_a_number_is_a_zero_d_array(number, total):
    assert same(st.sum(number), total)
    assert same(st.median(number), total)
    assert st.var(number) == 0.0


def test_the_callers_objects_are_not_modified():
    x = np.array([3.0, 1.0, 2.0])
    a = Array([3], [3.0, 1.0, 2.0])
    for fn in (st.median, st.var, st.sum):
        fn(x)
        fn(a)
    assert x.tolist() == [3.0, 1.0, 2.0] and a.tolist() == [3.0, 1.0, 2.0]
    st.quantile(a, [0.5, 0.1])
    assert a.tolist() == [3.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "data, error, message",
    [
        ([], ValueError, "Cannot create array from empty nested list"),
        ("abc", ValueError, "Expected Array, NumPy array, list, or scalar"),
        (None, ValueError, "Expected Array, NumPy array, list, or scalar"),
        ([[1, 2], [3]], ValueError, "Nested lists must have consistent dimensions"),
        (Array([2], [1, 2], dtype="int64"), TypeError, "expected float array; got integer array"),
        (np.array([1, 2]), TypeError, "expected float32 or float64 numpy array"),
    ],
)
@pytest.mark.parametrize("name", ONE_INPUT)
def test_conversion_errors(name, data, error, message):
    with pytest.raises(error, match=exact(message)):
        getattr(st, name)(data)


def test_type_errors_of_recognition_carry_the_parameter_name():
    class Broken:
        def to_numpy(self, dtype):
            raise TypeError("no numbers here")

    with pytest.raises(TypeError, match=exact("argument 'a': no numbers here")):
        st.sum(Broken())
    with pytest.raises(TypeError, match=exact("argument 'b': no numbers here")):
        st.pearson([1.0, 2.0], Broken())


def test_both_inputs_are_recognised_before_either_is_converted():
    class Broken:
        def to_numpy(self, dtype):
            raise TypeError("b refused")

    # a alone would fail to convert (int64); the recognition of b fails first
    with pytest.raises(TypeError, match=exact("argument 'b': b refused")):
        st.pearson(np.array([1, 2]), Broken())
    with pytest.raises(TypeError, match=exact("expected float32 or float64 numpy array")):
        st.pearson(np.array([1, 2]), np.array([1.5, 2.5]))


def test_a_consumed_array_reads_as_its_empty_placeholder(consumed):
    assert same(st.sum(consumed), -0.0)
    assert math.isnan(st.mean(consumed))
    assert math.isnan(st.quantile(consumed, 0.5))


# ---- reductions ----


def test_sum_and_mean_add_left_to_right():
    rng = np.random.default_rng(31)
    x = rng.standard_normal(4000) * 10.0 ** rng.integers(-6, 14, 4000)
    assert same(st.sum(x), ref_sum(x.tolist()))
    assert same(st.mean(x), ref_sum(x.tolist()) / len(x))
    assert same(st.sum(np.array([])), -0.0)
    assert math.isnan(st.mean(np.array([])))


def test_var_std_median_exact():
    x = np.random.default_rng(32).standard_normal(999) * 7 - 3
    xs = x.tolist()
    assert same(st.var(x), ref_var(xs))
    assert same(st.std(x), math.sqrt(ref_var(xs)))
    assert same(st.median(x), ref_median(xs))
    assert st.var(x) == pytest.approx(np.var(x), rel=1e-12)
    assert st.median(x) == np.median(x)
    assert st.median([[1, 2], [3, 4]]) == 2.5
    for fn in (st.var, st.std, st.median):
        assert math.isnan(fn(np.array([])))


@pytest.mark.parametrize(
    "values, largest, smallest",
    [
        ([1, NAN, 3], 3.0, 1.0),
        ([NAN, NAN], -INF, INF),
        ([0.0, -0.0], 0.0, -0.0),  # -0.0 counts below +0.0
        ([-0.0, 0.0], 0.0, -0.0),
        ([-0.0, -0.0], -0.0, -0.0),
        ([INF, -INF, NAN], INF, -INF),
    ],
)
def test_max_min(values, largest, smallest):
    assert same(st.max(values), largest)
    assert same(st.min(values), smallest)


def test_max_min_of_empty_input_are_nan():
    assert math.isnan(st.max(np.array([]))) and math.isnan(st.min(np.array([])))


def test_max_min_signed_zeros_over_long_inputs():
    x = np.abs(np.random.default_rng(33).standard_normal(1000))
    x[500] = 0.0
    x[777] = -0.0
    assert same(st.min(x), -0.0)
    assert same(st.max(-x), 0.0)  # -x holds +0.0 at 777
    x[777] = 0.0
    assert same(st.min(x), 0.0)


@pytest.mark.parametrize(
    "values, some, every",
    [
        ([0, 0, NAN], True, False),
        ([1, -0.0], True, False),
        ([0.0, -0.0], False, False),
        ([3.0], True, True),
    ],
)
def test_any_all(values, some, every):
    assert st.any(values) is some
    assert st.all(values) is every


def test_any_all_of_empty_input():
    assert st.any(np.array([])) is False
    assert st.all(np.array([])) is True


# ---- quantile ----


def test_quantile_levels():
    a = Array([5], [1, 2, 3, 4, 5])
    assert st.quantile(a, 0.5) == 3.0
    assert st.quantile(a, 1) == 5.0
    got = st.quantile(a, [0.25, 0.75])
    assert isinstance(got, Array) and got.shape == [2] and got.tolist() == [2.0, 4.0]
    assert st.quantile(a, np.array([[0.0], [1.0]])).tolist() == [1.0, 5.0]
    assert st.quantile(a=a, q=0.25) == 2.0


def test_quantile_exact_with_nan_and_zeros():
    xs = mixed_values(34, 777, nan_share=0.15)
    a = Array([777], xs)
    levels = [0.0, 0.2, 0.5, 0.61, 0.9, 1.0]
    for q in levels:
        assert same(st.quantile(a, q), ref_quantile(xs, q))
    got = st.quantile(a, levels).tolist()
    assert all(same(g, ref_quantile(xs, q)) for g, q in zip(got, levels))


@pytest.mark.parametrize("q", [1.5, -1e-300, NAN, [0.5, 1.5], [NAN]])
def test_quantile_out_of_range_stops_even_when_empty(q):
    for a in (Array([3], [1, 2, 3]), Array([0], [])):
        with pytest.raises(PanicException, match=exact("Quantile must be between 0 and 1")):
            st.quantile(a, q)


@pytest.mark.parametrize(
    "a, q, error, message",
    [
        ([1, 2, 3], 0.5, TypeError, "argument 'a': expected Array, got 'list'"),
        (np.array([1.0]), 0.5, TypeError, "argument 'a': expected Array, got 'numpy.ndarray'"),
        (Array([2], [1, 2], dtype="int64"), 0.5, TypeError, "operation not supported for non-float64 arrays"),
        (Array([2], [1, 2], dtype="float32"), 0.5, TypeError, "operation not supported for non-float64 arrays"),
        # q is taken before the element type is checked
        (Array([2], [1, 2], dtype="int64"), "x", ValueError, "Expected Array, NumPy array, list, or scalar"),
        (Array([2], [1, 2]), Array([1], [0], dtype="int64"), TypeError, "expected float array; got integer array"),
    ],
)
def test_quantile_errors(a, q, error, message):
    with pytest.raises(error, match=exact(message)):
        st.quantile(a, q)


def test_quantile_of_a_view_reads_its_elements():
    base = Array([3, 4], [9, 1, 8, 2, 7, 3, 6, 4, 5, 0, 4, 11])
    try:
        view = base[:, 1:3]
    except (TypeError, NotImplementedError):
        pytest.skip("slicing not available")
    assert st.quantile(view, 0.5) == st.quantile(Array([6], [1, 8, 3, 6, 0, 4]), 0.5) == 3.5


# ---- pearson and spearman ----


@pytest.mark.parametrize(
    "a, b, r",
    [
        ([1, 2, 3], [2, 4, 6], 0.9999999999999998),  # 4 / (sqrt(8)·sqrt(2)) rounds above 4
        ([1, 1, 1], [1, 2, 3], 0.0),  # no spread
        ([1, 2, 3], [5, 5, 5], 0.0),
        ([4.0], [7.0], 0.0),
        (np.array([]), np.array([]), 0.0),
        ([1, 2, NAN], [1, 2, 3], NAN),
    ],
)
def test_pearson(a, b, r):
    assert same(st.pearson(a, b), r)


def test_pearson_close_to_scipy():
    rng = np.random.default_rng(35)
    x = rng.standard_normal(500)
    y = x * 0.3 + rng.standard_normal(500)
    assert st.pearson(x, y) == pytest.approx(sp.pearsonr(x, y).statistic, rel=1e-13)
    assert st.pearson(y, x) == pytest.approx(st.pearson(x, y), rel=1e-15)


def ref_pearson(xs, ys):
    m = len(xs)
    mx = ref_sum(xs) / m
    my = ref_sum(ys) / m
    sxy = sxx = syy = 0.0
    for x, y in zip(xs, ys):
        dx, dy = x - mx, y - my
        sxy += dx * dy
        sxx += dx * dx
        syy += dy * dy
    nx, ny = math.sqrt(sxx), math.sqrt(syy)
    return 0.0 if nx == 0 or ny == 0 else sxy / (ny * nx)


def test_pearson_exact():
    rng = np.random.default_rng(36)
    x = rng.standard_normal(300) * 1e3
    y = rng.standard_normal(300) - x
    assert same(st.pearson(x, y), ref_pearson(x.tolist(), y.tolist()))


@pytest.mark.parametrize("seed", range(4))
def test_spearman_is_pearson_of_average_ranks(seed):
    # Heavy ties, zeros of both signs (which tie): the ranks are SciPy's average ranks.
    rng = np.random.default_rng(seed)
    x = rng.integers(-5, 5, 200).astype(float)
    x[x == 0] = np.where(rng.random(int((x == 0).sum())) < 0.5, -0.0, 0.0)
    y = rng.integers(0, 30, 200).astype(float)
    assert same(st.spearman(x, y), st.pearson(sp.rankdata(x), sp.rankdata(y)))
    assert st.spearman(x, y) == pytest.approx(sp.spearmanr(x, y).statistic, rel=1e-12)


def test_spearman_cases():
    assert same(st.spearman([1, 2, 3], [1, 4, 9]), 0.9999999999999998)
    assert st.spearman([1, 2, 3], [3, 2, 1]) == pytest.approx(-1.0)
    # NaN is ranked after every number (each NaN alone), so the result stays a number where
    # SciPy's spearmanr answers NaN.
    assert same(st.spearman([1.0, NAN, 3.0], [1.0, 3.0, 2.0]), st.pearson([1, 3, 2], [1, 3, 2]))
    # several NaNs take the last ranks in their original order
    assert same(st.spearman([NAN, 1.0, NAN, 2.0], [1, 2, 3, 4]), st.pearson([3, 1, 4, 2], [1, 2, 3, 4]))


@pytest.mark.parametrize(
    "fn, a, b, message",
    [
        (st.pearson, [1, 2], [1, 2, 3], "Arrays must have same length (left: 2, right: 3)"),
        (st.pearson, [[1, 2], [3, 4]], [1, 2, 3], "Arrays must have same length (left: 4, right: 3)"),
        (st.pearson, [[1, 2], [3, 4]], [1, 2, 3, 4], "Array must be 1d (left: 2, right: 1)"),
        (st.pearson, [1, 2, 3, 4], [[1, 2], [3, 4]], "Array must be 1d (left: 2, right: 1)"),
        (st.pearson, 1.0, 2.0, "Array must be 1d (left: 0, right: 1)"),
        (st.spearman, [1, 2], [1, 2, 3], "Arrays must have same length (left: 2, right: 3)"),
        # spearman ranks each input first: the dimension comes before the length
        (st.spearman, [[1, 2], [3, 4]], [1, 2, 3], "Array must be 1d (left: 2, right: 1)"),
        (st.spearman, [1, 2, 3], [[1, 2], [3, 4]], "Array must be 1d (left: 2, right: 1)"),
    ],
)
def test_correlation_stops(fn, a, b, message):
    with pytest.raises(PanicException, match=exact(message)):
        fn(a, b)
