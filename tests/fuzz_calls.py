"""Random-argument calls over the public functions and methods, for the smoke test in
test_hostile_callers.py:

    python -P tests/fuzz_calls.py SEED [CALLS]

Three threads share one pool of arguments (arrays, NumPy arrays, plain Python values and objects
whose conversions misbehave) and call randomly chosen entry points with them. Every call must end
in a result or a Python exception: the process must never crash, hang or exit early. Integers are
either small or far too large for any allocation, so no call can ask for a real huge block."""

import array
import importlib
import inspect
import operator
import random
import sys
import threading

import numpy as np

from marrowdale._core import Array, Ensemble, EnsembleConfig, Generator, Tree, TreeConfig

ndutils = importlib.import_module("marrowdale._core.ndutils")
linalg = importlib.import_module("marrowdale._core.linalg")
stats = importlib.import_module("marrowdale._core.stats")
mrandom = importlib.import_module("marrowdale._core.random")
spatial = importlib.import_module("marrowdale._core.spatial")


class Odd:
    """Conversions that fail or run code: the kinds of objects a hostile caller passes."""

    def __init__(self, rng, target):
        self.mode = rng.randrange(5)
        self.target = target

    def __float__(self):
        if self.mode == 0:
            raise ValueError("no float")
        if self.mode == 1:
            raise RuntimeError("broken float")
        if self.mode == 2:
            self.target.clear()
        elif self.mode == 3 and len(self.target) < 8:
            self.target.append(1.0)
        return 0.5

    def __index__(self):
        if self.mode < 2:
            raise TypeError("no index")
        return self.mode

    def __len__(self):
        return self.mode

    def __getitem__(self, i):
        if i >= self.mode:
            raise IndexError(i)
        return float(i)


class ToNumpy:
    def __init__(self, result):
        self.result = result

    def to_numpy(self, dtype):
        return self.result


SMALL = [0, 1, 2, 3, 5, -1, -2, True]
HUGE = [2**60, 2**62 + 1, 2**63, 2**64 - 1, 2**64, -(2**63), 2**200]
FLOATS = [0.0, -0.0, 0.5, 1e300, float("nan"), float("inf"), -float("inf")]


def random_shape(rng):
    return [rng.choice([0, 1, 2, 3, 4]) for _ in range(rng.choice([0, 1, 1, 2, 2, 2, 3]))]


def random_array(rng):
    shape = random_shape(rng)
    n = 1
    for d in shape:
        n *= d
    data = [rng.choice([rng.uniform(-3, 3), rng.choice(FLOATS), float(rng.randrange(-4, 5))]) for _ in range(n)]
    a = Array(shape, data, rng.choice([None, "float32", "int"]))
    if shape and shape[0] > 1 and rng.random() < 0.3:
        return a[::2]
    return a


def random_numpy(rng):
    shape = tuple(random_shape(rng))
    a = np.asarray(rng.choice([np.float64, np.float32, np.int64, np.int32, np.bool_])(0)) if not shape else (
        np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape).astype(
            rng.choice([np.float64, np.float32, np.int64, np.int32, np.bool_])
        )
    )
    if a.ndim == 2 and rng.random() < 0.5:
        return a.T
    return a


def random_value(rng, depth=0):
    kind = rng.randrange(16)
    if kind < 4:
        return random_array(rng)
    if kind == 4:
        return random_numpy(rng)
    if kind == 5:
        return rng.choice(SMALL)
    if kind == 6:
        return rng.choice(HUGE)
    if kind == 7:
        return rng.choice(FLOATS)
    if kind == 8 and depth < 2:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == 9:
        rows, cols = rng.randrange(4), rng.randrange(4)
        return [[rng.uniform(-2, 2) for _ in range(cols)] for _ in range(rows)]
    if kind == 10:
        target = [1.0, 2.0]
        target.append(Odd(rng, target))
        return rng.choice([target, [target, [1.0, 2.0, 3.0]], Odd(rng, target)])
    if kind == 11:
        return rng.choice([None, "float32", "int", "x", b"\x01\x02", {}, set(), range(3), slice(None), Ellipsis, (0, 1)])
    if kind == 12:
        return rng.choice(
            [memoryview(b"\x00" * 16), array.array("d", [1.0, 2.0]), array.array("f", [1.0]), bytearray(8)]
        )
    if kind == 13:
        return ToNumpy(rng.choice([np.ones((2, 2)), [1.0], None]))
    if kind == 14:
        return random_shape(rng) + rng.choice([[], [rng.choice(HUGE)]])
    return Array([2**57, 0], []) if rng.random() < 0.5 else Array([1] * rng.randrange(40, 80), [1.0])


def functions():
    """(name, callable) of the module-level entry points, the class constructors included."""
    out = []
    for module in (ndutils, linalg, stats, mrandom):
        for name in dir(module):
            if not name.startswith("_"):
                out.append((f"{module.__name__}.{name}", getattr(module, name)))
    out += [("Array", Array), ("Generator", Generator), ("Generator.from_seed", Generator.from_seed)]
    out += [(f"tree.TreeConfig.{n}", getattr(TreeConfig, n)) for n in ("classification", "regression", "isolation")]
    out += [(f"tree.EnsembleConfig.{n}", getattr(EnsembleConfig, n))
            for n in ("random_forest_classifier", "random_forest_regressor", "isolation_forest")]
    out += [("tree.TreeConfig", TreeConfig), ("tree.Tree.fit", Tree.fit), ("tree.Ensemble.fit", Ensemble.fit)]
    out += [(f"spatial.{c.__name__}", c) for c in (spatial.KDTree, spatial.BruteForce, spatial.AggTree)]
    out += [(f"spatial.{c.__name__}.from_array", c.from_array)
            for c in (spatial.KDTree, spatial.BruteForce, spatial.AggTree)]
    for op in ("add", "sub", "mul", "truediv", "pow", "matmul", "eq", "lt", "ge", "getitem", "contains", "neg"):
        out.append((f"operator.{op}", getattr(operator, op)))
    out += [("setitem", operator.setitem), ("iter", lambda x: list(iter(x))), ("len", len), ("repr", repr)]
    return out


def fitted_tree(rng):
    data = Array([4, 2], [rng.uniform(0, 1) for _ in range(8)])
    return Tree.fit(TreeConfig.classification(2), data, Array([4], [0.0, 1.0, 0.0, 1.0]), 4, 2)


def fitted_ensemble(rng):
    data = Array([4, 2], [rng.uniform(0, 1) for _ in range(8)])
    return Ensemble.fit(EnsembleConfig.random_forest_regressor(3), data, Array([4], [0.5, 1.0, 0.0, 2.0]), 4, 2)


METHOD_SOURCES = [
    fitted_tree,
    fitted_ensemble,
    lambda rng: random_array(rng),
    lambda rng: Generator.from_seed(rng.randrange(100)),
    lambda rng: spatial.KDTree(Array([4, 2], [rng.uniform(0, 1) for _ in range(8)])),
    lambda rng: spatial.BruteForce(Array([3, 2], [rng.uniform(0, 1) for _ in range(6)])),
    lambda rng: spatial.AggTree(Array([5, 2], [rng.uniform(0, 1) for _ in range(10)]), 2),
]


def bound_method(rng):
    subject = rng.choice(METHOD_SOURCES)(rng)
    names = [n for n in dir(subject) if not n.startswith("_")]
    name = rng.choice(names)
    return f"{type(subject).__name__}.{name}", getattr(subject, name)


def argument_count(rng, f):
    """Mostly a count the signature accepts, so that calls get past argument binding."""
    try:
        params = list(inspect.signature(f).parameters.values())
    except (TypeError, ValueError):
        return rng.randrange(4)
    if rng.random() < 0.1:
        return rng.randrange(4)
    required = sum(p.default is inspect.Parameter.empty for p in params)
    return rng.randint(required, len(params))


def call_once(rng, pool, entries):
    if rng.random() < 0.4:
        name, f = bound_method(rng)
    else:
        name, f = rng.choice(entries)
    args = [rng.choice(pool) if rng.random() < 0.6 else random_value(rng) for _ in range(argument_count(rng, f))]
    if name.startswith("operator.") and args and not any(isinstance(a, Array) for a in args):
        args[rng.randrange(len(args))] = random_array(rng)  # never Python's own int ** 2**64
    if name.startswith("spatial.") or name.startswith(("KDTree.", "BruteForce.", "AggTree.")):
        # The index build sizes its bookkeeping by the row count, so an empty array with 2**57 rows
        # asks for a block that cannot exist: MemoryError, but a sanitizer build aborts instead
        # (its operator new never returns). Left out until the build stops doing per-row work there.
        args = [a for a in args if not (isinstance(a, Array) and a.ndim == 2 and a.shape[0] > 2**40)]
    if name.startswith(("tree.", "Tree.", "Ensemble.", "TreeConfig.", "EnsembleConfig.")):
        # Tree counts and class counts are work and memory asked for on purpose: kept small.
        args = [rng.choice(SMALL) if isinstance(a, int) and abs(a) > 8 else a for a in args]
    if name.endswith("query_ann") and len(args) > 3:
        args[3] = rng.choice(SMALL)  # every probe is work asked for: a huge count only waits
    if name.endswith("eig_with_params") and len(args) > 1:
        args[1] = rng.choice(SMALL)  # a huge iteration count only waits for Ctrl-C
    try:
        result = f(*args) if callable(f) else f
        if isinstance(result, Array) and rng.random() < 0.3:
            result.tolist()
            memoryview(result).tobytes()
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException:  # every Python exception, the panic exception included, is a fine answer
        pass


def worker(seed, calls, pool, entries, errors):
    rng = random.Random(seed)
    try:
        for _ in range(calls):
            call_once(rng, pool, entries)
    except BaseException as e:  # noqa: BLE001 - reported by the main thread
        errors.append(repr(e))


def main():
    seed = int(sys.argv[1])
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    rng = random.Random(seed)
    pool = [random_value(rng) for _ in range(64)]  # shared by the threads, mutated by Odd objects
    pool += [TreeConfig.classification(2), TreeConfig.regression(), TreeConfig.isolation(4),
             EnsembleConfig.random_forest_classifier(3, 2), EnsembleConfig.isolation_forest(3, 4)]
    entries = functions()
    errors = []
    threads = [
        threading.Thread(target=worker, args=(seed * 100 + t, calls, pool, entries, errors)) for t in range(3)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        print("escaped:", errors)
        sys.exit(1)
    print(f"{3 * calls} calls done")


if __name__ == "__main__":
    main()
