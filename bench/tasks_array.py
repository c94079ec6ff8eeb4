"""Array construction and conversion: what it costs to move data between NumPy and an `Array`,
and the fixed cost of one trivial call on an `Array`."""

from __future__ import annotations

import numpy as np

from benchlib import Task, core, ndutils, size_label


def _numpy_input(n: int):
    def setup(quick: bool) -> dict:
        x = np.random.default_rng(1).random(n)  # C-contiguous float64
        return {"x": x, "np": np, "Array": core().Array, "from_numpy": ndutils().from_numpy}

    return setup


def _list_input(n: int):
    def setup(quick: bool) -> dict:
        lst = np.random.default_rng(2).random(n).tolist()
        return {"lst": lst, "shape": [n], "np": np, "Array": core().Array}

    return setup


def _owned_array(n: int):
    def setup(quick: bool) -> dict:
        x = np.random.default_rng(3).random(n)
        return {"x": x, "a": core().Array([n], x.tolist())}

    return setup


def _small_arrays(quick: bool) -> dict:
    values = [float(i) for i in range(8)]
    return {"a": core().Array([8], values), "x": np.array(values)}


TASKS: list[Task] = []

# Reading a C-contiguous float64 NumPy array uses its memory in place, so the time should not
# depend on the size: the 1e3 and 1e6 rows ought to match.
for _n in (10**6, 10**3):
    TASKS += [
        Task(f"from_numpy(x), x f64[{size_label(_n)}]", _numpy_input(_n), "from_numpy(x)", "np.asarray(x)"),
        Task(f"Array.asarray(x), x f64[{size_label(_n)}]", _numpy_input(_n), "Array.asarray(x)", "np.asarray(x)"),
    ]

TASKS += [
    Task(f"a.to_numpy(), a f64[{size_label(10**6)}]", _owned_array(10**6), "a.to_numpy()", "x.copy()"),
    Task(f"Array(shape, lst), {size_label(10**5)} floats", _list_input(10**5), "Array(shape, lst)", "np.asarray(lst)"),
    Task(f"Array.asarray(lst), {size_label(10**5)} floats", _list_input(10**5), "Array.asarray(lst)", "np.asarray(lst)"),
    Task("a.ndim, a f64[8]", _small_arrays, "a.ndim", "x.ndim"),
    Task("len(a), a f64[8]", _small_arrays, "len(a)", "len(x)"),
]
