"""`save` and `load` wait on the file system as Python's own file objects do, letting the process's
other threads run: a FIFO whose other end is served by a thread of the same process is written or
read to its end, a thread blocked in a `save` or `load` freezes no other thread, and Ctrl-C still
reaches the main thread meanwhile. A saved object keeps its borrow across the wait, so another
thread meets it as a re-entrant call would.

Each case runs in a child interpreter. The waits are bounded far above what the work needs, so
that a hang fails the case instead of blocking the run."""

import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading

import pytest

# Far above the seconds a case needs, even sanitized on two busy processors.
CASE_TIMEOUT_SECONDS = 600

CHILD = """
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
import numpy as np
from marrowdale._core import spatial as sp
fifo = sys.argv[1]
# States of about 2 MB, far more than a pipe holds: the writer must wait for the reader.
tree = sp.KDTree(np.random.default_rng(0).random((50_000, 3)))
reducer = sp.ProjectionReducer(4000, 64, seed=1)
query = [0.5, 0.5, 0.5]
answer = tree.query_knn(query, 5).indices.tolist()

def run_blocked(call, daemon=False):
    # Runs call() on a new thread; returns the thread once it is inside call (where it blocks
    # until the FIFO's other end acts) and a list that receives call's result.
    results = []
    def blocked_call():
        results.append(call())
    thread = threading.Thread(target=blocked_call, daemon=daemon)
    thread.start()
    while thread.is_alive():
        frame = sys._current_frames().get(thread.ident)
        if frame is not None and frame.f_code.co_name == "<lambda>":
            break
        time.sleep(0.001)
    return thread, results
"""


def run_child(body, fifo, interrupt=False):
    """Runs CHILD + body with the FIFO's path and returns the words of its output; with
    `interrupt`, sends the child one SIGINT once it has printed a line "ready"."""
    script = CHILD + textwrap.dedent(body)
    proc = subprocess.Popen([sys.executable, "-P", "-c", script, str(fifo)], stdout=subprocess.PIPE, text=True)
    # A child that hangs is killed, which ends every read of its output below.
    hung = threading.Timer(CASE_TIMEOUT_SECONDS, proc.kill)
    hung.start()
    try:
        before = ""
        if interrupt:
            for line in proc.stdout:
                before += line
                if line.strip() == "ready":
                    os.kill(proc.pid, signal.SIGINT)
                    break
        out, _ = proc.communicate()
    finally:
        hung.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if hung.finished.is_set() and proc.returncode == -signal.SIGKILL:
        pytest.fail(f"no answer within {CASE_TIMEOUT_SECONDS} s: a thread waits on another that cannot run")
    assert proc.returncode == 0, before + out
    return (before + out).split()


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "state.fifo"
    os.mkfifo(path)
    return path


def left_as_it_was(fifo):
    # The FIFO is still the FIFO it was, and no temporary is left beside it.
    return stat.S_ISFIFO(os.lstat(fifo).st_mode) and os.listdir(fifo.parent) == [fifo.name]


# The main thread saves into or loads from the FIFO; a thread of the same process serves its other
# end with Python's own file objects.
SAME_PROCESS = {
    "KDTree save, a thread reads": """
        reader, got = run_blocked(lambda: open(fifo, "rb").read())
        tree.save(fifo)
        reader.join()
        print(len(got[0]) > 1_000_000, got[0] == tree.__getstate__())
        """,
    "KDTree load, a thread writes": """
        state = tree.__getstate__()
        writer, _ = run_blocked(lambda: open(fifo, "wb").write(state))
        loaded = sp.KDTree.load(fifo)
        writer.join()
        print(loaded.__getstate__() == state, loaded.query_knn(query, 5).indices.tolist() == answer)
        """,
    "ProjectionReducer save, a thread reads": """
        reader, got = run_blocked(lambda: open(fifo, "rb").read())
        reducer.save(fifo)
        reader.join()
        print(len(got[0]) > 1_000_000, got[0] == reducer.__getstate__())
        """,
    "ProjectionReducer load, a thread writes": """
        state = reducer.__getstate__()
        writer, _ = run_blocked(lambda: open(fifo, "wb").write(state))
        loaded = sp.ProjectionReducer.load(fifo)
        writer.join()
        points = np.random.default_rng(2).random((3, 4000))
        print(loaded.__getstate__() == state, loaded.transform(points).tolist() == reducer.transform(points).tolist())
        """,
}


@pytest.mark.parametrize("case", list(SAME_PROCESS))
def test_a_fifo_served_by_a_thread_of_the_same_process(case, fifo):
    assert run_child(SAME_PROCESS[case], fifo) == ["True", "True"]
    assert left_as_it_was(fifo)


# A thread blocks in the call (no other end yet); the main thread then serves the other end.
BLOCKED_THREAD = {
    "save": ("tree.save(fifo)", """
        with open(fifo, "rb") as f:
            got = f.read()
        thread.join()
        print("done", got == state)
        """),
    "load": ("sp.KDTree.load(fifo)", """
        with open(fifo, "wb") as f:
            f.write(state)
        thread.join()
        print("done", results[0].__getstate__() == state)
        """),
}


@pytest.mark.parametrize("call", list(BLOCKED_THREAD))
def test_a_thread_blocked_in_save_or_load_lets_the_main_thread_run_and_take_ctrl_c(call, fifo):
    blocked, serve = BLOCKED_THREAD[call]
    body = textwrap.dedent(f"""
        state = tree.__getstate__()
        thread, results = run_blocked(lambda: {blocked})
        # The main thread works while the other waits: Python code, and a query of the module.
        print("ran", sum(range(100_000)) == 4_999_950_000, tree.query_knn(query, 5).indices.tolist() == answer)
        try:
            print("ready", flush=True)
            while True:
                time.sleep(0.01)
        except KeyboardInterrupt:
            print("interrupted")
        # Ctrl-C was the main thread's: the other still waits for the FIFO's other end.
        print("waiting", thread.is_alive())
        """) + textwrap.dedent(serve)
    out = run_child(body, fifo, interrupt=True)
    assert out == ["ran", "True", "True", "ready", "interrupted", "waiting", "True", "done", "True"]
    assert left_as_it_was(fifo)


def test_a_save_keeps_its_shared_borrow_while_it_waits(fifo):
    # Reading calls from another thread share the borrow; __setstate__, which needs it alone, is
    # refused as during a re-entrant call, and the state written is the one the save began with.
    body = """
        state = tree.__getstate__()
        other = sp.KDTree(np.arange(12.0).reshape(6, 2)).__getstate__()
        thread, _ = run_blocked(lambda: tree.save(fifo))
        print(tree.query_knn(query, 5).indices.tolist() == answer, tree.__getstate__() == state)
        try:
            tree.__setstate__(other)
        except RuntimeError as e:
            print(str(e).replace(" ", "_"))
        with open(fifo, "rb") as f:
            got = f.read()
        thread.join()
        print(got == state)
        tree.__setstate__(other)  # free again once the save has returned
        print(tree.__getstate__() == other)
        """
    assert run_child(body, fifo) == ["True", "True", "Already_borrowed", "True", "True"]


def test_a_load_called_on_an_object_leaves_it_free_while_it_waits(fifo):
    # `load` reads into a new object and borrows none: the object it was called on stays free for
    # every call of another thread, and is left as that thread made it.
    body = """
        state = tree.__getstate__()
        other = sp.KDTree(np.arange(12.0).reshape(6, 2)).__getstate__()
        thread, results = run_blocked(lambda: tree.load(fifo))
        print(tree.query_knn(query, 5).indices.tolist() == answer)
        tree.__setstate__(other)
        with open(fifo, "wb") as f:
            f.write(state)
        thread.join()
        print(results[0] is not tree, results[0].__getstate__() == state, tree.__getstate__() == other)
        """
    assert run_child(body, fifo) == ["True", "True", "True", "True"]


def test_a_daemon_thread_whose_wait_ends_while_the_interpreter_shuts_down(fifo):
    # The wait of a daemon thread's save ends only once the interpreter shuts down (the FIFO is read
    # by an object freed then). The thread can run no Python code any more: it stays where it is,
    # the save written whole, and the process exits as usual.
    body = """
        state = tree.__getstate__()

        class ReadsAtShutdown:
            def __init__(self):
                self.path, self.state = fifo, state
            def __del__(self, open=open, write=os.write):
                with open(self.path, "rb") as f:
                    write(1, b"read %d\\n" % (f.read() == self.state))

        run_blocked(lambda: tree.save(fifo), daemon=True)
        # Kept by a module of its own, which the shutdown releases after it has begun.
        import types
        sys.modules["reads_at_shutdown"] = types.ModuleType("reads_at_shutdown")
        sys.modules["reads_at_shutdown"].reader = ReadsAtShutdown()
        print("exiting", flush=True)
        """
    assert run_child(body, fifo) == ["exiting", "read", "1"]
    assert left_as_it_was(fifo)
