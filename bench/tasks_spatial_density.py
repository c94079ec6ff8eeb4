"""Kernel density: the k-d tree's walk against scikit-learn's KernelDensity, and the aggregation
tree against the k-d tree.

Gaussian kernel over 1e5 uniform points of the unit cube, densities at 1e5 points of the same
distribution, bandwidth 0.0317: about 50 points within one bandwidth's Gaussian volume, (2π)^(3/2)
h³ × 1e5 ≈ 50. scikit-learn runs with rtol=0 (and its default atol=0) on its own k-d tree, single
threaded, on the same kind of tree as ours (k-d against k-d, ball against ball); we run on the
worker pool. Both sides build their tree inside the timed call and
normalise; scikit-learn's densities are a mean over the points (ours a sum: divided out in the
check, not in the timing). Our walk skips a child whose contribution is below 1e-10; scikit-learn
with zero tolerances skips only where both of a node's kernel bounds are equal. A scikit-learn
call takes minutes at this size, so that task takes one sample per side.

The aggregation tree tasks compare AggTree (atol 1e-2, build included) with the k-d tree's exact
walk over the same points, float64 and float32; setup prints the largest relative error against
the exact densities and how many rows its leaves kept.
"""

from __future__ import annotations

import sys

import numpy as np

from benchlib import Task, core

BANDWIDTH = 0.0317


def _spatial():
    name = "marrowdale._core.spatial"
    mod = getattr(core(), name, None)
    return mod if mod is not None else sys.modules[name]


def _setup(with_sklearn: bool, bandwidth: float = BANDWIDTH, dtype=np.float64):
    def setup(quick: bool) -> dict:
        rng = np.random.default_rng(2024)
        x = rng.random((10**5, 3)).astype(dtype)
        q = rng.random((10**3 if quick else 10**5, 3)).astype(dtype)
        sp = _spatial()
        ns = {"sp": sp, "x": x, "q": q, "h": bandwidth}
        if with_sklearn:
            from sklearn.neighbors import KernelDensity

            ns["KernelDensity"] = KernelDensity
        else:
            exact = sp.KDTree(x).kernel_density(q, bandwidth=bandwidth, normalize=True).to_numpy()
            tree = sp.AggTree(x, bandwidth=bandwidth, atol=1e-2)
            approx = tree.kernel_density(q).to_numpy()
            kept = len(tree.kernel_density(normalize=False).tolist()) if len(x) > 1 else 1
            error = np.max(np.abs(approx - exact) / np.maximum(exact, 1e-300))
            print(f"  AggTree atol 1e-2, bandwidth {bandwidth}, {np.dtype(dtype).name}: largest relative error "
                  f"{error:.2e}, rows kept {kept} of {len(x)}", file=sys.stderr)
        return ns

    return setup


TASKS: list[Task] = [
    Task(
        "KDTree build + kernel density, Gaussian, 1e5x3 f64, 1e5 queries",
        _setup(with_sklearn=True),
        "sp.KDTree(x).kernel_density(q, bandwidth=h, normalize=True)",
        "KernelDensity(bandwidth=h, algorithm='kd_tree', rtol=0).fit(x).score_samples(q)",
        "scikit-learn KernelDensity",
        samples=1,
    ),
    Task(
        "BallTree build + kernel density, Gaussian, 1e5x3 f64, 1e5 queries",
        _setup(with_sklearn=True),
        "sp.BallTree(x).kernel_density(q, bandwidth=h, normalize=True)",
        "KernelDensity(bandwidth=h, algorithm='ball_tree', rtol=0).fit(x).score_samples(q)",
        "scikit-learn KernelDensity",
        samples=1,
    ),
    Task(
        "AggTree atol 1e-2 build + density, Gaussian h=0.0317, 1e5x3 f64, 1e5 queries",
        _setup(with_sklearn=False),
        "sp.AggTree(x, bandwidth=h, atol=1e-2).kernel_density(q)",
        "sp.KDTree(x).kernel_density(q, bandwidth=h, normalize=True)",
        "marrowdale KDTree (exact)",
        samples=5,
    ),
    Task(
        "AggTree atol 1e-2 build + density, Gaussian h=0.1, 1e5x3 f64, 1e5 queries",
        _setup(with_sklearn=False, bandwidth=0.1),
        "sp.AggTree(x, bandwidth=h, atol=1e-2).kernel_density(q)",
        "sp.KDTree(x).kernel_density(q, bandwidth=h, normalize=True)",
        "marrowdale KDTree (exact)",
        samples=5,
    ),
    Task(
        "AggTree atol 1e-2 build + density, Gaussian h=0.0317, 1e5x3 f32, 1e5 queries",
        _setup(with_sklearn=False, dtype=np.float32),
        "sp.AggTree(x, bandwidth=h, atol=1e-2).kernel_density(q)",
        "sp.KDTree(x).kernel_density(q, bandwidth=h, normalize=True)",
        "marrowdale KDTree (exact)",
        samples=5,
    ),
    Task(
        "AggTree atol 1e-2 build + density, Gaussian h=0.1, 1e5x3 f32, 1e5 queries",
        _setup(with_sklearn=False, bandwidth=0.1, dtype=np.float32),
        "sp.AggTree(x, bandwidth=h, atol=1e-2).kernel_density(q)",
        "sp.KDTree(x).kernel_density(q, bandwidth=h, normalize=True)",
        "marrowdale KDTree (exact)",
        samples=5,
    ),
]
