"""Traitable classes shared by the behaviour tests (defined in a module, so records of them load
in any process)."""

from __future__ import annotations

from typing import ClassVar

from vorn import ID, READONLY, Traitable, trait


class Position(Traitable):
    """A holding: value computed from quantity and price."""

    book: str = trait(ID)
    name: str = trait(ID)
    qty: int = 0
    price: float = 0.0
    value: float = trait()
    calls: ClassVar[list] = []

    def value_get(self) -> float:
        Position.calls.append(self)
        return self.qty * self.price


class StoredValue(Traitable):
    """A computed trait declared stored: its value is saved and comes back as set."""

    key: str = trait(ID)
    qty: int = 0
    value: float = trait(stored=True)

    def value_get(self) -> float:
        return self.qty * 10.0


class Account(Traitable):
    """An exogenous identity (no ID traits) with a READONLY trait."""

    owner: str = ""
    opened: str = trait(READONLY)
    balance: float = 0.0


class Loose(Traitable):
    """Type checks switched off for the class."""

    s_check_types = False
    qty: int = 0


class Box(Traitable):
    """Holds any value, a traitable object of another class included (stored as a reference)."""

    key: str = trait(ID)
    content = trait()
