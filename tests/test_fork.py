"""A process forked after its parent used the worker pool answers every pooled call as the parent
does, and stops on Ctrl-C; the parent's pool goes on serving. So does one forked in the middle of a
pooled call, which finishes that call on its one thread (or refuses it, where the work its parent's
workers held may not run twice, unless the child is told to stop: then it stops).

Each case runs in a fresh interpreter (so whether the parent used the pool is the case's own doing)
started in its own session: a child that hangs fails the case by its timeout, and the whole group
is then killed. No case measures speed; every wait is bounded far above what the work needs."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from support import UNDER_SANITIZER

PRELUDE = """
import os, pickle, select, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # "This process is multi-threaded, use of fork() ..."
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import marrowdale._core as _core
sp = getattr(_core, "marrowdale._core.spatial")
rnd = getattr(_core, "marrowdale._core.random")

def answers():
    # One answer of every kind of call that goes to the pool: batches of 512 rows and more (those
    # of 2048 rows and more in a locality order), density on the point indexes and the aggregation
    # tree, a k-d build large enough to grow its subtrees side by side, forests, large normal draws.
    rng = np.random.default_rng(5)
    x = rng.random((4000, 3)); q = rng.random((3000, 3))
    kd = sp.KDTree(x, leaf_size=8)
    knn = kd.query_knn(q, 4)
    large = sp.KDTree(rng.random((70_000, 3))).query_knn(q[:600], 3)
    radius = sp.BallTree(x).query_radius(q, 0.05)
    ann = sp.RPTree(x, seed=3).query_ann(q, 3, 10, 4)
    xs = rng.random((300, 4)); ys = (xs[:, 1] > 0.4).astype(float)
    forest = _core.Ensemble.fit(_core.EnsembleConfig(12, _core.TreeConfig.classification(2), True, None, 3), xs.ravel(), ys, 300, 4)
    return {
        "knn": (knn.indices.to_numpy().tobytes(), knn.distances.to_numpy().tobytes()),
        "large build": (large.indices.to_numpy().tobytes(), large.distances.to_numpy().tobytes()),
        "radius": (radius.counts.to_numpy().tobytes(), radius.indices.to_numpy().tobytes()),
        "ann": ann.indices.to_numpy().tobytes(),
        "density": kd.kernel_density(q, bandwidth=0.2).to_numpy().tobytes(),
        "aggregation density": sp.AggTree(x, bandwidth=0.2).kernel_density(q).to_numpy().tobytes(),
        "forest": forest.predict(xs.ravel(), 300).tobytes(),
        "normal draws": rnd.seed(9).standard_normal([300_000]).to_numpy().tobytes(),
    }

def threads():
    return len(os.listdir("/proc/self/task"))

def answers_alone():
    # answers() in a forked child, which must start no thread for them: its parent's workers are
    # not there, and the scheduler state it inherited is not its own to use.
    before = threads()
    got = answers()
    assert threads() == before, "a forked child started threads"
    return got

def fork_sending(produce):
    # Forks; the child sends what produce() returns and leaves. Returns (pid, reading end).
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            with os.fdopen(w, "wb") as out:
                pickle.dump(produce(), out)
        finally:
            os._exit(0)
    os.close(w)
    return pid, r

def fork_with_answers():
    return fork_sending(answers_alone)

def receive(pid, r):
    with os.fdopen(r, "rb") as inp:
        got = pickle.load(inp)
    assert os.waitpid(pid, 0)[1] == 0
    return got

def check_same(got, expected):
    assert got.keys() == expected.keys()
    for key in expected:
        assert got[key] == expected[key], key
"""

# Bound on a whole case: far above its work (seconds), even sanitized on busy processors.
CASE_TIMEOUT_SECONDS = 600


def run_case(body):
    script = PRELUDE + textwrap.dedent(body) + '\nprint("ok", flush=True)\n'
    proc = subprocess.Popen([sys.executable, "-P", "-c", script], stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=CASE_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {CASE_TIMEOUT_SECONDS} s: a process hangs")
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # forked children left hanging, if any
        except ProcessLookupError:
            pass
        proc.wait()
    assert proc.returncode == 0 and out.split()[-1:] == ["ok"], out


FORKS = {
    "os.fork": """
        check_same(receive(*fork_with_answers()), expected)
    """,
    "multiprocessing pool, fork start method": """
        import multiprocessing as mp

        def in_worker(_):
            return answers_alone()

        with mp.get_context("fork").Pool(2) as workers:
            for got in workers.map(in_worker, range(3)):
                check_same(got, expected)
    """,
    "a child of a forked child": """
        def grandchild_answers():
            return receive(*fork_with_answers())

        check_same(receive(*fork_sending(grandchild_answers)), expected)
    """,
}


@pytest.mark.parametrize("fork", list(FORKS))
def test_a_child_forked_after_the_parent_used_the_pool_answers_as_the_parent(fork):
    run_case("expected = answers()\n" + textwrap.dedent(FORKS[fork]) + """
check_same(answers(), expected)  # the parent's pool still serves
""")


def test_a_child_forked_while_another_thread_runs_a_pooled_call():
    # The main thread runs a long batch on the pool. A timer's signal runs a handler inside that
    # call; while the handler waits (without the interpreter lock), another thread forks, with the
    # pool's workers in the middle of their pieces. The handler then ends the call.
    run_case("""
        expected = answers()
        x = np.random.default_rng(1).random((50_000, 32)); q = np.random.default_rng(2).random((200_000, 32))
        index = sp.BruteForce(x)

        class EndCall(Exception):
            pass

        in_handler, forked = threading.Event(), threading.Event()
        child = {}

        def handler(signum, frame):
            in_handler.set()
            assert forked.wait(300)
            raise EndCall

        def forker():
            assert in_handler.wait(300)
            child["pid"], child["r"] = fork_with_answers()
            forked.set()

        signal.signal(signal.SIGALRM, handler)
        thread = threading.Thread(target=forker)
        thread.start()
        signal.setitimer(signal.ITIMER_REAL, 0.5)  # well inside the call, which runs for minutes
        try:
            index.query_knn(q, 3)
        except EndCall:
            pass
        else:
            raise AssertionError("the batch ended before the timer")
        thread.join()
        check_same(receive(child["pid"], child["r"]), expected)
        check_same(answers(), expected)
    """)


def test_a_child_whose_parent_never_used_the_pool_starts_its_own():
    run_case("""
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                got = answers()
                with os.fdopen(w, "wb") as out:
                    pickle.dump((got, threads()), out)  # its own workers, once they ran
            finally:
                os._exit(0)
        os.close(w)
        got, child_threads = receive(pid, r)
        check_same(got, answers())
        if len(os.sched_getaffinity(0)) > 1 and not os.environ.get("MARROWDALE_NUM_THREADS"):
            assert child_threads > 1
    """)


# name: (the long call, which would run for minutes on one thread; a call after it, checked
# against the parent's answer)
LONG_CALLS = {
    "knn batch": ("index.query_knn(q, 3)", "index.query_knn(q[:600], 2).indices.to_numpy().tobytes()"),
    "density batch": ("index.kernel_density(q, bandwidth=100.0)", "index.kernel_density(q[:600], bandwidth=0.5).to_numpy().tobytes()"),
    "ensemble fit": (
        "_core.Ensemble.fit(_core.EnsembleConfig(100_000, cfg, True, None, 1), xs.ravel(), ys, 500, 4)",
        "_core.Ensemble.fit(_core.EnsembleConfig(8, cfg, True, None, 1), xs.ravel(), ys, 500, 4).predict(xs.ravel(), 500).tobytes()",
    ),
}


@pytest.mark.parametrize("case", list(LONG_CALLS))
def test_ctrl_c_stops_a_pooled_call_in_a_forked_child(case):
    long_call, after = LONG_CALLS[case]
    run_case(f"""
        rng = np.random.default_rng(0)
        x = rng.random((50_000, 32)); q = rng.random((200_000, 32)); index = sp.BruteForce(x)
        xs = rng.random((500, 4)); ys = (xs[:, 0] > 0.5).astype(float); cfg = _core.TreeConfig.classification(2)
        expected = {after}  # the parent uses the pool
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                os.write(w, b"ready\\n")
                try:
                    {long_call}
                except KeyboardInterrupt:
                    os.write(w, b"interrupted " + (b"same" if {after} == expected else b"different") + b"\\n")
                else:
                    os.write(w, b"finished\\n")
            finally:
                os._exit(0)
        os.close(w)
        lines = os.fdopen(r, "rb")
        assert lines.readline() == b"ready\\n"
        time.sleep(0.3)  # well inside the long call, which starts right after "ready"
        os.kill(pid, signal.SIGINT)
        # Bounded far above the stop's delay, far below the call's minutes on one thread.
        assert select.select([r], [], [], 120)[0], "no stop within two minutes"
        assert lines.readline() == b"interrupted same\\n"
        assert os.waitpid(pid, 0)[1] == 0
        assert {after} == expected
    """)


# A fork in the middle of a pooled call: a signal handler, which runs on the calling thread inside
# the call's own check, forks while the pool's workers hold pieces of the loop. The child goes on
# with the call on its one thread and must finish it with the parent's answer, running again what
# the parent's workers held; where a loop's pieces may not run twice, it raises RuntimeError
# instead. Neither may hang.

MID_CALL_PRELUDE = """
import hashlib
rng = np.random.default_rng(11)
points = rng.random((100_000, 3)); rows = rng.random((100_000, 3))
xs = rng.random((3000, 5)); ys = (xs[:, 2] + xs[:, 4] > 1.0).astype(float)
LOST = "the process forked in the middle of a parallel loop, and the part of it that the parent's worker threads held cannot be run again here"

def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(part)
    return h.hexdigest()

def arrays_digest(result, *names):
    return digest(*(getattr(result, name).to_numpy().tobytes() for name in names))

def fork_inside(call, delay, in_child=lambda: None):
    # Runs call() until a timer's handler has forked inside it (the handler forks at most once, and
    # only while the main thread is in the call, where it runs in the call's check), the timer's
    # first tick `delay` seconds into the first call. In the child the handler then runs in_child(),
    # which may stop the call. Returns the child's pid (0 in the child), the answer (in the child,
    # "refused" or the exception that stopped the call instead) and the pipe's ends.
    state = {"inside": False, "forking": False, "pid": None}
    r, w = os.pipe()

    def handler(signum, frame):
        # Handlers nest: one may run again before os.fork() has returned its answer.
        if state["inside"] and not state["forking"]:
            state["forking"] = True
            signal.setitimer(signal.ITIMER_REAL, 0)
            state["pid"] = os.fork()
            if state["pid"] == 0:
                in_child()

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, delay, 0.005)
    try:
        while state["pid"] is None:
            state["inside"] = True
            try:
                got = call()
            except RuntimeError as e:
                if state["pid"] != 0 or str(e) != LOST:
                    raise
                got = "refused"
            except (KeyboardInterrupt, SystemExit) as e:
                if state["pid"] != 0:
                    raise
                got = e
            finally:
                state["inside"] = False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return state["pid"], got, r, w
"""

# name: (the pooled call, made in the parent and the child; its answer as bytes; whether its loops
# may refuse to run pieces again: a build reorders its rows in place, draws are transformed in place;
# whether the workers allocate memory as they go)
MID_CALL_ANSWERS = {
    "knn batch": ("kd.query_knn(rows, 5)", "arrays_digest(got, 'indices', 'distances')", False, False),
    "radius batch": ("ball.query_radius(rows, 0.02)", "arrays_digest(got, 'counts', 'indices', 'distances')", False, True),
    "density batch": ("kd.kernel_density(rows[:30_000], bandwidth=0.05)", "digest(got.to_numpy().tobytes())", False, False),
    "aggregation tree density": ("agg.kernel_density(rows[:30_000])", "digest(got.to_numpy().tobytes())", False, False),
    "ensemble fit": (
        "_core.Ensemble.fit(_core.EnsembleConfig(300, _core.TreeConfig.classification(2), True, None, 7), xs.ravel(), ys, 3000, 5)",
        "digest(got.predict(xs.ravel(), 3000).tobytes())",
        False,
        True,
    ),
    "k-d build": ("sp.KDTree(big)", "arrays_digest(got.query_knn(rows[:100], 3), 'indices', 'distances')", True, True),
    "normal draws": ("rnd.seed(3).standard_normal([4_000_000])", "digest(got.to_numpy().tobytes())", True, False),
}

# The sanitizer's allocator, unlike the C library's, does not take its locks across fork(): a child
# forked while a worker allocates may wait for good on a lock that the worker held.
SANITIZER_ALLOCATOR_NOT_FORK_SAFE = "under the sanitizer a child forked while a worker allocates may block in its allocator"


@pytest.mark.parametrize("case", list(MID_CALL_ANSWERS))
def test_a_child_forked_inside_a_pooled_call_finishes_it_with_the_parents_answer(case):
    call, answer, may_refuse, workers_allocate = MID_CALL_ANSWERS[case]
    if UNDER_SANITIZER and workers_allocate:
        pytest.skip(SANITIZER_ALLOCATOR_NOT_FORK_SAFE)
    run_case(MID_CALL_PRELUDE + f"""
kd = sp.KDTree(points); ball = sp.BallTree(points); agg = sp.AggTree(points, bandwidth=0.05)
big = np.random.default_rng(4).random((400_000, 3))
call = lambda: {call}
answer = lambda got: {answer}
began = time.perf_counter()
first = call()  # the pool has started
took = time.perf_counter() - began
expected = answer(first)
# Halfway through the call (by this run's time), past any serial start, while workers hold pieces.
pid, got, r, w = fork_inside(call, max(0.001, took / 2))
if pid == 0:
    try:
        os.close(r)
        os.write(w, (got if isinstance(got, str) else answer(got)).encode() + b"\\n")
    finally:
        os._exit(0)
os.close(w)
assert answer(got) == expected
with os.fdopen(r, "rb") as lines:
    child = lines.readline().decode().strip()
assert os.waitpid(pid, 0)[1] == 0
assert child == expected or ({may_refuse} and child == "refused"), child
assert answer(call()) == expected  # the parent's pool still serves
""")


# A child told to stop in the handler that forked it, while the parent's workers held pieces of a
# loop that may not run them twice: the stop comes first, as it does where the pieces run again. The
# child must end with the stop; it may also have finished (the fork found no piece held), but it
# must never refuse the call with RuntimeError, which a program catching it would survive to go on
# with its parent's work. Each case forks several times, so that most forks find a piece held.
# (Python runs a handler for a signal sent from a handler as soon as the sender returns to the
# interpreter, so these stops reach the call through the check that forked; a stop still pending
# when the child would refuse is tested in tests/cpp/test_pool_fork.cpp.)
#
# name: (what the forking handler runs in the child, right after the fork; how the child ends)
STOPS_IN_CHILD = {
    "Ctrl-C": ("os.kill(os.getpid(), signal.SIGINT)", "KeyboardInterrupt()"),
    "a handler raising KeyboardInterrupt": (
        "signal.signal(signal.SIGUSR1, raise_keyboard_interrupt); os.kill(os.getpid(), signal.SIGUSR1)",
        "KeyboardInterrupt()",
    ),
    "a handler calling sys.exit(7)": (
        "signal.signal(signal.SIGUSR1, exit_7); os.kill(os.getpid(), signal.SIGUSR1)",
        "SystemExit(7)",
    ),
    "sys.exit(7) in the forking handler": ("sys.exit(7)", "SystemExit(7)"),
}
FORKS_PER_CASE = 6


@pytest.mark.parametrize("stop", list(STOPS_IN_CHILD))
@pytest.mark.parametrize("case", [case for case, row in MID_CALL_ANSWERS.items() if row[2]])
def test_a_child_told_to_stop_inside_a_loop_that_cannot_run_again_stops(case, stop):
    call, answer, _, workers_allocate = MID_CALL_ANSWERS[case]
    if UNDER_SANITIZER and workers_allocate:
        pytest.skip(SANITIZER_ALLOCATOR_NOT_FORK_SAFE)
    in_child, stopped = STOPS_IN_CHILD[stop]
    run_case(MID_CALL_PRELUDE + f"""
big = np.random.default_rng(4).random((400_000, 3))
call = lambda: {call}
answer = lambda got: {answer}

def raise_keyboard_interrupt(signum, frame):
    raise KeyboardInterrupt

def exit_7(signum, frame):
    sys.exit(7)

def stop_in_child():
    {in_child}

expected = answer(call())  # the pool has started
began = time.perf_counter()
call()
took = time.perf_counter() - began
ends = []
for fork in range({FORKS_PER_CASE}):
    # Forks spread over the middle of the call (by this run's time), past the build's serial start
    # and before the result is wrapped, where workers most often hold pieces.
    delay = took * (0.3 + 0.5 * fork / ({FORKS_PER_CASE} - 1))
    pid, got, r, w = fork_inside(call, max(0.001, delay), stop_in_child)
    if pid == 0:
        try:
            os.close(r)
            end = got if isinstance(got, str) else repr(got) if isinstance(got, BaseException) else "finished " + answer(got)
            os.write(w, end.encode() + b"\\n")
        finally:
            os._exit(got.code if isinstance(got, SystemExit) else 0)
    os.close(w)
    assert answer(got) == expected
    with os.fdopen(r, "rb") as lines:
        child = lines.readline().decode().strip()
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    ends.append(child)
    assert child in ({stopped!r}, "finished " + expected), ends
    assert status == (7 if child == "SystemExit(7)" else 0), (child, status)
assert answer(call()) == expected  # the parent's pool still serves
""")


@pytest.mark.parametrize("case", list(LONG_CALLS))
def test_ctrl_c_stops_a_child_forked_inside_a_pooled_call(case):
    # A timer's handler forks inside a long pooled call. The child goes back into the call on its
    # one thread and is sent Ctrl-C; the parent's handler ends the parent's own call.
    if UNDER_SANITIZER and case == "ensemble fit":
        pytest.skip(SANITIZER_ALLOCATOR_NOT_FORK_SAFE)
    long_call, after = LONG_CALLS[case]
    run_case(f"""
        rng = np.random.default_rng(0)
        x = rng.random((50_000, 32)); q = rng.random((200_000, 32)); index = sp.BruteForce(x)
        xs = rng.random((500, 4)); ys = (xs[:, 0] > 0.5).astype(float); cfg = _core.TreeConfig.classification(2)
        expected = {after}  # the parent uses the pool
        r, w = os.pipe()
        state = {{"pid": None}}

        class EndCall(Exception):
            pass

        def handler(signum, frame):
            if state["pid"] is not None:
                return
            state["pid"] = pid = os.fork()
            if pid == 0:
                os.write(w, b"forked\\n")
                return  # back into the call
            assert select.select([r], [], [], 120)[0] and os.read(r, 7) == b"forked\\n"
            time.sleep(0.3)  # the child well back inside the call, which runs for minutes on one thread
            os.kill(pid, signal.SIGINT)
            raise EndCall

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.5)  # well inside the call
        try:
            {long_call}
        except KeyboardInterrupt:
            if state["pid"] != 0:
                raise
            try:
                os.write(w, b"interrupted " + (b"same" if {after} == expected else b"different") + b"\\n")
            finally:
                os._exit(0)
        except EndCall:
            pass
        except BaseException as e:
            if state["pid"] == 0:
                os.write(w, repr(e).encode() + b"\\n")
                os._exit(1)
            raise
        else:
            if state["pid"] == 0:
                os.write(w, b"finished\\n")
                os._exit(0)
            raise AssertionError("the call ended before the timer")
        os.close(w)
        # Bounded far above the stop's delay, far below the call's minutes on one thread.
        assert select.select([r], [], [], 120)[0], "no stop within two minutes"
        assert os.read(r, 100) == b"interrupted same\\n"
        assert os.waitpid(state["pid"], 0)[1] == 0
        assert {after} == expected
    """)
