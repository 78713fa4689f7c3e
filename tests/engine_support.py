"""Helpers shared by the evaluation-engine tests: the native test module and a clean subprocess."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

import pyvorn_kernel as k

BTP = k.BTraitableProcessor


def native():
    """The test-only module that reaches the engine's native interface (built by `make test`)."""
    return pytest.importorskip("vorn_engine_ext")


def run_python(code: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter with this package importable."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=120)


def assert_clean_exit(result: subprocess.CompletedProcess) -> None:
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def on_graph():
    """A new on-graph processor with its own cache below the current one."""
    return BTP.create(on_graph=1, convert_values=-1, debug=-1, use_parent_cache=False, use_default_cache=False)


def addr(cache) -> int:
    """The address of a cache, from its repr."""
    return int(repr(cache)[len("<XCache object at "):-1], 16)
