"""Ctrl-C stops a long call: each long family runs in a child interpreter, gets a real SIGINT from
this process once it is running, and must end with KeyboardInterrupt soon after, leaving its inputs
and objects as they were and the worker pool ready for the next call (which gives its usual answer).

Every call below would run for seconds to minutes; each case ends within about a second of its
signal. The bound checked is far above the interruption's own delay (milliseconds) and below what
the uninterrupted call takes, which is all that proves the call stopped early."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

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

# The moment the child saw KeyboardInterrupt must follow the signal by less than this.
STOP_BOUND_SECONDS = 1.0

# name: (setup, the long call, checks after the interruption: inputs unchanged, pool usable)
CASES = {
    "knn batch, brute force": (
        "x = rng.random((50_000, 32)); q = rng.random((200_000, 32)); index = sp.BruteForce(x)",
        "index.query_knn(q, 3)",
        """
        small = index.query_knn(q[:600], 2).indices.to_numpy()
        assert [small[i].tolist() for i in (0, 599)] == [index.query_knn(q[i], 2).indices.to_numpy().tolist() for i in (0, 599)]
        """,
    ),
    "radius batch, ball tree": (
        "x = rng.random((50_000, 32)); q = rng.random((200_000, 32)); index = sp.BallTree(x)",
        "index.query_radius(q, 0.5)",
        """
        got = index.query_radius(q[:600], 1.2)
        assert got.counts.to_numpy()[7] == np.count_nonzero(np.sqrt(((x - q[7]) ** 2).sum(axis=1)) <= 1.2)
        """,
    ),
    "density batch, k-d tree": (
        "x = rng.random((200_000, 3)); q = rng.random((1_000_000, 3)); index = sp.KDTree(x)",
        "index.kernel_density(q, bandwidth=100.0)",
        """
        got = index.kernel_density(q[:600], bandwidth=0.1).to_numpy()
        assert got[5] == index.kernel_density(q[5], bandwidth=0.1)
        """,
    ),
    "ann batch, random-projection tree": (
        "x = rng.random((200_000, 32)); q = rng.random((100_000, 32)); index = sp.RPTree(x)",
        "index.query_ann(q, 10, 50, 1000)",
        """
        got = index.query_ann(q[:600], 3, 10, 2).indices.to_numpy()
        assert got[9].tolist() == index.query_ann(q[9], 3, 10, 2).indices.to_numpy().tolist()
        """,
    ),
    "ann single row, huge n_probes": (
        "x = rng.random((100_000, 8)); q = rng.random(8); index = sp.KDTree(x, leaf_size=4)",
        "index.query_ann(q, 10, 50, 10**15)",
        """
        exact = index.query_knn(q, 3).indices.to_numpy().tolist()
        assert index.query_ann(q, 3, 100, 3).indices.to_numpy().tolist() == exact
        """,
    ),
    "aggregation tree density": (
        "x = rng.random((200_000, 3)); q = rng.random((1_000_000, 3)); index = sp.AggTree(x, bandwidth=100.0, atol=0.0)",
        "index.kernel_density(q)",
        """
        got = index.kernel_density(q[:600]).to_numpy()
        assert got[3] == index.kernel_density(q[3])
        """,
    ),
    **{
        f"{name} build from an Array it may consume": (
            "x = rng.random((3_000_000, 8), dtype=np.float32); a = from_numpy(x)",
            f"sp.{name}.from_array(a, preserve_array=False)",
            f"""
            assert np.array_equal(a.to_numpy(), x)  # not consumed, unchanged
            small = sp.{name}.from_array(from_numpy(x[:1000]))
            if {name!r} == "AggTree":
                assert small.kernel_density(x[:600])[3] == small.kernel_density(x[3])
            else:
                assert small.query_knn(x[:600], 2).indices.to_numpy()[3].tolist() == small.query_knn(x[3], 2).indices.to_numpy().tolist()
            """,
        )
        for name in ["BallTree", "VPTree", "RPTree", "AggTree"]
    },
    "k-d tree build": (
        "x = rng.random((12_000_000, 2), dtype=np.float32)",
        "sp.KDTree(x)",
        "assert sp.KDTree(x[:1000]).query_knn(x[3], 1).indices.to_numpy().tolist() == [3]",
    ),
    "loading a state into an index": (
        """
        x = rng.random((3_000_000, 2)); state = sp.KDTree(x, leaf_size=1).__getstate__()
        index = sp.KDTree(x[:100]); before = index.query_knn(x[:600], 3).indices.to_numpy()
        """,
        "index.__setstate__(state)",
        """
        assert np.array_equal(index.query_knn(x[:600], 3).indices.to_numpy(), before)  # its former state
        """,
    ),
    "ensemble fit": (
        """
        x = rng.random((500, 4)); y = (x[:, 0] > 0.5).astype(float)
        cfg = _core.TreeConfig.classification(2)
        """,
        "_core.Ensemble.fit(_core.EnsembleConfig(100_000, cfg, True, None, 1), x.ravel(), y, 500, 4)",
        """
        a = _core.Ensemble.fit(_core.EnsembleConfig(20, cfg, True, None, 1), x.ravel(), y, 500, 4)
        b = _core.Ensemble.fit(_core.EnsembleConfig(20, cfg, True, None, 1), x.ravel(), y, 500, 4)
        assert a.predict(x.ravel(), 500).tolist() == b.predict(x.ravel(), 500).tolist()
        """,
    ),
    "ensemble predict": (
        """
        x = rng.random((2000, 4)); y = (x[:, 0] > 0.5).astype(float)
        forest = _core.Ensemble.fit(_core.EnsembleConfig(2000, _core.TreeConfig.classification(2), True, None, 1), x.ravel(), y, 2000, 4)
        p = rng.random((1_000_000, 4))
        """,
        "forest.predict(p.ravel(), 1_000_000)",
        "assert forest.predict(p[:10].ravel(), 10).tolist()[:3] == forest.predict(p[:3].ravel(), 3).tolist()",
    ),
    "tree fit": (
        """
        x = rng.random((1_000_000, 8)); y = rng.random(1_000_000)
        """,
        "_core.Tree.fit(_core.TreeConfig.regression(), x.ravel(), y, 1_000_000, 8)",
        """
        a, b = (_core.Tree.fit(_core.TreeConfig.regression(), x[:500].ravel(), y[:500], 500, 8) for _ in range(2))
        assert a.predict(x[:500].ravel(), 500).tolist() == b.predict(x[:500].ravel(), 500).tolist()
        """,
    ),
    "qr decomposition": (
        "la = getattr(_core, 'marrowdale._core.linalg'); a = rng.random((3000, 3000))",
        "la.qr(a)",
        """
        q, r = la.qr(a[:40, :30])
        assert np.allclose(q.to_numpy() @ r.to_numpy(), a[:40, :30])
        """,
    ),
    "projection reducer": (
        "d = rng.random((3000, 3000))",
        "sp.ProjectionReducer.fit_transform(d, 3000, seed=1)",
        """
        r, out = sp.ProjectionReducer.fit_transform(d[:5], 3, seed=1)
        assert np.array_equal(out.to_numpy(), sp.ProjectionReducer(3000, 3, seed=1).transform(d[:5]).to_numpy())
        """,
    ),
}


def child_script(setup, call, after):
    return PRELUDE + textwrap.dedent(f"""
{textwrap.dedent(setup).strip()}
print("ready", flush=True)
try:
    {call}
except KeyboardInterrupt:
    stopped_at = time.time()
else:
    print("finished", flush=True)
    sys.exit(0)
{textwrap.dedent(after).strip()}
print("interrupted", stopped_at, flush=True)
""")


def interrupt_child(script):
    """Runs script, sends SIGINT once its long call runs; returns (stdout lines, signal time)."""
    proc = subprocess.Popen([sys.executable, "-P", "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.3)  # well inside the long call, which starts right after "ready"
        sent_at = time.time()
        os.kill(proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, out
    return out.split(), sent_at


@pytest.mark.parametrize("case", list(CASES))
def test_sigint_stops_the_call_and_leaves_everything_usable(case):
    words, sent_at = interrupt_child(child_script(*CASES[case]))
    assert words[0] == "interrupted", words
    assert float(words[1]) - sent_at < STOP_BOUND_SECONDS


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
