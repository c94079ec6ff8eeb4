"""Saves of one path that run at the same time, from threads of one process or from several
processes, each replace the file whole: a load beside them reads one complete state, every time,
and no temporary is left. (A save that found its target replaced by another save between its open
and its look at the name used to rewrite that file in place, truncating it under its readers.)"""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from marrowdale._core import spatial as sp

# Far above the seconds a case needs, even sanitized on two busy processors.
CASE_TIMEOUT_SECONDS = 600

SAVES_PER_SAVER = 150


def load_while(busy, path, states, failures):
    """Loads the file at `path` while busy() holds (at least once); whether each load was one of
    `states`, a load's failure appended to `failures`."""
    loads = []
    while busy() or not loads:
        try:
            loads.append(sp.KDTree.load(str(path)).__getstate__() in states)
        except ValueError as e:
            failures.append(str(e))
    return loads


def three_trees():
    rng = np.random.default_rng(0)
    return [sp.KDTree(rng.random((n, 3))) for n in (3000, 2000, 1000)]


def test_threads_saving_one_path_replace_it_whole(tmp_path):
    path = str(tmp_path / "state.bin")
    trees = three_trees()
    states = {t.__getstate__() for t in trees}
    trees[0].save(path)
    failures = []

    def saver(tree):
        try:
            for _ in range(SAVES_PER_SAVER):
                tree.save(path)
        except Exception as e:  # reported below, with the loads' failures
            failures.append(repr(e))

    savers = [threading.Thread(target=saver, args=(trees[i % 3],)) for i in range(6)]
    for t in savers:
        t.start()
    loads = load_while(lambda: any(t.is_alive() for t in savers), path, states, failures)
    for t in savers:
        t.join(CASE_TIMEOUT_SECONDS)
    assert failures == []
    assert all(loads)
    assert os.listdir(tmp_path) == ["state.bin"]


SAVER = """
import sys
import numpy as np
from marrowdale._core import spatial as sp
rng = np.random.default_rng(0)
tree = sp.KDTree(rng.random(({n}, 3)))
for _ in range({saves}):
    tree.save(sys.argv[1])
"""


def test_processes_saving_one_path_replace_it_whole(tmp_path):
    path = str(tmp_path / "state.bin")
    sizes = (3000, 2000, 1000)
    states = set()
    for n in sizes:
        subprocess.run([sys.executable, "-P", "-c", SAVER.format(n=n, saves=1), path], check=True,
                       timeout=CASE_TIMEOUT_SECONDS)
        states.add(open(path, "rb").read())
    scripts = [SAVER.format(n=n, saves=SAVES_PER_SAVER) for n in sizes]
    savers = [subprocess.Popen([sys.executable, "-P", "-c", script, path]) for script in scripts]
    failures = []
    try:
        loads = load_while(lambda: any(p.poll() is None for p in savers), path, states, failures)
        statuses = [p.wait(CASE_TIMEOUT_SECONDS) for p in savers]
    finally:
        for p in savers:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert statuses == [0, 0, 0]
    assert failures == []
    assert all(loads)
    assert os.listdir(tmp_path) == ["state.bin"]


def test_saves_through_a_symbolic_link_beside_saves_of_its_target_keep_the_link(tmp_path):
    # The link stays a link whose target is replaced whole, whichever name each save was given.
    target = tmp_path / "target.bin"
    link = tmp_path / "link.bin"
    trees = three_trees()
    trees[0].save(str(target))
    os.symlink(target.name, link)
    states = {t.__getstate__() for t in trees}
    errors = []

    def saver(tree, path):
        try:
            for _ in range(SAVES_PER_SAVER // 3):
                tree.save(str(path))
        except Exception as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=saver, args=(trees[1], link)), threading.Thread(target=saver, args=(trees[2], target))]
    for t in threads:
        t.start()
    loads = load_while(lambda: any(t.is_alive() for t in threads), link, states, errors)
    for t in threads:
        t.join(CASE_TIMEOUT_SECONDS)
    assert errors == []
    assert all(loads)
    assert os.path.islink(link) and os.readlink(link) == target.name
    assert sorted(os.listdir(tmp_path)) == ["link.bin", "target.bin"]
