"""Element-wise arithmetic: scalar and broadcasting operators, element maps, on large arrays (memory
and vector units) and on tiny ones (the fixed cost of one operator call).

Two patterns of large results: one result at a time, each dropped before the next (``a + b``: the
allocator hands the same memory back), and 20 results alive at once (each comes from fresh memory,
which the kernel maps page by page on first write, or by 2 MiB huge pages where it can)."""

from __future__ import annotations

import numpy as np

from benchlib import Task, core, size_label


def _pair(shape_a, shape_b):
    def setup(quick: bool) -> dict:
        rng = np.random.default_rng(7)
        x = rng.random(shape_a)
        y = rng.random(shape_b)
        nd = core()
        a = nd.Array(list(x.shape), x.ravel().tolist())
        b = nd.Array(list(y.shape), y.ravel().tolist())
        return {"a": a, "b": b, "x": x, "y": y, "np": np}

    return setup


TASKS: list[Task] = []
for n in (10**6, 10):
    label = size_label(n)
    TASKS += [
        Task(f"a + b, f64[{label}]", _pair((n,), (n,)), "a + b", "x + y"),
        Task(f"a * 2.0, f64[{label}]", _pair((n,), (n,)), "a * 2.0", "x * 2.0"),
        Task(f"2.0 - a, f64[{label}]", _pair((n,), (n,)), "2.0 - a", "2.0 - x"),
        Task(f"-a, f64[{label}]", _pair((n,), (n,)), "-a", "-x"),
        Task(f"a < b, f64[{label}]", _pair((n,), (n,)), "a < b", "x < y"),
    ]
TASKS += [
    Task(f"[a + b for 20], f64[{size_label(10**6)}], all alive", _pair((10**6,), (10**6,)),
         "[a + b for _ in range(20)]", "[x + y for _ in range(20)]"),
    Task("(1000,1) + (1000,), f64", _pair((1000, 1), (1000,)), "a + b", "x + y"),
    Task("(1000,1000) + (1000,), f64", _pair((1000, 1000), (1000,)), "a + b", "x + y"),
]
