"""Return codes: soft failures reported by setters, verifiers and sharing.

``RC_TRUE`` is the shared success value. ``RC_TRUE.new_rc()`` makes a fresh return code to which
errors are added; it is true as long as nothing added to it is a failure.
"""

from __future__ import annotations

from typing import Any


class RC:
    """A return code collecting errors. Its truth value tells success."""

    __slots__ = ("_data", "_errors")

    def __init__(self) -> None:
        self._errors: list[Any] = []
        self._data: list[Any] = []

    @staticmethod
    def new_rc() -> RC:
        return RC()

    @staticmethod
    def _is_failure(x: Any) -> bool:
        if isinstance(x, str):
            return True
        if x is None or x is True:
            return False
        return not bool(x)

    def add_error(self, x: Any) -> RC:
        """Record ``x``: a message, another return code, or a verify result."""
        self._data.append(x)
        if self._is_failure(x):
            self._errors.append(x)
        return self

    def data(self) -> Any:
        """The payload: the single item added, or the list of items."""
        if len(self._data) == 1:
            return self._data[0]
        return list(self._data)

    def errors(self) -> list[Any]:
        return list(self._errors)

    def error(self) -> str:
        """Text of every recorded failure, one per line (nested return codes indented)."""
        lines: list[str] = []
        for e in self._errors:
            if isinstance(e, RC):
                lines.extend("  " + line for line in e.error().splitlines())
            else:
                lines.append(str(e))
        return "\n".join(lines)

    def __bool__(self) -> bool:
        return not self._errors

    def __repr__(self) -> str:
        return "RC_TRUE" if self is RC_TRUE else f"RC({self.error()!r})" if self._errors else "RC(ok)"


class _RCTrue(RC):
    """The shared success value; adding to it is refused."""

    __slots__ = ()

    def add_error(self, x: Any) -> RC:  # pragma: no cover - misuse guard
        raise TypeError("RC_TRUE is shared and cannot record errors; use RC_TRUE.new_rc()")


RC_TRUE: RC = _RCTrue()
