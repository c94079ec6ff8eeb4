"""Helpers shared by the test modules."""

import math
import os
import re
import struct

import numpy as np


def exact(message):
    """A `pytest.raises(match=...)` pattern matching exactly `message`."""
    return "^" + re.escape(message) + "$"


def same(x, y):
    """Equal as float64 bit patterns, any NaN matching any NaN (so -0.0 differs from 0.0)."""
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return struct.pack("<d", x) == struct.pack("<d", y)


def ref_sum(xs):
    """The sum left to right from -0.0, as the library adds."""
    s = -0.0
    for x in xs:
        s += x
    return s


# ---- plain-Python references of the statistics, written from their definitions ----


def ref_var(xs):
    """The population variance: squared deviations from the mean, summed as ref_sum sums (NaN for
    no values)."""
    n = len(xs)
    if n == 0:
        return math.nan
    m = ref_sum(xs) / n
    s = -0.0
    for x in xs:
        d = x - m
        s += d * d
    return s / n


def nan_last_sorted(xs):
    """Stable sort with NaN after every number; the two zeros compare equal and keep their order."""
    return sorted(xs, key=lambda v: (True, 0.0) if math.isnan(v) else (False, v))


def ref_quantile(xs, q, sort=nan_last_sorted):
    """The q-quantile of xs in the order `sort` gives, interpolated linearly (NaN for no values)."""
    n = len(xs)
    if n == 0:
        return math.nan
    s = sort(xs)
    pos = q * (n - 1)
    lo, hi = math.floor(pos), math.ceil(pos)
    if lo == hi:
        return s[lo]
    f = pos - lo
    return (1 - f) * s[lo] + f * s[hi]


def ref_median(xs, sort=nan_last_sorted):
    """The middle value of xs in the order `sort` gives, or the mean of the two middle ones."""
    n = len(xs)
    if n == 0:
        return math.nan
    s = sort(xs)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) * 0.5


def mixed_values(seed, n, nan_share=0.2, zero_share=0.2):
    """Numbers with many repeats, zeros of both signs and NaNs, in random order."""
    rng = np.random.default_rng(seed)
    xs = rng.integers(-20, 20, n).astype(float) / 4
    kind = rng.random(n)
    xs[kind < zero_share] = 0.0
    xs[kind < zero_share / 2] = -0.0
    xs[(kind >= zero_share) & (kind < zero_share + nan_share)] = math.nan
    return xs.tolist()


# Running under the address sanitizer (scripts/dev.sh test-asan preloads its runtime): there an
# allocation that cannot be served aborts in operator new instead of raising MemoryError.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")

# How long a test waits for a child interpreter before it calls the child hung. A guard, not a
# measure: the slowest child (a sanitized build on two busy processors) needs well under a minute.
CHILD_TIMEOUT = 1800


# ---- the lists every test takes its classes, metrics, kernels and element types from ----


def _spatial():
    import marrowdale._core as core

    return getattr(core, "marrowdale._core.spatial")


# Every class of the spatial submodule as the extension registers it, in its order; of them the index
# classes (those holding points of an element type: every neighbour index and the aggregation tree)
# and the neighbour indexes (those that answer k-nearest queries).
SPATIAL_CLASSES = [name for name in _spatial().__all__ if isinstance(getattr(_spatial(), name), type)]
ALL_INDEXES = [name for name in SPATIAL_CLASSES if hasattr(getattr(_spatial(), name), "dtype")]
SPATIAL_INDEXES = [name for name in ALL_INDEXES if hasattr(getattr(_spatial(), name), "query_knn")]

# The neighbour indexes by what they offer, as the core's capability table lists them
# (src/spatial/capabilities.hpp): a new index joins each list it belongs to with one entry, and
# test_spatial_frame checks these lists against the methods each class has.
EXACT_SEARCH_INDEXES = ["KDTree", "BallTree", "VPTree", "RPTree", "BruteForce"]
APPROXIMATE_SEARCH_INDEXES = ["KDTree", "BallTree", "RPTree"]
DENSITY_INDEXES = ["KDTree", "BallTree", "VPTree", "BruteForce"]

# The metric and kernel option names, in the order of the core's enumerations; the metrics that are
# Minkowski distances with their p (the SciPy and NumPy oracles take them so).
METRICS = ["euclidean", "manhattan", "chebyshev", "cosine"]
MINKOWSKI = [("euclidean", 2), ("manhattan", 1), ("chebyshev", float("inf"))]
MINKOWSKI_METRICS = [name for name, _ in MINKOWSKI]
KERNELS = ["gaussian", "epanechnikov", "uniform", "triangular"]

# The element types by name: an index holds points of one of the float types; an Array also holds
# int64.
ELEMENT_TYPES = {"float64": np.float64, "float32": np.float32, "int64": np.int64}
FLOAT_DTYPES = [np.float64, np.float32]


# ---- point clouds ----


def _draw(rng, kind, n, dim):
    if kind == "uniform":
        return rng.random((n, dim))
    if kind == "normal":
        return rng.normal(size=(n, dim))
    if kind == "ties":
        # Three levels per coordinate and repeated rows: many points at exactly equal distances.
        x = rng.integers(0, 3, size=(n, dim)).astype(float)
        x[n // 2 :] = x[: n - n // 2]
        return x
    if kind == "nan":
        # A constant first column with NaN in some rows, never a split column.
        x = rng.random((n, dim))
        x[:, 0] = 0.5
        x[rng.random(n) < 0.1, 0] = math.nan
        return x
    raise ValueError(f"unknown point cloud {kind!r}")


def points(n=40, dim=3, dtype=np.float64, seed=0, kind="uniform"):
    """n points of dim columns drawn from `seed`: uniform in [0, 1), standard normal ("normal"),
    three levels with repeated rows ("ties"), or uniform with NaN in the first column ("nan")."""
    return _draw(np.random.default_rng(seed), kind, n, dim).astype(dtype)


def points_and_queries(seed, n, m, dim, kind="uniform"):
    """n points, then m query rows, of dim columns drawn one after the other from one `seed`."""
    rng = np.random.default_rng(seed)
    x = _draw(rng, kind, n, dim)
    return x, _draw(rng, kind, m, dim)


def run_with_workers(tmp_path, threads, script, *args):
    """Runs `script` (which saves an .npz to argv[1]) in a fresh interpreter whose worker pool has
    `threads` workers (None: the default size) and returns the saved arrays."""
    import subprocess
    import sys

    env = dict(os.environ)
    env.pop("MARROWDALE_NUM_THREADS", None)
    if threads is not None:
        env["MARROWDALE_NUM_THREADS"] = str(threads)
    path = tmp_path / f"out_{threads}_{'_'.join(map(str, args))}.npz"
    subprocess.run([sys.executable, "-P", "-c", script, str(path), *map(str, args)], env=env, check=True,
                   timeout=CHILD_TIMEOUT)
    return dict(np.load(path))


def ordered_working_distance(x, q, metric):
    """The working distance from q to every row of x, summed column by column in x's element type,
    each difference, product and sum rounded on its own (NumPy rounds one column at a time). For a
    matrix of query rows q, one row of distances per query row."""
    dtype = x.dtype.type
    q = np.asarray(q).astype(dtype)
    acc = np.full(x.shape[0], -0.0 if metric == "euclidean" else 0.0, dtype=dtype)
    for j in range(x.shape[1]):
        diff = q[..., j, None] - x[:, j]
        if metric == "euclidean":
            acc = acc + diff * diff
        elif metric == "manhattan":
            acc = acc + np.abs(diff)
        else:
            acc = np.fmax(acc, np.abs(diff))  # a NaN difference is skipped
    return acc
