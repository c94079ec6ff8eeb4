"""Ctrl-C stops a long call: each long family runs in a child interpreter, gets a real SIGINT from
this process while its long call runs, and must end with KeyboardInterrupt soon after, leaving its
inputs and objects as they were and the worker pool ready for the next call (which gives its usual
answer).

No bound here is a fixed time that a slow, busy or sanitized machine could miss: each is counted in
the call's own pace. Before the long call the child times a pace call, the same kind of work on a
small share of it. The signal comes SIGNAL_AFTER_PACES paces into the long call, and the call must
stop within STOP_WITHIN_PACES paces of it (or STOP_FLOOR_SECONDS, when that is longer). That is far
above the interruption's own delay (the longest stretch of work between two checks: a tenth of a
second or so even sanitized, and slower only as the whole call is slower) and far below the time
the call would still run had it not stopped (well over a hundred paces), which is all that proves
it stopped early."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from typing import NamedTuple

import pytest

from support import CHILD_TIMEOUT

# A child started from a shell's background job would inherit SIGINT ignored: it asks for
# Python's own handler, as an interactive session has.
PRELUDE = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import marrowdale._core as _core
sp = getattr(_core, "marrowdale._core.spatial")
from_numpy = getattr(_core, "marrowdale._core.ndutils").from_numpy
rng = np.random.default_rng(0)
"""

# Each pace call does a small share of its long call's work: uninterrupted, the long calls take some
# 200 to 700 paces (measured). The signal comes this many paces after the long call starts...
SIGNAL_AFTER_PACES = 5
# ...and the call must have stopped this many paces after the signal, or this many seconds when
# that is longer: a fast machine's pace is short beside a scheduler's or a page fault's pause.
STOP_WITHIN_PACES = 20
STOP_FLOOR_SECONDS = 2.0


class Case(NamedTuple):
    setup: str
    call: str  # the long call
    pace: str  # the same kind of work on a small share of it (pooled too), leaving all else as it was
    after: str  # checks after the interruption: inputs unchanged, pool usable


BUILD_AFTER = """
    assert np.array_equal(a.to_numpy(), x)  # not consumed, unchanged
    small = sp.{name}.from_array(from_numpy(x[:1000]))
    if {name!r} == "AggTree":
        assert small.kernel_density(x[:600])[3] == small.kernel_density(x[3])
    else:
        assert small.query_knn(x[:600], 2).indices.to_numpy()[3].tolist() == small.query_knn(x[3], 2).indices.to_numpy().tolist()
"""

CASES = {
    "knn batch, brute force": Case(
        "x = rng.random((10_000, 32)); q = rng.random((200_000, 32)); index = sp.BruteForce(x)",
        "index.query_knn(q, 3)",
        "index.query_knn(q[:600], 3)",
        """
        small = index.query_knn(q[:600], 2).indices.to_numpy()
        assert [small[i].tolist() for i in (0, 599)] == [index.query_knn(q[i], 2).indices.to_numpy().tolist() for i in (0, 599)]
        """,
    ),
    "radius batch, ball tree": Case(
        "x = rng.random((10_000, 32)); q = rng.random((200_000, 32)); index = sp.BallTree(x)",
        "index.query_radius(q, 0.5)",
        "index.query_radius(q[:600], 0.5)",
        """
        got = index.query_radius(q[:600], 1.2)
        assert got.counts.to_numpy()[7] == np.count_nonzero(np.sqrt(((x - q[7]) ** 2).sum(axis=1)) <= 1.2)
        """,
    ),
    "density batch, k-d tree": Case(
        "x = rng.random((10_000, 3)); q = rng.random((200_000, 3)); index = sp.KDTree(x)",
        "index.kernel_density(q, bandwidth=100.0)",
        "index.kernel_density(q[:600], bandwidth=100.0)",
        """
        got = index.kernel_density(q[:600], bandwidth=0.1).to_numpy()
        assert got[5] == index.kernel_density(q[5], bandwidth=0.1)
        """,
    ),
    "ann batch, random-projection tree": Case(
        "x = rng.random((50_000, 32)); q = rng.random((200_000, 32)); index = sp.RPTree(x)",
        "index.query_ann(q, 10, 50, 50)",
        "index.query_ann(q[:600], 10, 50, 50)",
        """
        got = index.query_ann(q[:600], 3, 10, 2).indices.to_numpy()
        assert got[9].tolist() == index.query_ann(q[9], 3, 10, 2).indices.to_numpy().tolist()
        """,
    ),
    "ann single row, huge n_probes": Case(
        "x = rng.random((100_000, 8)); q = rng.random(8); index = sp.KDTree(x, leaf_size=4)",
        "index.query_ann(q, 10, 50, 10**15)",
        "index.query_ann(q, 10, 50, 10_000)",
        """
        exact = index.query_knn(q, 3).indices.to_numpy().tolist()
        assert index.query_ann(q, 3, 100, 3).indices.to_numpy().tolist() == exact
        """,
    ),
    "aggregation tree density": Case(
        "x = rng.random((10_000, 3)); q = rng.random((200_000, 3)); index = sp.AggTree(x, bandwidth=100.0, atol=0.0)",
        "index.kernel_density(q)",
        "index.kernel_density(q[:600])",
        """
        got = index.kernel_density(q[:600]).to_numpy()
        assert got[3] == index.kernel_density(q[3])
        """,
    ),
    **{
        f"{name} build from an Array it may consume": Case(
            "x = rng.random((3_000_000, 8), dtype=np.float32); a = from_numpy(x)",
            f"sp.{name}.from_array(a, preserve_array=False)",
            f"sp.{name}.from_array(from_numpy(x[:30_000]), preserve_array=False)",
            BUILD_AFTER.format(name=name),
        )
        for name in ["BallTree", "VPTree", "RPTree", "AggTree"]
    },
    "k-d tree build": Case(
        "x = rng.random((12_000_000, 2), dtype=np.float32)",
        "sp.KDTree(x)",
        "sp.KDTree(x[:30_000])",
        "assert sp.KDTree(x[:1000]).query_knn(x[3], 1).indices.to_numpy().tolist() == [3]",
    ),
    "loading a state into an index": Case(
        """
        x = rng.random((3_000_000, 2)); state = sp.KDTree(x, leaf_size=1).__getstate__()
        pace_state = sp.KDTree(x[:30_000], leaf_size=1).__getstate__()
        index = sp.KDTree(x[:100]); before = index.query_knn(x[:600], 3).indices.to_numpy()
        """,
        "index.__setstate__(state)",
        "sp.KDTree(x[:100]).__setstate__(pace_state)",
        """
        assert np.array_equal(index.query_knn(x[:600], 3).indices.to_numpy(), before)  # its former state
        """,
    ),
    "ensemble fit": Case(
        """
        x = rng.random((500, 4)); y = (x[:, 0] > 0.5).astype(float)
        cfg = _core.TreeConfig.classification(2)
        """,
        "_core.Ensemble.fit(_core.EnsembleConfig(300_000, cfg, True, None, 1), x.ravel(), y, 500, 4)",
        "_core.Ensemble.fit(_core.EnsembleConfig(1_000, cfg, True, None, 1), x.ravel(), y, 500, 4)",
        """
        a = _core.Ensemble.fit(_core.EnsembleConfig(20, cfg, True, None, 1), x.ravel(), y, 500, 4)
        b = _core.Ensemble.fit(_core.EnsembleConfig(20, cfg, True, None, 1), x.ravel(), y, 500, 4)
        assert a.predict(x.ravel(), 500).tolist() == b.predict(x.ravel(), 500).tolist()
        """,
    ),
    "ensemble predict": Case(
        """
        x = rng.random((2000, 4)); y = (x[:, 0] > 0.5).astype(float)
        forest = _core.Ensemble.fit(_core.EnsembleConfig(2000, _core.TreeConfig.classification(2), True, None, 1), x.ravel(), y, 2000, 4)
        p = rng.random((500_000, 4))
        """,
        "forest.predict(p.ravel(), 500_000)",
        "forest.predict(p[:1_700].ravel(), 1_700)",
        "assert forest.predict(p[:10].ravel(), 10).tolist()[:3] == forest.predict(p[:3].ravel(), 3).tolist()",
    ),
    "tree fit": Case(
        """
        x = rng.random((1_000_000, 8)); y = rng.random(1_000_000)
        """,
        "_core.Tree.fit(_core.TreeConfig.regression(), x.ravel(), y, 1_000_000, 8)",
        "_core.Tree.fit(_core.TreeConfig.regression(), x[:5_000].ravel(), y[:5_000], 5_000, 8)",
        """
        a, b = (_core.Tree.fit(_core.TreeConfig.regression(), x[:500].ravel(), y[:500], 500, 8) for _ in range(2))
        assert a.predict(x[:500].ravel(), 500).tolist() == b.predict(x[:500].ravel(), 500).tolist()
        """,
    ),
    "qr decomposition": Case(
        "la = getattr(_core, 'marrowdale._core.linalg'); a = rng.random((3000, 3000))",
        "la.qr(a)",
        "la.qr(a[:450, :450])",
        """
        q, r = la.qr(a[:40, :30])
        assert np.allclose(q.to_numpy() @ r.to_numpy(), a[:40, :30])
        """,
    ),
    "projection reducer": Case(
        "d = rng.random((4000, 4000))",
        "sp.ProjectionReducer.fit_transform(d, 4000, seed=1)",
        "sp.ProjectionReducer.fit_transform(d[:600, :600], 600, seed=1)",
        """
        r, out = sp.ProjectionReducer.fit_transform(d[:5], 3, seed=1)
        assert np.array_equal(out.to_numpy(), sp.ProjectionReducer(4000, 3, seed=1).transform(d[:5]).to_numpy())
        """,
    ),
}


def child_script(case):
    # A pause that stretches the pace call (another process, the first touch of fresh memory) only
    # delays the signal, still well inside the long call, and widens the bound.
    return PRELUDE + textwrap.dedent(f"""
{textwrap.dedent(case.setup).strip()}
started = time.monotonic()
{case.pace}
print("ready", time.monotonic() - started, flush=True)
try:
    {case.call}
except KeyboardInterrupt:
    stopped_at = time.monotonic()
else:
    print("finished", flush=True)
    sys.exit(0)
{textwrap.dedent(case.after).strip()}
print("interrupted", stopped_at, flush=True)
""")


def interrupt_child(script):
    """Runs script and sends it SIGINT a few paces into its long call; returns (the words it printed
    after "ready", its pace, when the signal was sent). Both processes read the same monotonic
    clock."""
    proc = subprocess.Popen([sys.executable, "-P", "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        ready, pace = proc.stdout.readline().split()
        assert ready == "ready"
        pace = float(pace)
        time.sleep(SIGNAL_AFTER_PACES * pace)
        sent_at = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=CHILD_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, out
    return out.split(), pace, sent_at


@pytest.mark.parametrize("case", list(CASES))
def test_sigint_stops_the_call_and_leaves_everything_usable(case):
    words, pace, sent_at = interrupt_child(child_script(CASES[case]))
    assert words[0] == "interrupted", words
    took = float(words[1]) - sent_at
    bound = max(STOP_WITHIN_PACES * pace, STOP_FLOOR_SECONDS)
    assert took < bound, f"stopped {took:.2f} s after the signal, pace {pace:.3f} s"


def test_results_of_uninterrupted_calls_do_not_depend_on_the_worker_count(tmp_path):
    from support import run_with_workers

    script = PRELUDE + textwrap.dedent("""
    x = rng.random((3000, 5)); q = rng.random((1500, 5))
    index = sp.KDTree(x, leaf_size=4)
    knn = index.query_knn(q, 4)
    xs = rng.random((600, 4)); ys = (xs[:, 1] > 0.4).astype(float)
    forest = _core.Ensemble.fit(_core.EnsembleConfig(16, _core.TreeConfig.classification(2), True, None, 3), xs.ravel(), ys, 600, 4)
    np.savez(sys.argv[1], knn=knn.indices.to_numpy(), dist=knn.distances.to_numpy(),
             kde=index.kernel_density(q, bandwidth=0.3).to_numpy(), forest=np.asarray(forest.predict(xs.ravel(), 600)))
    """)
    one = run_with_workers(tmp_path, 1, script)
    many = run_with_workers(tmp_path, 5, script)
    for key in one:
        assert one[key].tobytes() == many[key].tobytes(), key
