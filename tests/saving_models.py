"""Classes of the saving tests, importable by the child processes that save concurrently."""

from __future__ import annotations

from typing import ClassVar

from vorn.traitable import ID, Traitable, trait


class Leaf(Traitable):
    key: str = trait(ID)
    n: int = 0
    checked: int = trait(stored=True)  # computed and stored: its getter runs while the record is made
    fail_at: ClassVar[str | None] = None

    def checked_get(self):
        if self.key == Leaf.fail_at:
            raise RuntimeError(f"cannot serialize {self.key}")
        return self.n * 2


class Holder(Traitable):
    name: str = trait(ID)
    leaves = trait()


class Counter(Traitable):
    name: str = trait(ID)
    count: int = 0
