"""A short tour: Arrays and NumPy, then a k-d tree over scikit-learn's digits data set.

Run with `scripts/dev.sh demo`. The spatial part answers k-nearest and radius queries for every
row of the data set, checks the answers against scikit-learn's NearestNeighbors and prints both
sides' timings (best of a few runs, both sides using every processor for the queries).
"""

import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.neighbors import NearestNeighbors

import marrowdale._core.ndutils as ndutils
import marrowdale._core.spatial as spatial
from marrowdale._core import Array


def show_arrays() -> None:
    print("== Arrays")
    a = Array([2, 3], [1, 2, 3, 4, 5, 6])
    print("from a list:       ", a)
    print("shape, ndim, dtype:", a.shape, a.ndim, a.dtype)
    print("a * 2 + 1:         ", a * 2 + 1)
    print("a.sum(), a.mean(): ", a.sum(), a.mean())

    x = np.linspace(0.0, 1.0, 4)
    b = ndutils.from_numpy(x)  # shares the NumPy array's memory
    x[0] = -1.0
    print("from NumPy:        ", b)
    print("back to NumPy:     ", repr(a.to_numpy()))
    print("int64 and float32: ", Array([3], [1.9, -1.9, 2.5], dtype="int"), Array([2], [0.1, 1e40], dtype="f32"))
    print()


def best_time(call, repeats: int = 5):
    """The result of `call()` and its shortest wall time over `repeats` runs, in milliseconds."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return result, best * 1e3


def same_neighbours(ours_idx, ours_dist, ref_idx, ref_dist) -> bool:
    """Equal distances, and equal neighbours up to the order of tied distances: the digits are
    small integers, so many distances tie, and tied neighbours may come in either order."""
    if not np.array_equal(ours_dist, ref_dist):
        return False
    for row in range(ours_idx.shape[0]):
        for d in np.unique(ours_dist[row]):
            at_d = ours_dist[row] == d
            if d == ours_dist[row, -1]:
                continue  # the last distance may tie with points beyond k: either may be kept
            if set(ours_idx[row, at_d]) != set(ref_idx[row, at_d]):
                return False
    return True


def show_spatial() -> None:
    x = load_digits().data  # 1797 images of 8x8 pixels, float64, shipped with scikit-learn
    k, radius = 10, 20.0
    print(f"== KDTree over scikit-learn's digits: {x.shape[0]} points in {x.shape[1]} dimensions")

    tree, build_ms = best_time(lambda: spatial.KDTree(x))
    # Both sides query on every processor: our batches of 512 rows or more run on the worker pool.
    ref, ref_build_ms = best_time(lambda: NearestNeighbors(algorithm="kd_tree", n_jobs=-1).fit(x))

    knn, knn_ms = best_time(lambda: tree.query_knn(x, k))
    (ref_dist, ref_idx), ref_knn_ms = best_time(lambda: ref.kneighbors(x, k))
    knn_ok = same_neighbours(knn.indices.to_numpy(), knn.distances.to_numpy(), ref_idx, ref_dist)

    hits, radius_ms = best_time(lambda: tree.query_radius(x, radius))
    (ref_rdist, ref_ridx), ref_radius_ms = best_time(lambda: ref.radius_neighbors(x, radius))
    counts = hits.counts.to_numpy()
    starts = np.concatenate([[0], np.cumsum(counts)])
    flat_idx, flat_dist = hits.indices.to_numpy(), hits.distances.to_numpy()
    radius_ok = True
    for row in range(x.shape[0]):
        ours = dict(zip(flat_idx[starts[row] : starts[row + 1]], flat_dist[starts[row] : starts[row + 1]]))
        theirs = dict(zip(ref_ridx[row], ref_rdist[row]))
        # Radius distances come back squared (the Euclidean working unit); scikit-learn's are not.
        radius_ok &= ours.keys() == theirs.keys() and all(np.sqrt(ours[i]) == theirs[i] for i in ours)

    print(f"{'':34}{'marrowdale':>12}{'scikit-learn':>14}")
    print(f"{'build':34}{build_ms:>9.2f} ms{ref_build_ms:>11.2f} ms")
    print(f"{f'knn, k={k}, all rows':34}{knn_ms:>9.2f} ms{ref_knn_ms:>11.2f} ms   same answers: {knn_ok}")
    print(
        f"{f'radius {radius}, all rows':34}{radius_ms:>9.2f} ms{ref_radius_ms:>11.2f} ms"
        f"   same answers: {bool(radius_ok)} ({counts.sum()} pairs)"
    )
    first = tree.query_knn(x[0], 3)
    print("nearest 3 to row 0:", first.indices.tolist(), [round(d, 3) for d in first.distances.tolist()])
    if not (knn_ok and radius_ok):
        raise SystemExit("the answers differ from scikit-learn's")


if __name__ == "__main__":
    show_arrays()
    show_spatial()
