"""Pieces shared by the benchmark runner and its task modules.

A task module is a file ``bench/tasks_<topic>.py`` that defines ``TASKS``, a list of `Task`
records; `run.py` finds every such file by itself. A task names what it measures, builds its
inputs once in ``setup`` and gives the same work twice: ``ours`` through marrowdale and ``peer``
through the library it is measured against, named by ``peer_name`` (NumPy unless the task says
otherwise: SciPy's cKDTree, scikit-learn, ...).

Each body is either a statement string, run with the names of the setup's namespace in scope
(``"a.ndim"``), or a function called with that namespace (``lambda ns: ns["a"].sum()``). Prefer a
statement for operations that take well under a microsecond: it is timed in a bare loop, whereas a
function adds the cost of one Python call to every repetition, on both sides.
"""

from __future__ import annotations

import functools
import sys
from dataclasses import dataclass
from typing import Any, Callable, Union

Body = Union[str, Callable[[dict], Any]]


@dataclass(frozen=True)
class Task:
    name: str
    # Called once, with True under --quick (where a task may shrink its inputs); returns the
    # namespace that the two bodies run in.
    setup: Callable[[bool], dict]
    ours: Body
    peer: Body
    # Shown in the table beside the peer's time.
    peer_name: str = "NumPy"
    # Samples per side in a full run, for tasks whose single call takes seconds (None: the default).
    samples: int | None = None


@functools.cache
def core():
    """The extension module ``marrowdale._core``."""
    import marrowdale._core

    return marrowdale._core


def ndutils():
    """The ``ndutils`` submodule, bound on the extension under its full dotted name."""
    name = "marrowdale._core.ndutils"
    mod = getattr(core(), name, None)
    if mod is None:
        mod = sys.modules[name]
    return mod


def size_label(n: int) -> str:
    """1000 -> '1e3', 100000 -> '1e5', 8 -> '8'."""
    if n >= 1000 and n == 10 ** (len(str(n)) - 1):
        return f"1e{len(str(n)) - 1}"
    return str(n)
