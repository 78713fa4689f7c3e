"""A second module with a class named like one of store_models (two classes, one qualified name)."""

from __future__ import annotations

from vorn.traitable import ID, Traitable, trait


class Curve(Traitable):
    name: str = trait(ID)
    points: list = trait()
