"""Approximate k-nearest search: KDTree.query_ann (multi-probe) against hnswlib and annoy.

1e5 float32 points in 64 dimensions drawn around 100 centres (standard normal centres, spread 0.3
per column), 1e5 queries of the same distribution, k = 10. Each side builds its index inside the
timed call, so the build is amortised over the 1e5 queries. Settings are chosen for recall@10 of
at least 0.9 on both sides; setup prints each side's recall against the exact answer.

  ours     KDTree(x).query_ann(q, 10, n_candidates=80, n_probes=1), on the worker pool
  hnswlib  M=16, ef_construction=200, ef=40; build and queries on all cores
  annoy    50 trees (n_jobs=-1), search_k=10000, queries one by one from Python (annoy has no
           batch query), so its time includes a Python loop

Peers that are not installed are left out (bench/requirements-bench.txt lists them; they are
never dependencies of the package).
"""

from __future__ import annotations

import importlib.util
import sys

import numpy as np

from benchlib import Task, core

N, DIM, K = 10**5, 64, 10
SEARCH_K = 10000  # annoy: nodes inspected per query, for recall of 0.9 or more


def _spatial():
    name = "marrowdale._core.spatial"
    mod = getattr(core(), name, None)
    return mod if mod is not None else sys.modules[name]


def _clustered(rng, n):
    centres = np.random.default_rng(7).normal(size=(100, DIM))
    return (centres[rng.integers(0, 100, n)] + rng.normal(scale=0.3, size=(n, DIM))).astype(np.float32)


def _recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)]))


def _hnsw(x, q):
    import hnswlib

    index = hnswlib.Index("l2", DIM)
    index.init_index(len(x), M=16, ef_construction=200)
    index.add_items(x)
    index.set_ef(40)
    return index.knn_query(q, K)[0]


def _annoy(x, q):
    from annoy import AnnoyIndex

    index = AnnoyIndex(DIM, "euclidean")
    for i, row in enumerate(x):
        index.add_item(i, row)
    index.build(50, n_jobs=-1)
    return [index.get_nns_by_vector(row, K, search_k=SEARCH_K) for row in q]


def _ours(ns):
    return ns["sp"].KDTree(ns["x"]).query_ann(ns["q"], K, 80, 1)


def _setup(peer):
    def setup(quick: bool) -> dict:
        rng = np.random.default_rng(2024)
        x = _clustered(rng, N)
        q = _clustered(rng, 10**3 if quick else N)
        sp = _spatial()
        ns = {"sp": sp, "x": x, "q": q}
        truth = sp.KDTree(x).query_knn(q, K).indices.to_numpy()
        ours = _ours(ns).indices.to_numpy()
        theirs = np.asarray(peer(x, q))
        print(f"  recall@10: ours {_recall(ours, truth):.3f}, {peer.__name__[1:]} {_recall(theirs, truth):.3f}",
              file=sys.stderr)
        return ns

    return setup


TASKS: list[Task] = []
if importlib.util.find_spec("hnswlib") is not None:
    TASKS.append(
        Task(
            "KDTree build + query_ann k=10 (80 candidates, 1 probe), 1e5x64 f32 clustered, 1e5 queries",
            _setup(_hnsw),
            _ours,
            lambda ns: _hnsw(ns["x"], ns["q"]),
            "hnswlib (ef=40)",
            samples=3,
        )
    )
if importlib.util.find_spec("annoy") is not None:
    TASKS.append(
        Task(
            "KDTree build + query_ann k=10 (80 candidates, 1 probe), 1e5x64 f32 clustered, 1e5 queries",
            _setup(_annoy),
            _ours,
            lambda ns: _annoy(ns["x"], ns["q"]),
            "annoy (50 trees, search_k=1e4)",
            samples=1,
        )
    )
