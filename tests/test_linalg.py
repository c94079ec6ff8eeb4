"""The linalg submodule: products, diagonals, QR, eigen-decomposition, Cholesky and least squares.

Where the order of the arithmetic is fixed (products, and the decompositions whose every step is
prescribed), results are compared bit for bit with small pure-Python references written in that
order; elsewhere NumPy is the oracle, with tolerances where its algorithm differs.
"""

import inspect
import math
import sys

import numpy as np
import pytest

import marrowdale._core as _core
import marrowdale._core.linalg as linalg
from marrowdale._core import Array, PanicException
from support import FLOAT_DTYPES

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

FUNCTIONS = [
    ("matmul", "(a, b)"),
    ("dot", "(a, b)"),
    ("transpose", "(a)"),
    ("cholesky", "(a)"),
    ("qr", "(a)"),
    ("eig", "(a)"),
    ("eig_with_params", "(a, max_iter=1000, tol=1e-10)"),
    ("eigvals", "(a)"),
    ("diagonal", "(a, k=None)"),
    ("outer", "(a, b)"),
    ("lstsq", "(a, b)"),
    ("weighted_lstsq", "(a, b, weights)"),
]


def arr(values, dtype="float64"):
    """An Array holding `values` (nested lists or a NumPy array)."""
    x = np.asarray(values, dtype=np.float64)
    return Array(list(x.shape), x.ravel().tolist(), dtype)


def out(result, dtype=np.float64):
    """The NumPy copy of a returned Array, after checking that it is one of the given type."""
    assert type(result) is Array
    got = result.to_numpy()
    assert got.dtype == dtype
    return got


def assert_bits_equal(got, want):
    """Equal element for element, including the sign of zeros and the place of NaNs (not their
    sign: which NaN an operation passes on is up to the compiled code, and it means nothing)."""
    got = np.asarray(got)
    want = np.asarray(want, dtype=got.dtype)
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    numbers = ~np.isnan(want)
    assert np.array_equal(np.signbit(got[numbers]), np.signbit(want[numbers])), (got, want)


def wide_range(rng, shape, dtype=np.float64):
    """Values over many orders of magnitude and both signs: any change in the order of a sum
    shows in the rounding."""
    mags = 10.0 ** rng.integers(-6, 7, size=shape)
    return (rng.standard_normal(shape) * mags).astype(dtype)


# -- pure-Python references that follow the prescribed order of operations --------------------


def matmul_reference(a, b):
    """Each output sum from -0.0, terms added in increasing inner index, in the inputs' type.
    Vectorised over the outputs only: one elementwise product and one elementwise sum per step."""
    a = np.asarray(a)
    b = np.asarray(b)
    a2 = a if a.ndim == 2 else a[np.newaxis, :]
    b2 = b if b.ndim == 2 else b[:, np.newaxis]
    acc = np.full((a2.shape[0], b2.shape[1]), -0.0, dtype=a.dtype)
    with np.errstate(invalid="ignore", over="ignore"):
        for t in range(a2.shape[1]):
            acc = acc + np.multiply.outer(a2[:, t], b2[t, :])
    if a.ndim == 1 and b.ndim == 1:
        return acc.reshape(1)
    if a.ndim == 1:
        return acc[0]
    if b.ndim == 1:
        return acc[:, 0]
    return acc


def qr_reference(a):
    """Householder QR in exactly the prescribed steps, on Python floats."""
    m, n = len(a), len(a[0]) if a else 0
    r = [[float(x) for x in row] for row in a]
    q = [[1.0 if i == j else 0.0 for j in range(m)] for i in range(m)]
    for k in range(min(m, n)):
        x = [r[k + i][k] for i in range(m - k)]
        total = -0.0
        for xi in x:
            total = total + xi * xi
        nx = math.sqrt(total)
        if nx < 1e-14:
            continue
        s = -nx if (x[0] < 0 or math.isnan(x[0])) else nx
        v = list(x)
        v[0] = v[0] + s
        total = -0.0
        for vi in v:
            total = total + vi * vi
        nv = math.sqrt(total)
        if nv < 1e-14:
            continue
        v = [vi / nv for vi in v]
        w = {}
        for j in range(k, n):
            acc = 0.0
            for i in range(m - k):
                acc = acc + v[i] * r[k + i][j]
            w[j] = acc
        for i in range(m - k):
            for j in range(k, n):
                r[k + i][j] = r[k + i][j] - (v[i] + v[i]) * w[j]
        u = []
        for row in range(m):
            acc = 0.0
            for i in range(m - k):
                acc = acc + v[i] * q[row][k + i]
            u.append(acc)
        for row in range(m):
            for i in range(m - k):
                q[row][k + i] = q[row][k + i] - (u[row] + u[row]) * v[i]
    for i in range(m):
        for j in range(min(i, n)):
            r[i][j] = 0.0
    return np.array(q, dtype=float).reshape(m, m), np.array(r, dtype=float).reshape(m, n)


def eig_reference(a, max_iter=1000, tol=1e-10):
    """Unshifted QR iteration with the prescribed stopping rule and ordering."""
    n = len(a)
    current = np.array(a, dtype=float)
    basis = np.eye(n)
    for _ in range(max_iter):
        q, r = qr_reference(current.tolist())
        current = matmul_reference(r, q)
        basis = matmul_reference(basis, q)
        off = 0.0
        for i in range(n):
            for j in range(n):
                if i != j:
                    off = off + current[i, j] * current[i, j]
        if math.sqrt(off) < tol:
            break
    d = [current[i, i] for i in range(n)]
    order = sorted(range(n), key=lambda i: -abs(d[i]))  # stable: ties keep index order
    return np.array([d[i] for i in order]), basis[:, order]


def cholesky_reference(a):
    n = len(a)
    low = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            s = 0.0
            for t in range(j):
                s = s + low[i][t] * low[j][t]
            if j == i:
                low[i][i] = math.sqrt(a[i][i] - s)
            else:
                low[i][j] = (a[i][j] - s) / low[j][j]
    return np.array(low)


def lstsq_reference(a, b):
    """x through the reference QR: c = Qᵀ·b summed from +0.0, then back substitution."""
    q, r = qr_reference(a)
    m, n = len(a), len(a[0])
    bb = np.asarray(b, dtype=float)
    b2 = bb.reshape(m, -1) if bb.ndim == 1 else bb
    p = b2.shape[1]
    c = np.zeros((m, p))
    for i in range(m):
        for j in range(p):
            acc = 0.0
            for t in range(m):
                acc = acc + q[t, i] * b2[t, j]
            c[i, j] = acc
    x = np.zeros((n, p))
    for j in range(p):
        for i in range(n - 1, -1, -1):
            s = c[i, j]
            for t in range(i + 1, n):
                s = s - x[t, j] * r[i, t]
            x[i, j] = s / r[i, i]
    return x[:, 0] if bb.ndim == 1 else x


# -- the module ------------------------------------------------------------------------------------


def test_functions_are_listed_in_order_with_text_signatures():
    assert linalg.__all__ == [name for name, _ in FUNCTIONS]
    for name, signature in FUNCTIONS:
        f = getattr(linalg, name)
        assert f.__name__ == name
        assert str(inspect.signature(f)) == signature
        assert f.__doc__ is None  # the docstring is the signature and nothing else


def test_submodule_is_bound_under_its_full_name():
    module = getattr(_core, "marrowdale._core.linalg")
    assert module is linalg is sys.modules["marrowdale._core.linalg"]
    assert not hasattr(_core, "linalg")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: linalg.matmul([1.0]), TypeError, r"matmul\(\) missing required argument 'b' \(pos 2\)"),
        (lambda: linalg.qr([[1.0]], [[1.0]]), TypeError, r"qr\(\) takes at most 1 argument \(2 given\)"),
        (lambda: linalg.outer(a=[1.0], c=[1.0]), TypeError, "unexpected keyword argument 'c'"),
        (lambda: linalg.eig_with_params([[1.0]], 10, max_iter=3), TypeError, "multiple values for argument 'max_iter'"),
    ],
)
def test_argument_binding_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_every_parameter_is_accepted_by_keyword():
    a = [[4.0, 2.0], [2.0, 3.0]]
    assert out(linalg.matmul(a=a, b=[1.0, 1.0])).tolist() == [6.0, 5.0]
    assert out(linalg.diagonal(a=a, k=1)).tolist() == [2.0]
    values, _ = linalg.eig_with_params(a=a, max_iter=0, tol=1.0)
    assert out(values).tolist() == [4.0, 3.0]
    x, _ = linalg.weighted_lstsq(a=a, b=[1.0, 2.0], weights=[1.0, 1.0])
    assert out(x).shape == (2,)


class _ToNumpyRaises:
    def __init__(self, exc):
        self.exc = exc

    def to_numpy(self, dtype):
        raise self.exc


@pytest.mark.parametrize(
    "call, error, message",
    [
        # A TypeError while taking an argument is reported under the parameter's name ...
        (lambda: linalg.matmul([1.0], _ToNumpyRaises(TypeError("boom"))), TypeError, r"^argument 'b': boom$"),
        (lambda: linalg.weighted_lstsq([[1.0]], [1.0], _ToNumpyRaises(TypeError("no"))), TypeError,
         r"^argument 'weights': no$"),
        # ... any other exception passes unchanged.
        (lambda: linalg.qr(_ToNumpyRaises(KeyError("k"))), KeyError, "k"),
        (lambda: linalg.cholesky("not an array"), ValueError, "^Expected Array, NumPy array, list, or scalar$"),
        # All array arguments are taken before any is converted: b's refusal comes first.
        (lambda: linalg.lstsq(np.ones((2, 2), dtype=np.int64), object()), ValueError, "^Expected Array"),
        # Scalar parameters are converted before the arrays.
        (lambda: linalg.diagonal(np.ones((2, 2), dtype=np.int64), k="1"), TypeError, r"^argument 'k': "),
        (lambda: linalg.eig_with_params(arr([[1]], "int64"), max_iter=-1), OverflowError, None),
        (lambda: linalg.eig_with_params([[1.0]], max_iter=None), TypeError, r"^argument 'max_iter': "),
        (lambda: linalg.eig_with_params([[1.0]], max_iter=1.5), TypeError, r"^argument 'max_iter': "),
        (lambda: linalg.eig_with_params([[1.0]], tol="small"), TypeError, r"^argument 'tol': "),
        (lambda: linalg.diagonal([[1.0]], k=2**63), OverflowError, None),
        # Conversion refusals after that are raised as they come.
        (lambda: linalg.matmul(arr([1, 2], "int64"), [1.0, 2.0]), TypeError, "^expected float array; got integer array$"),
        (lambda: linalg.lstsq([[1.0]], arr([1], "int64")), TypeError, "^expected float array; got integer array$"),
        (lambda: linalg.eigvals(np.eye(2, dtype=np.int64)), TypeError, "^expected float32 or float64 numpy array$"),
        (lambda: linalg.transpose([]), ValueError, "^Cannot create array from empty nested list$"),
    ],
)
def test_argument_conversion_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_scalar_parameters_accept_integers_and_index_objects():
    a = [[3.0, 0.0], [0.0, 5.0]]
    values, _ = linalg.eig_with_params(a, max_iter=np.int64(0), tol=1)
    assert out(values).tolist() == [5.0, 3.0]
    assert out(linalg.diagonal(a, k=np.int32(-1))).tolist() == [0.0]


# -- Array inputs, views included -------------------------------------------------------------------


def _spd(n, seed):
    g = np.random.default_rng(seed).standard_normal((n, n))
    return g @ g.T + n * np.eye(n)


VIEW_CALLS = {
    "matmul": lambda m, v: linalg.matmul(m, m),
    "matmul matrix-vector": lambda m, v: linalg.matmul(m, v),
    "matmul vector-matrix": lambda m, v: linalg.matmul(v, m),
    "dot": lambda m, v: linalg.dot(v, v),
    "outer": lambda m, v: linalg.outer(v, v),
    "transpose": lambda m, v: linalg.transpose(m),
    "diagonal": lambda m, v: linalg.diagonal(m, -1),
    "qr": lambda m, v: linalg.qr(m),
    "eig": lambda m, v: linalg.eig_with_params(m, 25),
    "eigvals": lambda m, v: linalg.eigvals(m),
    "cholesky": lambda m, v: linalg.cholesky(m),
    "lstsq": lambda m, v: linalg.lstsq(m, v),
    "weighted_lstsq": lambda m, v: linalg.weighted_lstsq(m, v, linalg.diagonal(m)),
}


# Views of an 8 x 8 matrix for everything; of a 160 x 160 one (the blocked product) for the rest.
VIEW_CASES = [(name, 8) for name in VIEW_CALLS] + [
    (name, 160) for name in VIEW_CALLS if name not in ("qr", "eig", "eigvals")
]


@pytest.mark.parametrize("name, side", VIEW_CASES)
def test_array_views_give_the_results_of_their_copies(name, side):
    call = VIEW_CALLS[name]
    x = _spd(side, side)  # principal submatrices of a positive-definite matrix are positive definite
    base = arr(x)
    vec_base = arr(np.arange(side, dtype=float) - side / 3)
    view, vec_view = base[::2, ::2], vec_base[1::2]
    copy, vec_copy = x[::2, ::2].copy(), (np.arange(side, dtype=float) - side / 3)[1::2].copy()
    got, want = call(view, vec_view), call(copy, vec_copy)
    if isinstance(want, tuple):
        for g, w in zip(got, want):
            assert_bits_equal(out(g), out(w))
    else:
        assert_bits_equal(out(got), out(want))
    assert_bits_equal(base.to_numpy(), x)  # read, never written


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_array_inputs_match_numpy_inputs(dtype):
    np_dtype = np.float64 if dtype == "float64" else np.float32
    x = np.array([[4.0, 1.0, 0.5], [1.0, 3.0, 0.25], [0.5, 0.25, 2.0]], dtype=np_dtype)
    a = arr(x, dtype)
    for f in (linalg.matmul, linalg.dot):
        assert_bits_equal(out(f(a, a), np_dtype), out(f(x, x), np_dtype))
    assert_bits_equal(out(linalg.transpose(a), np_dtype), x.T)
    assert_bits_equal(out(linalg.diagonal(a), np_dtype), np.diagonal(x))
    assert_bits_equal(out(linalg.cholesky(a)), out(linalg.cholesky(x)))
    for got, want in zip(linalg.lstsq(a, a), linalg.lstsq(x, x)):
        assert_bits_equal(out(got), out(want))


# -- matmul, dot, outer, transpose -----------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, shape",
    [
        ([1.0, 2.0, 3.0], [4.0, 5.0, 6.0], (1,)),
        (np.zeros(0), np.zeros(0), (1,)),
        ([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], [1.0, -1.0, 0.5], (2,)),
        ([1.0, 2.0, 3.0], np.arange(12.0).reshape(3, 4), (4,)),
        (np.arange(6.0).reshape(2, 3), np.arange(12.0).reshape(3, 4), (2, 4)),
        (np.zeros((2, 0)), np.zeros((0, 3)), (2, 3)),
        (np.zeros((0, 3)), np.ones((3, 5)), (0, 5)),
        (np.ones((4, 3)), np.zeros((3, 0)), (4, 0)),
        (np.zeros((60, 0)), np.zeros((0, 70)), (60, 70)),
    ],
)
def test_matmul_shapes_and_values(a, b, shape):
    got = out(linalg.matmul(a, b))
    assert got.shape == shape
    assert_bits_equal(got, matmul_reference(np.asarray(a, dtype=float), np.asarray(b, dtype=float)))


def test_empty_and_all_negative_zero_sums_are_negative_zero():
    assert_bits_equal(out(linalg.matmul(np.zeros(0), np.zeros(0))), [-0.0])
    assert_bits_equal(out(linalg.matmul(np.zeros((2, 0)), np.zeros((0, 3)))), np.full((2, 3), -0.0))
    # 0·(-1) = -0.0 in every term: the sums stay -0.0 (a sum from +0.0 would give +0.0), small and
    # large alike.
    for m, n, p in [(2, 3, 2), (64, 300, 70)]:
        got = out(linalg.matmul(np.zeros((m, n)), -np.ones((n, p))))
        assert_bits_equal(got, np.full((m, p), -0.0))


# Sizes that take the small path, and sizes that take the blocked path with partial tiles on both
# output axes and more than one slab of the inner dimension.
PRODUCT_SIZES = [(1, 1, 1), (3, 5, 2), (7, 1, 9), (6, 48, 64), (97, 64, 130), (70, 300, 90), (13, 520, 33)]


@pytest.mark.parametrize("m, n, p", PRODUCT_SIZES)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_matrix_product_sums_in_increasing_inner_order(m, n, p, dtype):
    rng = np.random.default_rng(m * 1000 + n * 10 + p)
    a = wide_range(rng, (m, n), dtype)
    b = wide_range(rng, (n, p), dtype)
    got = out(linalg.matmul(a, b), dtype)
    assert_bits_equal(got, matmul_reference(a, b))


@pytest.mark.parametrize("n", [1, 5, 301, 2000])
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_vector_products_sum_in_increasing_order(n, dtype):
    rng = np.random.default_rng(n)
    m = 11
    v = wide_range(rng, (n,), dtype)
    w = wide_range(rng, (n,), dtype)
    mat = wide_range(rng, (m, n), dtype)
    mat_t = np.ascontiguousarray(mat.T)
    assert_bits_equal(out(linalg.matmul(v, w), dtype), matmul_reference(v, w))
    assert_bits_equal(out(linalg.matmul(mat, v), dtype), matmul_reference(mat, v))
    assert_bits_equal(out(linalg.matmul(v, mat_t), dtype), matmul_reference(v, mat_t))


def test_matmul_special_values_follow_ieee():
    a = np.array([[np.inf, 1.0], [0.0, np.nan]])
    b = np.array([[0.0, 1.0], [1.0, -np.inf]])
    assert_bits_equal(out(linalg.matmul(a, b)), matmul_reference(a, b))


def test_matmul_agrees_with_numpy():
    rng = np.random.default_rng(1)
    a = rng.standard_normal((120, 80))
    b = rng.standard_normal((80, 50))
    np.testing.assert_allclose(out(linalg.matmul(a, b)), a @ b, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize(
    "a, b, dtype",
    [
        (np.ones((2, 2), np.float32), np.ones((2, 2), np.float32), np.float32),
        (arr([[1, 2], [3, 4]], "float32"), arr([[1, 0], [0, 1]], "float32"), np.float32),
        (np.ones((2, 2), np.float32), np.ones((2, 2)), np.float64),
        (arr([[1, 2], [3, 4]], "float32"), [[1.0, 0.0], [0.0, 1.0]], np.float64),
        ([1, 2], [3, 4], np.float64),
        (2.5, [1.0], None),
    ],
)
@pytest.mark.parametrize("name", ["matmul", "dot"])
def test_product_element_type(a, b, dtype, name):
    f = getattr(linalg, name)
    if dtype is None:
        with pytest.raises(PanicException, match="^matmul requires 1D or 2D arrays"):
            f(a, b)
        return
    got = out(f(a, b), dtype)
    # A float32 operand beside a float64 one is widened exactly; the product is then float64.
    wa = np.asarray(a.to_numpy() if isinstance(a, Array) else a, dtype=dtype)
    wb = np.asarray(b.to_numpy() if isinstance(b, Array) else b, dtype=dtype)
    assert_bits_equal(got, matmul_reference(wa, wb))


def test_two_lists_give_the_float64_dot_product():
    got = out(linalg.matmul([1, 2], [3, 4]))
    assert got.shape == (1,) and got[0] == 11.0


def test_float32_sums_are_accumulated_in_float32():
    # 2^24 + 1 is not a float32: in float32 the ones are lost one by one, in float64 they are kept.
    a = np.array([[2.0**24, 1.0, 1.0]], dtype=np.float32)
    b = np.ones((3, 1), dtype=np.float32)
    assert out(linalg.matmul(a, b), np.float32).tolist() == [[2.0**24]]
    assert out(linalg.matmul(a.astype(np.float64), b), np.float64).tolist() == [[2.0**24 + 2]]


@pytest.mark.parametrize(
    "a, b",
    [
        ([1.0, 2.0], [3.0, 4.0]),
        (np.arange(6.0).reshape(2, 3), np.arange(3.0)),
        (np.ones((3, 2), np.float32), np.ones((2, 2), np.float32)),
        (np.ones(3), np.ones(4)),
        (np.ones((2, 3)), np.ones((4, 5))),
        (1.0, 2.0),
    ],
)
def test_dot_is_matmul(a, b):
    def run(f):
        try:
            result = f(a, b)
        except PanicException as exc:
            return "panic", str(exc)
        return result.dtype, result.to_numpy()

    want, got = run(linalg.matmul), run(linalg.dot)
    assert got[0] == want[0]
    if want[0] == "panic":
        assert got[1] == want[1]
    else:
        assert_bits_equal(got[1], want[1])


@pytest.mark.parametrize(
    "a, b, message",
    [
        (np.ones((2, 3)), np.ones((4, 5)), r"^Inner dimensions must match: 3 vs 4"),
        (np.ones((2, 3)), np.ones(4), r"^Inner dimensions must match"),
        (np.ones(3), np.ones((4, 5)), r"^Inner dimensions must match"),
        (np.ones(3), np.ones(4), r"^Vectors must have same length"),
        (2.0, np.ones(3), r"^matmul requires 1D or 2D arrays"),
        (np.ones((2, 2, 2)), np.ones((2, 2)), r"^matmul requires 1D or 2D arrays"),
        (np.ones((2, 2)), np.ones((2, 2, 2)), r"^matmul requires 1D or 2D arrays"),
        # dimension counts are checked before lengths
        (np.ones((2, 2, 2)), np.ones(7), r"^matmul requires 1D or 2D arrays"),
    ],
)
def test_matmul_stops(a, b, message):
    with pytest.raises(PanicException, match=message):
        linalg.matmul(a, b)


def test_outer():
    got = out(linalg.outer([1.0, -2.0], [3.0, 0.5, 0.0]))
    assert_bits_equal(got, [[3.0, 0.5, 0.0], [-6.0, -1.0, -0.0]])
    assert out(linalg.outer(np.zeros(0), [1.0, 2.0, 3.0])).shape == (0, 3)
    a32 = np.array([1.1, 2.2], np.float32)
    assert_bits_equal(out(linalg.outer(a32, a32), np.float32), np.multiply.outer(a32, a32))
    assert_bits_equal(out(linalg.outer(a32, [1.0])), np.multiply.outer(a32.astype(np.float64), [1.0]))


@pytest.mark.parametrize(
    "a, b, message",
    [
        ([[1.0, 2.0]], [1.0], "^First input must be 1D"),
        ([[1.0, 2.0]], [[1.0]], "^First input must be 1D"),
        ([1.0, 2.0], [[1.0, 2.0]], "^Second input must be 1D"),
        (3.0, [1.0], "^First input must be 1D"),
    ],
)
def test_outer_stops(a, b, message):
    with pytest.raises(PanicException, match=message):
        linalg.outer(a, b)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_transpose(dtype):
    x = np.arange(6, dtype=dtype).reshape(2, 3)
    got = out(linalg.transpose(x), dtype)
    assert_bits_equal(got, x.T)
    assert out(linalg.transpose(np.zeros((0, 4)))).shape == (4, 0)
    with pytest.raises(PanicException, match="^transpose requires 2D array"):
        linalg.transpose([1.0, 2.0])


# -- diagonal --------------------------------------------------------------------------------------

M34 = np.arange(12.0).reshape(3, 4)


@pytest.mark.parametrize(
    "k, want",
    [
        (0, [0.0, 5.0, 10.0]),
        (1, [1.0, 6.0, 11.0]),
        (2, [2.0, 7.0]),
        (3, [3.0]),
        (4, []),
        (-1, [4.0, 9.0]),
        (-2, [8.0]),
        (-3, []),
        (INT64_MIN, []),  # |k| does not fit in int64: no overflow, just out of range
        (INT64_MIN + 1, []),
        (INT64_MAX, []),
    ],
)
def test_diagonal_offsets(k, want):
    got = out(linalg.diagonal(M34, k))
    assert got.tolist() == want
    if abs(k) < 10:
        assert got.tolist() == np.diagonal(M34, k).tolist()


def test_diagonal_default_is_the_main_diagonal():
    for got in (linalg.diagonal(M34), linalg.diagonal(M34, None), linalg.diagonal(M34, k=None)):
        assert out(got).tolist() == [0.0, 5.0, 10.0]


def test_diagonal_keeps_float32():
    a32 = np.arange(9, dtype=np.float32).reshape(3, 3)
    assert out(linalg.diagonal(a32), np.float32).tolist() == [0.0, 4.0, 8.0]
    empty = out(linalg.diagonal(a32, 5), np.float32)
    assert empty.shape == (0,)


@pytest.mark.parametrize("a", [[1.0, 2.0, 3.0], 4.0, np.ones((2, 2, 2))])
def test_diagonal_requires_a_matrix(a):
    with pytest.raises(ValueError, match="^diagonal requires a 2D array$"):
        linalg.diagonal(a)


# -- QR --------------------------------------------------------------------------------------------

QR_CASES = {
    "1x1": [[2.0]],
    "square": [[4.0, 1.0, -2.0], [1.0, 3.0, 0.5], [-2.0, 0.5, 5.0]],
    "negative leading": [[-3.0, 1.0], [4.0, 2.0]],
    "negative zero leading": [[-0.0, 1.0], [3.0, 4.0]],
    "tall": [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, -8.0]],
    "wide": [[1.0, 2.0, 3.0, 4.0], [-5.0, 6.0, 7.0, 0.25]],
    "zero column": [[0.0, 1.0], [0.0, 2.0], [0.0, 3.0]],
    "rank one": [[1.0, 2.0], [2.0, 4.0]],
    "tiny column": [[1e-15, 1.0], [0.0, 1.0]],
    "nan leading": [[float("nan"), 1.0], [2.0, 3.0]],
    # more rows than Q is built in at a time, and a zero column whose reflection is skipped
    "tall with skipped column": (
        np.random.default_rng(37).standard_normal((37, 5)) * [1.0, 1e3, 0.0, 1e-3, 1.0]
    ).tolist(),
}


@pytest.mark.parametrize("name", list(QR_CASES))
def test_qr_follows_the_householder_steps_exactly(name):
    a = QR_CASES[name]
    q, r = linalg.qr(a)
    want_q, want_r = qr_reference(a)
    assert_bits_equal(out(q), want_q)
    assert_bits_equal(out(r), want_r)


@pytest.mark.parametrize("shape", [(6, 6), (9, 4), (4, 9), (40, 25)])
def test_qr_against_numpy(shape):
    rng = np.random.default_rng(shape[0] * 100 + shape[1])
    a = rng.standard_normal(shape)
    result = linalg.qr(a)
    assert type(result) is tuple and len(result) == 2
    q, r = out(result[0]), out(result[1])
    m, n = shape
    assert q.shape == (m, m) and r.shape == (m, n)
    np.testing.assert_allclose(q @ r, a, atol=1e-12)
    np.testing.assert_allclose(q.T @ q, np.eye(m), atol=1e-12)
    below = np.tril(np.ones((m, n), dtype=bool), -1)
    assert_bits_equal(r[below], np.zeros(below.sum()))  # exactly +0.0 below the diagonal
    # Same factors as LAPACK's up to the sign of each reflected column.
    nq, nr = np.linalg.qr(a, mode="complete")
    k = min(m, n)
    signs = np.sign(np.diag(r)[:k]) * np.sign(np.diag(nr)[:k])
    np.testing.assert_allclose(r[:k] * signs[:, None], nr[:k], atol=1e-10)
    np.testing.assert_allclose(q[:, :k] * signs, nq[:, :k], atol=1e-10)
    # The sign rule: the diagonal entry has the sign opposite to the column's leading entry.
    assert np.sign(r[0, 0]) == -np.sign(a[0, 0])


def test_qr_worked_examples():
    q, r = linalg.qr([[2.0]])
    assert out(q).tolist() == [[-1.0]] and out(r).tolist() == [[-2.0]]
    q, r = linalg.qr(np.zeros((3, 2)))
    assert_bits_equal(out(q), np.eye(3))
    assert_bits_equal(out(r), np.zeros((3, 2)))
    q, r = linalg.qr([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    r = out(r)
    assert out(q).shape == (3, 3) and r.shape == (3, 2)
    for i, j in [(1, 0), (2, 0), (2, 1)]:
        assert r[i, j] == 0.0 and not np.signbit(r[i, j])
    q, r = linalg.qr(np.zeros((0, 3)))
    assert out(q).shape == (0, 0) and out(r).shape == (0, 3)


def test_qr_input_and_output_types():
    a32 = np.array([[1.0, 2.0], [3.0, 4.0]], np.float32)
    q, r = linalg.qr(a32)
    want_q, want_r = qr_reference(a32.astype(np.float64).tolist())
    assert_bits_equal(out(q), want_q)
    assert_bits_equal(out(r), want_r)
    with pytest.raises(ValueError, match="^QR decomposition requires a 2D matrix$"):
        linalg.qr([1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="^QR decomposition requires a 2D matrix$"):
        linalg.qr(1.0)


# -- eigen-decomposition ---------------------------------------------------------------------------


def test_eig_worked_examples():
    values, vectors = linalg.eig([[2.0, 0.0], [0.0, 3.0]])
    assert out(values).tolist() == [3.0, 2.0]
    assert_bits_equal(out(vectors), [[0.0, -1.0], [-1.0, 0.0]])  # the reflections negate V

    values, vectors = linalg.eig([[2.0, 1.0], [1.0, 2.0]])
    np.testing.assert_allclose(out(values), [3.0, 1.0], atol=1e-12, rtol=0)
    v = out(vectors)
    s = 1 / math.sqrt(2)
    np.testing.assert_allclose(np.abs(v), [[s, s], [s, s]], atol=1e-12)
    assert v[0, 0] * v[1, 0] > 0 and v[0, 1] * v[1, 1] < 0  # along (1, 1), then (1, -1)

    # equal absolute values keep their index order
    values, _ = linalg.eig([[2.0, 0.0], [0.0, -2.0]])
    assert out(values).tolist() == [2.0, -2.0]


EIG_CASES = [
    ([[4.0, 1.0, 2.0], [1.0, 3.0, 0.0], [2.0, 0.0, 1.0]], 1000, 1e-10),
    ([[4.0, 1.0, 2.0], [1.0, 3.0, 0.0], [2.0, 0.0, 1.0]], 3, 1e-10),
    ([[1.0, 2.0], [3.0, -4.0]], 1000, 1e-10),  # non-symmetric, real eigenvalues
    ([[0.0, -1.0], [1.0, 0.0]], 5, 1e-10),  # complex eigenvalues: never converges
    ([[5.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 3.0]], 1000, 1e-10),
    ([[2.0, 1.0], [1.0, 2.0]], 1000, 0.5),  # loose tolerance stops early
]


@pytest.mark.parametrize("a, max_iter, tol", EIG_CASES)
def test_eig_follows_the_iteration_exactly(a, max_iter, tol):
    values, vectors = linalg.eig_with_params(a, max_iter, tol)
    want_values, want_vectors = eig_reference(a, max_iter, tol)
    assert_bits_equal(out(values), want_values)
    assert_bits_equal(out(vectors), want_vectors)


def test_unconverged_iteration_is_returned_as_is():
    # A rotation has eigenvalues ±i: the iteration cannot converge and no error is reported; the
    # diagonal of the last iterate comes back, with V still orthogonal.
    a = np.array([[0.0, -1.0], [1.0, 0.0]])
    values, vectors = linalg.eig(a)
    v = out(vectors)
    np.testing.assert_allclose(v.T @ v, np.eye(2), atol=1e-12)
    np.testing.assert_allclose(np.diag(v.T @ a @ v), out(values), atol=1e-12)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_eig_of_symmetric_matrices_against_numpy(seed):
    rng = np.random.default_rng(seed)
    n = 6
    basis, _ = np.linalg.qr(rng.standard_normal((n, n)))
    lam = np.array([9.0, -7.0, 5.0, 3.5, -2.0, 1.0])
    a = basis @ np.diag(lam) @ basis.T
    a = (a + a.T) / 2
    values, vectors = linalg.eig(a)
    values, vectors = out(values), out(vectors)
    ref_values, ref_vectors = np.linalg.eigh(a)
    order = np.argsort(-np.abs(ref_values), kind="stable")
    np.testing.assert_allclose(values, ref_values[order], atol=1e-8)
    ref_vectors = ref_vectors[:, order]
    signs = np.sign(np.sum(vectors * ref_vectors, axis=0))
    np.testing.assert_allclose(vectors * signs, ref_vectors, atol=1e-6)
    np.testing.assert_allclose(a @ vectors, vectors * values, atol=1e-8)
    assert_bits_equal(out(linalg.eigvals(a)), values)


def test_eig_entry_points_agree():
    a = [[4.0, 1.0, 2.0], [1.0, 3.0, 0.0], [2.0, 0.0, 1.0]]
    runs = [linalg.eig(a), linalg.eig_with_params(a), linalg.eig_with_params(a, 1000, 1e-10)]
    for values, vectors in runs:
        assert_bits_equal(out(values), out(runs[0][0]))
        assert_bits_equal(out(vectors), out(runs[0][1]))
    assert_bits_equal(out(linalg.eigvals(a)), out(runs[0][0]))


def test_zero_iterations_order_the_diagonal():
    a = [[1.0, 5.0, 0.0], [2.0, -3.0, 1.0], [0.0, 4.0, 2.0]]
    values, vectors = linalg.eig_with_params(a, max_iter=0)
    assert out(values).tolist() == [-3.0, 2.0, 1.0]
    assert_bits_equal(out(vectors), np.eye(3)[:, [1, 2, 0]])
    # infinities are ordered like any other magnitude
    values, _ = linalg.eig_with_params([[1.0, 0.0, 0.0], [0.0, -np.inf, 0.0], [0.0, 0.0, 2.0]], 0)
    assert out(values).tolist() == [-np.inf, 2.0, 1.0]


@pytest.mark.parametrize("x", [7.5, -0.0, float("nan"), float("inf")])
@pytest.mark.parametrize("max_iter", [0, 1000])
def test_eig_of_one_by_one(x, max_iter):
    values, vectors = linalg.eig_with_params([[x]], max_iter=max_iter, tol=-1.0)
    assert_bits_equal(out(values), [x])
    assert_bits_equal(out(vectors), [[1.0]])


def test_eig_of_empty_matrix():
    values, vectors = linalg.eig(np.zeros((0, 0)))
    assert out(values).shape == (0,) and out(vectors).shape == (0, 0)
    assert out(linalg.eigvals(np.zeros((0, 0)))).shape == (0,)


@pytest.mark.parametrize(
    "a, message",
    [
        ([1.0, 2.0], "^Eigendecomposition requires a 2D matrix$"),
        (3.0, "^Eigendecomposition requires a 2D matrix$"),
        (np.ones((2, 3)), "^Eigendecomposition requires a square matrix$"),
    ],
)
@pytest.mark.parametrize("name", ["eig", "eig_with_params", "eigvals"])
def test_eig_errors(a, message, name):
    with pytest.raises(ValueError, match=message):
        getattr(linalg, name)(a)


@pytest.mark.parametrize(
    "a, max_iter",
    [
        ([[1.0, float("nan")], [0.0, 2.0]], 1000),
        ([[float("nan"), 0.0], [0.0, 1.0]], 0),
        # Several NaNs among ordinary values: ordering them used to be undefined behaviour of the
        # sort; it is a clean stop.
        (np.diag([1.0, np.nan, 3.0, np.nan, -2.0, np.nan, 0.5, 4.0, np.nan, 6.0, 7.0, np.nan,
                  8.0, 9.0, np.nan, 10.0, 11.0, 12.0, np.nan, 13.0]), 0),
    ],
)
def test_nan_eigenvalues_stop(a, max_iter):
    with pytest.raises(PanicException, match="NaN"):
        linalg.eig_with_params(a, max_iter)


# -- Cholesky --------------------------------------------------------------------------------------


def test_cholesky_worked_example():
    got = out(linalg.cholesky([[4.0, 2.0], [2.0, 3.0]]))
    assert_bits_equal(got, [[2.0, 0.0], [1.0, math.sqrt(2.0)]])
    # only the lower triangle and the diagonal are read
    assert_bits_equal(out(linalg.cholesky([[4.0, -99.0], [2.0, 3.0]])), got)


@pytest.mark.parametrize("n", [1, 3, 8, 30])
def test_cholesky_against_numpy_and_reference(n):
    rng = np.random.default_rng(n)
    g = rng.standard_normal((n, n))
    a = g @ g.T + n * np.eye(n)
    got = out(linalg.cholesky(a))
    np.testing.assert_allclose(got, np.linalg.cholesky(a), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(got @ got.T, a, rtol=1e-12, atol=1e-12)
    assert_bits_equal(np.triu(got, 1), np.zeros((n, n)))
    assert_bits_equal(got, cholesky_reference(a.tolist()))


@pytest.mark.parametrize(
    "a, message",
    [
        ([[1.0, 2.0], [2.0, 1.0]], "^Matrix is not positive definite$"),
        ([[0.0]], "^Matrix is not positive definite$"),
        ([[-0.0]], "^Matrix is not positive definite$"),
        ([[-1.0, 0.0], [0.0, 1.0]], "^Matrix is not positive definite$"),
        ([1.0, 2.0], "^Cholesky decomposition requires a 2D matrix$"),
        (np.ones((2, 3)), "^Cholesky decomposition requires a square matrix$"),
    ],
)
def test_cholesky_errors(a, message):
    with pytest.raises(ValueError, match=message):
        linalg.cholesky(a)


def test_cholesky_nan_pivot_is_not_caught():
    # NaN <= 0 is false: the NaN runs on into the factor instead of raising.
    for a in ([[float("nan"), 0.0], [0.0, 4.0]], [[4.0, 0.0], [float("nan"), 9.0]]):
        got = out(linalg.cholesky(a))
        assert np.isnan(got[1, 1])
        assert_bits_equal(got, cholesky_reference(a))
    assert out(linalg.cholesky(np.zeros((0, 0)))).shape == (0, 0)


# -- least squares ---------------------------------------------------------------------------------

A32 = [[1.0, 1.0], [1.0, 2.0], [1.0, 3.0]]


@pytest.mark.parametrize(
    "a, b",
    [
        (A32, [1.0, 2.0, 2.0]),
        (A32, [[1.0, 0.0, 2.0, -1.0], [2.0, 1.0, 2.0, 0.0], [2.0, 5.0, 2.0, 1.0]]),
        ([[2.0, 1.0], [1.0, 3.0]], [3.0, 5.0]),
        ([[3.0, -1.0, 0.5], [1e-3, 2.0, 1.0], [4.0, 4.0, -2.0], [0.0, 1.0, 7.0], [1.0, 0.0, 0.0]],
         [1.0, -2.0, 0.5, 3.0, 1e3]),
    ],
)
def test_lstsq_solution_and_residuals(a, b):
    x, residuals = linalg.lstsq(a, b)
    x, residuals = out(x), out(residuals)
    an, bn = np.asarray(a), np.asarray(b)
    assert x.shape == (an.shape[1],) + bn.shape[1:]
    assert residuals.shape == bn.shape
    assert_bits_equal(x, lstsq_reference(a, b))
    # the raw differences b - a·x, with this module's own product
    assert_bits_equal(residuals, bn - out(linalg.matmul(a, x)))
    np.testing.assert_allclose(x, np.linalg.lstsq(an, bn, rcond=None)[0], rtol=1e-10, atol=1e-12)


def test_lstsq_of_a_solvable_square_system_has_near_zero_residuals():
    rng = np.random.default_rng(5)
    a = rng.standard_normal((12, 12)) + 12 * np.eye(12)
    want = rng.standard_normal(12)
    x, residuals = linalg.lstsq(a, a @ want)
    np.testing.assert_allclose(out(x), want, rtol=1e-10)
    assert np.max(np.abs(out(residuals))) < 1e-12


@pytest.mark.parametrize(
    "a, b, message",
    [
        ([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]], [1.0, 2.0, 3.0], "^Matrix is rank deficient$"),
        ([[1.0, 0.0], [0.0, 0.0], [0.0, 0.0]], [[1.0], [2.0], [3.0]], "^Matrix is rank deficient$"),
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], "^Matrix must be 2D for least squares$"),
        (5.0, [1.0], "^Matrix must be 2D for least squares$"),
        (A32, np.ones((3, 1, 1)), "^b must be 1D or 2D$"),
        (A32, 1.0, "^b must be 1D or 2D$"),
        (A32, [1.0, 2.0], "^Dimension mismatch: A and b must have same number of rows$"),
        (A32, np.ones((2, 2)), "^Dimension mismatch: A and b must have same number of rows$"),
    ],
)
def test_lstsq_errors(a, b, message):
    with pytest.raises(ValueError, match=message):
        linalg.lstsq(a, b)


@pytest.mark.parametrize(
    "a, b",
    [
        ([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], [1.0, 2.0]),
        ([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], [[1.0, 0.0], [2.0, 1.0]]),
        (np.zeros((0, 2)), np.zeros(0)),
    ],
)
def test_lstsq_with_fewer_rows_than_columns_is_refused(a, b):
    # Underdetermined: back substitution would start below the last row of Qᵀ·b. NumPy returns a
    # minimum-norm solution instead; here it is a ValueError.
    with pytest.raises(ValueError, match="^Matrix must have at least as many rows as columns for least squares$"):
        linalg.lstsq(a, b)
    with pytest.raises(ValueError, match="^Matrix must have at least as many rows as columns for least squares$"):
        linalg.weighted_lstsq(a, b, np.ones(len(b)))


def test_lstsq_without_right_hand_sides_solves_nothing():
    # b of shape [m, 0]: there is no back substitution at all, so neither the row count nor the rank
    # is looked at.
    x, residuals = linalg.lstsq([[1.0, 2.0, 3.0]], np.zeros((1, 0)))
    assert out(x).shape == (3, 0) and out(residuals).shape == (1, 0)


def test_lstsq_of_empty_system():
    x, residuals = linalg.lstsq(np.zeros((0, 0)), np.zeros(0))
    assert out(x).shape == (0,) and out(residuals).shape == (0,)


# -- weighted least squares ------------------------------------------------------------------------

A42 = [[1.0, 0.5], [1.0, 1.5], [1.0, 2.0], [1.0, 4.0]]
B4 = [1.0, 2.5, 2.0, 5.0]
B42 = [[1.0, -1.0], [2.5, 0.0], [2.0, 3.0], [5.0, 1.0]]


@pytest.mark.parametrize("b", [B4, B42])
def test_unit_weights_give_lstsq(b):
    x, r = linalg.weighted_lstsq(A42, b, [1.0, 1.0, 1.0, 1.0])
    want_x, want_r = linalg.lstsq(A42, b)
    assert_bits_equal(out(x), out(want_x))
    assert_bits_equal(out(r), out(want_r))


@pytest.mark.parametrize("b", [B4, B42])
def test_weighted_lstsq_scales_rows_and_residuals(b):
    w = np.array([0.5, 2.0, 1.0, 3.0])
    x, r = linalg.weighted_lstsq(A42, b, w)
    x, r = out(x), out(r)
    bn = np.asarray(b)
    assert x.shape == (2,) + bn.shape[1:] and r.shape == bn.shape
    roots = np.sqrt(w)
    scaled_a = np.asarray(A42) * roots[:, None]
    scaled_b = bn * (roots if bn.ndim == 1 else roots[:, None])
    assert_bits_equal(x, lstsq_reference(scaled_a.tolist(), scaled_b))
    raw = bn - out(linalg.matmul(A42, x))
    assert_bits_equal(r, raw * (roots if bn.ndim == 1 else roots[:, None]))
    np.testing.assert_allclose(x, np.linalg.lstsq(scaled_a, scaled_b, rcond=None)[0], rtol=1e-10)


@pytest.mark.parametrize("zero", [0.0, -0.0])
def test_zero_weight_removes_its_row(zero):
    b = [1.0, 2.5, 100.0, 5.0]  # the outlier row gets weight 0
    x, r = linalg.weighted_lstsq(A42, b, [1.0, 1.0, zero, 1.0])
    kept = [0, 1, 3]
    want, _ = linalg.lstsq([A42[i] for i in kept], [b[i] for i in kept])
    np.testing.assert_allclose(out(x), out(want), rtol=1e-12)
    assert out(r)[2] == 0.0


def test_weighted_lstsq_leaves_its_inputs_alone():
    a = np.array(A42)
    b = np.array(B4)
    w = np.array([1.0, 4.0, 9.0, 16.0])
    copies = [a.copy(), b.copy(), w.copy()]
    linalg.weighted_lstsq(a, b, w)
    for original, copy in zip([a, b, w], copies):
        assert_bits_equal(original, copy)


@pytest.mark.parametrize(
    "a, b, w, message",
    [
        (A42, B4, [1.0, -1.0, 1.0, 1.0], "^Weights must be non-negative$"),
        (A42, B4, [[1.0, 1.0, 1.0, 1.0]], "^Weights must be 1D$"),
        (A42, B4, 1.0, "^Weights must be 1D$"),
        ([1.0, 2.0, 3.0, 4.0], B4, [1.0, 1.0, 1.0, 1.0], "^Matrix must be 2D for least squares$"),
        # A 0-d a has no rows to weight; it used to be read past its one element.
        (5.0, B4, [1.0, 1.0, 1.0, 1.0], "^Matrix must be 2D for least squares$"),
        (5.0, 1.0, [1.0], "^Matrix must be 2D for least squares$"),
        ([[1.0, 1.0], [1.0, 1.0], [1.0, 1.0], [2.0, 2.0]], B4, [1.0, 2.0, 3.0, 4.0], "^Matrix is rank deficient$"),
        (A42, np.ones((2, 4, 1)), [1.0] * 4, "^b must be 1D or 2D$"),
    ],
)
def test_weighted_lstsq_errors(a, b, w, message):
    with pytest.raises(ValueError, match=message):
        linalg.weighted_lstsq(a, b, w)


def test_weighted_lstsq_weight_count_must_match_rows():
    with pytest.raises(PanicException, match="^Storage length 3 doesn't match shape size 4"):
        linalg.weighted_lstsq(A42, B4, [1.0, 1.0, 1.0])
    # the first negative weight is reported before the count is compared
    with pytest.raises(ValueError, match="^Weights must be non-negative$"):
        linalg.weighted_lstsq(A42, B4, [1.0, -1.0, 1.0])
