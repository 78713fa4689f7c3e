"""The documents run: every ```python block of README.md and docs/*.md, and the demo.

The blocks of one file run in order in one fresh interpreter, as the body of ``__main__`` (so
that classes they define can be found by name again), in a scratch directory. A block opened with
```python no-run is skipped.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```python([^\n]*)\n(.*?)^```\s*$", re.M | re.S)

RUNNER = """
import sys, __main__
name = sys.argv[1]
blocks = eval(sys.stdin.read())
for line, code in blocks:
    exec(compile(code, f"{name}, block at line {line}", "exec"), __main__.__dict__)
"""


def python_blocks(text: str) -> list[tuple[int, str]]:
    """(line number, code) of every block to run."""
    blocks = []
    for m in FENCE.finditer(text):
        if "no-run" in m[1].split():
            continue
        blocks.append((text.count("\n", 0, m.start()) + 2, m[2]))
    return blocks


def run_python(args: list[str], cwd: Path, stdin: str = "") -> subprocess.CompletedProcess:
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    return subprocess.run([sys.executable, *args], input=stdin, cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)


def test_block_finder_honours_no_run():
    text = "x\n```python\na = 1\n```\n```python no-run\nboom()\n```\n```sh\nls\n```\n```python\nb = a\n```\n"
    assert python_blocks(text) == [(3, "a = 1\n"), (12, "b = a\n")]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: str(p.relative_to(ROOT)))
def test_python_blocks_run(document, tmp_path):
    blocks = python_blocks(document.read_text(encoding="utf-8"))
    if not blocks:
        pytest.skip("no python blocks")
    done = run_python(["-c", RUNNER, document.name], tmp_path, repr(blocks))
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_demo_runs_every_step(tmp_path):
    done = run_python([str(ROOT / "examples" / "demo.py"), "--out", str(tmp_path)], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    steps = re.findall(r"^(\d)\. ", done.stdout, re.M)
    assert steps == [str(n) for n in range(1, 9)]
    assert "[reader] book.value" in done.stdout  # the second process loaded the book
    assert (tmp_path / "book_value.dot").read_text().startswith("digraph vorn {")
