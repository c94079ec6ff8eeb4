"""Spatial searches over data at a tiny scale against the same searches at scale 1.

The ball, vantage-point and aggregation trees prune by a centre-and-radius gap lowered by what
rounding may cost it, and the ball and aggregation trees split a node by projections, products of
two coordinates. Under Manhattan and Chebyshev no distance is squared, so data whose coordinates
are around 1e-200 (float64) or 1e-25 (float32) should prune as data around 1 does, given an
allowance that is not sized for squares and split keys that do not vanish: each task runs the same
search over the same points and queries, multiplied by the scale, and against the unscaled ones
(the peer column), so the ratio is the cost of the scale (about 1 when pruning holds).

1e5 uniform points of the unit cube, 1e4 queries of the same distribution, both multiplied by the
scale; trees built once in setup (the vantage-point tree with selection "first"). The radius holds
about 30 points under Manhattan; the density is the Epanechnikov kernel with bandwidth 0.05 (scaled
alike).
"""

from __future__ import annotations

import sys

import numpy as np

from benchlib import Task, core, size_label

N, M, DIM = 10**5, 10**4, 3
BANDWIDTH = 0.05
SCALES = {np.float64: 1e-200, np.float32: 1e-25}


def _spatial():
    name = "marrowdale._core.spatial"
    mod = getattr(core(), name, None)
    return mod if mod is not None else sys.modules[name]


def _manhattan_radius(hits: float) -> float:
    """The radius of a Manhattan ball (an octahedron of volume 4r³/3) holding `hits` of N points."""
    return (hits / N * 3.0 / 4.0) ** (1.0 / 3.0)


def _build(cls: str, x, metric: str):
    sp = _spatial()
    if cls == "VPTree":
        return sp.VPTree(x, metric=metric, selection="first")
    return getattr(sp, cls)(x, metric=metric)


def _setup(cls: str, metric: str, dtype):
    def setup(quick: bool) -> dict:
        n, m = (N // 10, M // 10) if quick else (N, M)
        rng = np.random.default_rng(2024)
        x = rng.random((n, DIM))
        q = rng.random((m, DIM))
        scale = SCALES[dtype]
        ns = {"r": _manhattan_radius(30.0), "h": BANDWIDTH, "small_r": _manhattan_radius(30.0) * scale,
              "small_h": BANDWIDTH * scale}
        ns["q"], ns["small_q"] = q.astype(dtype), (q * scale).astype(dtype)
        if cls == "AggTree":
            sp = _spatial()
            ns["tree"] = sp.AggTree(x.astype(dtype), metric=metric, kernel="epanechnikov", bandwidth=BANDWIDTH, atol=0.0)
            ns["small"] = sp.AggTree((x * scale).astype(dtype), metric=metric, kernel="epanechnikov",
                                     bandwidth=BANDWIDTH * scale, atol=0.0)
        else:
            ns["tree"] = _build(cls, x.astype(dtype), metric)
            ns["small"] = _build(cls, (x * scale).astype(dtype), metric)
        return ns

    return setup


def _label(cls: str, metric: str, dtype, what: str) -> str:
    scale = SCALES[dtype]
    return (f"{cls} {metric} {what} at scale {scale:g}, {size_label(N)}x{DIM} {np.dtype(dtype).name}, "
            f"{size_label(M)} queries")


def _knn_task(cls: str, metric: str, dtype) -> Task:
    return Task(_label(cls, metric, dtype, "knn k=10"), _setup(cls, metric, dtype),
                "small.query_knn(small_q, 10)", "tree.query_knn(q, 10)", f"our {cls} at scale 1", samples=11)


TASKS: list[Task] = [
    _knn_task(cls, metric, dtype)
    for cls in ("VPTree", "BallTree")
    for metric in ("manhattan", "chebyshev")
    for dtype in (np.float64, np.float32)
] + [
    Task(
        _label(cls, "manhattan", np.float64, "radius ~30 hits"),
        _setup(cls, "manhattan", np.float64),
        "small.query_radius(small_q, small_r)",
        "tree.query_radius(q, r)",
        f"our {cls} at scale 1",
        samples=11,
    )
    for cls in ("VPTree", "BallTree")
] + [
    Task(
        _label(cls, "manhattan", np.float64, what),
        _setup(cls, "manhattan", np.float64),
        ours,
        peer,
        f"our {cls} at scale 1",
        samples=11,
    )
    for cls, what, ours, peer in (
        ("BallTree", "Epanechnikov density", "small.kernel_density(small_q, small_h, 'epanechnikov')",
         "tree.kernel_density(q, h, 'epanechnikov')"),
        ("AggTree", "Epanechnikov density (atol 0)", "small.kernel_density(small_q)", "tree.kernel_density(q)"),
    )
]
