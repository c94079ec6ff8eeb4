"""Start-up of marrowdale._core: names, submodules, identity and the panic exception."""

import importlib
import importlib.util
import inspect
import subprocess
import sys
import textwrap

import pytest

import marrowdale
import marrowdale._core as _core
from support import CHILD_TIMEOUT

# Everything the module binds at start-up, in binding order. Features arrive over time, so a
# build holds a part of this list; whatever it holds must keep this order.
FULL_ALL = [
    "Array",
    "PyArrayIter",
    "PyIntArrayIter",
    "Generator",
    "BallTree",
    "KDTree",
    "marrowdale._core.ndutils",
    "marrowdale._core.linalg",
    "marrowdale._core.stats",
    "marrowdale._core.random",
    "marrowdale._core.spatial",
    "TaskType",
    "SplitCriterion",
    "SplitGeometry",
    "TreeConfig",
    "Tree",
    "EnsembleConfig",
    "Ensemble",
]

NDUTILS_ALL = [
    "outer",
    "from_numpy",
    "to_numpy",
    "zeros",
    "ones",
    "full",
    "asarray",
    "eye",
    "diag",
    "column_stack",
    "linspace",
]

SPATIAL_CLASSES = {"BallTree", "KDTree"}


def _assert_ordered_subset(names, full):
    assert isinstance(names, list)
    assert len(set(names)) == len(names), names
    unknown = [n for n in names if n not in full]
    assert not unknown, unknown
    assert names == [n for n in full if n in names]


def test_import_twice_gives_the_same_module():
    again = importlib.import_module("marrowdale._core")
    import marrowdale._core as again2

    assert again is _core
    assert again2 is _core
    assert sys.modules["marrowdale._core"] is _core
    assert marrowdale._core is _core


def test_second_initialisation_returns_the_stored_module():
    # Loading the extension a second time runs the entry point again; it must hand back the
    # module made by the first import instead of building a new one.
    spec = importlib.util.find_spec("marrowdale._core")
    assert importlib.util.module_from_spec(spec) is _core
    assert sys.modules["marrowdale._core"] is _core


def test_all_follows_the_start_up_order():
    _assert_ordered_subset(_core.__all__, FULL_ALL)
    assert "Array" in _core.__all__
    assert "marrowdale._core.ndutils" in _core.__all__
    for name in _core.__all__:
        assert hasattr(_core, name), name


def test_module_docstring_is_empty():
    assert _core.__doc__ == ""


def test_submodules_are_bound_under_their_full_names_only():
    submodules = [n for n in _core.__all__ if n.startswith("marrowdale._core.")]
    assert "marrowdale._core.ndutils" in submodules
    for name in submodules:
        sub = getattr(_core, name)
        assert sub is sys.modules[name]
        assert sub.__name__ == name
        short = name.rsplit(".", 1)[1]
        assert not hasattr(_core, short), short


def test_import_statements_reach_the_ndutils_submodule():
    import marrowdale._core.ndutils as by_import
    from marrowdale._core import ndutils as by_from

    assert by_import is sys.modules["marrowdale._core.ndutils"]
    assert by_from is by_import
    assert importlib.import_module("marrowdale._core.ndutils") is by_import


def test_class_modules():
    for name in _core.__all__:
        obj = getattr(_core, name)
        if isinstance(obj, type):
            expected = "marrowdale._core.spatial" if name in SPATIAL_CLASSES else "builtins"
            assert obj.__module__ == expected, name


def test_ndutils_functions_in_registration_order():
    nd = sys.modules["marrowdale._core.ndutils"]
    _assert_ordered_subset(nd.__all__, NDUTILS_ALL)
    for name in ("from_numpy", "to_numpy", "asarray"):
        assert name in nd.__all__
    for name in nd.__all__:
        fn = getattr(nd, name)
        assert callable(fn)
        assert fn.__name__ == name


@pytest.mark.parametrize(
    "name, signature",
    [
        ("from_numpy", "(arr)"),
        ("to_numpy", "(arr)"),
        ("asarray", "(data, shape=None, dtype=None)"),
    ],
)
def test_ndutils_docstrings_are_only_the_signature(name, signature):
    fn = getattr(sys.modules["marrowdale._core.ndutils"], name)
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert not fn.__doc__


def test_panic_exception():
    panic = _core.PanicException
    assert isinstance(panic, type)
    # a panic must not be swallowed by `except Exception`
    assert issubclass(panic, BaseException)
    assert not issubclass(panic, Exception)
    assert marrowdale.PanicException is panic
    assert "PanicException" not in _core.__all__


def test_second_interpreter_is_refused():
    # Run in a child process: a module that wrongly accepts a second interpreter can take the
    # whole process down.
    script = f"import sys\nsys.path[:] = {sys.path!r}\n" + textwrap.dedent(
        """
        import _interpreters
        import marrowdale._core

        code = '''
        import importlib.machinery, importlib.util
        path = %r
        loader = importlib.machinery.ExtensionFileLoader("marrowdale._core", path)
        spec = importlib.util.spec_from_file_location("marrowdale._core", path, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError:
            print("ImportError", flush=True)
        else:
            print("loaded", flush=True)
        '''
        interp = _interpreters.create("legacy")
        try:
            failure = _interpreters.run_string(interp, code % marrowdale._core.__file__)
            assert failure is None, failure
        finally:
            _interpreters.destroy(interp)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=CHILD_TIMEOUT
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ImportError"], (done.stdout, done.stderr)
