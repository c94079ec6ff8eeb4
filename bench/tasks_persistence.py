"""Saving and loading a k-d tree against pickling scikit-learn's KDTree over the same points.

Three pairs over 10^6 uniform points of the unit cube in 3 columns:
- in memory: our ``__getstate__`` + ``__setstate__`` (what pickle calls) against
  ``pickle.loads(pickle.dumps(tree))``;
- through a file: our ``save`` + ``load`` against ``pickle.dump`` to a file + ``pickle.load``, both
  files flushed to stable storage before they count as written (``save`` always does: it writes a
  temporary file, fsyncs it and renames it over the target);
- our ``save`` + ``load`` against the in-memory pickle, the comparison as first asked for;
- loading alone: our ``load`` of a saved file (which checks everything the build guarantees before
  the tree answers) against ``pickle.load`` of theirs.

Tree shapes: our k-d tree splits every node of more than ``leaf_size`` points, scikit-learn's stops
splitting once a node would hold fewer than ``leaf_size``, so ours with leaf size 80 and theirs with
40 (their default) have the same 32,767 nodes; the saved sizes then match (34.5 MB vs 34.6 MB). Our
default leaf size of 20 makes four times the nodes and a 23% larger state.
"""

from __future__ import annotations

import os
import pickle
import sys
import tempfile

import numpy as np

from benchlib import Task, core

N_POINTS = 10**6
OUR_LEAF = 80
PEER_LEAF = 40


def _spatial():
    name = "marrowdale._core.spatial"
    mod = getattr(core(), name, None)
    return mod if mod is not None else sys.modules[name]


def _setup(quick: bool) -> dict:
    from sklearn.neighbors import KDTree as SkKDTree

    n = N_POINTS // 10 if quick else N_POINTS
    x = np.random.default_rng(2024).random((n, 3))
    sp = _spatial()
    directory = tempfile.mkdtemp(prefix="marrowdale-bench-")
    return {
        "sp": sp,
        "tree": sp.KDTree(x, leaf_size=OUR_LEAF),
        "peer": SkKDTree(x, leaf_size=PEER_LEAF),
        "ours_path": os.path.join(directory, "ours.bin"),
        "peer_path": os.path.join(directory, "peer.pkl"),
        "pickle": pickle,
    }


def _setup_saved(quick: bool) -> dict:
    ns = _setup(quick)
    ns["tree"].save(ns["ours_path"])
    with open(ns["peer_path"], "wb") as f:
        pickle.dump(ns["peer"], f)
    return ns


def _load_ours(ns):
    ns["sp"].KDTree.load(ns["ours_path"])


def _load_peer(ns):
    with open(ns["peer_path"], "rb") as f:
        pickle.load(f)


def _memory_ours(ns):
    sp = ns["sp"]
    sp._reconstruct(sp.KDTree).__setstate__(ns["tree"].__getstate__())


def _memory_peer(ns):
    pickle.loads(pickle.dumps(ns["peer"]))


def _file_ours(ns):
    ns["tree"].save(ns["ours_path"])
    ns["sp"].KDTree.load(ns["ours_path"])


def _file_peer(ns):
    with open(ns["peer_path"], "wb") as f:
        pickle.dump(ns["peer"], f)
        f.flush()
        os.fsync(f.fileno())
    with open(ns["peer_path"], "rb") as f:
        pickle.load(f)


_LABEL = f"KDTree 1e6x3 f64 (leaf {OUR_LEAF} vs sklearn leaf {PEER_LEAF})"

TASKS: list[Task] = [
    Task(f"{_LABEL}: getstate+setstate vs pickle dumps+loads", _setup, _memory_ours, _memory_peer, "scikit-learn"),
    Task(f"{_LABEL}: save+load vs pickle dump+load, files fsynced", _setup, _file_ours, _file_peer, "scikit-learn"),
    Task(f"{_LABEL}: save+load vs pickle dumps+loads in memory", _setup, _file_ours, _memory_peer, "scikit-learn"),
    Task(f"{_LABEL}: load vs pickle load", _setup_saved, _load_ours, _load_peer, "scikit-learn"),
]
