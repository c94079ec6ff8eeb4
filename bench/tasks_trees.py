"""Tree ensembles against scikit-learn's forests.

Random forests: a classifier on 1e5 x 50 float64 samples (labels from a noisy linear rule), 100
trees with the default number of features per split (ceil(sqrt(50)) = 8 for us, sqrt(50) -> 7 for
scikit-learn), grown without a depth limit. Our trees grow on the worker pool; scikit-learn's with
``n_jobs=-1``. Prediction of the 1e5 rows runs on our calling thread alone, so it is compared with
scikit-learn's ``predict`` on one job and, for the record, on all of them. scikit-learn converts the
samples to float32 inside ``fit`` and ``predict``; that cost is part of its side.

Isolation forests: 1e6 x 10 uniform samples, 100 trees of 256 rows each, fitted and then scoring
every row (our ``predict``, scikit-learn's ``score_samples`` with ``n_jobs=-1``).

Each call takes seconds, so a full run takes a few samples per side (``samples``).
"""

from __future__ import annotations

import numpy as np

from benchlib import Task, core, size_label


def _forest_setup(n: int, d: int, fitted: bool):
    def setup(quick: bool) -> dict:
        rows = n // 10 if quick else n
        rng = np.random.default_rng(7)
        x = rng.random((rows, d))
        score = x @ rng.normal(size=d) + rng.normal(scale=0.5, size=rows)
        y = (score > np.median(score)).astype(np.float64)
        from sklearn.ensemble import RandomForestClassifier

        ns = {
            "c": core(),
            "RandomForestClassifier": RandomForestClassifier,
            "x": x,
            "y": y,
            "n": rows,
            "d": d,
            "config": core().EnsembleConfig.random_forest_classifier(100, 2),
        }
        if fitted:
            ns["forest"] = core().Ensemble.fit(ns["config"], x, y, rows, d)
            ns["one_job"] = RandomForestClassifier(100, n_jobs=1, random_state=0).fit(x, y)
            ns["all_jobs"] = RandomForestClassifier(100, n_jobs=-1, random_state=0).fit(x, y)
        return ns

    return setup


def _isolation_setup(n: int, d: int):
    def setup(quick: bool) -> dict:
        rows = n // 10 if quick else n
        from sklearn.ensemble import IsolationForest

        return {
            "c": core(),
            "IsolationForest": IsolationForest,
            "x": np.random.default_rng(8).random((rows, d)),
            "no_labels": np.zeros(0),
            "n": rows,
            "d": d,
            "config": core().EnsembleConfig.isolation_forest(100, 256),
        }

    return setup


def _isolation_ours(ns: dict):
    c = ns["c"]
    return c.Ensemble.fit(ns["config"], ns["x"], ns["no_labels"], ns["n"], ns["d"]).predict(ns["x"], ns["n"])


def _isolation_peer(ns: dict):
    model = ns["IsolationForest"](n_estimators=100, max_samples=256, n_jobs=-1, random_state=0)
    return model.fit(ns["x"]).score_samples(ns["x"])


_RF = f"{size_label(10**5)}x50 f64, 100 trees"

TASKS: list[Task] = [
    Task(
        f"random forest classifier fit, {_RF}",
        _forest_setup(10**5, 50, fitted=False),
        "c.Ensemble.fit(config, x, y, n, d)",
        "RandomForestClassifier(100, n_jobs=-1).fit(x, y)",
        "scikit-learn n_jobs=-1",
        samples=3,
    ),
    Task(
        f"random forest classifier predict {size_label(10**5)} rows, {_RF}",
        _forest_setup(10**5, 50, fitted=True),
        "forest.predict(x, n)",
        "one_job.predict(x)",
        "scikit-learn n_jobs=1",
        samples=5,
    ),
    Task(
        f"random forest classifier predict {size_label(10**5)} rows, {_RF} (peer on all cores)",
        _forest_setup(10**5, 50, fitted=True),
        "forest.predict(x, n)",
        "all_jobs.predict(x)",
        "scikit-learn n_jobs=-1",
        samples=5,
    ),
    Task(
        f"isolation forest fit + score, {size_label(10**6)}x10 f64, 100 trees of 256",
        _isolation_setup(10**6, 10),
        _isolation_ours,
        _isolation_peer,
        "scikit-learn n_jobs=-1",
        samples=3,
    ),
]
