"""A short, bounded run of the saved-state fuzzer (tests/fuzz/fuzz_states.py): the states of every
class, mutated, must be refused with ValueError or load into objects that answer queries. The
longer runs are made by hand, under the sanitizer build as well."""

import pathlib
import subprocess
import sys

import pytest

from support import CHILD_TIMEOUT

pytest.importorskip("atheris")

SCRIPT = pathlib.Path(__file__).with_name("fuzz") / "fuzz_states.py"


def test_mutated_states_load_or_refuse(tmp_path):
    # No memory limit: the sanitizer's shadow memory alone is past libFuzzer's default.
    seeds = tmp_path / "seeds"
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    subprocess.run([sys.executable, "-P", str(SCRIPT), "--write-seeds", str(seeds)], check=True, timeout=CHILD_TIMEOUT)
    run = subprocess.run(
        [sys.executable, "-P", str(SCRIPT), "-runs=5000", "-seed=7", "-max_len=4096", "-len_control=0",
         "-rss_limit_mb=0", f"-artifact_prefix={tmp_path}/", str(corpus), str(seeds)],
        capture_output=True, text=True, timeout=CHILD_TIMEOUT,
    )
    assert run.returncode == 0, run.stderr[-4000:]
    assert "Done 5000 runs" in run.stderr
    # The fuzzer's own mutations, which need no coverage (under the sanitizers libFuzzer gets none),
    # over the seeds and what the run above gathered.
    run = subprocess.run(
        [sys.executable, "-P", str(SCRIPT), "--mutate", "2000", "7", str(seeds), str(corpus)],
        capture_output=True, text=True, timeout=CHILD_TIMEOUT,
    )
    assert run.returncode == 0, run.stderr[-4000:]
    assert "Done 2000 mutations" in run.stdout
