"""`save` and `load` wait on the file system as Python's own file objects do, letting the process's
other threads run: a FIFO whose other end is served by a thread of the same process is written or
read to its end, a thread blocked in a `save` or `load` freezes no other thread, and Ctrl-C still
reaches the main thread meanwhile. A save's state is encoded before the wait, which borrows nothing
of the object: another thread, or a process forked meanwhile, finds it free.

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

from support import UNDER_SANITIZER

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


def test_a_save_borrows_nothing_while_it_waits(fifo):
    # The state is encoded before the wait: reading calls and __setstate__ from another thread go
    # ahead meanwhile, and the file gets the state the save began with.
    body = """
        state = tree.__getstate__()
        other = sp.KDTree(np.arange(12.0).reshape(6, 2)).__getstate__()
        thread, _ = run_blocked(lambda: tree.save(fifo))
        print(tree.query_knn(query, 5).indices.tolist() == answer, tree.__getstate__() == state)
        tree.__setstate__(other)
        print(tree.__getstate__() == other)
        with open(fifo, "rb") as f:
            got = f.read()
        thread.join()
        print(got == state)
        """
    assert run_child(body, fifo) == ["True", "True", "True", "True"]


@pytest.mark.parametrize("kind", ["KDTree", "ProjectionReducer"])
def test_a_process_forked_while_a_thread_waits_in_save_finds_its_object_free(kind, fifo):
    # The forked child has no copy of the waiting thread, and so nothing that would end a borrow:
    # its object takes __setstate__ and answers as the state says.
    body = f"""
        obj = tree if "{kind}" == "KDTree" else reducer
        small = sp.KDTree(np.arange(12.0).reshape(6, 2)) if "{kind}" == "KDTree" else sp.ProjectionReducer(4000, 8, seed=5)
        other = small.__getstate__()
        state = obj.__getstate__()
        thread, _ = run_blocked(lambda: obj.save(fifo))
        pid = os.fork()
        if pid == 0:
            try:
                obj.__setstate__(other)
                if "{kind}" == "KDTree":
                    ok = obj.query_knn([1.0, 2.0], 2).indices.tolist() == small.query_knn([1.0, 2.0], 2).indices.tolist()
                else:
                    points = np.random.default_rng(3).random((2, 4000))
                    ok = obj.transform(points).tolist() == small.transform(points).tolist()
                os.write(1, b"child %d\\n" % ok)
            finally:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        with open(fifo, "rb") as f:
            got = f.read()
        thread.join()
        print(status, got == state)
        """
    assert run_child(body, fifo) == ["child", "1", "0", "True"]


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


# Daemon threads that save or load in a loop while the main thread ends: a thread whose wait ends
# just before the interpreter shuts down is ended by the interpreter where it takes the lock back,
# an unwinding that must pass the module's frames. The process ends with its own exit status.
DAEMON_LOOPS = {
    "load": "[threading.Thread(target=forever, args=(lambda: sp.KDTree.load(path),), daemon=True)]",
    "save": "[threading.Thread(target=forever, args=(lambda: tree.save(path),), daemon=True)]",
    "reducer load": "[threading.Thread(target=forever, args=(lambda: sp.ProjectionReducer.load(reducer_path),), daemon=True)]",
    "four threads, saves and loads": """[threading.Thread(target=forever, args=(call,), daemon=True)
        for call in [lambda: sp.KDTree.load(path), lambda: tree.save(path)] * 2]""",
}

DAEMON_CHILD = """
import sys, threading, time
import numpy as np
from marrowdale._core import spatial as sp
path, reducer_path = sys.argv[1], sys.argv[2]
tree = sp.KDTree(np.random.default_rng(0).random((2000, 3)))
tree.save(path)
sp.ProjectionReducer(50, 8, seed=1).save(reducer_path)

def forever(call):
    while True:
        call()

for thread in {threads}:
    thread.start()
time.sleep(0.2)
sys.exit(3)
"""

# Runs of each case: the old fault showed in a third to all of them on four processors.
DAEMON_RUNS = 16


# The address sanitizer's runtime (of this compiler) cannot follow a thread ended by a forced
# unwinding through the module's frames: where a frame's cleanup resumes the unwinding it looks at
# the stack, finds the redzones of the frames already unwound still marked, and stops on an
# internal check (exit 1), whatever the code does. The core's own test of that unwinding runs
# under it (tests/cpp/test_interrupt.cpp).
SANITIZER_LOSES_THREAD_EXIT = "the sanitizer's runtime stops on a thread's forced unwinding through instrumented frames"


@pytest.mark.skipif(UNDER_SANITIZER, reason=SANITIZER_LOSES_THREAD_EXIT)
@pytest.mark.parametrize("case", list(DAEMON_LOOPS))
def test_the_process_exits_with_its_own_status_while_daemon_threads_save_and_load(case, tmp_path):
    script = DAEMON_CHILD.format(threads=DAEMON_LOOPS[case])
    procs = []
    for run in range(DAEMON_RUNS):
        paths = [str(tmp_path / f"state-{run}.bin"), str(tmp_path / f"reducer-{run}.bin")]
        procs.append(subprocess.Popen([sys.executable, "-P", "-c", script, *paths], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True))
    statuses = []
    try:
        for proc in procs:
            _, err = proc.communicate(timeout=CASE_TIMEOUT_SECONDS)
            statuses.append((proc.returncode, err.strip()[-300:]))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert [s for s in statuses if s[0] != 3] == []
