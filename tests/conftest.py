"""Shared test setup: the kernel configured with the framework's Python side."""

from __future__ import annotations

import os
import sys

import pytest

import pyvorn_kernel as k
import vorn

_ext_dir = os.environ.get("VORN_TEST_EXT_DIR")
if _ext_dir and _ext_dir not in sys.path:
    sys.path.insert(0, _ext_dir)


@pytest.fixture(autouse=True)
def _configured_linkage():
    """Every test starts with the framework's linkage installed."""
    vorn.init()
    yield


@pytest.fixture
def kernel():
    return k


@pytest.fixture
def raw_kernel_errors(monkeypatch):
    """Kernel runtime errors with the kernel's own text, as the raw module gives them without vorn."""
    monkeypatch.setattr(k, "_error_hook", None)
