"""Memory of a copied k-d tree, as multiples of the points' own size.

    python bench/kd_memory.py [--points N] [--dim D] [--leaf-size L] [--float32] [--in-place]

In one fresh process: the points are drawn straight into their array (no temporaries), a small
tree is built first so that the worker pool and the allocator are warm, then RSS is read from
/proc/self/statm, KDTree(x) is built (it copies the points, as the default copy=True does;
--in-place builds with copy=False, reading the caller's array), and RSS is read again. Prints

  steady  the tree's resident memory once built (copy, permutation, node records)
  peak    the highest resident memory during the build above the RSS before it (ru_maxrss, and
          VmHWM after resetting the high-water mark where the kernel allows it)

both divided by the bytes of the points. The run is a measurement, not a test: other processes do
not change it, but a machine short of memory would.
"""

from __future__ import annotations

import argparse
import os
import resource
import sys

import numpy as np


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def hwm_bytes() -> int | None:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return None


def reset_hwm() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=10**7)
    parser.add_argument("--dim", type=int, default=3)
    parser.add_argument("--leaf-size", type=int, default=20)
    parser.add_argument("--float32", action="store_true")
    parser.add_argument("--in-place", action="store_true", help="copy=False: the tree reads x where it is")
    args = parser.parse_args()

    import marrowdale._core as core

    sp = getattr(core, "marrowdale._core.spatial", None) or sys.modules["marrowdale._core.spatial"]
    dtype = np.float32 if args.float32 else np.float64
    x = np.empty((args.points, args.dim), dtype=dtype)
    np.random.default_rng(7).random(out=x, dtype=dtype)
    sp.KDTree(x[: min(args.points, 1 << 17)].copy(), leaf_size=args.leaf_size)  # warm the pool

    data = x.nbytes
    before = rss_bytes()
    maxrss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    can_reset = reset_hwm()
    tree = sp.KDTree(x, leaf_size=args.leaf_size, copy=not args.in_place)
    after = rss_bytes()
    maxrss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    hwm = hwm_bytes() if can_reset else None

    print(f"KDTree {args.points}x{args.dim} {np.dtype(dtype).name}, leaf_size {args.leaf_size}, "
          f"{'copy=False' if args.in_place else 'copied'}: "
          f"data {data / 2**20:.1f} MiB")
    print(f"  steady  {(after - before) / data:.3f}x  ({(after - before) / 2**20:.1f} MiB)")
    if maxrss_after > maxrss_before:
        print(f"  peak    {(maxrss_after - before) / data:.3f}x  (ru_maxrss)")
    else:
        print("  peak    not above the earlier high-water mark (ru_maxrss)")
    if hwm is not None:
        print(f"  peak    {(hwm - before) / data:.3f}x  (VmHWM)")
    del tree


if __name__ == "__main__":
    main()
