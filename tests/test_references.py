"""Traitable objects held in traits of other objects: stored as references, read back lazily."""

from __future__ import annotations

import pytest

import vorn
from vorn import ID, Traitable, trait


class RefLeaf(Traitable):
    name: str = trait(ID)
    size: int = 0


class RefHolder(Traitable):
    name: str = trait(ID)
    one: object = None
    many: list = trait()
    by_key: dict = trait()


@pytest.fixture
def store():
    previous = vorn.set_default_store(vorn.MemoryStore())
    yield vorn.default_store()
    vorn.set_default_store(previous)


def test_references_alone_in_lists_and_in_dicts_round_trip_lazily(store):
    with vorn.graph(new_cache=True):
        a, b = RefLeaf(name="a"), RefLeaf(name="b")
        a.size, b.size = 1, 2
        h = RefHolder(name="h")
        h.one, h.many, h.by_key = a, [a, b], {"b": b}
        h.save(1)  # saves the leaves as well
        record = store.load("RefHolder", "h")
    assert record["one"] == {"_type": "_nx", "_cls": f"{__name__}:RefLeaf", "_obj": {"_id": "a"}}
    assert store.load("RefLeaf", "b")["size"] == 2

    loads = []
    original = store.load
    store.load = lambda coll, id_value: loads.append(id_value) or original(coll, id_value)
    with vorn.graph(new_cache=True):
        back = RefHolder.load("h")
        assert loads == ["h"]
        assert [type(x) for x in back.many] == [RefLeaf, RefLeaf] and back.one.id_value() == "a"
        assert loads == ["h"]  # references are not read until used
        assert [x.size for x in back.many] + [back.by_key["b"].size] == [1, 2, 2]
        assert sorted(loads) == ["a", "b", "h"]


def test_a_reference_to_an_unsaved_object_fails_clearly_only_when_used(store):
    with vorn.graph(new_cache=True):
        h = RefHolder(name="lonely")
        h.one = RefLeaf(name="never-saved")
        h.save()  # references are not saved by default
    with vorn.graph(new_cache=True):
        back = RefHolder.load("lonely")
        with pytest.raises(RuntimeError, match="never-saved"):
            back.one.size
