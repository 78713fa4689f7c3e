"""Errors of the kernel reach Python as the exception their kind names, with their whole text:
characters Python strings may hold (a NUL, a lone surrogate) survive the way through native code."""

from __future__ import annotations

import pytest

from pyvorn_kernel import BNucleus
from vorn.traitable import ID, Traitable, trait


class Named(Traitable):
    key: str = trait(ID)


@pytest.mark.parametrize("name", ["a\x00b", "\x00", "é\x00é"])
def test_an_unknown_trait_name_is_named_whole(name):
    obj = Named(key="errors")
    with pytest.raises(TypeError) as info:
        obj.get_value(name)
    assert str(info.value) == f"Unknown trait Named.{name}"


@pytest.mark.parametrize("kind", ["_zz", "lone \udc80 surrogate", "nul \x00 inside", "ünïcode"])
def test_an_unknown_record_type_is_named_whole(kind):
    record = {"_type": kind, "_cls": "builtins:int", "_obj": 1}
    with pytest.raises(TypeError) as info:
        BNucleus.deserialize_record(record)
    assert str(info.value) == f"Unknown record type '{kind}'\n{record!r}"
    assert info.value.__cause__ is None and info.value.__context__ is None
