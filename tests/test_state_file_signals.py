"""A signal whose handler raises (Ctrl-C's KeyboardInterrupt, a SIGTERM handler's `sys.exit`, a
timeout's own exception) while `save` or `load` runs reaches the caller: from the call itself, or
at the latest right after it returns. The file is then either the old one or the new state whole.

Each case runs in a child interpreter. A timer's signal comes at moments spread over the call
(encoding the state, opening, writing, renaming, reading, decoding); the child counts the calls
after which no exception came."""

import subprocess
import sys
import textwrap

import pytest

# Far above the seconds a case needs, even sanitized on two busy processors.
CASE_TIMEOUT_SECONDS = 600

CHILD = """
import os, random, signal, sys, time
import numpy as np
from marrowdale._core import spatial as sp
path = sys.argv[1]

class Timeout(Exception):
    pass

ran = []

def raise_timeout(signum, frame):
    ran.append(signum)
    raise Timeout()

def exit_seven(signum, frame):
    ran.append(signum)
    sys.exit(7)

def keyboard_interrupt(signum, frame):
    ran.append(signum)
    signal.default_int_handler(signum, frame)

HANDLERS = {
    "KeyboardInterrupt": (keyboard_interrupt, KeyboardInterrupt),
    "sys.exit": (exit_seven, SystemExit),
    "own exception": (raise_timeout, Timeout),
}
handler, expected = HANDLERS[sys.argv[2]]
signal.signal(signal.SIGALRM, handler)

def handler_has_run():
    while not ran:
        pass

def stopped(call, delay):
    # Whether call() ended with the handler's exception, raised by the call or right after it
    # (where the interpreter next looks for pending handlers, in the loop that waits for the
    # timer's signal if it comes after the call).
    ran.clear()
    try:
        signal.setitimer(signal.ITIMER_REAL, delay)
        call()
        handler_has_run()
    except expected as e:
        return not isinstance(e, SystemExit) or e.code == 7
    return False
"""


def run_child(parts, path, handler):
    script = CHILD + "".join(textwrap.dedent(part) for part in parts)
    proc = subprocess.run([sys.executable, "-P", "-c", script, str(path), handler], capture_output=True, text=True,
                          timeout=CASE_TIMEOUT_SECONDS)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.split()


# Objects whose whole state takes tens of milliseconds to encode and write, so the timer's moments
# fall all over the call; the saves alternate between two objects, so the file changes each time.
OBJECTS = {
    "KDTree": """
        rng = np.random.default_rng(0)
        objects = [sp.KDTree(rng.random((1_000_000, 3))), sp.KDTree(rng.random((999_999, 3)))]
        cls = sp.KDTree
        """,
    "BallTree": """
        rng = np.random.default_rng(0)
        objects = [sp.BallTree(rng.random((500_000, 3))), sp.BallTree(rng.random((499_999, 3)))]
        cls = sp.BallTree
        """,
    "ProjectionReducer": """
        objects = [sp.ProjectionReducer(3000, 1000, seed=1), sp.ProjectionReducer(3000, 1000, seed=2)]
        cls = sp.ProjectionReducer
        """,
}

SAVES_AND_LOADS = """
    states = [o.__getstate__() for o in objects]
    objects[0].save(path)
    start = time.perf_counter()
    objects[0].save(path)
    took = time.perf_counter() - start
    lost = 0
    rng = random.Random(1)
    for i in range(12):
        if not stopped(lambda: objects[i % 2].save(path), rng.uniform(0.0005, 1.5 * took)):
            lost += 1
        with open(path, "rb") as f:
            on_disk = f.read()
        assert on_disk in states, "the file is neither the old state nor the new one"
        assert sorted(os.listdir(os.path.dirname(path))) == [os.path.basename(path)], "a temporary is left"
    print("saves_lost", lost)
    lost = 0
    for i in range(6):
        if not stopped(lambda: cls.load(path), rng.uniform(0.0005, took)):
            lost += 1
    print("loads_lost", lost)
    """


@pytest.mark.parametrize("handler", ["KeyboardInterrupt", "sys.exit", "own exception"])
@pytest.mark.parametrize("kind", list(OBJECTS))
def test_a_signal_whose_handler_raises_during_save_or_load_reaches_the_caller(kind, handler, tmp_path):
    out = run_child([OBJECTS[kind], SAVES_AND_LOADS], tmp_path / "state.bin", handler)
    assert out == ["saves_lost", "0", "loads_lost", "0"]
