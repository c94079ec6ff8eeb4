"""Reductions, order statistics, correlations and element mathematics.

What bounds each row:
  - sum, mean and var add their terms one at a time in index order (the results are fixed to that
    order bit for bit), so each sum is a single chain of dependent additions and runs at the
    latency of the floating-point adder (about 4 cycles per element), not at memory speed; NumPy
    sums pairwise in several independent chains. var is two such chains (mean, then the squared
    deviations) but makes no temporary array, where NumPy makes one of n elements.
  - min, max, any and all have no fixed order and run at memory speed.
  - median and quantile select the positions they need (no full sort), like NumPy's partition.
  - the element functions call the C library's exp, sin, ... once per element; NumPy has its own
    vectorised implementations of some of them (exp among them), which we do not use, to keep the
    results of the C library.
"""

from __future__ import annotations

import sys

import numpy as np

from benchlib import Task, core, ndutils, size_label


def stats_module():
    return sys.modules["marrowdale._core.stats"]


def _vector(n: int, dtype=np.float64, seed: int = 11, positive: bool = False):
    def setup(quick: bool) -> dict:
        rng = np.random.default_rng(seed)
        x = rng.standard_normal(n).astype(dtype)
        if positive:
            x = np.abs(x)
        y = (x + rng.standard_normal(n).astype(dtype)).astype(dtype)
        from_numpy = ndutils().from_numpy
        # from_numpy reads the NumPy arrays in place: both sides work on the same memory.
        return {
            "a": from_numpy(x),
            "b": from_numpy(y),
            "x": x,
            "y": y,
            "np": np,
            "st": stats_module(),
            "qs": [0.1, 0.25, 0.5, 0.75, 0.9],
        }

    return setup


def _scipy_stats(ns: dict):
    import scipy.stats

    return scipy.stats


TASKS: list[Task] = []

_big = 10**7
_label = size_label(_big)
TASKS += [
    Task(f"a.sum(), f64[{_label}]", _vector(_big), "a.sum()", "x.sum()"),
    Task(f"a.mean(), f64[{_label}]", _vector(_big), "a.mean()", "x.mean()"),
    Task(f"a.var(), f64[{_label}]", _vector(_big), "a.var()", "x.var()"),
    Task(f"stats.sum(x), x f64[{_label}] NumPy", _vector(_big), "st.sum(x)", "np.sum(x)"),
    Task(f"a.max(), f64[{_label}]", _vector(_big), "a.max()", "np.nanmax(x)"),
    Task(f"a.min(), f64[{_label}]", _vector(_big), "a.min()", "np.nanmin(x)"),
    Task(f"a.all(), f64[{_label}]", _vector(_big), "a.all()", "x.all()"),
    Task(f"a.sum(), f32[{_label}]", _vector(_big, np.float32), "a.sum()", "x.sum(dtype=np.float64)"),
    Task(f"a.max(), f32[{_label}]", _vector(_big, np.float32), "a.max()", "np.nanmax(x)"),
]

_mid = 10**6
_label = size_label(_mid)
TASKS += [
    Task(f"a.median(), f64[{_label}]", _vector(_mid), "a.median()", "np.median(x)"),
    Task(f"a.quantile(0.3), f64[{_label}]", _vector(_mid), "a.quantile(0.3)", "np.quantile(x, 0.3)"),
    Task(f"a.quantile(5 levels), f64[{_label}]", _vector(_mid), "a.quantile(qs)", "np.quantile(x, qs)"),
    Task(f"stats.median(x), x f64[{_label}] NumPy", _vector(_mid), "st.median(x)", "np.median(x)"),
    Task(f"a.sqrt(), f64[{_label}]", _vector(_mid, positive=True), "a.sqrt()", "np.sqrt(x)"),
    Task(f"a.exp(), f64[{_label}]", _vector(_mid), "a.exp()", "np.exp(x)"),
    Task(f"a.sin(), f64[{_label}]", _vector(_mid), "a.sin()", "np.sin(x)"),
    Task(f"a.log(), f32[{_label}]", _vector(_mid, np.float32, positive=True), "a.log()", "np.log(x)"),
    Task(f"a.clip(-1, 1), f64[{_label}]", _vector(_mid), "a.clip(-1.0, 1.0)", "np.clip(x, -1.0, 1.0)"),
    Task(
        f"stats.pearson(a, b), f64[{_label}]",
        _vector(_mid),
        "st.pearson(a, b)",
        "np.corrcoef(x, y)[0, 1]",
    ),
    Task(
        f"stats.spearman(a, b), f64[{_label}] vs scipy",
        _vector(_mid),
        "st.spearman(a, b)",
        lambda ns: _scipy_stats(ns).spearmanr(ns["x"], ns["y"]).statistic,
        "SciPy",
    ),
]

_small = 10**5
TASKS += [
    Task(f"a.tolist(), f64[{size_label(_small)}]", _vector(_small), "a.tolist()", "x.tolist()"),
    Task("a.sum(), f64[8]", _vector(8), "a.sum()", "x.sum()"),
    Task("stats.mean(list), 8 floats", lambda quick: {"st": stats_module(), "lst": [1.0] * 8, "np": np},
         "st.mean(lst)", "np.mean(lst)"),
]
