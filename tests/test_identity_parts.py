"""Identities never collide: the identity text of several ID values tells them apart whatever
they contain, while ordinary values keep the identity they always had (stored records and
references carry it)."""

from __future__ import annotations

import itertools

import pytest

import vorn
from engine_support import on_graph
from vorn import HASH, ID, Traitable, trait


class Rate(Traitable):
    ccy: str = trait(ID)
    index: str = trait(ID)
    level: float = 0.0


class Single(Traitable):
    code: str = trait(ID)


class Quote(Traitable):
    """An identity made from other objects' identities."""

    rate: Rate = trait(ID)
    code: Single = trait(ID)
    side: str = trait(ID)


class Hashed(Traitable):
    desk: str = trait(ID)
    book: str = trait(ID)
    detail: str = trait(ID | HASH)


def test_values_containing_the_separator_are_different_objects():
    with on_graph():
        a = Rate(ccy="EUR", index="ESTR|3M")
        b = Rate(ccy="EUR|ESTR", index="3M")
        assert a is not b and a.id_value() != b.id_value()
        a.level = 1.5
        assert b.level == 0.0  # no shared values


TRICKY = ["", "a", "|", "\\", "a|b", "a\\", "\\a", "\\|", "|\\", "a\\|b", "\\\\", "||", "a\\\\|"]


def test_identity_texts_are_injective_over_tricky_values():
    texts = {}
    with on_graph():
        for ccy, index in itertools.product(TRICKY, repeat=2):
            text = Rate(ccy=ccy, index=index).id_value()
            assert texts.setdefault(text, (ccy, index)) == (ccy, index), f"{text!r} made twice"
        for desk, book in itertools.product(TRICKY, repeat=2):
            text = Hashed(desk=desk, book=book, detail="x").id_value()
            assert texts.setdefault(text, (desk, book)) == (desk, book)


@pytest.mark.parametrize("make, text", [
    (lambda: Rate(ccy="EUR", index="ESTR"), "EUR|ESTR"),
    (lambda: Rate(ccy="C:\\data", index="x\\y"), "C:\\data|x\\y"),
    (lambda: Rate(ccy="USD", index="path\\"), "USD|path\\"),   # the last part keeps its backslash
    (lambda: Single(code="a|b\\"), "a|b\\"),                     # one part is its own identity
    (lambda: Hashed(desk="d", book="b", detail="x"), "d|b|9dd4e461268c8034f5c8564e155c67a6|00"),
    # another object's identity of several parts is one part as it is (references stored before)
    (lambda: Quote(rate=Rate(ccy="EUR", index="ESTR"), code=Single(code="c"), side="bid"), "EUR|ESTR|c|bid"),
])
def test_ordinary_identities_are_unchanged(make, text):
    with on_graph():
        assert make().id_value() == text


@pytest.mark.parametrize("make, text", [
    (lambda: Rate(ccy="EUR", index="ESTR|3M"), "EUR|ESTR\\|3M"),
    (lambda: Rate(ccy="EUR|ESTR", index="3M"), "EUR\\|ESTR|3M"),
    (lambda: Rate(ccy="dir\\", index="x"), "dir\\\\|x"),
    (lambda: Quote(rate=Rate(ccy="EUR", index="ESTR|3M"), code=Single(code="c|d"), side="bid"),
     "EUR|ESTR\\|3M|c\\|d|bid"),
])
def test_escaped_identities(make, text):
    with on_graph():
        assert make().id_value() == text


@pytest.fixture
def store():
    previous = vorn.set_default_store(vorn.MemoryStore())
    yield vorn.default_store()
    vorn.set_default_store(previous)


def test_a_record_stored_under_an_ordinary_identity_still_loads(store):
    with on_graph():
        saved = Rate(ccy="GBP", index="SONIA")
        saved.level = 4.25
        record = saved.serialize_object(0)
    assert record["_id"] == "GBP|SONIA"  # the identity text such records have always carried
    store.save("Rate", record)
    with on_graph():
        assert Rate(ccy="GBP", index="SONIA").level == 4.25
        assert Rate.load("GBP|SONIA").level == 4.25


def test_an_escaped_identity_saves_and_loads(store):
    with on_graph():
        a = Rate(ccy="EUR", index="ESTR|3M")
        a.level = 2.0
        a.save()
        Rate(ccy="EUR|ESTR", index="3M").save()
    with on_graph():
        loaded = Rate.load("EUR|ESTR\\|3M")
        assert (loaded.ccy, loaded.index, loaded.level) == ("EUR", "ESTR|3M", 2.0)
        assert Rate(ccy="EUR|ESTR", index="3M").level == 0.0
