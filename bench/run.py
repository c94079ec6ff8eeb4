"""Times marrowdale against its peers (NumPy, SciPy, scikit-learn) on the same work, in one process.

    python bench/run.py [--quick] [--filter SUBSTR]

Tasks come from every ``bench/tasks_*.py`` module (see benchlib.py). For each task the two sides
run alternately, ours then the peer's, sample after sample, so that drift in the machine's state
(clock boost, other load, cache warmth) falls on both alike. A sample repeats its body enough
times to last at least ~200 µs and counts the time per call; the table shows each side's median,
the peer's name and the ratio ours / peer (below 1: we are faster).

--quick is a smoke run: a few samples per side, meant to show that every task runs, not to
give stable numbers.
"""

from __future__ import annotations

import argparse
import importlib
import math
import os
import platform
import statistics
import sys
import time
import timeit
import traceback
from dataclasses import dataclass
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
if str(BENCH_DIR) not in sys.path:
    sys.path.insert(0, str(BENCH_DIR))

from benchlib import Body, Task  # noqa: E402

MIN_SAMPLE_NS = 200_000
SAMPLES_FULL = 51
SAMPLES_QUICK = 5


@dataclass
class Result:
    name: str
    peer_name: str
    ours_ns: float = math.nan
    peer_ns: float = math.nan
    error: str | None = None


def load_tasks() -> list[Task]:
    tasks: list[Task] = []
    for path in sorted(BENCH_DIR.glob("tasks_*.py")):
        module = importlib.import_module(path.stem)
        tasks.extend(module.TASKS)
    return tasks


def make_timer(body: Body, namespace: dict) -> timeit.Timer:
    if isinstance(body, str):
        return timeit.Timer(body, globals=dict(namespace), timer=time.perf_counter_ns)
    return timeit.Timer("_body(_ns)", globals={"_body": body, "_ns": namespace}, timer=time.perf_counter_ns)


def calibrate(timer: timeit.Timer) -> int:
    """The number of calls that makes one sample last at least MIN_SAMPLE_NS (also a warm-up)."""
    loops = 1
    while True:
        elapsed = timer.timeit(loops)
        if elapsed >= MIN_SAMPLE_NS:
            return loops
        # Aim a little past the target, growing at most tenfold per step.
        wanted = math.ceil(loops * 1.2 * MIN_SAMPLE_NS / max(elapsed, 1))
        loops = max(loops + 1, min(loops * 10, wanted))


def measure(task: Task, quick: bool) -> Result:
    namespace = task.setup(quick)
    ours = make_timer(task.ours, namespace)
    peer = make_timer(task.peer, namespace)
    ours_loops = calibrate(ours)
    peer_loops = calibrate(peer)
    ours_ns: list[float] = []
    peer_ns: list[float] = []
    for _ in range(SAMPLES_QUICK if quick else task.samples or SAMPLES_FULL):
        ours_ns.append(ours.timeit(ours_loops) / ours_loops)
        peer_ns.append(peer.timeit(peer_loops) / peer_loops)
    return Result(task.name, task.peer_name, statistics.median(ours_ns), statistics.median(peer_ns))


def format_time(ns: float) -> str:
    if math.isnan(ns):
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}" if ns / scale < 100 else f"{ns / scale:.0f} {unit}"
    return f"{ns:.3g} ns" if ns < 100 else f"{ns:.0f} ns"


def format_ratio(result: Result) -> str:
    if result.error is not None:
        return result.error
    if result.peer_ns <= 0:
        return "-"
    return f"{result.ours_ns / result.peer_ns:.2f}"


def print_table(results: list[Result]) -> None:
    header = ("task", "marrowdale", "peer", "peer time", "ratio")
    rows = [(r.name, format_time(r.ours_ns), r.peer_name, format_time(r.peer_ns), format_ratio(r)) for r in results]
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(4)]

    def line(row: tuple[str, ...]) -> str:
        return "  ".join(
            [row[0].ljust(widths[0]), row[1].rjust(widths[1]), row[2].ljust(widths[2]), row[3].rjust(widths[3]), row[4]]
        )

    print(line(header))
    print("  ".join("-" * w for w in widths) + "  " + "-" * len(header[4]))
    for row in rows:
        print(line(row))


def ours_workers() -> str:
    """The worker pool's size, as it will start: MARROWDALE_NUM_THREADS or one per processor."""
    text = os.environ.get("MARROWDALE_NUM_THREADS", "")
    if text.isdigit() and int(text) > 0:
        return text
    return str(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count())


def describe_environment(quick: bool) -> str:
    import numpy

    try:
        from importlib.metadata import version

        ours = version("marrowdale")
    except Exception:
        ours = "(not installed)"
    samples = SAMPLES_QUICK if quick else SAMPLES_FULL
    return (
        f"marrowdale {ours}, NumPy {numpy.__version__}, Python {platform.python_version()}"
        f" on {platform.machine()}, pool of {ours_workers()} workers; {samples} samples per side of"
        f" >= {MIN_SAMPLE_NS // 1000} µs; ratio = marrowdale / peer"
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Time marrowdale against NumPy, SciPy and scikit-learn.")
    parser.add_argument("--quick", action="store_true", help="smoke run: few samples per side")
    parser.add_argument("--filter", metavar="SUBSTR", help="run only tasks whose name contains SUBSTR (any case)")
    args = parser.parse_args(argv)

    try:
        import marrowdale._core  # noqa: F401
    except ImportError as exc:
        print(f"cannot import marrowdale._core ({exc}); build the package first", file=sys.stderr)
        return 2

    tasks = load_tasks()
    if args.filter:
        tasks = [t for t in tasks if args.filter.lower() in t.name.lower()]
    if not tasks:
        print(f"no task matches {args.filter!r}", file=sys.stderr)
        return 1

    print(describe_environment(args.quick))
    print()
    results: list[Result] = []
    for task in tasks:
        try:
            results.append(measure(task, args.quick))
        except Exception as exc:  # one broken task must not hide the others
            traceback.print_exc(file=sys.stderr)
            results.append(Result(task.name, task.peer_name, error=f"error: {type(exc).__name__}: {exc}"[:100]))
    print_table(results)
    return 1 if any(r.error is not None for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
