"""A plain-Python lazy dependency graph: what a user would write without the kernel.

Cells hold a value or a function; while a function runs, every cell it reads records the running
cell as a consumer (from a stack); setting a cell invalidates its consumers by walking them.
Attributes read and write cells through a small descriptor.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

_running: list[Cell] = []


class Cell:
    __slots__ = ("consumers", "fn", "obj", "valid", "value")

    def __init__(self, obj: Any, fn: Callable[[Any], Any] | None, value: Any = None) -> None:
        self.obj = obj
        self.fn = fn
        self.value = value
        self.valid = fn is None
        self.consumers: set[Cell] = set()

    def get(self) -> Any:
        if _running:
            self.consumers.add(_running[-1])
        if not self.valid:
            _running.append(self)
            try:
                self.value = self.fn(self.obj)
            finally:
                _running.pop()
            self.valid = True
        return self.value

    def set(self, value: Any) -> None:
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


class field:
    """An attribute backed by a per-instance cell (computed by `fn` when given)."""

    def __init__(self, fn: Callable[[Any], Any] | None = None, default: Any = None) -> None:
        self.fn = fn
        self.default = default
        self.key = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self.key = "_cell_" + name

    def cell(self, obj: Any) -> Cell:
        d = obj.__dict__
        c = d.get(self.key)
        if c is None:
            c = d[self.key] = Cell(obj, self.fn, self.default)
        return c

    def __get__(self, obj: Any, owner: type | None = None) -> Any:
        if obj is None:
            return self
        return self.cell(obj).get()

    def __set__(self, obj: Any, value: Any) -> None:
        self.cell(obj).set(value)
