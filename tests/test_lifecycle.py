"""Object lifecycle: initialization, identity values, sharing with existing instances, set_values,
accept_existing, id_exists, id_trait_values and morph."""

from __future__ import annotations

import hashlib
import re

import pytest

import pyvorn_kernel as k
import vorn
from pyvorn_kernel import BTraitable
from pyvorn_kernel import BTraitableProcessor as BP
from vorn import RC_TRUE, TraitableId, XNone
from vorn.traitable import HASH, ID, ID_LIKE, Traitable, trait


def md5(text: str) -> str:
    return hashlib.md5(text.encode()).hexdigest()


def make(cls, collection=None):
    """A temporary object of cls, constructed without initialize."""
    obj = cls.__new__(cls)
    BTraitable.__init__(obj, cls.s_bclass, TraitableId(None, collection))
    return obj


def initialized(cls, values, **flags):
    obj = make(cls)
    obj.initialize(values, **flags)
    return obj


def failing_rc(text):
    return RC_TRUE.new_rc().add_error(text)


class Person(Traitable):
    first: str = trait(ID)
    last: str = trait(ID)
    age: int = 0
    nick: str = trait(ID_LIKE)
    greeting: str = trait()

    def greeting_get(self):
        return f"Hello, {self.first} {self.last}"


class Note(Traitable):
    text: str = ""
    count: int = 0


class Guarded(Traitable):
    """An ID trait whose setter can refuse, and one read back through a getter."""

    key: str = trait(ID)
    level: int = 0
    refuse = False

    def level_set(self, t, v):
        if Guarded.refuse:
            return failing_rc(f"level {v} refused")
        return self.raw_set_trait_value(t, v)


class Stored(Traitable):
    """A class whose store is a dict: exists_in_store and load_data read it; loads are logged."""

    key: str = trait(ID)
    value: int = 0

    # records hold plain values: no nucleus round trip
    @staticmethod
    def key_deserialize(t, v):
        return v

    @staticmethod
    def value_deserialize(t, v):
        return v

    @classmethod
    def exists_in_store(cls, identity):
        EXISTS_CALLS.append(identity.value)
        return identity.value in STORE

    @classmethod
    def load_data(cls, identity):
        LOADS.append(identity.value)
        return STORE.get(identity.value)


STORE: dict = {}
LOADS: list = []
EXISTS_CALLS: list = []
SEEN: list = []


@pytest.fixture(autouse=True)
def root():
    """Every test runs in its own root cache, so identities never meet across tests."""
    Guarded.refuse = False
    for log in (STORE, LOADS, EXISTS_CALLS, SEEN):
        log.clear()
    with BP.create_root() as p:
        yield p


def on_graph():
    return BP.create(1, -1, -1, False, False)


# ---- initialize: endogenous classes ---------------------------------------------------------------


def test_initialize_sets_ids_first_then_shares():
    p = Person(first="Ada", last="Lovelace")
    assert p.id_value() == "Ada|Lovelace"
    assert (p.first, p.last, p.age, p.greeting) == ("Ada", "Lovelace", 0, "Hello, Ada Lovelace")
    assert p.id_exists()


def test_initialize_skips_unknown_names_and_xnone_values():
    p = initialized(Person, {"first": "a", "last": "b", "nosuch": 1, "age": XNone, "greeting": XNone})
    assert p.id_value() == "a|b" and p.age == 0


def test_non_id_value_needs_update_or_replace():
    text = "Person.age - non-ID trait value cannot be set during initialization"
    with pytest.raises(ValueError, match=re.escape(text)):
        initialized(Person, {"first": "a", "last": "b", "age": 3})
    for flag in ("_update", "_replace"):
        p = initialized(Person, {"first": "a", "last": flag, "age": 3}, **{flag: True})
        assert (p.id_value(), p.age) == (f"a|{flag}", 3)


def test_missing_id_value_is_undefined():
    with pytest.raises(ValueError, match=re.escape("Person.last is undefined")):
        Person(first="a")


def test_empty_initialize_under_empty_obj_allowed_stays_temporary():
    with BP.create_interactive():
        p = Person()
        assert p.id_value() == "None"
        p.first, p.last = "x", "y"  # values go to the temporary object
        assert p.share(True) is RC_TRUE and p.id_value() == "x|y"
    with pytest.raises(ValueError, match="Person.first is undefined"):
        Person()


def test_id_value_with_wrong_type_is_refused_by_check_value():
    with pytest.raises(TypeError, match=re.escape("Person.first (<class 'str'>) - invalid value '3'")):
        initialized(Person, {"first": 3, "last": "b"})


def test_initialize_of_a_permanent_object_cannot_change_its_ids():
    p = Person(first="a", last="b")
    with pytest.raises(ValueError, match=re.escape(
            "Person.first (<class 'str'>) - cannot change ID trait value from 'a' to 'z'")):
        p.initialize({"first": "z"})
    assert p.id_value() == "a|b"


# ---- the temporary processor of initialize -----------------------------------------------------------


class Probe(Traitable):
    """Records the processor that reads its ID trait while the identity is formed."""

    key: str = trait(ID)

    def key_get(self):
        cur = BP.current()
        SEEN.append((cur, repr(cur.cache()), cur.flags()))
        return "k"


class DefaultCacheProbe(Probe):
    s_default_cache = True


@pytest.mark.parametrize("cls, expected_flags", [(Probe, 7), (DefaultCacheProbe, 3)])
def test_initialize_runs_under_a_processor_on_the_origin_cache(cls, expected_flags):
    """On graph exactly when the origin cache makes graph nodes; DEBUG and CONVERT_VALUES carried."""
    SEEN.clear()
    with BP.create(1, 1, 1, False, False) as outer:
        obj = cls()
        assert BP.current() is outer
    (seen, cache, flags), = SEEN
    assert seen is not outer
    origin = outer.cache() if cls is Probe else outer.default_cache()
    assert cache == repr(origin)
    assert flags == expected_flags
    assert obj.id_value() == "k"


def scenario_non_id():
    initialized(Person, {"first": "a", "last": "b", "age": 1})


def scenario_undefined():
    Person(first="a")


def scenario_bad_type():
    initialized(Person, {"first": 1, "last": "b"})


def scenario_setter_refuses():
    Guarded.refuse = True
    initialized(Guarded, {"key": "k", "level": 1}, _update=True)


def scenario_replace_in_ancestor():
    initialized(Person, {"first": "in", "last": "root"})
    with on_graph():
        initialized(Person, {"first": "in", "last": "root"}, _replace=True)


@pytest.mark.parametrize("scenario, error, text", [
    (scenario_non_id, ValueError, "non-ID trait value cannot be set during initialization"),
    (scenario_undefined, ValueError, "Person.last is undefined"),
    (scenario_bad_type, TypeError, "invalid value '1'"),
    (scenario_setter_refuses, ValueError, "level 1 refused"),
    (scenario_replace_in_ancestor, ValueError, "Cannot only replace the existing instance in origin cache"),
])
def test_temporary_processor_removed_on_every_exit(scenario, error, text):
    with BP.create(1, -1, -1, False, False) as outer:
        with pytest.raises(error, match=re.escape(text)):
            scenario()
        assert BP.current() is outer
    # leaving the block found outer on top of the stack: the scope left nothing behind


def test_setter_false_rc_after_share_leaves_earlier_values_set():
    Guarded.refuse = True
    g = make(Guarded)
    with pytest.raises(ValueError, match="level 5 refused"):
        g.initialize({"key": "k", "level": 5}, _update=True)
    assert g.id_value() == "k" and g.level == 0  # shared before the failing value


# ---- sharing with existing instances ----------------------------------------------------------------


def test_second_object_adopts_the_existing_instance():
    first = Person(first="a", last="b", nick="n1")
    first.age = 40
    second = Person(first="a", last="b", nick="n2")
    assert second.id_value() == "a|b"
    assert (second.age, second.nick) == (40, "n1")  # its own temporary values were dropped
    second.age = 41
    assert first.age == 41


def test_adopting_drops_the_temporary_values():
    """A later temporary object must not find values left behind by an object that adopted an
    existing identity (entries of temporary objects are keyed by address, which gets reused)."""
    Person(first="a", last="b")
    Note(text="keep the allocator busy")
    for _ in range(30):
        obj = make(Person)
        obj.first, obj.last = "a", "b"
        assert obj.share(True) is RC_TRUE
        del obj
        fresh = make(Person)
        assert fresh.get_value("first") is XNone
        del fresh
    for _ in range(30):
        obj = make(Person)
        assert obj.accept_existing({"first": "a", "last": "b"})
        del obj
        fresh = make(Person)
        assert fresh.get_value("first") is XNone
        del fresh


def test_sharing_an_object_whose_values_were_set_below_its_origin():
    """The values live in a child cache, the object's origin is the parent: sharing still gives a
    usable permanent object, the child keeps its values, and nothing stale is left in the child."""
    child = BP.create(0, -1, -1, False, False)
    o = make(Person)
    with child:
        o.first, o.last = "a", "b"
        assert o.share(True) is RC_TRUE
        assert (o.id_value(), o.first, o.age) == ("a|b", "a", 0)
    assert o.age == 0  # usable from its origin
    for _ in range(30):
        twin, fresh = make(Person), None
        with child:
            twin.first, twin.last = "a", "b"
            assert twin.share(True) is RC_TRUE and twin.id_value() == "a|b"
        del twin
        fresh = make(Person)
        with child:
            assert fresh.get_value("first") is XNone
        del fresh


def test_update_applies_values_to_the_existing_instance():
    first = Person(first="a", last="b")
    second = initialized(Person, {"first": "a", "last": "b", "age": 7}, _update=True)
    assert first.age == second.age == 7


def test_replace_takes_the_place_of_the_existing_instance():
    with on_graph():
        first = Person(first="a", last="b")
        first.age = 40
        second = initialized(Person, {"first": "a", "last": "b", "age": 5}, _replace=True)
        assert second.age == 5
        assert first.age == 5  # the cache holds one instance per identity: the new one


def test_sharing_against_an_instance_in_a_parent_cache(root):
    parent_obj = Person(first="p", last="q")
    parent_obj.age = 9
    child = BP.create(0, -1, -1, False, False)
    with child:
        adopted = Person(first="p", last="q")
        assert adopted.age == 9
    del child
    assert adopted.age == 9  # its origin is the parent cache, usable after the child is gone


def test_object_made_in_a_child_cache_dies_with_it():
    child = BP.create(0, -1, -1, False, False)
    with child:
        local = Person(first="only", last="child")
    del child
    with pytest.raises(RuntimeError, match="not usable - origin cache is not reachable"):
        local.age


# ---- identity values ----------------------------------------------------------------------------


class TwoIds(Traitable):
    a: str = trait(ID)
    b: str = trait(ID)


class IdAndHash(Traitable):
    h: str = trait(ID | HASH)
    a: str = trait(ID)


class TwoHashes(Traitable):
    h1: str = trait(ID | HASH)
    a: str = trait(ID)
    h2: str = trait(ID | HASH)


class OnlyHash(Traitable):
    h: str = trait(ID | HASH)


class WithIdLike(Traitable):
    a: str = trait(ID)
    tag: str = trait(ID_LIKE)


class NumberId(Traitable):
    n: int = trait(ID)
    h: int = trait(ID | HASH)

    def h_to_id(self, t, v):
        return v * 2  # not a str: hashed as str(result)


class BadToId(Traitable):
    n: int = trait(ID)

    def n_to_id(self, t, v):
        return v  # not a str: the join refuses it


class RefId(Traitable):
    person: Person = trait(ID)
    role: str = trait(ID)


@pytest.mark.parametrize("cls, values, expected", [
    (TwoIds, {"b": "b", "a": "a"}, "a|b"),  # directory order, not keyword order
    (IdAndHash, {"h": "h", "a": "a"}, "a|" + md5("h") + "|00"),
    (TwoHashes, {"h1": "x", "a": "a", "h2": "y"}, "a|" + md5("xy") + "|00"),
    (OnlyHash, {"h": "h"}, md5("h") + "|00"),
    (OnlyHash, {"h": "é"}, md5("é") + "|00"),  # UTF-8 of the text
    (WithIdLike, {"a": "a", "tag": "t"}, "a"),
    (NumberId, {"n": 3, "h": 4}, "3|" + md5("8") + "|00"),
])
def test_endogenous_id_texts(cls, values, expected):
    assert cls(**values).id_value() == expected


def test_identity_of_a_reference_uses_the_referenced_id():
    boss = Person(first="a", last="b")
    assert RefId(person=boss, role="r").id_value() == "a|b|r"


def test_to_id_result_that_is_not_a_str_is_refused():
    with pytest.raises(TypeError, match="expected str instance, int found"):
        BadToId(n=1)


def test_id_like_takes_part_in_initialize_but_not_in_the_identity():
    w = WithIdLike(a="a", tag="t")
    assert w.id_value() == "a" and w.tag == "t"
    assert w.id_trait_values() == {"a": "a", "tag": "t"}


def test_identity_read_on_graph_records_no_dependency():
    class Holder(Traitable):
        key: str = trait(ID)
        made: str = trait()

        def made_get(self):
            return TwoIds(a=self.key, b="x").id_value()

    with on_graph():
        h = Holder(key="k")
        assert h.made == "k|x"
        assert h.is_valid("made")


def test_exogenous_ids_are_fresh_uuid7_hex_and_ignore_replace_and_update():
    ids = set()
    for flags in ({}, {"_replace": True}, {"_update": True}):
        n = initialized(Note, {"text": "t", "count": 2, "nosuch": 0}, **flags)
        assert re.fullmatch(r"[0-9a-f]{32}", n.id_value())
        assert n.id_value()[12] == "7"  # UUID version 7
        assert (n.text, n.count) == ("t", 2)
        ids.add(n.id_value())
    assert len(ids) == 3


def test_exogenous_object_keeps_values_set_while_temporary():
    """Values set before initialize move into the permanent object, and nothing is left behind
    for a later temporary object at the same address."""
    n = make(Note)
    n.count = 3
    n.initialize({"text": "t"})
    assert (n.count, n.text) == (3, "t")
    del n
    for _ in range(30):
        n = make(Note)
        n.count = 3
        n.initialize({})
        del n
        fresh = make(Note)
        assert fresh.count == 0
        del fresh


class Recorder(Traitable):
    v: int = 0

    def v_set(self, t, v):
        SEEN.append(BP.current())
        return self.raw_set_trait_value(t, v)


def test_exogenous_initialize_sets_values_through_the_current_processor():
    with BP.create(1, -1, -1, False, False) as outer:
        r = Recorder(v=1)
    assert len(SEEN) == 1 and SEEN[0] is outer
    with outer:
        assert r.v == 1


def test_exogenous_initialize_reports_a_refusing_setter():
    class Strict(Traitable):
        v: int = 0

        def v_set(self, t, v):
            return failing_rc("no")

    with pytest.raises(ValueError, match="^no$"):
        Strict(v=1)


# ---- set_values ---------------------------------------------------------------------------------


def test_set_values():
    p = Person(first="a", last="b")
    assert p._set_values({"age": 3, "nosuch": 1}, True) is RC_TRUE
    assert p.age == 3
    with pytest.raises(TypeError, match=re.escape("Person.nosuch - unknown trait")):
        p._set_values({"age": 4, "nosuch": 1}, False)
    assert p.age == 4  # values before the failure stay set


def test_set_values_stops_at_the_first_false_rc():
    g = Guarded(key="k")
    Guarded.refuse = True
    rc = g._set_values({"level": 1, "nosuch": 0}, True)
    assert not rc and rc.error() == "level 1 refused"


def test_set_values_applies_no_id_rule():
    p = make(Person)
    assert p._set_values({"first": "x", "last": "y", "age": 5}, False) is RC_TRUE
    assert p.share(True) is RC_TRUE
    assert (p.id_value(), p.age) == ("x|y", 5)


# ---- share, accept_existing, id_exists ---------------------------------------------------------------


def test_share_refusing_an_existing_identity():
    Person(first="a", last="b")
    p = make(Person)
    p.first, p.last = "a", "b"
    rc = p.share(False)
    assert not rc and rc.data() == "a|b"
    assert p.id_value() == "None"
    assert p.share(True) is RC_TRUE and p.id_value() == "a|b"
    assert p.share(False) is RC_TRUE  # permanent: nothing changes


def test_accept_existing():
    assert not make(Note).accept_existing({"text": "x"})
    first = Person(first="a", last="b")
    first.age = 3
    p = make(Person)
    assert p.accept_existing({"first": "a", "last": "b", "nosuch": 1})
    assert (p.id_value(), p.age) == ("a|b", 3)
    q = make(Person)
    assert not q.accept_existing({"first": "new", "last": "one"})
    assert q.id_value() == "None"


def test_accept_existing_reports_a_refused_value():
    Guarded.refuse = True
    with pytest.raises(ValueError, match="level 2 refused"):
        make(Guarded).accept_existing({"key": "k", "level": 2})


def test_accept_existing_finds_the_instance_in_the_store():
    STORE["s1"] = {"_id": "s1", "_rev": 1, "value": 11}
    s = make(Stored)
    assert s.accept_existing({"key": "s1"})
    assert s.id_value() == "s1" and LOADS == []  # a lazy reference, loaded on first use
    assert s.verify() is RC_TRUE and LOADS == []  # references are not loaded to verify
    assert not make(Stored).accept_existing({"key": "absent"})


def test_id_exists():
    p = make(Stored)
    p.key = "x"
    assert not p.id_exists()
    assert EXISTS_CALLS == []  # a temporary object asks nobody
    assert Stored(key="y").id_exists()


# ---- id_trait_values and morph ----------------------------------------------------------------------


def test_id_trait_values_and_morph():
    p = Person(first="a", last="b", nick="n")
    p.age = 30
    assert p.id_trait_values() == {"first": "a", "last": "b", "nick": "n"}
    assert p.id_trait_values(first="z", age=1) == {"first": "z", "last": "b", "nick": "n"}
    m = p.morph(first="z")
    assert type(m) is Person and m is not p
    assert (m.id_value(), m.last, m.nick, m.age) == ("z|b", "b", "n", 0)


def test_id_trait_values_of_an_uncomputed_identity():
    p = make(Person)
    p.first = "a"
    with pytest.raises(ValueError, match=re.escape("Person.last - ID trait not yet computed")):
        p.id_trait_values()
    assert p.id_trait_values(last="b", nick="n") == {"first": "a", "last": "b", "nick": "n"}


def test_id_trait_values_look_in_the_current_cache_only():
    p = Person(first="a", last="b")
    with vorn.off_graph(new_cache=True):
        with pytest.raises(ValueError, match="Person.first - ID trait not yet computed"):
            p.id_trait_values()


# ---- lazy-load marks left by sharing ---------------------------------------------------------------


def test_new_object_of_a_storable_class_loads_its_stored_state_on_first_use():
    STORE["a"] = {"_id": "a", "_rev": 1, "value": 5}
    s = Stored(key="a")
    assert LOADS == []
    assert s.value == 5 and LOADS == ["a"]
    assert s.value == 5 and LOADS == ["a"]  # once


def test_cache_only_context_leaves_no_load_mark():
    pc = k.BProcessContext.BPC
    STORE["b"] = {"_id": "b", "_rev": 1, "value": 5}
    pc.set_flags(k.BProcessContext.CACHE_ONLY)
    try:
        s = Stored(key="b")
        assert s.value == 0
    finally:
        pc.reset_flags(k.BProcessContext.CACHE_ONLY)
    assert LOADS == []
