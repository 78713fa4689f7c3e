"""Base class of values that serialize themselves into plain records."""

from __future__ import annotations

from typing import Any


class Nucleus:
    """Subclasses implement ``serialize(value, embed)`` and ``deserialize(payload)`` as class methods.

    The payload returned by ``serialize`` must be made of plain values (dicts, lists, str, numbers,
    bytes, None, datetimes); the kernel stores it under "_obj" of a "_nx" record.
    """

    @classmethod
    def serialize(cls, value: Any, embed: bool) -> Any:
        raise NotImplementedError(f"{cls.__qualname__}.serialize")

    @classmethod
    def deserialize(cls, payload: Any) -> Any:
        raise NotImplementedError(f"{cls.__qualname__}.deserialize")
