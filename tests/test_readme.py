"""Every ```python block of README.md runs as written, and so does the demo that the README names,
so the examples cannot drift from the code.

Each block runs on its own, in a fresh namespace, in the order of the file: a block must import
what it uses. A block passes when it runs to the end (its asserts hold) without raising.
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from support import CHILD_TIMEOUT

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def python_blocks(text):
    """(heading above the block, line number of the block, its code) for each ```python block."""
    blocks = []
    for match in FENCE.finditer(text):
        before = text[: match.start()]
        headings = re.findall(r"^#+ (.+)$", before, re.MULTILINE)
        line = before.count("\n") + 2
        blocks.append((headings[-1] if headings else "top", line, match.group(1)))
    return blocks


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


def test_the_readme_has_examples():
    assert len(BLOCKS) >= 5


def test_extraction_takes_every_python_block_and_nothing_else():
    text = "# A\n```python\nx = 1\n```\n```sh\nls\n```\n## B\n```python  \ny = 2\nz = 3\n```\n"
    assert python_blocks(text) == [("A", 3, "x = 1\n"), ("B", 10, "y = 2\nz = 3\n")]


@pytest.mark.parametrize("heading, line, code", BLOCKS, ids=[f"line{line}-{h}" for h, line, _ in BLOCKS])
def test_readme_example_runs(heading, line, code):
    compiled = compile(code, f"README.md (block at line {line}, under {heading!r})", "exec")
    exec(compiled, {"__name__": "__readme__"})


def test_demo_runs_and_agrees_with_scikit_learn():
    done = subprocess.run(
        [sys.executable, "-P", str(ROOT / "examples" / "demo.py")], capture_output=True, text=True, timeout=CHILD_TIMEOUT
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("same answers: True") == 2
