"""Spatial indexes: k-d tree builds and neighbour queries against SciPy's cKDTree.

Batches of queries run on our worker pool (one worker per processor, or MARROWDALE_NUM_THREADS)
and on SciPy's with ``workers=-1``. The work differs in what comes back: we return one result
object holding flat int64 / float64 arrays (radius hits concatenated, with per-row counts), SciPy a
pair of arrays for k-nearest and an object array of Python lists for radius queries. Our radius
distances are squared (the working unit under the Euclidean metric); SciPy's ball query returns no
distances. Both builds copy the points once (cKDTree's own copy into its tree order; our
``copy=True`` default) and split at the median.

Uniform random points in the unit cube; queries drawn from the same distribution. The 16-column
task asks 10^4 queries rather than 10^5: in 16 dimensions uniform data leaves little to prune and
each side spends seconds per call.
"""

from __future__ import annotations

import math
import sys

import numpy as np

from benchlib import Task, core, size_label


def _spatial():
    name = "marrowdale._core.spatial"
    mod = getattr(core(), name, None)
    return mod if mod is not None else sys.modules[name]


def _ckdtree():
    from scipy.spatial import cKDTree

    return cKDTree


def _radius_for_hits(n_points: int, dim: int, hits: float) -> float:
    """The radius of a ball holding `hits` of n uniform points of the unit cube (3-D)."""
    assert dim == 3
    return (hits / n_points * 3.0 / (4.0 * math.pi)) ** (1.0 / 3.0)


def _setup(n_points: int, n_queries: int, dim: int, build: bool, quick_divisor: int = 10):
    def setup(quick: bool) -> dict:
        n = n_points // quick_divisor if quick else n_points
        m = max(1, n_queries // quick_divisor) if quick else n_queries
        rng = np.random.default_rng(2024)
        x = rng.random((n, dim))
        q = rng.random((m, dim))
        ns = {
            "sp": _spatial(),
            "cKDTree": _ckdtree(),
            "x": x,
            "q": q,
            "q1": q[0].copy(),
            "r": _radius_for_hits(n, dim, 30.0) if dim == 3 else 0.0,
        }
        if build:
            ns["tree"] = ns["sp"].KDTree(x)
            ns["ref"] = ns["cKDTree"](x)
            ns["in_place"] = ns["sp"].KDTree(x, copy=False)
            ns["brute"] = ns["sp"].BruteForce(x)
        return ns

    return setup


def _label(n_points: int, n_queries: int, dim: int) -> str:
    return f"{size_label(n_points)}x{dim} f64, {size_label(n_queries)} queries"


TASKS: list[Task] = [
    Task(
        f"KDTree build + knn k=10, {_label(10**6, 10**6, 3)}",
        _setup(10**6, 10**6, 3, build=False),
        "sp.KDTree(x).query_knn(q, 10)",
        "cKDTree(x).query(q, 10, workers=-1)",
        "SciPy cKDTree",
    ),
    Task(
        f"KDTree build, {size_label(10**6)}x3 f64",
        _setup(10**6, 1, 3, build=False),
        "sp.KDTree(x)",
        "cKDTree(x)",
        "SciPy cKDTree",
    ),
    Task(
        f"KDTree knn k=10 (built), {_label(10**6, 10**6, 3)}",
        _setup(10**6, 10**6, 3, build=True),
        "tree.query_knn(q, 10)",
        "ref.query(q, 10, workers=-1)",
        "SciPy cKDTree",
    ),
    Task(
        f"KDTree build + knn k=10, {_label(10**5, 10**4, 16)}",
        _setup(10**5, 10**4, 16, build=False),
        "sp.KDTree(x).query_knn(q, 10)",
        "cKDTree(x).query(q, 10, workers=-1)",
        "SciPy cKDTree",
    ),
    Task(
        f"KDTree radius ~30 hits (built), {_label(10**6, 10**6, 3)}",
        _setup(10**6, 10**6, 3, build=True),
        "tree.query_radius(q, r)",
        "ref.query_ball_point(q, r, workers=-1)",
        "SciPy cKDTree",
    ),
    Task(
        f"KDTree knn k=5 (built), {_label(5000, 512, 3)}, the smallest batch on the pool",
        _setup(5000, 512, 3, build=True, quick_divisor=1),
        "tree.query_knn(q, 5)",
        "ref.query(q, 5, workers=-1)",
        "SciPy cKDTree",
    ),
    Task(
        f"KDTree knn k=10 (built), {_label(10**5, 10**3, 64)}",
        _setup(10**5, 10**3, 64, build=True),
        "tree.query_knn(q, 10)",
        "ref.query(q, 10, workers=-1)",
        "SciPy cKDTree",
    ),
    Task(
        f"KDTree knn k=10 (built), {_label(10**5, 200, 64)}",
        _setup(10**5, 200, 64, build=True, quick_divisor=1),
        "tree.query_knn(q, 10)",
        "ref.query(q, 10, workers=-1)",
        "SciPy cKDTree",
    ),
    Task(
        f"KDTree vs BruteForce knn k=10, {_label(10**5, 10**3, 64)}",
        _setup(10**5, 10**3, 64, build=True),
        "tree.query_knn(q, 10)",
        "brute.query_knn(q, 10)",
        "our BruteForce",
    ),
    Task(
        f"KDTree(copy=False) vs copied, knn k=10, {_label(10**6, 10**6, 3)}",
        _setup(10**6, 10**6, 3, build=True),
        "in_place.query_knn(q, 10)",
        "tree.query_knn(q, 10)",
        "our copied KDTree",
    ),
    Task(
        f"KDTree build, {size_label(10**7)}x3 f64",
        _setup(10**7, 1, 3, build=False),
        "sp.KDTree(x)",
        "cKDTree(x)",
        "SciPy cKDTree",
        samples=3,
    ),
    Task(
        f"KDTree knn k=10, one row, {size_label(10**5)}x3 f64 tree",
        _setup(10**5, 1, 3, build=True),
        "tree.query_knn(q1, 10)",
        "ref.query(q1, 10)",
        "SciPy cKDTree",
    ),
]
