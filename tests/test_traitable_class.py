"""BTraitableClass: construction from a Python class, derived flags, trait lookup and store gating."""

from __future__ import annotations

import sys
import types
from collections import OrderedDict
from types import MappingProxyType

import pytest

import pyvorn_kernel as k
from vorn import XNone
from vorn.traitable import HASH, ID, ID_LIKE, RESERVED, RUNTIME, Traitable, trait

CACHE_ONLY = k.BProcessContext.CACHE_ONLY


def bt(name, flags=0):
    t = k.BTrait()
    t.set_name(name)
    t.set_flags(flags)
    t.set_f_get(lambda obj: 1, False)
    t.create_proc()
    return t


def fake_class(traits=(), **overrides):
    """A stand-in for a traitable class: just the attributes the record reads."""
    attrs = dict(from_id=lambda identity: None, __qualname__="Fake", s_dir={t.name: t for t in traits},
                 s_custom_collection=False, s_embeddable=False, s_default_cache=False)
    attrs.update(overrides)
    return types.SimpleNamespace(**attrs)


def test_construction_reads_the_class():
    t = bt("a")
    cls = fake_class([t], __qualname__="Some.Name", s_custom_collection=True, s_default_cache=1)
    rec = k.BTraitableClass(cls)
    assert rec.name() == "Some.Name"
    assert rec.trait_dir() is cls.s_dir  # a dict is shared, not copied
    assert rec.is_custom_collection() and rec.is_default_cache()
    assert rec.find_trait("a") is t


def test_a_mapping_that_is_no_dict_is_copied():
    t = bt("a")
    proxy = MappingProxyType({"a": t})
    rec = k.BTraitableClass(fake_class(s_dir=proxy))
    assert type(rec.trait_dir()) is dict and rec.trait_dir() == {"a": t}
    ordered = OrderedDict(a=t)
    assert k.BTraitableClass(fake_class(s_dir=ordered)).trait_dir() is ordered  # a dict subclass is a dict


@pytest.mark.parametrize("missing", ["from_id", "__qualname__", "s_dir", "s_custom_collection", "s_embeddable",
                                     "s_default_cache"])
def test_missing_class_attribute_makes_no_record(missing):
    cls = fake_class()
    delattr(cls, missing)
    before = sys.getrefcount(cls)
    for _ in range(3):
        with pytest.raises(AttributeError, match=missing):
            k.BTraitableClass(cls)
    assert sys.getrefcount(cls) == before  # nothing kept a reference to the class


class Truthy:
    def __bool__(self):
        return True


@pytest.mark.parametrize("value, expected", [(True, True), (False, False), (None, False), (1, True), (0, False),
                                             (0.0, False), (Truthy(), True)])
def test_switches_take_truth_values(value, expected):
    rec = k.BTraitableClass(fake_class(s_embeddable=value, s_custom_collection=value, s_default_cache=value))
    assert rec.is_custom_collection() is expected
    assert rec.is_default_cache() is expected


def test_switch_without_truth_value_is_refused_clearly():
    with pytest.raises(RuntimeError, match=r"^Fake\.s_default_cache must be a bool, not list$"):
        k.BTraitableClass(fake_class(s_default_cache=[1]))


@pytest.mark.parametrize("flag_sets, storable", [
    ([], False),
    ([RUNTIME], False),
    ([RESERVED], False),
    ([RUNTIME, RESERVED | ID], False),
    ([0], True),
    ([RUNTIME, HASH], True),
])
def test_storable(flag_sets, storable):
    traits = [bt(f"t{i}", f) for i, f in enumerate(flag_sets)]
    assert k.BTraitableClass(fake_class(traits)).is_storable() is storable


@pytest.mark.parametrize("flag_sets, endogenous", [
    ([], False),
    ([HASH, RUNTIME], False),
    ([0, ID], True),
    ([ID_LIKE], True),
    ([RESERVED | ID], True),
])
def test_endogenous_identity(flag_sets, endogenous):
    traits = [bt(f"t{i}", f) for i, f in enumerate(flag_sets)]
    assert k.BTraitableClass(fake_class(traits)).is_id_endogenous() is endogenous


def test_derived_flags_are_computed_once():
    cls = fake_class([bt("r", RUNTIME)])
    asked = k.BTraitableClass(cls)
    not_asked = k.BTraitableClass(cls)
    assert not asked.is_storable() and not asked.is_id_endogenous()
    cls.s_dir["plain"] = bt("plain", ID)  # both records share this dict
    assert asked.find_trait("plain") is cls.s_dir["plain"]
    assert not asked.is_storable() and not asked.is_id_endogenous()  # the first answer sticks
    assert not_asked.is_storable() and not_asked.is_id_endogenous()


def test_find_trait():
    t = bt("a")
    cls = fake_class([t])
    rec = k.BTraitableClass(cls)
    assert rec.find_trait("a") is t
    assert rec.find_trait("missing") is None
    assert rec.find_trait(5) is None
    cls.s_dir["gone"] = XNone
    assert rec.find_trait("gone") is None
    with pytest.raises(TypeError, match="unhashable"):
        rec.find_trait(["a"])


def test_directory_entry_that_is_no_trait_is_refused_clearly():
    cls = fake_class([bt("a")])
    cls.s_dir["bad"] = 5
    rec = k.BTraitableClass(cls)
    with pytest.raises(RuntimeError, match=r"^Fake\.bad - the trait directory holds int, not a BTrait$"):
        rec.find_trait("bad")
    with pytest.raises(RuntimeError, match=r"^Fake\.bad - the trait directory holds int, not a BTrait$"):
        rec.is_id_endogenous()  # visits every entry, as no trait is an ID


class Outer:
    class Inner(Traitable):
        name: str = trait(ID)


def test_nested_class_uses_its_qualified_name():
    assert Outer.Inner.s_bclass.name() == "Outer.Inner"
    with pytest.raises(TypeError, match=r"^Unknown trait Outer\.Inner\.nope$"):
        Outer.Inner(name="n").get_value("nope")


class Keyed(Traitable):
    key: str = trait(ID)
    x: int = 0


@pytest.mark.parametrize("record", [{"x": 1}, {"_id": XNone, "x": 1}])
def test_required_field_missing_from_a_record(record):
    with pytest.raises(ValueError) as e:
        k.BTraitable.deserialize_object(Keyed.s_bclass, None, record)
    assert str(e.value) == f"Keyed - _id field is missing in {record}"


# ---- may the class's objects exist in the store? ----------------------------------------------------

def recording_class(embeddable=False, runtime_only=False):
    class Recorded(Traitable):
        s_embeddable = embeddable
        value: int = trait(RUNTIME if runtime_only else 0)
        loads = []

        @classmethod
        def load_data(cls, identity):
            cls.loads.append(identity.value)
            return None

    return Recorded


@pytest.fixture
def cache_only():
    pc = k.BProcessContext.BPC
    pc.set_flags(CACHE_ONLY)
    yield
    pc.reset_flags(CACHE_ONLY)


@pytest.mark.parametrize("embeddable, runtime_only, asked", [(False, False, True), (True, False, False),
                                                             (False, True, False)])
def test_store_is_asked_only_for_classes_that_may_be_stored(embeddable, runtime_only, asked):
    cls = recording_class(embeddable, runtime_only)
    obj = cls()
    assert obj.reload() is False
    assert cls.loads == ([obj.id_value()] if asked else [])


def test_cache_only_keeps_every_class_out_of_the_store(cache_only):
    cls = recording_class()
    assert cls.s_bclass.is_storable()
    obj = cls()
    assert obj.reload() is False
    assert cls.loads == []
