"""A plain-Python lazy dependency graph in the lean form a user would write without the kernel.

A cell holds a value or a function and is read through a direct method call (`cell.get()`).
While a function runs, every cell it reads records the running cell as a consumer (the running
cells are kept on a stack); setting a cell invalidates its consumers by walking them. Objects keep
their cells in `__slots__`: no descriptor, no per-object dict.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

_running: list[Cell] = []


class Cell:
    """One value of the graph: an input (`fn` is None) or a value computed lazily by `fn()`."""

    __slots__ = ("consumers", "fn", "valid", "value")

    def __init__(self, fn: Callable[[], Any] | None = None, value: Any = None) -> None:
        self.fn = fn
        self.value = value
        self.valid = fn is None
        self.consumers: set[Cell] = set()

    def get(self) -> Any:
        """The value, computed when invalid; the running cell (if any) becomes a consumer."""
        if _running:
            self.consumers.add(_running[-1])
        if not self.valid:
            _running.append(self)
            try:
                self.value = self.fn()
            finally:
                _running.pop()
            self.valid = True
        return self.value

    def set(self, value: Any) -> None:
        """Sets the value and invalidates everything computed from it, transitively."""
        self.value = value
        self.valid = True
        stack = list(self.consumers)
        self.consumers.clear()
        while stack:
            cell = stack.pop()
            if cell.valid:
                cell.valid = False
                stack.extend(cell.consumers)
                cell.consumers.clear()
