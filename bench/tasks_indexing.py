"""Indexing, membership and iteration: the fixed cost of a[i] and a[1:3] on a small array, and
list(a), `x in a`, boolean masks and integer-array keys on larger ones."""

from __future__ import annotations

import numpy as np

from benchlib import Task, core, size_label


def _small(quick: bool) -> dict:
    values = [float(i) for i in range(10)]
    return {"a": core().Array([10], values), "x": np.array(values)}


def _vector(n: int):
    def setup(quick: bool) -> dict:
        x = np.random.default_rng(4).random(n)
        return {"a": core().Array([n], x.tolist()), "x": x, "missing": -1.0}

    return setup


def _masked(n: int):
    def setup(quick: bool) -> dict:
        rng = np.random.default_rng(5)
        x = rng.random(n)
        mask = rng.random(n) < 0.5
        return {"a": core().Array([n], x.tolist()), "x": x, "mask": mask}

    return setup


def _rows(rows: int, cols: int, picks: int):
    def setup(quick: bool) -> dict:
        rng = np.random.default_rng(6)
        x = rng.random((rows, cols))
        k = rng.integers(0, rows, picks)
        Array = core().Array
        return {
            "m": Array([rows, cols], x.ravel().tolist()),
            "k": Array([picks], k.tolist(), "int"),
            "x": x,
            "kn": k,
        }

    return setup


_N = 10**5

TASKS: list[Task] = [
    Task("a[3], a f64[10]", _small, "a[3]", "x[3]"),
    Task("a[-1], a f64[10]", _small, "a[-1]", "x[-1]"),
    Task("a[1:3], a f64[10]", _small, "a[1:3]", "x[1:3]"),
    Task(f"list(a), a f64[{size_label(_N)}]", _vector(_N), "list(a)", "list(x)"),
    Task(f"x in a (absent), a f64[{size_label(_N)}]", _vector(_N), "missing in a", "missing in x"),
    Task(f"a[mask], a f64[{size_label(_N)}]", _masked(_N), "a[mask]", "x[mask]"),
    Task("m[k], m f64[1e4, 16], k i64[1e3]", _rows(10**4, 16, 1000), "m[k]", "x[kn]"),
]
