"""The framework's null value ``XNone``: "missing", distinct from ``None``."""

from __future__ import annotations


class _XNoneType:
    """Type of the single ``XNone`` object. Compared by identity; false in a boolean context."""

    __slots__ = ()
    _instance: _XNoneType | None = None

    def __new__(cls) -> _XNoneType:
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "XNone"

    def __bool__(self) -> bool:
        return False

    def __reduce__(self) -> str:
        return "XNone"


XNone = _XNoneType()
