"""Ball, vantage-point and random-projection trees, and the projection reducer.

The ball tree is timed against scikit-learn's BallTree, whose build and queries run on one thread;
our k-nearest batch runs on the worker pool (one worker per processor, or MARROWDALE_NUM_THREADS),
our builds on the calling thread. Both ball trees use their default leaf sizes (ours 20,
scikit-learn's 40) and return int64 indices with float64 distances. The vantage-point and
random-projection builds are timed against our own k-d tree build over the same points, the
reducer's product against NumPy's ``X @ M`` held to one BLAS thread (ours keeps the summation order
of the exact product and runs on the calling thread).

The multi-probe approximate search on a built ball tree is timed against the exact k-nearest search
on the same tree, both on the worker pool.

Normal random points; queries drawn from the same distribution. The 16-column k-nearest task asks
10^4 queries: scikit-learn spends about 25 s on 10^4 of them (little prunes in 16 dimensions), so
10^5 would take minutes per sample.
"""

from __future__ import annotations

import sys

import numpy as np

from benchlib import Task, core, size_label


def _spatial():
    name = "marrowdale._core.spatial"
    mod = getattr(core(), name, None)
    return mod if mod is not None else sys.modules[name]


def _points(n_points: int, n_queries: int, dim: int, quick_divisor: int = 10):
    def setup(quick: bool) -> dict:
        n = n_points // quick_divisor if quick else n_points
        m = max(1, n_queries // quick_divisor) if quick else n_queries
        rng = np.random.default_rng(2026)
        from sklearn.neighbors import BallTree as SkBallTree

        return {"sp": _spatial(), "SkBallTree": SkBallTree, "x": rng.standard_normal((n, dim)),
                "q": rng.standard_normal((m, dim))}

    return setup


def _built_ball_tree(n_points: int, n_queries: int, dim: int):
    def setup(quick: bool) -> dict:
        ns = _points(n_points, n_queries, dim)(quick)
        ns["tree"] = ns["sp"].BallTree(ns["x"])
        return ns

    return setup


def _projection(n: int, d: int, k: int):
    def setup(quick: bool) -> dict:
        rows = n // 10 if quick else n
        rng = np.random.default_rng(7)
        from threadpoolctl import ThreadpoolController

        reducer = _spatial().ProjectionReducer(d, k, seed=1)
        m = reducer.transform(np.eye(d)).to_numpy()  # the reducer's own matrix
        return {"reducer": reducer, "x": rng.standard_normal((rows, d)), "m": m, "blas": ThreadpoolController()}

    return setup


def _numpy_product_one_thread(ns: dict):
    with ns["blas"].limit(limits=1, user_api="blas"):
        return ns["x"] @ ns["m"]


TASKS: list[Task] = [
    Task(
        f"BallTree build + knn k=10, {size_label(10**5)}x16 f64, {size_label(10**4)} queries",
        _points(10**5, 10**4, 16),
        "sp.BallTree(x).query_knn(q, 10)",
        "SkBallTree(x).query(q, 10)",
        "scikit-learn BallTree",
        samples=3,
    ),
    Task(
        f"BallTree build, {size_label(10**5)}x16 f64",
        _points(10**5, 1, 16),
        "sp.BallTree(x)",
        "SkBallTree(x)",
        "scikit-learn BallTree",
    ),
    *[
        Task(
            f"BallTree query_ann k=10 (40 candidates, 8 probes, built), {size_label(10**5)}x{dim} f64, 2000 queries",
            _built_ball_tree(10**5, 2000, dim),
            "tree.query_ann(q, 10, 40, 8)",
            "tree.query_knn(q, 10)",
            "our exact BallTree knn",
        )
        for dim in (3, 16)
    ],
    Task(
        f"VPTree build, {size_label(10**6)}x3 f64",
        _points(10**6, 1, 3),
        "sp.VPTree(x)",
        "sp.KDTree(x)",
        "our KDTree build",
    ),
    Task(
        f"RPTree build, {size_label(10**6)}x3 f64",
        _points(10**6, 1, 3),
        "sp.RPTree(x)",
        "sp.KDTree(x)",
        "our KDTree build",
    ),
    Task(
        f"ProjectionReducer.transform, {size_label(10**5)}x1000 -> 100 f64",
        _projection(10**5, 1000, 100),
        "reducer.transform(x)",
        _numpy_product_one_thread,
        "NumPy X @ M, 1 BLAS thread",
    ),
]
