"""Object records: serialize_object and its save-reference modes, reference payloads
(serialize_nx / deserialize_nx), ID trait records, identity records, deserialize_traits and
deserialize_object."""

from __future__ import annotations

import re
from typing import ClassVar

import pytest

import pyvorn_kernel as k
import vorn
from store_models import (
    Key,
    Node,
    Part,
    Point,
    Scratch,
    Shelf,
    Stamped,
    Tracked,
    engine_ext,
    record_store,  # noqa: F401 - a fixture
    root_cause,
    store_ext,
)
from vorn import RC_TRUE, TraitableId, XNone

sx = store_ext()
NONE, ALL, NEW_ONLY = (int(k.BSaveRefs.NONE), int(k.BSaveRefs.ALL), int(k.BSaveRefs.NEW_ONLY))


@pytest.fixture(autouse=True)
def store(record_store):  # noqa: F811 - the fixture of store_models
    return record_store


def thread_state():
    return sx.serialization_flags(), sx.ids_in_progress()


# ---- the object record ------------------------------------------------------------------------


class Classed(Part):
    @classmethod
    def serialize_class_id(cls):
        return "test_object_serialization:Classed"


def test_record_holds_identity_revision_class_id_and_storable_traits_in_order():
    p = Part(key="p1")
    p.size = 3
    record = p.serialize_object()
    assert list(record.items()) == [("_id", "p1"), ("_rev", 0), ("key", "p1"), ("size", 3), ("label", None),
                                    ("owner", None)]  # XNone is stored as None; RUNTIME and TS traits are not
    c = Classed(key="c1")
    assert list(c.serialize_object()) == ["_id", "_rev", "_cls", "key", "size", "label", "owner"]
    assert c.serialize_object()["_cls"] == "test_object_serialization:Classed"


def test_an_undefined_value_cannot_be_stored():
    p = Part(key="p1")
    p.label = None
    with pytest.raises(ValueError, match=r"^Part\.label - undefined value$"):
        p.serialize_object()
    assert thread_state() == (0, 0)


def test_a_temporary_object_is_neither_stored_nor_referenced(store):
    temporary = Part.__new__(Part)
    k.BTraitable.__init__(temporary, Part.s_bclass, TraitableId(None))
    temporary.key = "k"  # identity values set, identity not yet formed
    message = "^Part - a temporary object \\(no identity value yet\\) cannot be stored$"
    for call in (temporary.serialize_object, temporary.save, lambda: temporary.serialize_nx(False)):
        with pytest.raises(ValueError, match=message):
            call()
    assert store.records == {}


def test_time_stamp_traits_alone_make_a_record_no_storable_trait_at_all_does_not():
    s = Stamped()
    assert s.serialize_object() == {"_id": s.id_value(), "_rev": 0}
    scratch = Scratch()
    with pytest.raises(ValueError, match=f"^Scratch/{scratch.id_value()} - no storable traits found$"):
        scratch.serialize_object()


# ---- saving referenced objects ---------------------------------------------------------------------


@pytest.mark.parametrize("mode, saved", [
    (NONE, ["top"]),
    (ALL, ["top", "new", "old", "unloaded"]),  # each once, though "new" is reached twice
    (NEW_ONLY, ["top", "new"]),  # never saved and not an unloaded reference
])
def test_save_modes_choose_the_referenced_objects_saved(store, mode, saved):
    old = Node(name="old")
    old.save()
    store.put("Node", {"_id": "unloaded", "_rev": 4, "name": "unloaded", "left": None, "right": None})
    unloaded = Node.ref("unloaded")
    new = Node(name="new")
    top = Node(name="top")
    top.left = new
    top.right = [old, unloaded, new]
    Node.saves.clear()
    store.log.clear()
    assert top.save(mode) is RC_TRUE
    assert Node.saves == saved
    assert sorted(store.calls("save")) == sorted(set(saved) - {"unloaded"})  # already stored: not rewritten
    assert store.records[("Node", "unloaded")]["_rev"] == 4
    assert thread_state() == (0, 0)


def test_a_cycle_of_references_saves_each_object_once_and_reads_back(store):
    a, b = Node(name="a"), Node(name="b")
    a.left, b.left = b, a
    a.save(ALL)
    assert Node.saves == ["a", "b"]
    assert store.records[("Node", "a")]["left"]["_obj"] == {"_id": "b"}
    with vorn.root():
        again = Node.load("a")
        assert again.left.left.id_value() == "a" and again.left.get_revision() == 1


class Watching(Node):
    """Logs the save mode it is called with and the thread's serialization state at that moment."""

    seen: ClassVar[list] = []

    def save(self, save_references=0):
        Watching.seen.append((self.id_value(), save_references, thread_state()))
        return super().save(save_references)


class Refusing(Node):
    def save(self, save_references=0):
        return RC_TRUE.new_rc().add_error("disk full")


def test_referenced_saves_see_the_outer_mode_and_the_thread_state_is_restored_after_an_error():
    seen = Watching.seen
    seen.clear()
    top, child, failing = Watching(name="top"), Watching(name="child"), Watching(name="failing")
    top.left, child.left = child, failing
    top.save(ALL)
    assert seen == [("top", ALL, (0, 0)), ("child", 0, (ALL, 2)), ("failing", 0, (ALL, 3))]
    assert thread_state() == (0, 0)

    seen.clear()
    Node.fail_on = "failing"
    with pytest.raises(Exception) as e:
        top.save(ALL)
    assert isinstance(root_cause(e.value), KeyError)
    assert thread_state() == (0, 0)
    Node.fail_on = None
    top.save(ALL)  # nothing left over marks an object as in progress
    assert [s[0] for s in seen[-3:]] == ["top", "child", "failing"]


def test_a_referenced_save_that_fails_is_reported_with_its_error_text():
    top = Node(name="top")
    top.left = Refusing(name="r")
    with pytest.raises(Exception) as e:
        top.save(ALL)
    assert str(root_cause(e.value)) == "Refusing/r - failed to save referenced object: disk full"
    assert type(root_cause(e.value)) is ValueError and thread_state() == (0, 0)


# ---- reference payloads ------------------------------------------------------------------------------


def test_reference_payloads_by_kind_of_class():
    assert Part(key="p1").serialize_nx(False) == {"_id": "p1"}
    assert Shelf(name="s", _collection_name="shelves").serialize_nx(False) == {"_id": "s", "_coll": "shelves"}
    assert Key(a="x", b=2).serialize_nx(False) == {"_id": ["x", 2]}
    point = Point()
    point.x = 3
    assert point.serialize_nx(True) == point.serialize_nx(False) == {"x": 3, "y": 0, "inner": None}
    assert sx.ids_in_progress() == 0


def test_reference_payloads_refused():
    with pytest.raises(TypeError, match=r"^Part/p1 - embedded instance must be 'embeddable'$"):
        Part(key="p1").serialize_nx(True)
    s = Scratch()
    with pytest.raises(TypeError, match=f"^Scratch/{s.id_value()} - cannot serialize a non-storable exogenous "
                                        "reference$"):
        s.serialize_nx(False)


def test_embedded_objects_may_repeat_but_not_contain_each_other():
    p, q = Point(), Point()
    holder = Part(key="h")
    holder.owner = [p, p]  # the same object twice, side by side
    p.x = 1
    owner = holder.serialize_object()["owner"]
    assert owner[1:] == [{"x": 1, "y": 0, "inner": None}] * 2
    p.inner, q.inner = q, p
    with pytest.raises(Exception) as e:
        p.serialize_nx(False)
    assert type(root_cause(e.value)) is ValueError
    assert re.fullmatch(r"Point/\w+ - circular embedded serialization", str(root_cause(e.value)))
    assert sx.ids_in_progress() == 0


def test_references_of_every_kind_read_back(store):
    p = Point()
    p.x = 7
    part = Part(key="ref")
    part.size = 5
    part.save()
    holder = Part(key="holder")
    holder.owner = {"point": p, "key": Key(a="k", b=1), "part": part, "points": [p, p]}
    holder.save()
    with vorn.root():
        store.log.clear()
        owner = Part.load("holder").owner
        assert (owner["point"].x, owner["key"].id_value(), owner["part"].id_value()) == (7, "k|1", "ref")
        a, b = owner["points"]
        assert a is not b and a.id_value() != b.id_value() and (a.x, b.x) == (7, 7)  # each embedding is an object
        assert store.calls("load") == ["holder"]  # the referenced part is a lazy reference
        assert owner["part"].size == 5 and store.calls("load") == ["holder", "ref"]


# ---- ID trait and identity records -----------------------------------------------------------------------


def test_id_trait_records():
    key = Key(a="x", b=2)
    assert sx.serialize_id_traits(key) == ["x", 2]
    assert sx.serialize_id_traits(Part(key="p")) == ["p"]
    assert sx.deserialize_id_traits(Key.s_bclass, ["x", 2]) == {"a": "x", "b": 2}


@pytest.mark.parametrize("value, error, message", [
    (["x", 2, 3], ValueError, "Key - mismatching number of id traits. expected 2, but found 3"),
    (["x"], ValueError, "Key - mismatching number of id traits. expected 2, but found 1"),
    (("x", 2), TypeError, "Key - expected a list of serialized ID trait values, but found tuple"),
    (None, TypeError, "Key - expected a list of serialized ID trait values, but found NoneType"),
])
def test_id_trait_records_refused(value, error, message):
    with pytest.raises(error) as e:
        sx.deserialize_id_traits(Key.s_bclass, value)
    assert str(e.value) == message


def test_an_undefined_id_trait_value_cannot_be_stored():
    key = Key(a="x", b=2)
    key.raw_set_value("b", None)
    with pytest.raises(ValueError, match=r"^Key\.b - undefined ID trait value$"):
        sx.serialize_id_traits(key)


def test_identity_records():
    assert sx.serialize_id(Part(key="p")) == {"_id": "p"}
    assert sx.serialize_id(Shelf(name="s", _collection_name="c")) == {"_id": "s", "_coll": "c"}
    assert sx.deserialize_id({"_id": "x", "_coll": "c"}, True) == TraitableId("x", "c")
    assert sx.deserialize_id({"_id": "x"}, False) == TraitableId("x", None)
    assert sx.deserialize_id({"other": 1}, False) is None
    with pytest.raises(ValueError) as e:
        sx.deserialize_id({"other": 1}, True)
    assert str(e.value) == "Corrupted record - missing _id field\n{'other': 1}"
    with pytest.raises(TypeError, match="^Expected a string ID value, but found a int$"):
        sx.deserialize_id({"_id": 3}, False)


# ---- reading payloads back -----------------------------------------------------------------------------


def test_deserialize_nx_by_kind_of_payload(store):
    point = k.BTraitable.deserialize_nx(Point.s_bclass, {"x": 4, "y": 5, "inner": None})
    assert type(point) is Point and (point.x, point.y, point.inner) == (4, 5, XNone)
    key = k.BTraitable.deserialize_nx(Key.s_bclass, {"_id": ["q", 5]})
    assert key.id_value() == "q|5" and key.b == 5
    store.put("Part", {"_id": "lazy", "_rev": 2, "key": "lazy", "size": 8})
    ref = k.BTraitable.deserialize_nx(Part.s_bclass, {"_id": "lazy"})
    assert store.log == [] and engine_ext().object_lazy_load_flags(ref) == 0xC0
    assert ref.size == 8 and store.calls("load") == ["lazy"]


def test_deserialize_nx_under_debug_loads_at_once(store):
    store.put("Part", {"_id": "dbg", "_rev": 1, "key": "dbg", "size": 2})
    with vorn.off_graph(debug=True):  # checking: the reference loads at once
        ref = k.BTraitable.deserialize_nx(Part.s_bclass, {"_id": "dbg"})
        assert store.calls("load") == ["dbg"]
        assert engine_ext().object_lazy_load_flags(ref) == 0x1  # the debug mark stays
        assert ref.size == 2 and store.calls("load") == ["dbg"]


def test_deserialize_traits_override_resets_missing_keys_and_keeps_computed_once_and_set_id_values():
    t = Tracked(key="t")
    t.size = 3
    assert t.once == 30
    record = {"_id": "t", "_rev": 1, "key": "other", "once": 1}
    obj = k.BTraitable.deserialize_object(Tracked.s_bclass, None, record, True)
    assert obj.id_value() == "t" and Tracked.applied == [record]  # the Python override ran
    assert (obj.key, obj.size, obj.once, obj.get_revision()) == ("t", 0, 30, 1)


def test_a_refused_value_fails_the_load_and_leaves_the_object_as_it_was():
    t = Tracked(key="t")
    t.size = 3
    Tracked.refuse = True
    with pytest.raises(ValueError, match="^size 4 refused$"):
        k.BTraitable.deserialize_object(Tracked.s_bclass, None, {"_id": "t", "_rev": 7, "size": 4}, True)
    assert t.size == 3 and t.get_revision() == 0


def test_a_value_that_cannot_be_read_leaves_every_value_as_it_was():
    p = Part(key="p")
    p.size, p.label = 1, "kept"
    bad_date = {"_type": "_dt", "_cls": "datetime:date", "_obj": "not a date"}
    with pytest.raises(Exception, match="Invalid isoformat string"):
        k.BTraitable.deserialize_object(Part.s_bclass, None, {"_id": "p", "_rev": 3, "size": 2, "owner": bad_date})
    assert (p.size, p.label, p.get_revision()) == (1, "kept", 0)


@pytest.mark.parametrize("reload", [False, True])
def test_deserialize_object_reloads_a_cached_object_only_when_asked(reload):
    p = Part(key="p")
    p.size = 1
    obj = k.BTraitable.deserialize_object(Part.s_bclass, None, {"_id": "p", "_rev": 5, "size": 2}, reload)
    assert obj.id_value() == "p"
    assert (p.size, p.get_revision()) == ((2, 5) if reload else (1, 0))
