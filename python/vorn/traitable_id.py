"""Identity objects of traitable objects."""

from __future__ import annotations

from typing import Any


class TraitableId:
    """The identity value of an object (None while it is temporary) and its collection name."""

    __slots__ = ("collection_name", "value")

    def __init__(self, value: Any = None, collection_name: str | None = None) -> None:
        self.value = value
        self.collection_name = collection_name

    def __repr__(self) -> str:
        if self.collection_name is None:
            return f"TraitableId({self.value!r})"
        return f"TraitableId({self.value!r}, {self.collection_name!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, TraitableId):
            return NotImplemented
        return self.value == other.value and self.collection_name == other.collection_name

    def __hash__(self) -> int:
        return hash((self.value, self.collection_name))
