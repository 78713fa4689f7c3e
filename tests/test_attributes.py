"""Trait values as attributes: the native descriptor gives exactly what get_value / set_value give,
under every processor mode, with the same errors."""

from __future__ import annotations

import itertools
from typing import ClassVar

import pytest

import pyvorn_kernel as k
import vorn
from vorn.errors import TraitMethodError
from vorn.traitable import ID, Traitable, trait

BTP = k.BTraitableProcessor
MODES = list(itertools.product((0, 1), repeat=3))  # (on_graph, convert_values, debug)


def attr_read(o, name):
    return getattr(o, name)


def call_read(o, name):
    return o.get_value(name)


def chain_class(class_name, read):
    """a <- b = 2a <- c = b + 1, with getters that read through `read`."""

    def b_get(self):
        type(self).calls.append("b")
        return 2 * read(self, "a")

    def c_get(self):
        type(self).calls.append("c")
        return read(self, "b") + 1

    body = {"__annotations__": {"key": str, "a": int, "b": int, "c": int, "calls": ClassVar[list]},
            "__module__": __name__, "key": trait(ID), "a": 1, "b": trait(), "c": trait(), "calls": [],
            "b_get": b_get, "c_get": c_get}
    return type(class_name, (Traitable,), body)


ByAttribute = chain_class("ByAttribute", attr_read)
ByCall = chain_class("ByCall", call_read)


def story(cls, key, read, write):
    """Reads, sets and invalidates through `read`/`write`; returns everything observable."""
    cls.calls.clear()
    o = cls(key=key)
    log = [read(o, "c"), read(o, "c"), o.is_valid("c"), o.is_valid("b")]
    write(o, "a", 5)
    log += [o.is_valid("c"), read(o, "c"), read(o, "b")]
    del_or_invalidate = write(o, "a", None)
    log += [del_or_invalidate, read(o, "a"), read(o, "c"), list(cls.calls)]
    return log


def attr_write(o, name, value):
    if value is None:
        delattr(o, name)
        return "invalidated"
    setattr(o, name, value)
    return "set"


def call_write(o, name, value):
    if value is None:
        o.invalidate_value(name)
        return "invalidated"
    assert o.set_value(name, value)
    return "set"


@pytest.mark.parametrize("on_graph, convert, debug", MODES)
def test_attributes_and_calls_agree_under_every_mode(on_graph, convert, debug):
    with BTP.create(on_graph, convert, debug, False, False):
        through_attributes = story(ByAttribute, f"m{on_graph}{convert}{debug}", attr_read, attr_write)
    with BTP.create(on_graph, convert, debug, False, False):
        through_calls = story(ByCall, f"m{on_graph}{convert}{debug}", call_read, call_write)
    assert through_attributes == through_calls
    assert through_attributes[:2] == [3, 3] and through_attributes[5:7] == [11, 10]
    if on_graph:
        # dependencies recorded through attribute reads: setting `a` invalidated b and c
        assert through_attributes[2:5] == [True, True, False]
        assert through_attributes[-1] == ["c", "b", "c", "b", "c", "b"]


def test_dependencies_found_through_attribute_reads():
    with vorn.graph(new_cache=True) as p:
        o = ByAttribute(key="deps")
        assert o.c == 3
        found = p.processor.find_dependencies(o, ByAttribute.s_dir["c"], {k.BTraitable: ["a", "b", "c"]})
        names = {trait.name: value for by_id in found.values() for pairs in by_id.values() for trait, value in pairs}
        assert names == {"a": 1, "b": 2}


def test_reading_through_the_class_gives_the_descriptor():
    d = ByAttribute.b
    assert isinstance(d, k.TraitDescriptor)
    assert d.trait is ByAttribute.s_dir["b"] and d.name == "b" and d.owner is ByAttribute
    assert "b" in repr(d)


class Other(Traitable):
    key: str = trait(ID)
    b: int = 7


class Failing(Traitable):
    key: str = trait(ID)
    x: int = trait()

    def x_get(self):
        raise ArithmeticError("no value")


def same_error(via_attribute, via_call, first_line_only=False):
    """Both ways fail with the same error (the first line only: native stack traces differ)."""
    errors = []
    for fn in (via_attribute, via_call):
        with pytest.raises(Exception) as info:
            fn()
        text = str(info.value)
        errors.append((type(info.value), text.splitlines()[0] if first_line_only else text))
    assert errors[0] == errors[1]
    return errors[0]


def test_a_getter_that_raises_fails_the_same_way():
    o = Failing(key="f")
    kind, text = same_error(lambda: o.x, lambda: o.get_value("x"))
    assert issubclass(kind, TraitMethodError) and "no value" in text


def test_a_stale_object_fails_the_same_way():
    with vorn.graph(new_cache=True):
        o = ByAttribute(key="stale")
        o.b
    # the processor and its cache are gone; the object's origin cache is not reachable
    for via_attribute, via_call in [(lambda: o.b, lambda: o.get_value("b")),
                                    (lambda: setattr(o, "a", 2), lambda: o.set_value("a", 2))]:
        kind, first_line = same_error(via_attribute, via_call, first_line_only=True)
        assert kind is RuntimeError
        assert first_line.startswith("ByAttribute/stale: object not usable - origin cache is not reachable")


def test_a_descriptor_refuses_an_object_of_another_class():
    with pytest.raises(TypeError, match=r"^Unknown trait Other\.b$"):
        ByAttribute.b.__get__(Other(key="o"), Other)
    with pytest.raises(TypeError, match=r"^Unknown trait Other\.b$"):
        ByAttribute.b.__set__(Other(key="o2"), 1)


def test_a_descriptor_refuses_bad_construction_and_uninitialised_objects():
    with pytest.raises(TypeError, match="must not be None"):
        k.TraitDescriptor(None, ByAttribute)
    with pytest.raises(TypeError, match="subclass of BTraitable"):
        k.TraitDescriptor(ByAttribute.s_dir["b"], int)
    bare = ByAttribute.__new__(ByAttribute)
    with pytest.raises(TypeError, match="not initialised"):
        ByAttribute.b.__get__(bare, ByAttribute)


def test_setting_a_wrong_value_fails_the_same_way():
    with vorn.graph(new_cache=True, convert=True, debug=False):  # converting processor
        o = ByAttribute(key="conv")
        o.a = "4"
        assert o.a == 4 and o.b == 8
        same_error(lambda: setattr(o, "a", "four"), lambda: o.set_value("a", "four"))
