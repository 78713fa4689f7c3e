"""Traitable objects: construction and origin, temporary objects, value access by name and by
trait, presentation and conversion, the object's runtime error, and the whole road through the
declaration layer."""

from __future__ import annotations

import collections
import gc
import re
import sys

import pytest

import pyvorn_kernel as k
import vorn
from engine_support import BTP, addr, native, on_graph
from vorn import TraitableId, XNone
from vorn.traitable import ID, Traitable, trait

ext = native()

NOT_REACHABLE = "not usable - origin cache is not reachable"
calls: collections.Counter = collections.Counter()


class T(Traitable):
    key: str = trait(ID)
    v: int = 0
    w: int = trait()
    m: int = trait()
    shown: int = 0
    plain: int = 0

    def w_get(self):
        return self.v + 1

    def m_get(self, n):
        return n * self.v

    def shown_style_sheet(self):
        calls["style"] += 1
        return {"bold": self.v > 0}

    def shown_to_str(self, t, value):
        return f"<{value}>"


@pytest.fixture(autouse=True)
def _fresh_counts():
    calls.clear()


def test_an_unknown_identity_becomes_a_lazy_reference_marked_in_its_origin():
    cache = BTP.current().cache()
    ref = T.from_id(TraitableId("lazy"))
    assert ext.object_lazy_load_flags(ref) == 0xC0
    with vorn.off_graph(debug=True):  # checking, on the same cache
        debug_ref = T.from_id(TraitableId("lazy-debug"))
    assert ext.object_lazy_load_flags(debug_ref) == 0xC1

    ext.clear_lazy_load_flags(cache, ref, 0xC0)
    with on_graph() as p:
        again = T.from_id(TraitableId("lazy"))  # held by an ancestor: that is its origin
        assert addr(ext.origin_cache(again)) == addr(cache)
        assert ext.lazy_load_flags(cache, again) == 0 and not ext.has_object_cache(p.cache(), again)


def test_a_temporary_object_takes_its_values_along_when_it_goes():
    interactive = vorn.interactive()
    cache = interactive.cache()
    with interactive:
        obj = T()
        obj.v = 3
        assert obj.w == 4 and ext.counts(cache) == (0, 1)
        del obj
        gc.collect()
        assert ext.counts(cache) == (0, 0)
        kept = T()
        kept.v = 99

    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        del kept  # its origin is not reachable from here
        gc.collect()
    finally:
        sys.unraisablehook = hook
    assert unraisable == []
    assert ext.counts(cache) == (0, 0)  # the entry belongs to that object alone: it goes too
    with interactive:
        for _ in range(50):  # new objects, often at the old address, start empty
            assert T().v == 0


NAME_FORMS = {
    "get_value": lambda o: o.get_value("zz"),
    "get_value_with_args": lambda o: o.get_value_with_args("zz", 1),
    "set_value": lambda o: o.set_value("zz", 1),
    "set_value_with_args": lambda o: o.set_value_with_args("zz", 1, 2),
    "raw_set_value": lambda o: o.raw_set_value("zz", 1),
    "raw_set_value_with_args": lambda o: o.raw_set_value_with_args("zz", 1, 2),
    "invalidate_value": lambda o: o.invalidate_value("zz"),
    "invalidate_value_with_args": lambda o: o.invalidate_value_with_args("zz", 1),
    "is_valid": lambda o: o.is_valid("zz"),
}


@pytest.mark.parametrize("form", NAME_FORMS.values(), ids=NAME_FORMS.keys())
def test_a_name_that_is_no_trait_is_refused_before_anything_happens(form):
    x = T(key="names")
    with on_graph() as p:
        with pytest.raises(TypeError, match=r"^Unknown trait T\.zz$"):
            form(x)
        assert ext.counts(p.cache()) == (0, 0)


@pytest.mark.parametrize("call", [
    lambda o: o.get_trait_value(None), lambda o: o.set_trait_value(None, 1), lambda o: o.is_set(None),
    lambda o: o.from_any(None, 1), lambda o: o.get_style_sheet(None), lambda o: o.value_to_str(None),
])
def test_none_for_a_trait_is_a_type_error(call):
    with pytest.raises(TypeError):
        call(T(key="none"))


def test_is_valid_and_is_set_look_only_at_the_current_cache():
    x = T(key="valid")
    tv = T.s_dir["v"]
    x.v = 5
    assert x.is_valid("v") and x.is_trait_valid(tv) and x.is_set(tv)
    with on_graph():
        assert not x.is_valid("v") and not x.is_set(tv)  # valid in the parent only
        assert x.v == 5
        assert x.is_valid("v") and not x.is_set(tv)  # imported: valid, but not set
        x.v = 6
        assert x.is_set(tv)
        assert x.get_value_with_args("m", 3) == 18
        assert not x.is_valid("m")  # only a node with arguments exists


def test_style_sheets():
    x = T(key="style")
    with on_graph():
        assert x.get_style_sheet(T.s_dir["plain"]) is XNone  # no style-sheet function
        assert x.get_style_sheet(T.s_dir["shown"]) == {"bold": False}
        assert x.get_style_sheet(T.s_dir["shown"]) == {"bold": False} and calls["style"] == 1
        x.v = 1
        assert x.get_style_sheet(T.s_dir["shown"]) == {"bold": True} and calls["style"] == 2


def test_conversion_entry_points():
    x = T(key="convert")
    tv = T.s_dir["v"]
    big = 10**30
    assert x.from_any(tv, big) is big
    assert x.from_any(tv, "42") == 42 and x.from_any(tv, 4.0) == 4
    with pytest.raises(Exception, match=re.escape("T.v - failed to convert from 'abc'")):
        x.from_any(tv, "abc")
    x.shown = 7
    assert x.value_to_str(T.s_dir["shown"]) == "<7>" and x.value_to_str(tv) == "0"


def test_runtime_error_text_with_stack_traces_disabled(monkeypatch):
    monkeypatch.setenv("XX_DISABLE_STACKTRACE", "")
    with pytest.raises(RuntimeError) as info:
        ext.raise_runtime_error(T(key="rt"), "went wrong")
    assert str(info.value) == "T/rt: object went wrong:\n(stacktrace disabled: XX_DISABLE_STACKTRACE)"
    with vorn.interactive():
        temp = T()
        with pytest.raises(RuntimeError, match=r"^T/None: object went wrong:\n"):
            ext.raise_runtime_error(temp, "went wrong")


def test_runtime_error_carries_a_native_stack_trace(monkeypatch, raw_kernel_errors):
    monkeypatch.delenv("XX_DISABLE_STACKTRACE", raising=False)
    x = T(key="rt2")
    k.XCache.clear()
    with pytest.raises(RuntimeError) as info:
        x.v
    head, trace = str(info.value).split("\n", 1)
    assert head == f"T/rt2: object {NOT_REACHABLE}:"
    assert trace.startswith("Stack trace (most recent call last)")
    assert re.search(r"\w+\.cpp", trace), trace
    assert "\x1b[" not in trace  # never coloured


class Person(Traitable):
    first: str = trait(ID)
    last: str = trait(ID)
    age: int = 0
    greeting: str = trait()

    def greeting_get(self):
        calls["greeting"] += 1
        return f"Hello, {self.first} {self.last} ({self.age})"


def test_the_whole_road_through_the_declaration_layer():
    with vorn.graph(new_cache=True, convert=True, debug=True):
        ann = Person(first="Ann", last="Lee")
        assert ann.greeting == "Hello, Ann Lee (0)" and ann.greeting == "Hello, Ann Lee (0)"
        assert calls["greeting"] == 1
        ann.age = "41"  # converted
        assert ann.age == 41 and ann.greeting == "Hello, Ann Lee (41)" and calls["greeting"] == 2
        same = Person(first="Ann", last="Lee")  # stands for the existing object
        assert same.id_value() == ann.id_value() and same.age == 41
        del ann.age  # invalidation
        assert ann.age == 0 and same.greeting == "Hello, Ann Lee (0)"
        with pytest.raises(ValueError, match="cannot change ID trait value"):
            ann.first = "Bob"
    bob = Person(first="Bob", last="Lee")
    assert (bob.greeting, bob.greeting) == ("Hello, Bob Lee (0)", "Hello, Bob Lee (0)")
    assert calls["greeting"] == 5  # off graph: computed on every read
