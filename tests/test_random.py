"""The random generator: its exact output stream, the samplers, argument handling and the
`Generator` class with the submodule marrowdale._core.random.

Exactness is checked against `Reference`, a plain-Python model of the generator: SplitMix64
seeding, xoshiro256** steps and each sampler's documented order of draws and operations. Python's
`math` calls the same C library functions (log, sqrt, sin, cos, exp, pow) as the native code, so
the two agree bit for bit. Distributions are checked with Kolmogorov-Smirnov tests against SciPy.
"""

import inspect
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

import marrowdale._core as _core
from support import CHILD_TIMEOUT, exact

random_mod = getattr(_core, "marrowdale._core.random")
Generator = _core.Generator
PanicException = _core.PanicException

MASK64 = (1 << 64) - 1
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
TWO_PI = 6.283185307179586
# SplitMix64 maps only 0 to 0, so this seed gives s1 = 0 and a first output of exactly 0: the
# first uniform is 0.0, which Box-Muller must redraw and Marsaglia-Tsang must reject.
ZERO_FIRST_SEED = (-2 * 0x9E3779B97F4A7C15) % 2**64
INF = float("inf")
NAN = float("nan")


def ln(x):
    """The C library's log, which gives -inf at 0 where math.log raises."""
    return math.log(x) if x > 0 else -INF


class Reference:
    """The generator in plain Python, step for step."""

    def __init__(self, seed):
        self.s = []
        for k in range(1, 5):
            z = (seed + k * 0x9E3779B97F4A7C15) & MASK64
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
            self.s.append(z ^ (z >> 31))

    @staticmethod
    def _rotl(x, k):
        return ((x << k) | (x >> (64 - k))) & MASK64

    def next_u64(self):
        s0, s1, s2, s3 = self.s
        result = (self._rotl((s1 * 5) & MASK64, 7) * 9) & MASK64
        t = (s1 << 17) & MASK64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = self._rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return result

    def next_f64(self):
        return (self.next_u64() >> 11) * 2.0**-53

    def nonzero_f64(self):
        u = self.next_f64()
        while u == 0.0:
            u = self.next_f64()
        return u

    def uniform(self, low, high, n):
        r = high - low
        return [low + self.next_f64() * r for _ in range(n)]

    def randint(self, low, high, n):
        r = (high - low) & MASK64
        out = []
        for _ in range(n):
            v = (low + self.next_u64() % r) & MASK64
            out.append(float(v - (1 << 64) if v >= 1 << 63 else v))
        return out

    def standard_normal(self, n):
        out = []
        while len(out) < n:
            u1 = self.nonzero_f64()
            u2 = self.nonzero_f64()
            r = math.sqrt(math.log(u1) * -2.0)
            theta = u2 * TWO_PI
            out.append(r * math.sin(theta))
            out.append(r * math.cos(theta))
        return out[:n]

    def normal(self, mu, sigma, n):
        return [z * sigma + mu for z in self.standard_normal(n)]

    def lognormal(self, mu, sigma, n):
        return [math.exp(v) for v in self.normal(mu, sigma, n)]

    def gamma_single(self, a):
        if a < 1:
            x = self.gamma_single(a + 1)
            u = self.next_f64()
            return x * math.pow(u, 1 / a)
        d = a - 1 / 3
        c = 1 / math.sqrt(9 * d)
        while True:
            u1 = self.next_f64()
            u2 = self.next_f64()
            x = math.sqrt(ln(u1) * -2.0) * math.cos(u2 * TWO_PI)
            v = c * x + 1
            if not v > 0:
                continue
            v = v * (v * v)
            u = self.next_f64()
            if u < 1 + x * (x * (x * (x * -0.0331))):
                return d * v
            if ln(u) < (x * 0.5) * x + d * ((1 - v) + ln(v)):
                return d * v

    def gamma(self, shape_param, scale, n):
        return [scale * self.gamma_single(shape_param) for _ in range(n)]

    def beta(self, alpha, beta, n):
        out = []
        for _ in range(n):
            x = self.gamma_single(alpha)
            y = self.gamma_single(beta)
            out.append(x / (x + y) if x + y > 0 else NAN)
        return out


def values(a):
    return a.to_numpy().ravel().tolist()


def twins(seed=7):
    return Generator.from_seed(seed), Generator.from_seed(seed)


def assert_same_stream(g, h, n=8):
    """The two generators are in the same state (their next outputs agree)."""
    assert values(g.uniform(0.0, 1.0, [n])) == values(h.uniform(0.0, 1.0, [n]))


# ---- the raw stream ----


def test_seed_zero_state_and_first_output():
    ref = Reference(0)
    assert ref.s == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xF88BB8A8724C81EC]
    assert ref.next_u64() == 0x99EC5F36CB75F2B4

    # uniform(0, 1) shows the top 53 bits of an output, randint(0, 2048) its low 11 bits
    top = values(random_mod.seed(0).uniform(0.0, 1.0, [1]))[0]
    low = values(random_mod.seed(0).randint(0, 2048, [1]))[0]
    assert top == (0x99EC5F36CB75F2B4 >> 11) * 2.0**-53
    assert low == 0x99EC5F36CB75F2B4 & 0x7FF


@pytest.mark.parametrize("seed", [0, 1, 42, 2**32 + 5, 2**64 - 1])
def test_raw_outputs_match_the_reference(seed):
    n = 500
    tops = values(Generator.from_seed(seed).uniform(0.0, 1.0, [n]))
    lows = values(Generator.from_seed(seed).randint(0, 2048, [n]))
    outputs = [(int(t * 2.0**53) << 11) | int(lo) for t, lo in zip(tops, lows)]
    ref = Reference(seed)
    assert outputs == [ref.next_u64() for _ in range(n)]


# ---- samplers, bit for bit ----

SAMPLER_CASES = [
    ("uniform", (-3.0, 5.0), [2, 3]),
    ("uniform", (0.25, 0.5), [9]),
    ("randint", (-5, 7), [17]),
    ("randint", (0, 1024), [16]),  # a power-of-two width
    ("randint", (INT64_MIN, INT64_MAX), [40]),  # width 2^64 - 1
    ("randint", (-(2**62), 2**62), [20]),  # width 2^63
    ("standard_normal", (), [3]),  # odd: the sine and cosine of one pair, the sine of another
    ("standard_normal", (), [4, 5]),
    ("standard_normal", (), [601]),  # spans more than one block of pairs
    ("normal", (1.5, 2.0), [7]),
    ("normal", (0.0, -1.0), [6]),
    ("lognormal", (0.1, 0.5), [5]),
    ("lognormal", (-2.0, 3.0), [2, 2]),
    ("gamma", (0.5, 2.0), [25]),  # a < 1: the a + 1 draw, then one uniform
    ("gamma", (1.0, 1.0), [25]),
    ("gamma", (3.7, 0.25), [25]),
    ("gamma", (250.0, 1.0), [25]),
    ("beta", (2.0, 3.0), [25]),
    ("beta", (0.3, 0.7), [25]),
    ("beta", (5.0, 0.5), [25]),
]


def test_zero_first_seed_starts_with_a_zero_output():
    assert Reference(ZERO_FIRST_SEED).next_u64() == 0
    assert values(Generator.from_seed(ZERO_FIRST_SEED).uniform(-1.5, 1.0, [2]))[0] == -1.5
    assert values(Generator.from_seed(ZERO_FIRST_SEED).randint(-7, 3, [2]))[0] == -7


@pytest.mark.parametrize("method, params, shape", SAMPLER_CASES)
@pytest.mark.parametrize("seed", [3, 2024, ZERO_FIRST_SEED])
def test_sampler_matches_the_reference(method, params, shape, seed):
    g = Generator.from_seed(seed)
    ref = Reference(seed)
    n = math.prod(shape)
    a = getattr(g, method)(*params, shape)
    assert a.dtype == "float64"
    assert a.shape == shape
    assert a.alive
    assert values(a) == getattr(ref, method)(*params, n)
    # the call used exactly its share of the stream
    assert values(g.uniform(0.0, 1.0, [4])) == ref.uniform(0.0, 1.0, 4)


def test_sampler_calls_chain_on_one_stream():
    g = random_mod.seed(99)
    ref = Reference(99)
    for method, params, shape in SAMPLER_CASES:
        assert values(getattr(g, method)(*params, shape)) == getattr(ref, method)(*params, math.prod(shape))


# Large normal requests draw their uniforms first and transform the pairs on the worker pool; the
# sizes straddle the point where that starts (2^14 pairs), with odd counts and a zero redraw.
POOLED_NORMAL_SIZES = [2**15 - 2, 2**15, 2**15 + 1, 3 * 2**14 + 3]


@pytest.mark.parametrize("method, params", [("standard_normal", ()), ("normal", (1.5, -2.0)), ("lognormal", (0.1, 0.5))])
@pytest.mark.parametrize("n", POOLED_NORMAL_SIZES)
@pytest.mark.parametrize("seed", [3, ZERO_FIRST_SEED])
def test_pooled_normal_draws_match_the_reference(method, params, n, seed):
    g = Generator.from_seed(seed)
    ref = Reference(seed)
    assert values(getattr(g, method)(*params, [n])) == getattr(ref, method)(*params, n)
    assert values(g.uniform(0.0, 1.0, [4])) == ref.uniform(0.0, 1.0, 4)


_NORMAL_THREAD_SCRIPT = """
import sys
import numpy as np
import marrowdale._core as core

rnd = getattr(core, "marrowdale._core.random")
out = {}
for n in (2**15 + 1, 10**6):
    g = rnd.seed(n)
    out[f"std{n}"] = g.standard_normal([n]).to_numpy()
    out[f"normal{n}"] = g.normal(-1.0, 3.0, [n]).to_numpy()
    out[f"lognormal{n}"] = g.lognormal(0.5, 0.25, [n]).to_numpy()
    out[f"next{n}"] = g.uniform(0.0, 1.0, [4]).to_numpy()
np.savez(sys.argv[1], **out)
"""


def test_normal_draws_do_not_depend_on_the_number_of_workers(tmp_path):
    def run(threads):
        env = dict(os.environ)
        env.pop("MARROWDALE_NUM_THREADS", None)
        if threads is not None:
            env["MARROWDALE_NUM_THREADS"] = str(threads)
        path = tmp_path / f"normal_{threads}.npz"
        subprocess.run([sys.executable, "-P", "-c", _NORMAL_THREAD_SCRIPT, str(path)], env=env, check=True,
                       timeout=CHILD_TIMEOUT)
        return dict(np.load(path))

    runs = [run(1), run(3), run(None)]
    for key in runs[0]:
        for other in runs[1:]:
            np.testing.assert_array_equal(runs[0][key], other[key], err_msg=key, strict=True)
    # The one-worker run equals the draws one pair at a time (the first pairs, checked here).
    head = Reference(2**15 + 1).standard_normal(1000)
    assert runs[0][f"std{2**15 + 1}"][:1000].tolist() == head


def test_normal_with_negative_sigma_mirrors_the_standard_draws():
    g, h = twins()
    assert values(g.normal(0.0, -1.0, [9])) == [-z for z in values(h.standard_normal([9]))]


# Every sampler with plain parameters; gamma and beta on both sides of a shape of 1, where their
# draws take different paths.
EACH_SAMPLER = [
    ("uniform", (0.0, 1.0)),
    ("randint", (0, 10)),
    ("standard_normal", ()),
    ("normal", (0.0, 1.0)),
    ("lognormal", (0.0, 1.0)),
    ("gamma", (0.5, 1.0)),
    ("gamma", (2.0, 1.0)),
    ("beta", (0.5, 2.0)),
    ("beta", (2.0, 2.0)),
]


@pytest.mark.parametrize("method, params", EACH_SAMPLER)
def test_empty_and_zero_dimensional_shapes(method, params):
    g, h = twins()
    # a zero length: an empty array, no draw
    empty = getattr(g, method)(*params, [2, 0])
    assert empty.shape == [2, 0]
    assert len(empty) == 0
    assert_same_stream(g, h)
    # the empty shape: a 0-d array holding one draw, the first element of a one-element draw
    scalar = getattr(g, method)(*params, [])
    assert scalar.shape == []
    assert scalar.ndim == 0
    assert values(scalar) == values(getattr(h, method)(*params, [1]))
    assert_same_stream(g, h)


# ---- the sound behaviour where the plain formulas break ----


def test_uniform_stays_below_high_when_rounding_reaches_it():
    # With low large next to the width, low + f * (high - low) rounds up to high for about half
    # of the draws (NumPy's uniform returns high there too); those become the double below high.
    low, high = 1e16, 1e16 + 2.0
    got = values(Generator.from_seed(5).uniform(low, high, [400]))
    plain = Reference(5).uniform(low, high, 400)
    below = math.nextafter(high, -INF)
    assert sum(p >= high for p in plain) > 100
    assert got == [p if p < high else below for p in plain]
    assert all(low <= v < high for v in got)


@pytest.mark.parametrize("low, high", [(0.0, INF), (-INF, 0.0), (-INF, INF), (-1e308, 1e308)])
def test_uniform_refuses_an_infinite_width(low, high):
    g, h = twins()
    with pytest.raises(PanicException, match=exact("high - low must be finite")):
        g.uniform(low, high, [3])
    assert_same_stream(g, h)


def test_beta_with_tiny_parameters_gives_no_nan():
    # For alpha = beta = 1e-3 both gamma draws underflow to 0 in about a quarter of the cases, and
    # x / (x + y) would be 0/0; the ratio is then taken from their logarithms. Elsewhere the
    # result is the plain formula's.
    n = 400
    got = values(Generator.from_seed(8).beta(1e-3, 1e-3, [n]))
    plain = Reference(8).beta(1e-3, 1e-3, n)
    undefined = [i for i, p in enumerate(plain) if math.isnan(p)]
    assert len(undefined) > n // 10
    assert all(0.0 <= v <= 1.0 for v in got)
    assert [v for v, p in zip(got, plain) if not math.isnan(p)] == [p for p in plain if not math.isnan(p)]
    # Beta(a, a) with a small piles up at both ends, about half at each
    rescued = [got[i] for i in undefined]
    assert 0.2 < sum(v > 0.5 for v in rescued) / len(rescued) < 0.8


@pytest.mark.parametrize("method, params", EACH_SAMPLER)
@pytest.mark.parametrize(
    "shape, error",
    [
        ([2**50], MemoryError),  # representable, but far past any address space
        ([2**61], MemoryError),  # the byte count overflows
        ([2**40, 2**40], ValueError),  # the element count overflows
    ],
)
def test_huge_shape_raises_instead_of_aborting(method, params, shape, error):
    g, h = twins()
    with pytest.raises(error):
        getattr(g, method)(*params, shape)
    assert_same_stream(g, h)


# ---- argument handling ----

PANIC_CASES = [
    ("uniform", (1.0, 1.0), "low must be less than high"),
    ("uniform", (2.0, 1.0), "low must be less than high"),
    ("uniform", (NAN, 1.0), "low must be less than high"),
    ("uniform", (0.0, NAN), "low must be less than high"),
    ("randint", (5, 5), "low must be less than high"),
    ("randint", (6, 5), "low must be less than high"),
    ("randint", (INT64_MAX, INT64_MIN), "low must be less than high"),
    ("gamma", (0.0, 1.0), "shape parameter must be positive"),
    ("gamma", (0.0, 0.0), "shape parameter must be positive"),  # checked before the scale
    ("gamma", (-1.0, 1.0), "shape parameter must be positive"),
    ("gamma", (NAN, 1.0), "shape parameter must be positive"),
    ("gamma", (1.0, 0.0), "scale must be positive"),
    ("gamma", (1.0, NAN), "scale must be positive"),
    ("beta", (0.0, 1.0), "alpha must be positive"),
    ("beta", (0.0, 0.0), "alpha must be positive"),  # checked before beta
    ("beta", (NAN, 1.0), "alpha must be positive"),
    ("beta", (1.0, 0.0), "beta must be positive"),
    ("beta", (1.0, -INF), "beta must be positive"),
]


@pytest.mark.parametrize("method, params, message", PANIC_CASES)
def test_parameter_stops_leave_the_generator_unchanged(method, params, message, capfd):
    g, h = twins()
    with pytest.raises(PanicException, match=exact(message)):
        getattr(g, method)(*params, [3])
    assert message in capfd.readouterr().err  # the panic report
    assert_same_stream(g, h)


CONVERSION_CASES = [
    ("uniform", ("a", 1.0, [3]), {}, TypeError, "argument 'low': must be real number, not str"),
    ("uniform", (0.0, None, [3]), {}, TypeError, "argument 'high': must be real number, not NoneType"),
    ("normal", (0.0, 1.0, "ab"), {}, TypeError, "argument 'shape': a str cannot be taken as a sequence"),
    ("standard_normal", ("ab",), {}, TypeError, "argument 'shape': a str cannot be taken as a sequence"),
    ("standard_normal", (5,), {}, TypeError, "argument 'shape': 'int' object is not a sequence"),
    ("standard_normal", ([1.5],), {}, TypeError, "argument 'shape': 'float' object cannot be interpreted as an integer"),
    ("standard_normal", ([2, -1],), {}, OverflowError, None),
    ("randint", (0.5, 2, [3]), {}, TypeError, "argument 'low': 'float' object cannot be interpreted as an integer"),
    ("randint", (0, 2.0, [3]), {}, TypeError, "argument 'high': 'float' object cannot be interpreted as an integer"),
    ("randint", (0, 2**63, [3]), {}, OverflowError, None),
    ("randint", (INT64_MIN - 1, 0, [3]), {}, OverflowError, None),
    ("gamma", (1.0, 1.0), {}, TypeError, "gamma() missing required argument 'shape' (pos 3)"),
    ("beta", (1.0, 1.0, [2], 5), {}, TypeError, "beta() takes at most 3 arguments (4 given)"),
    ("beta", (1.0,), {"beta": 1.0, "shape": [2]}, TypeError, "beta() got an unexpected keyword argument 'beta'"),
    ("lognormal", (0.0, 1.0, [2]), {"mu": 1.0}, TypeError, "lognormal() got multiple values for argument 'mu'"),
]


@pytest.mark.parametrize("method, args, kwargs, error, message", CONVERSION_CASES)
def test_conversion_errors_leave_the_generator_unchanged(method, args, kwargs, error, message):
    g, h = twins()
    with pytest.raises(error, match=exact(message) if message else None):
        getattr(g, method)(*args, **kwargs)
    assert_same_stream(g, h)


def test_parameters_by_keyword_and_float_conversion():
    class Half:
        def __float__(self):
            return 0.5

    g, h = twins()
    by_keyword = g.beta(shape=(2, 2), beta_param=3, alpha=Half())  # any sequence, any float-like
    assert values(by_keyword) == values(h.beta(0.5, 3.0, [2, 2]))
    assert values(g.randint(high=np.int64(9), low=True, shape=[np.uint8(3)])) == values(h.randint(1, 9, [3]))


@pytest.mark.parametrize(
    "make",
    [random_mod.seed, Generator.from_seed, lambda s: random_mod.seed(seed=s), lambda s: Generator.from_seed(seed=s)],
)
@pytest.mark.parametrize(
    "seed, error, message",
    [
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
        (1.5, TypeError, "argument 'seed': 'float' object cannot be interpreted as an integer"),
        ("1", TypeError, "argument 'seed': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_seed_conversion_errors(make, seed, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        make(seed)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: random_mod.new(1), "marrowdale._core.random.new() takes no arguments (1 given)"),
        (lambda: Generator(1), "Generator() takes no arguments (1 given)"),
        (lambda: Generator(seed=1), "Generator() got an unexpected keyword argument 'seed'"),
        (lambda: random_mod.seed(), "seed() missing required argument 'seed' (pos 1)"),
    ],
)
def test_constructors_refuse_wrong_arguments(call, message):
    with pytest.raises(TypeError, match=exact(message)):
        call()


def test_reentrant_draw_during_conversion_is_refused():
    # A parameter's conversion runs Python code while the method holds the generator exclusively.
    g, h = twins()
    inner = []

    class Sneaky:
        def __float__(self):
            inner.append(g)
            g.uniform(0.0, 1.0, [1])
            return 1.0

    class SneakyLength:
        def __index__(self):
            g.standard_normal([1])
            return 1

    with pytest.raises(RuntimeError, match=exact("Already borrowed")):
        g.uniform(0.0, Sneaky(), [2])
    with pytest.raises(RuntimeError, match=exact("Already borrowed")):
        g.standard_normal([SneakyLength()])
    assert inner == [g]
    # the refused inner calls drew nothing, and the borrow is released again
    assert_same_stream(g, h)


# ---- seeding ----


def test_equal_seeds_give_equal_streams():
    g = random_mod.seed(42)
    h = Generator.from_seed(42)
    for method, params, shape in SAMPLER_CASES:
        assert values(getattr(g, method)(*params, shape)) == values(getattr(h, method)(*params, shape))


def test_different_seeds_give_different_streams():
    draws = {tuple(values(random_mod.seed(s).uniform(0.0, 1.0, [4]))) for s in (0, 1, 2, 2**63)}
    assert len(draws) == 4


def test_clock_seeded_generators_differ():
    # the clock is read in nanoseconds: generators made one after another get different seeds
    made = [random_mod.new(), Generator(), random_mod.new(), Generator()]
    draws = {tuple(values(g.uniform(0.0, 1.0, [4]))) for g in made}
    assert len(draws) > 1
    assert all(type(g) is Generator for g in made)


# ---- distributions ----

N_KS = 200_000
KS_MIN_P = 1e-4


@pytest.mark.parametrize(
    "method, params, dist",
    [
        ("uniform", (-2.0, 3.0), stats.uniform(-2.0, 5.0)),
        ("standard_normal", (), stats.norm()),
        ("normal", (3.0, 0.5), stats.norm(3.0, 0.5)),
        ("lognormal", (0.2, 0.7), stats.lognorm(0.7, scale=math.exp(0.2))),
        ("gamma", (0.3, 2.0), stats.gamma(0.3, scale=2.0)),
        ("gamma", (1.0, 1.0), stats.gamma(1.0)),
        ("gamma", (4.5, 0.5), stats.gamma(4.5, scale=0.5)),
        ("beta", (0.5, 0.5), stats.beta(0.5, 0.5)),
        ("beta", (2.0, 5.0), stats.beta(2.0, 5.0)),
    ],
)
def test_distribution(method, params, dist):
    x = getattr(Generator.from_seed(11), method)(*params, [N_KS]).to_numpy()
    assert np.isfinite(x).all()
    assert stats.kstest(x, dist.cdf).pvalue > KS_MIN_P


def test_randint_distribution():
    x = Generator.from_seed(12).randint(-3, 7, [N_KS]).to_numpy()
    assert x.dtype == np.float64  # integral values in a float64 Array
    assert np.array_equal(x, np.round(x))
    counts = np.bincount((x + 3).astype(np.int64), minlength=10)
    assert counts.size == 10
    assert stats.chisquare(counts).pvalue > KS_MIN_P


def test_randint_full_width_spreads_over_the_int64_range():
    x = Generator.from_seed(13).randint(INT64_MIN, INT64_MAX, [1000]).to_numpy()
    assert x.min() < -(2.0**62) and x.max() > 2.0**62
    assert (x >= -(2.0**63)).all() and (x <= 2.0**63).all()


# ---- the class and the submodule ----


def test_submodule_and_class_binding():
    assert random_mod is sys.modules["marrowdale._core.random"]
    assert random_mod.__all__ == ["Generator", "seed", "new"]
    assert random_mod.Generator is Generator
    assert Generator.__module__ == "builtins"
    assert Generator.__name__ == "Generator"
    assert Generator.__doc__ == ""  # the docstring is the text signature alone
    assert Generator.__text_signature__ == "()"
    assert random_mod.seed.__text_signature__ == "(seed)"
    assert random_mod.new.__text_signature__ == "()"


def test_method_table_order():
    names = [k for k in vars(Generator) if not k.startswith("__")]
    assert names == ["from_seed", "uniform", "standard_normal", "normal", "randint", "gamma", "beta", "lognormal"]


@pytest.mark.parametrize(
    "obj, signature",
    [
        (Generator, "()"),
        (Generator.from_seed, "(seed)"),
        (Generator.uniform, "(self, /, low, high, shape)"),
        (Generator.standard_normal, "(self, /, shape)"),
        (Generator.normal, "(self, /, mu, sigma, shape)"),
        (Generator.randint, "(self, /, low, high, shape)"),
        (Generator.gamma, "(self, /, shape_param, scale, shape)"),
        (Generator.beta, "(self, /, alpha, beta_param, shape)"),
        (Generator.lognormal, "(self, /, mu, sigma, shape)"),
        (random_mod.seed, "(seed)"),
        (random_mod.new, "()"),
    ],
)
def test_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


def test_bound_method_signature():
    assert str(inspect.signature(Generator.from_seed(1).gamma)) == "(shape_param, scale, shape)"


def test_class_cannot_be_subclassed_and_takes_no_attributes():
    with pytest.raises(TypeError):

        class Sub(Generator):
            pass

    g = Generator.from_seed(1)
    with pytest.raises(AttributeError):
        g.extra = 1
    assert not hasattr(g, "__dict__")
