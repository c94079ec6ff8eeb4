"""Random draws: bulk uniform and normal float64 arrays from a seeded `Generator`, against NumPy's
`default_rng()` (PCG64) filling arrays of the same size.

The work differs by design on the normal side: we compute Box-Muller with the C library's log,
sin and cos (a fixed, reproducible sequence), NumPy uses a ziggurat. Our uniforms are drawn on
the calling thread (one sequential stream); for large requests the Box-Muller transform of the
pairs runs on the worker pool meanwhile. NumPy draws on one thread. Both sides allocate a fresh
result per call."""

from __future__ import annotations

import sys

import numpy as np

from benchlib import Task, core, size_label


def _random_submodule():
    name = "marrowdale._core.random"
    mod = getattr(core(), name, None)
    return mod if mod is not None else sys.modules[name]


def _generators(n: int):
    def setup(quick: bool) -> dict:
        size = n // 10 if quick else n
        return {
            "g": _random_submodule().seed(12345),
            "rng": np.random.default_rng(12345),
            "shape": [size],
            "n": size,
        }

    return setup


N = 10**7

TASKS: list[Task] = [
    Task(
        f"uniform(0, 1), {size_label(N)} float64",
        _generators(N),
        "g.uniform(0.0, 1.0, shape)",
        "rng.uniform(0.0, 1.0, n)",
        "NumPy default_rng",
    ),
    Task(
        f"standard_normal, {size_label(N)} float64",
        _generators(N),
        "g.standard_normal(shape)",
        "rng.standard_normal(n)",
        "NumPy default_rng",
    ),
    Task(
        f"standard_normal, {size_label(10**5)} float64 (a few pieces on the pool)",
        _generators(10**5),
        "g.standard_normal(shape)",
        "rng.standard_normal(n)",
        "NumPy default_rng",
    ),
]
