"""Linear algebra: the matrix product on large matrices (against NumPy's BLAS held to one thread,
since ours runs on one), the vector products, and the decompositions and solvers on moderate sizes.

The peer of every task here runs under a one-thread BLAS limit: the limit is entered inside the
timed body, through a controller built once in the setup so that each entry costs little."""

from __future__ import annotations

import sys

import numpy as np

from benchlib import Task, core

_controller = None


def _blas_controller():
    global _controller
    if _controller is None:
        from threadpoolctl import ThreadpoolController

        _controller = ThreadpoolController()
    return _controller


def linalg():
    name = "marrowdale._core.linalg"
    mod = getattr(core(), name, None)
    return mod if mod is not None else sys.modules[name]


def _as_array(x: np.ndarray):
    return core().Array(list(x.shape), x.ravel().tolist(), "float32" if x.dtype == np.float32 else "float64")


def _namespace(**arrays: np.ndarray) -> dict:
    ns: dict = {"la": linalg(), "np": np, "blas": _blas_controller()}
    for name, x in arrays.items():
        ns[name] = x  # the NumPy operand, for the peer
        ns[name.upper()] = _as_array(x)  # the Array operand, for ours
    return ns


def _one_thread(statement: str):
    """A peer body that runs `statement` (an expression over the namespace) on one BLAS thread."""
    code = compile(statement, "<peer>", "eval")

    def body(ns: dict):
        with ns["blas"].limit(limits=1, user_api="blas"):
            return eval(code, ns)

    return body


def _square_pair(n: int, dtype=np.float64):
    def setup(quick: bool) -> dict:
        size = min(n, 256) if quick else n
        rng = np.random.default_rng(n)
        return _namespace(x=rng.standard_normal((size, size)).astype(dtype), y=rng.standard_normal((size, size)).astype(dtype))

    return setup


def _matrix_vector(n: int):
    def setup(quick: bool) -> dict:
        rng = np.random.default_rng(3)
        return _namespace(x=rng.standard_normal((n, n)), v=rng.standard_normal(n))

    return setup


def _spd(n: int):
    def setup(quick: bool) -> dict:
        rng = np.random.default_rng(4)
        g = rng.standard_normal((n, n))
        return _namespace(x=g @ g.T + n * np.eye(n))

    return setup


def _symmetric_spread(n: int):
    """Symmetric, eigenvalues 1 .. n spaced apart enough for the unshifted iteration to converge."""

    def setup(quick: bool) -> dict:
        rng = np.random.default_rng(5)
        basis, _ = np.linalg.qr(rng.standard_normal((n, n)))
        lam = 1.5 ** np.arange(n, 0, -1)
        x = basis @ np.diag(lam) @ basis.T
        return _namespace(x=(x + x.T) / 2)

    return setup


def _regression(m: int, n: int):
    def setup(quick: bool) -> dict:
        rng = np.random.default_rng(6)
        return _namespace(x=rng.standard_normal((m, n)), v=rng.standard_normal(m), w=rng.random(m))

    return setup


TASKS: list[Task] = [
    Task("matmul 1024x1024 f64 (numpy 1 thread)", _square_pair(1024), "la.matmul(X, Y)", _one_thread("x @ y")),
    Task("matmul 512x512 f64 (numpy 1 thread)", _square_pair(512), "la.matmul(X, Y)", _one_thread("x @ y")),
    Task("matmul 512x512 f32 (numpy 1 thread)", _square_pair(512, np.float32), "la.matmul(X, Y)", _one_thread("x @ y")),
    Task("matmul 100x100 f64 (numpy 1 thread)", _square_pair(100), "la.matmul(X, Y)", _one_thread("x @ y")),
    Task("matmul 4x4 f64", _square_pair(4), "la.matmul(X, Y)", "x @ y"),
    Task("matmul [2000,2000]·[2000] f64 (numpy 1 thread)", _matrix_vector(2000), "la.matmul(X, V)", _one_thread("x @ v")),
    Task("qr 200x200 (numpy 1 thread)", _square_pair(200), "la.qr(X)", _one_thread("np.linalg.qr(x, mode='complete')")),
    Task("cholesky 300x300 (numpy 1 thread)", _spd(300), "la.cholesky(X)", _one_thread("np.linalg.cholesky(x)")),
    Task("eig 24x24 symmetric vs eigh (numpy 1 thread)", _symmetric_spread(24), "la.eig(X)", _one_thread("np.linalg.eigh(x)")),
    Task("lstsq 2000x20 (numpy 1 thread)", _regression(2000, 20), "la.lstsq(X, V)", _one_thread("np.linalg.lstsq(x, v, rcond=None)")),
    Task(
        "weighted_lstsq 2000x20 (numpy 1 thread)",
        _regression(2000, 20),
        "la.weighted_lstsq(X, V, W)",
        _one_thread("np.linalg.lstsq(x * np.sqrt(w)[:, None], v * np.sqrt(w), rcond=None)"),
    ),
]
