"""Saving to and loading from a FIFO can block for as long as the other end stays silent: in the
open (no other end yet), in a write (a reader that doesn't read) or in a read (a writer that doesn't
write). A real SIGINT must end each with KeyboardInterrupt, as Python's own file functions do,
while a signal whose handler doesn't raise only lets the call go on.

Each case runs in a child interpreter that this process signals. The waits are bounded far above
what an interruption takes, so that a hang fails the test instead of blocking the run."""

import os
import signal
import stat
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from marrowdale._core import spatial as sp

# Far above the milliseconds an interrupted call needs to stop, even on a slow, busy or sanitized
# machine: only a call that ignores the signal comes near it.
WAIT_SECONDS = 30

CHILD = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
import numpy as np
from marrowdale._core import spatial as sp
fifo = sys.argv[1]
"""

# A thread that runs Python code for as long as the process lives.
BUSY_THREAD = "import threading; threading.Thread(target=lambda: [0 for _ in iter(int, 1)], daemon=True).start()"

# name: (setup, the call that blocks). A state of this size is far more than a pipe holds.
BLOCKING = {
    "save, no reader opens": ("tree = sp.KDTree(np.random.default_rng(0).random((50_000, 3)))", "tree.save(fifo)"),
    "save, the reader doesn't read": (
        """
        tree = sp.KDTree(np.random.default_rng(0).random((50_000, 3)))
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        """,
        "tree.save(fifo)",
    ),
    "load, no writer opens": ("", "sp.KDTree.load(fifo)"),
    "load, the writer doesn't write": ("writer = os.open(fifo, os.O_RDWR)", "sp.KDTree.load(fifo)"),
    "load, the writer stops part way": (
        """
        writer = os.open(fifo, os.O_RDWR)
        os.write(writer, sp.KDTree(np.arange(12.0).reshape(6, 2)).__getstate__()[:20])
        """,
        "sp.KDTree.load(fifo)",
    ),
    "reducer load, no writer opens": ("", "sp.ProjectionReducer.load(fifo)"),
    # The blocked call lets other threads run; a busy one must not keep the stop from it.
    "save, no reader opens, another thread busy": (
        f"""
        tree = sp.KDTree(np.random.default_rng(0).random((50_000, 3)))
        {BUSY_THREAD}
        """,
        "tree.save(fifo)",
    ),
    "load, the writer doesn't write, another thread busy": (
        f"""
        writer = os.open(fifo, os.O_RDWR)
        {BUSY_THREAD}
        """,
        "sp.KDTree.load(fifo)",
    ),
}


def run_child(script, args, signal_number, then=None):
    """Runs script with args, sends it one signal once it reports "ready", calls then(proc) if
    given, and returns the rest of its output."""
    proc = subprocess.Popen([sys.executable, "-P", "-c", script, *map(str, args)], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.3)  # into the blocking call, which follows "ready" at once
        os.kill(proc.pid, signal_number)
        if then:
            then(proc)
        out, _ = proc.communicate(timeout=WAIT_SECONDS)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, out
    return out.split()


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "index.fifo"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("case", list(BLOCKING))
def test_sigint_stops_a_blocked_save_or_load(case, fifo):
    setup, call = BLOCKING[case]
    script = CHILD + textwrap.dedent(setup) + textwrap.dedent(f"""
        try:
            print("ready", flush=True)
            {call}
        except KeyboardInterrupt:
            print("interrupted")
        """)
    assert run_child(script, [fifo], signal.SIGINT) == ["interrupted"]
    # The FIFO is still the FIFO it was, and no temporary is left beside it.
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert os.listdir(fifo.parent) == [fifo.name]


STATE = sp.KDTree(np.arange(12.0).reshape(6, 2)).__getstate__()

# A handler that returns lets the blocked call go on; once the other end acts, it completes.
GOES_ON = CHILD + textwrap.dedent("""
    signal.signal(signal.SIGUSR1, lambda *_: print("handled", flush=True))
    tree = sp.KDTree(np.arange(12.0).reshape(6, 2))
    print("ready", flush=True)
    if sys.argv[2] == "save":
        tree.save(fifo)
        print("saved")
    else:
        print("loaded", sp.KDTree.load(fifo).__getstate__() == tree.__getstate__())
    """)


def test_a_handler_that_returns_lets_a_save_go_on(fifo):
    received = []

    def read_the_fifo(proc):
        assert proc.stdout.readline().strip() == "handled"
        with open(fifo, "rb") as f:
            received.append(f.read())

    assert run_child(GOES_ON, [fifo, "save"], signal.SIGUSR1, read_the_fifo) == ["saved"]
    assert received == [STATE]


def test_a_handler_that_returns_lets_a_load_go_on(fifo):
    def write_the_fifo(proc):
        assert proc.stdout.readline().strip() == "handled"
        with open(fifo, "wb") as f:
            f.write(STATE)

    assert run_child(GOES_ON, [fifo, "load"], signal.SIGUSR1, write_the_fifo) == ["loaded", "True"]
