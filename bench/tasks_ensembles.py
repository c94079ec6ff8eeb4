"""Tree ensembles on small data, where handing the trees to the worker pool is a large share of
the cost.

A forest of one tree does the work of one `Tree.fit` of the same tree (every row in order, the same
seed and the same number of features tried per split) plus the hand-off to the pool: the ratio is
what the hand-off costs. A forest of four trees is set against the same four trees fitted one after
another on the calling thread. 200 rows of 5 uniform features, two classes.
"""

from __future__ import annotations

import numpy as np

from benchlib import Task, core

SEED = 7


def _tree_config(seed: int):
    config = core().TreeConfig.classification(2)
    config.max_features = 3  # set, so that the forest keeps it
    config.seed = seed
    return config


def _forest(n_trees: int):
    def setup(quick: bool) -> dict:
        c = core()
        rng = np.random.default_rng(11)
        x = rng.random((200, 5))
        y = (x[:, 0] > 0.5).astype(float)
        ns = {
            "Ensemble": c.Ensemble,
            "Tree": c.Tree,
            "forest_config": c.EnsembleConfig(n_trees, _tree_config(SEED), False, None, SEED),
            "tree_configs": [_tree_config(SEED + i) for i in range(n_trees)],
            "x": x.ravel(),
            "y": y,
        }
        if n_trees == 1:  # the same tree on both sides
            forest = c.Ensemble.fit(ns["forest_config"], ns["x"], y, 200, 5)
            tree = c.Tree.fit(ns["tree_configs"][0], ns["x"], y, 200, 5)
            assert forest.predict(ns["x"], 200).tolist() == tree.predict(ns["x"], 200).tolist()
        return ns

    return setup


def _fit_trees(ns: dict):
    return [ns["Tree"].fit(config, ns["x"], ns["y"], 200, 5) for config in ns["tree_configs"]]


TASKS: list[Task] = [
    Task(
        "Ensemble.fit, 1 tree, 200x5 f64",
        _forest(1),
        "Ensemble.fit(forest_config, x, y, 200, 5)",
        "Tree.fit(tree_configs[0], x, y, 200, 5)",
        "our Tree.fit (same tree)",
        samples=1000,
    ),
    Task(
        "Ensemble.fit, 4 trees, 200x5 f64",
        _forest(4),
        "Ensemble.fit(forest_config, x, y, 200, 5)",
        _fit_trees,
        "our Tree.fit x4, one thread",
        samples=300,
    ),
]
