"""What every spatial index class shares: the methods its capabilities give it, its part in the
cyclic garbage collector, and the refusal of column counts whose per-node values cannot exist."""

import gc
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import marrowdale._core as _core
from support import (
    APPROXIMATE_SEARCH_INDEXES,
    CHILD_TIMEOUT,
    DENSITY_INDEXES,
    EXACT_SEARCH_INDEXES,
    SPATIAL_INDEXES,
    UNDER_SANITIZER,
)

sp = getattr(_core, "marrowdale._core.spatial")

CAPABILITIES = [
    (EXACT_SEARCH_INDEXES, ["query_knn", "query_radius"]),
    (APPROXIMATE_SEARCH_INDEXES, ["query_ann"]),
    (DENSITY_INDEXES, ["kernel_density"]),
]


@pytest.mark.parametrize("name", SPATIAL_INDEXES)
def test_an_index_class_has_exactly_the_methods_of_its_capabilities(name):
    cls = getattr(sp, name)
    for members, methods in CAPABILITIES:
        for method in methods:
            assert hasattr(cls, method) == (name in members), (name, method)


class Exporter:
    """A buffer exporter that can hold a reference back to an index built over its memory."""

    deleted = 0

    def __init__(self, values):
        self.values = values
        self.index = None

    def __buffer__(self, flags):
        return memoryview(self.values)

    def __del__(self):
        Exporter.deleted += 1


# Builds that read the exporter's memory in place, so the index holds a view of it. (A cycle through
# a NumPy array cannot be collected by anyone: NumPy arrays take no part in the collector.)
IN_PLACE_BUILDS = {
    "KDTree": lambda e: sp.KDTree(e, copy=False),
    "BruteForce": lambda e: sp.BruteForce(e),
}


@pytest.mark.parametrize("build", IN_PLACE_BUILDS.values(), ids=IN_PLACE_BUILDS.keys())
def test_a_cycle_through_an_index_is_collected(build):
    exporter = Exporter(np.arange(8.0).reshape(4, 2))
    index = build(exporter)
    assert index.query_knn([6.0, 7.0], 1).indices.tolist() == [3]  # reads the exporter's memory
    exporter.index = index  # exporter -> index -> (view of) exporter
    before = Exporter.deleted
    del exporter, index
    gc.collect()
    assert Exporter.deleted == before + 1


def test_an_index_is_tracked_by_the_collector():
    index = sp.KDTree(np.zeros((3, 2)))
    assert gc.is_tracked(index)


def run_isolated(code):
    """Runs code in a fresh interpreter (a heap overflow would kill this one) and returns its output."""
    done = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize("cls", ["KDTree"])
def test_a_column_count_whose_boxes_cannot_exist_is_refused(cls):
    # No rows, so the points take no memory; the node boxes (two values per column) would not fit.
    # Arrays refuse empty axes past 2**60 themselves, so the widest columns an index can meet are below it.
    out = run_isolated(f"""
        import marrowdale._core as core
        sp = getattr(core, "marrowdale._core.spatial")
        for dim in (2**59, 2**60 - 1, 2**63):
            try:
                sp.{cls}(core.Array.zeros([0, dim]))
                print("built")
            except ValueError as e:
                print("ValueError")
    """)
    assert out == ["ValueError"] * 3


def test_brute_force_over_no_rows_and_many_columns():
    index = sp.BruteForce(_core.Array.zeros([0, 2**60 - 1]))
    assert index.data().shape == [0, 2**60 - 1]


@pytest.mark.parametrize("cls", ["BallTree", "VPTree"])
def test_a_column_count_whose_centres_cannot_exist_fails_cleanly(cls):
    # A centre per node holds one value per column: past what a vector can hold the build refuses
    # with ValueError, below it the allocation fails with MemoryError; nothing crashes.
    # Under the sanitizer the allocation that cannot be served aborts instead, so only the refusal runs.
    dims = "(2**63,)" if UNDER_SANITIZER else "(2**59, 2**60 - 1, 2**63)"
    out = run_isolated(f"""
        import marrowdale._core as core
        sp = getattr(core, "marrowdale._core.spatial")
        for dim in {dims}:
            try:
                sp.{cls}(core.Array.zeros([0, dim]))
                print("built")
            except (ValueError, MemoryError) as e:
                print(type(e).__name__)
    """)
    assert out[-1] == "ValueError"
    assert UNDER_SANITIZER or out[0] == "MemoryError"
