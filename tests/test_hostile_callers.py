"""Calls a hostile caller would make: inputs that change under conversion, exceptions that must not
be swallowed, absurd shapes, deep nesting, cycles through buffer owners, interrupts, and a seeded
random-argument smoke run over the public functions.

Cases that could kill the interpreter when they fail run in a subprocess, so that a regression
shows as a failed test with the child's output rather than a crashed test run."""

import array
import gc
import pathlib
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

from marrowdale._core import Array, ndutils, linalg, stats
from support import CHILD_TIMEOUT, exact


def run_child(code, timeout=CHILD_TIMEOUT):
    """Runs `code` in a fresh interpreter; returns its stdout (the test fails on any other exit)."""
    done = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr[-3000:]}"
    return done.stdout


# ---- reproducers that would kill the process, each in a child ----

CHILD_CASES = {
    # An element's __float__ empties the outer list and reuses the freed memory: the row being read
    # must stay alive, and the changed length must be reported.
    "row freed under conversion": (
        """
        from marrowdale._core.ndutils import asarray
        class E:
            def __float__(s):
                outer.clear()
                keep.extend(float(i) + .5 for i in range(64))
                return 1.0
        keep = []
        outer = [[1.0, E(), 3.0]]
        try:
            asarray(outer)
        except RuntimeError as e:
            print(e)
        """,
        "sequence changed size during conversion",
    ),
    # One native frame per dimension would overflow the stack.
    "tolist of 100000 dimensions": (
        """
        from marrowdale._core import Array
        a = Array([1] * 100000, [2.5])
        l, depth = a.tolist(), 0
        while isinstance(l, list):
            assert len(l) == 1
            l, depth = l[0], depth + 1
        print(depth, l, repr(a).endswith("data=[2.5])"), len(list(a)))
        """,
        "100000 2.5 True 1",
    ),
    # Work per row where no row holds an element: centuries instead of microseconds.
    "qr, column_stack, transpose of rows without columns": (
        """
        from marrowdale._core import ndutils, linalg
        tall = ndutils.zeros([2**57, 0])
        q, r = linalg.qr(ndutils.zeros([1000, 0]))
        print(q.shape, r.shape, ndutils.column_stack([tall, tall]).shape, tall.transpose().shape)
        try:
            linalg.qr(tall)  # Q would be 2**57 x 2**57
        except ValueError as e:
            print(e)
        print(ndutils.linspace(ndutils.zeros([0]), ndutils.zeros([0]), 2**40).shape)
        """,
        "[1000, 1000] [1000, 0] [144115188075855872, 0] [0, 144115188075855872]\n"
        "array is too big: its element count overflows\n[1099511627776, 0]",
    ),
    "no shape beyond the interpreter's sizes": (
        """
        from marrowdale._core import ndutils
        for make in (lambda: ndutils.zeros([2**63, 0]), lambda: ndutils.eye(2**63, 0)):
            try:
                make().tolist()
            except ValueError as e:
                print(e)
        """,
        "array is too big: the lengths of shape [9223372036854775808, 0] exceed the addressable range\n" * 2,
    ),
}


@pytest.mark.parametrize("code, expected", CHILD_CASES.values(), ids=CHILD_CASES.keys())
def test_reproducer_in_a_child(code, expected):
    assert run_child(code).strip() == expected.strip()


def test_eig_with_params_answers_ctrl_c():
    # A rotation never converges under unshifted QR iteration; max_iter would take centuries.
    out = run_child(
        """
        import signal
        from marrowdale._core import Array, linalg
        rotation = Array([2, 2], [0.0, 1.0, -1.0, 0.0])
        # Delivered by the kernel as Ctrl-C would be: no Python thread needs the interpreter lock.
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            linalg.eig_with_params(rotation, 2**62)
        except KeyboardInterrupt:
            print("interrupted")
        """
    )
    assert out.strip() == "interrupted"


# ---- sequences that change under conversion ----


class Mutating:
    """A number whose float conversion first runs `action`."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 1.0


def nested_with(action):
    outer = [[1.0, None, 3.0]]
    outer[0][1] = Mutating(lambda: action(outer))
    return outer


@pytest.mark.parametrize(
    "make",
    [
        lambda: nested_with(lambda outer: outer.clear()),  # once read as shape [1, 1]
        lambda: nested_with(lambda outer: outer.append([4.0, 5.0, 6.0])),
        lambda: nested_with(lambda outer: outer[0].pop()),
        lambda: nested_with(lambda outer: outer[0].append(9.0)),
    ],
    ids=["outer emptied", "outer grown", "row shrunk", "row grown"],
)
@pytest.mark.parametrize(
    "convert", [ndutils.asarray, stats.mean, lambda x: ndutils.outer(x, [1.0])], ids=["asarray", "mean", "outer"]
)
def test_sequence_changing_length_under_conversion_is_refused(make, convert):
    with pytest.raises(RuntimeError, match=exact("sequence changed size during conversion")):
        convert(make())


def test_flat_list_changing_length_is_refused():
    values = [1.0, 2.0, 3.0]
    values[1] = Mutating(values.clear)
    with pytest.raises(RuntimeError, match=exact("sequence changed size during conversion")):
        ndutils.asarray(values)
    shape = [2, 3]
    shape[0] = Mutating(shape.clear)  # not an integer anyway: the argument error stays first
    with pytest.raises(TypeError):
        ndutils.zeros(shape)


def test_mutation_that_keeps_the_length_converts_what_it_reads():
    row = [1.0, None, 3.0]
    row[1] = Mutating(lambda: row.__setitem__(2, 7.0))
    np.testing.assert_array_equal(ndutils.asarray([row]).to_numpy(), [[1.0, 1.0, 7.0]])


# ---- exceptions that are not refusals pass through unchanged ----


class Raising:
    """Raises `error` from every conversion the input conversion may try."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error


class RaisingToNumpy:
    def __init__(self, error):
        self.error = error

    def to_numpy(self, dtype):
        raise self.error


class RaisingToNumpyAttribute:
    @property
    def to_numpy(self):
        raise KeyboardInterrupt


FATAL = [KeyboardInterrupt, SystemExit, MemoryError]

ENTRIES = {
    "asarray flat": lambda r: ndutils.asarray([1.0, r]),
    "asarray nested": lambda r: ndutils.asarray([[1.0, r]]),
    "asarray scalar-like": lambda r: ndutils.asarray((r,)),
    "add": lambda r: Array([2], [1.0, 2.0]) + [r, 1.0],
    "reflected add": lambda r: r + Array([2], [1.0, 2.0]),
    "pow base": lambda r: r ** Array([1], [1.0]),
    "getitem": lambda r: Array([2], [1.0, 2.0])[r],
    "getitem tuple": lambda r: Array([2, 2], [1.0, 2, 3, 4])[0, r],
    "setitem": lambda r: Array([2], [1.0, 2.0]).__setitem__(r, 1.0),
    "mean": lambda r: stats.mean([r, 2.0]),
    "linspace": lambda r: ndutils.linspace([r], [2.0], 3),
    "to_numpy": lambda r: ndutils.asarray(RaisingToNumpy(r.error)),
    "to_numpy operand": lambda r: Array([1], [1.0]) + RaisingToNumpy(r.error),
}


@pytest.mark.parametrize("error", FATAL, ids=[e.__name__ for e in FATAL])
@pytest.mark.parametrize("call", ENTRIES.values(), ids=ENTRIES.keys())
def test_interruptions_and_memory_errors_propagate(call, error):
    with pytest.raises(error, match=exact("from the caller")):
        call(Raising(error("from the caller")))


def test_to_numpy_attribute_raising_an_interruption_propagates():
    with pytest.raises(KeyboardInterrupt):
        ndutils.asarray(RaisingToNumpyAttribute())


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1.0, "x"], "Expected Array, NumPy array, list, or scalar"),
        ([[1.0], [object()]], "Expected Array, NumPy array, list, or scalar"),
        ([2**5000], "Expected Array, NumPy array, list, or scalar"),  # OverflowError: not a float
    ],
)
def test_refusals_still_mean_not_this_form(value, expected):
    with pytest.raises(ValueError, match=exact(expected)):
        ndutils.asarray(value)


# ---- from_numpy of something else ----


def test_from_numpy_of_a_list_is_a_type_error():
    with pytest.raises(TypeError, match=exact("from_numpy expects a NumPy array, got 'list'")):
        ndutils.from_numpy([1.0, 2.0])


# ---- cycles through the owner of an array's memory ----


class Exporter(array.array):
    """A buffer exporter that can keep the Array made over its memory."""


class NumpySubclass(np.ndarray):
    pass


def exporter_cycle():
    owner = Exporter("d", [1.0, 2.0, 3.0])
    owner.array = ndutils.asarray(owner)
    return owner


def numpy_cycle():
    owner = np.arange(3.0).view(NumpySubclass)
    owner.array = ndutils.from_numpy(owner)
    return owner


def exported_cycle():
    owner = exporter_cycle()
    owner.view = memoryview(owner.array)  # a live export of the Array inside the cycle
    return owner


@pytest.mark.parametrize("make", [exporter_cycle, numpy_cycle, exported_cycle])
def test_cycles_through_an_arrays_owner_are_collected(make):
    owner = make()
    assert owner.array.shape == [3]
    assert gc.is_tracked(owner.array)
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


def test_arrays_holding_no_python_object_stay_out_of_the_collector():
    assert not gc.is_tracked(Array([2], [1.0, 2.0]))
    assert not gc.is_tracked(ndutils.asarray([1.0]) + 1.0)


def test_collection_leaves_reachable_arrays_intact():
    owner = Exporter("d", [4.0, 5.0])
    a = ndutils.asarray(owner)
    owner.array = a
    gc.collect()
    assert a.tolist() == [4.0, 5.0]
    assert owner.array is a


# ---- seeded random-argument smoke run ----

FUZZ_SCRIPT = pathlib.Path(__file__).with_name("fuzz_calls.py")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_arguments_never_crash(seed, tmp_path):
    # Any crash, hang or early exit of the child fails the test here, with its output. The child
    # runs in a directory of its own: `save` given a random name writes that file there.
    done = subprocess.run(
        [sys.executable, "-P", str(FUZZ_SCRIPT), str(seed)],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        cwd=tmp_path,
    )
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr[-3000:]}"
    assert done.stdout.strip() == "12000 calls done"
