"""Coverage-guided fuzzing of saved states, with atheris (libFuzzer):

    python -P tests/fuzz/fuzz_states.py --write-seeds DIR
    python -P tests/fuzz/fuzz_states.py [libFuzzer options, e.g. -runs=N -seed=S] DIR
    python -P tests/fuzz/fuzz_states.py --mutate RUNS SEED DIR...

The first command writes the seed corpus: the states of small indexes of every class in both
element types and of a projection reducer. The second mutates them. Each input's first byte picks
a class (the six index classes and ProjectionReducer) and the rest is that class's state, given to
`__setstate__` of an empty object and, every few inputs, written to a file for `load`. A state must
either be refused with ValueError or load into an object that answers queries and saves the same
bytes again; any other exception, a crash or a sanitizer report is a finding.

Under the sanitizer build the preloaded sanitizer runtime takes the coverage callbacks that
libFuzzer needs, so there the third command is used instead: it mutates the inputs of the given
folders (the seeds and a corpus that a libFuzzer run gathered) RUNS times with libFuzzer-like
edits of its own, no coverage needed."""

import os
import re
import sys
import tempfile
import zlib

import atheris

with atheris.instrument_imports():
    import msgpack

import numpy as np

from marrowdale._core import spatial as sp

CLASSES = [sp.KDTree, sp.BallTree, sp.VPTree, sp.RPTree, sp.AggTree, sp.BruteForce, sp.ProjectionReducer]
LOAD_EVERY = 8


def seed_states():
    """(class number, state) of small objects of every class: the starting points."""
    rng = np.random.default_rng(5)
    out = []
    for dtype in (np.float64, np.float32):
        for n, dim in ((2, 1), (12, 2), (30, 3)):
            x = rng.random((n, dim)).astype(dtype)
            made = [
                sp.KDTree(x, leaf_size=2),
                sp.BallTree(x, leaf_size=2, metric="manhattan"),
                sp.VPTree(x, leaf_size=2, selection="first"),
                sp.RPTree(x, leaf_size=2, seed=3),
                sp.AggTree(x, leaf_size=2, bandwidth=0.2, atol=1e-4),
                sp.BruteForce(x, metric="cosine"),
            ]
            if dim > 1:
                made.append(sp.RPTree(x, leaf_size=2, projection="sparse", seed=4))
            out += [(CLASSES.index(type(m)), m.__getstate__()) for m in made]
    out.append((CLASSES.index(sp.ProjectionReducer), sp.ProjectionReducer(4, 2, seed=1).__getstate__()))
    return out


def exercise(obj):
    """Queries over a loaded object, then a second save that must give the same bytes."""
    state = obj.__getstate__()
    if isinstance(obj, sp.ProjectionReducer):
        obj.transform(np.ones((2, obj.input_dim)))
        return state
    dim = msgpack.unpackb(state[1:], strict_map_key=False)[4]
    q = np.linspace(-1.0, 2.0, 2 * dim).reshape(2, dim)
    if isinstance(obj, sp.AggTree):
        obj.kernel_density(q)
        obj.kernel_density()
    else:
        n = obj.data().shape[0]
        obj.query_knn(q, max(1, min(n, 3)))
        obj.query_radius(q, 0.5)
    return state


SCRATCH = {"path": None, "count": 0}
OUTCOME_BUCKETS = 1024


def make_feedback(n):
    """An instrumented chain of n comparisons: calling it with k takes an edge no other k takes, so
    the fuzzer keeps an input whose outcome falls in a bucket not seen before. The native decoder
    is not instrumented, and without this the fuzzer would see every input as alike."""
    source = "def feedback(k):\n" + "".join(f"    {'el' if i else ''}if k == {i}:\n        return\n" for i in range(n))
    namespace = {}
    exec(source, namespace)
    return atheris.instrument_func(namespace["feedback"])


feedback = make_feedback(OUTCOME_BUCKETS)


def note_outcome(cls_number, outcome):
    # Numbers stripped, so "node 3" and "node 4" of one rule are one outcome.
    key = f"{cls_number}:{re.sub(r'[0-9]+', '#', outcome)}"
    feedback(zlib.crc32(key.encode()) % OUTCOME_BUCKETS)


def test_one_input(data):
    if not data:
        return
    number = data[0] % len(CLASSES)
    cls = CLASSES[number]
    state = bytes(data[1:])
    SCRATCH["count"] += 1
    obj = sp._reconstruct(cls)
    try:
        obj.__setstate__(state)
        note_outcome(number, "loaded")
    except ValueError as e:
        note_outcome(number, str(e))
        obj = None
    if obj is not None:
        again = exercise(obj)
        clone = sp._reconstruct(cls)
        clone.__setstate__(again)
        assert clone.__getstate__() == again
    if SCRATCH["count"] % LOAD_EVERY == 0:
        with open(SCRATCH["path"], "wb") as f:
            f.write(state)
        try:
            exercise(cls.load(SCRATCH["path"]))
        except ValueError:
            pass


def mutate(rng, data):
    """One to four random edits: a byte changed, a run erased, bytes inserted, a piece of the input
    copied elsewhere, or a boundary value written over four or eight bytes."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data) + 1)
        kind = rng.randrange(5)
        if kind == 0 and at < len(data):
            data[at] = rng.randrange(256)
        elif kind == 1:
            del data[at : at + rng.randint(1, 16)]
        elif kind == 2:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif kind == 3 and data:
            start = rng.randrange(len(data))
            data[at:at] = data[start : start + rng.randint(1, 64)]
        else:
            width = rng.choice((4, 8))
            value = rng.choice((0, 1, 2**31 - 1, 2**32 - 1, 2**63, 2**64 - 1))
            data[at : at + width] = (value % 2 ** (8 * width)).to_bytes(width, "big")
    return bytes(data)


def mutate_inputs(runs, seed, directories):
    import random

    rng = random.Random(seed)
    inputs = []
    for directory in directories:
        for name in sorted(os.listdir(directory)):
            with open(os.path.join(directory, name), "rb") as f:
                inputs.append(f.read())
    with tempfile.TemporaryDirectory() as scratch:
        SCRATCH["path"] = os.path.join(scratch, "state.bin")
        for data in inputs:
            test_one_input(data)
        for _ in range(runs):
            test_one_input(mutate(rng, rng.choice(inputs)))
    print(f"Done {runs} mutations of {len(inputs)} inputs", flush=True)


def write_seeds(directory):
    os.makedirs(directory, exist_ok=True)
    for i, (number, state) in enumerate(seed_states()):
        with open(os.path.join(directory, f"seed-{i:03d}"), "wb") as f:
            f.write(bytes([number]) + state)


def main(argv):
    if len(argv) == 3 and argv[1] == "--write-seeds":
        write_seeds(argv[2])
        return
    if len(argv) >= 5 and argv[1] == "--mutate":
        mutate_inputs(int(argv[2]), int(argv[3]), argv[4:])
        return
    with tempfile.TemporaryDirectory() as scratch:
        SCRATCH["path"] = os.path.join(scratch, "state.bin")
        atheris.Setup(argv, atheris.instrument_func(test_one_input))
        atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
