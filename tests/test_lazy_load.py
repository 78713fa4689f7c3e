"""Store access and lazy loading: load, reload, revisions, lazy references and their flags, the
process's cache-only switch, and records that cannot be loaded."""

from __future__ import annotations

from typing import ClassVar

import pytest

import pyvorn_kernel as k
import vorn
from store_models import (
    BP,
    Part,
    Scratch,
    Tracked,
    engine_ext,
    record_store,  # noqa: F401 - a fixture
    store_ext,
)
from vorn import TraitableId
from vorn.traitable import Traitable

sx = store_ext()
ext = engine_ext()

LOAD_REQUIRED, MUST_EXIST, LOAD_REV_ONLY, DEBUG, CONVERT = 0x40, 0x80, 0x100, 0x1, 0x2
CACHE_ONLY = k.BProcessContext.CACHE_ONLY
NOT_FOUND = "reference not found in store"
NON_STORABLE = "is an invalid lazy reference to non-storable that does not exist in memory"


@pytest.fixture(autouse=True)
def store(record_store):  # noqa: F811 - the fixture of store_models
    return record_store


def stored_part(store, key="p", size=5, rev=3, **extra):
    record = {"_id": key, "_rev": rev, "key": key, "size": size, "label": "stored", **extra}
    store.put("Part", record)
    return record


class Peeking(Part):
    """Looks at itself while a loaded record is applied."""

    seen: ClassVar[list] = []

    def deserialize_traits(self, data):
        Peeking.seen.append((ext.object_lazy_load_flags(self), self.size, addr(BP.current().cache())))
        super().deserialize_traits(data)


class ModeSeeing(Part):
    """Notes the loader's mode bits of the processor that applies a loaded record."""

    seen: ClassVar[list] = []

    def deserialize_traits(self, data):
        ModeSeeing.seen.append(BP.current().flags() & (BP.DEBUG | BP.CONVERT_VALUES))
        super().deserialize_traits(data)


def addr(cache) -> int:
    return int(repr(cache)[len("<XCache object at "):-1], 16)


class NoRevision(Traitable):
    v: int = 0


del NoRevision.s_dir["_rev"]  # a class without a revision trait


# ---- lazy references --------------------------------------------------------------------------------


def test_a_lazy_reference_loads_on_first_use_and_never_again(store):
    stored_part(store)
    ref = Part.ref("p")
    assert ext.object_lazy_load_flags(ref) == LOAD_REQUIRED | MUST_EXIST and store.log == []
    assert (ref.size, ref.label, ref.get_revision()) == (5, "stored", 3)
    assert ext.object_lazy_load_flags(ref) == 0
    ref.size = 6
    assert Part.ref("p").size == 6 and ref.key == "p"
    assert store.calls("load") == ["p"]


def test_while_loading_the_object_is_not_loaded_again_and_values_land_in_its_origin_cache(store):
    store.put("Peeking", {"_id": "p", "_rev": 1, "key": "p", "size": 5})
    Peeking.seen.clear()
    ref = Peeking.ref("p")
    origin = addr(ext.origin_cache(ref))
    with vorn.graph(new_cache=True):  # used from a cache below the origin
        assert ref.size == 5
    assert Peeking.seen == [(0, 0, origin)] and store.calls("load") == ["p"]
    assert ref.size == 5 and store.calls("load") == ["p"]


def test_a_lazy_reference_first_used_in_a_sharing_scenario_loads_once_into_its_origin(store):
    stored_part(store)
    ref = Part.ref("p")
    with vorn.scenario():
        assert (ref.size, ref.label) == (5, "stored")
        ref.size = 6
        assert ref.size == 6
    assert (ref.size, ref.label) == (5, "stored")
    assert store.calls("load") == ["p"]


def test_lazy_load_if_needed_applies_the_record_once(store):
    record = stored_part(store)
    ref = Part.ref("p")
    assert sx.lazy_load_if_needed(ref) == record
    assert sx.lazy_load_if_needed(ref) is None
    assert ref.size == 5 and store.calls("load") == ["p"]


def test_a_dangling_reference_fails_on_every_use_until_the_store_has_it(store):
    ref = Part.ref("gone")
    for _ in range(2):  # never read as an object of default values
        with pytest.raises(RuntimeError, match=NOT_FOUND):
            ref.size
    assert store.calls("load") == ["gone", "gone"]
    stored_part(store, "gone", size=9)
    assert ref.size == 9 and ext.object_lazy_load_flags(ref) == 0


def test_a_lazy_reference_to_a_class_that_cannot_be_stored_fails_without_asking_the_store(store):
    ref = Scratch.from_id(TraitableId("s"))
    with pytest.raises(RuntimeError, match=NON_STORABLE) as e:
        ref.v
    assert str(e.value).startswith("Scratch/s:") and store.log == []


def test_a_new_object_loads_its_stored_state_on_first_use(store):
    stored_part(store, "p", size=4)
    p = Part(key="p")
    assert ext.object_lazy_load_flags(p) == LOAD_REQUIRED
    assert p.size == 4 and p.get_revision() == 3
    fresh = Part(key="fresh")  # nothing stored: it keeps what it has
    assert fresh.size == 0 and fresh.get_revision() == 0


def test_a_revision_only_load_keeps_the_object_values(store):
    record = stored_part(store, "p", size=5, rev=8)
    p = Part(key="p")
    p.size, p.label = 2, "mine"  # the stored state is loaded first, then these are set
    ext.set_lazy_load_flags(ext.origin_cache(p), p, LOAD_REQUIRED | LOAD_REV_ONLY)
    assert p.get_revision() == 8 and (p.size, p.label) == (2, "mine")
    assert ext.object_lazy_load_flags(p) == 0
    assert store.records[("Part", "p")] is record and record["size"] == 5  # the stored record is untouched
    assert sx.reload_record(p, True) == {"_rev": 8} and (p.size, p.label) == (2, "mine")


@pytest.mark.parametrize("scope", [{"debug": True}, {"debug": True, "convert": True}], ids=["checking", "converting"])
def test_the_debug_mark_survives_the_load(store, scope):
    stored_part(store)
    with vorn.off_graph(**scope):  # on the same cache; only the checking bit is recorded
        ref = Part.ref("p")
    assert ext.object_lazy_load_flags(ref) == LOAD_REQUIRED | MUST_EXIST | DEBUG
    assert ref.size == 5 and ext.object_lazy_load_flags(ref) == DEBUG
    assert ref.size == 5 and store.calls("load") == ["p"]


@pytest.mark.parametrize("recorded", [0, DEBUG, CONVERT, DEBUG | CONVERT])
def test_a_load_runs_with_the_mode_bits_its_flags_recorded(store, recorded):
    store.put("ModeSeeing", {"_id": "m", "_rev": 1, "key": "m", "size": 5})
    ModeSeeing.seen.clear()
    ref = ModeSeeing.ref("m")
    ext.set_lazy_load_flags(ext.origin_cache(ref), ref, recorded)
    assert ref.size == 5 and ModeSeeing.seen == [recorded]


def test_the_python_override_of_deserialize_traits_applies_loaded_records(store):
    record = {"_id": "t", "_rev": 2, "key": "t", "size": 4}
    store.put("Tracked", record)
    assert Tracked.ref("t").size == 4
    assert Tracked.load("t").size == 4
    assert Tracked.applied == [record, record]


# ---- explicit loads ---------------------------------------------------------------------------------


def test_load_reload_and_load_data(store):
    record = stored_part(store)
    p = Part.load("p")
    assert (p.size, p.get_revision(), store.calls("load")) == (5, 3, ["p"])
    record.update(size=6, _rev=4)
    assert Part.load("p", reload=False).size == 5  # cached: not read again
    assert p.reload() is True and (p.size, p.get_revision()) == (6, 4)
    assert sx.load_data(Part.s_bclass, TraitableId("p")) is record
    assert Part.load("nothing") is None and Part.ref("p").size == 6


def test_loads_that_ask_nothing(store):
    assert Part.s_bclass.load(TraitableId(None)) is None  # no identity value
    temporary = Part.__new__(Part)
    k.BTraitable.__init__(temporary, Part.s_bclass, TraitableId(None))
    assert temporary.reload() is False and sx.instance_in_store(temporary) is False
    assert store.log == []


def test_cache_only_process_never_asks_the_store(store):
    stored_part(store)
    p = Part(key="other")
    pc = k.BProcessContext.BPC
    pc.set_flags(CACHE_ONLY)
    try:
        assert Part.load("p") is None and p.reload() is False and sx.instance_in_store(p) is False
        assert sx.reload_record(p, False) is None
    finally:
        pc.reset_flags(CACHE_ONLY)
    assert store.log == []


def test_instance_in_store(store):
    stored_part(store)
    assert sx.instance_in_store(Part.ref("p")) is True
    assert sx.instance_in_store(Part.ref("q")) is False
    assert store.calls("exists") == ["p", "q"] and store.calls("load") == []


def test_revision_of_a_class_without_a_revision_trait():
    obj = NoRevision()
    assert obj.get_revision() == 0
    obj.set_revision(5)
    assert obj.get_revision() == 0


def test_saving_a_reference_never_loaded_leaves_the_store_alone(store):
    record = stored_part(store)
    ref = Part.ref("p")
    assert ref.serialize_object() is None and ref.save() and store.calls("save") == []
    assert store.records[("Part", "p")] is record
    dangling = Part.ref("new")  # not stored: serialized with what it has
    assert dangling.serialize_object()["_id"] == "new"


# ---- records that cannot be loaded ---------------------------------------------------------------------


BAD_DATE = {"_type": "_dt", "_cls": "datetime:date", "_obj": "not a date"}


@pytest.mark.parametrize("record, error, message", [
    ({"_rev": 1, "size": 1}, ValueError, "Part - _id field is missing in {'_rev': 1, 'size': 1}"),
    ({"_id": "p", "size": 1}, ValueError, "Part - _rev field is missing in {'_id': 'p', 'size': 1}"),
    ({"_id": 5, "_rev": 1}, TypeError, "Part - expected a string _id field, but found a int"),
    ({"_id": "p", "_rev": "1"}, TypeError, "Part - _rev field must be an int, but found a str"),
    ({"_id": "p", "_rev": 1, "_cls": "builtins:int"}, TypeError,
     "Part - the record's class builtins:int is not a traitable class"),
    ({"_id": "p", "_rev": 1, "_cls": "no_such_module:Part"}, ModuleNotFoundError, "No module named 'no_such_module'"),
    (42, TypeError, "Part - a stored record must be a dict, but load_data returned a int"),
    ([("_id", "p", 1)], TypeError, "Part - a stored record must be a dict, but load_data returned a list"),
])
def test_a_malformed_record_is_refused_before_any_object_is_made(store, record, error, message):
    store.put("Part", record, "p")
    cache = BP.current().cache()
    before = ext.counts(cache)
    with pytest.raises(error) as e:
        Part.load("p")
    assert str(e.value) == message
    assert ext.counts(cache) == before


def test_a_record_given_as_pairs_is_read(store):
    store.put("Part", [("_id", "p"), ("_rev", 2), ("size", 3)], "p")
    assert Part.load("p").size == 3


@pytest.mark.parametrize("load", [lambda: Part.load("p"), lambda: Part.ref("p").size],
                         ids=["load", "lazy"])
def test_a_record_that_fails_half_way_leaves_its_object_unloaded(store, load):
    stored_part(store, "p", size=7, owner=BAD_DATE)
    for _ in range(2):  # never read half-loaded
        with pytest.raises(Exception, match="Invalid isoformat string"):
            load()
    ref = Part.ref("p")
    assert ext.object_lazy_load_flags(ref) & LOAD_REQUIRED
    stored_part(store, "p", size=8)
    assert (ref.size, ref.label, ref.get_revision()) == (8, "stored", 3)


def test_a_refused_value_leaves_a_lazy_reference_unloaded(store):
    store.put("Tracked", {"_id": "t", "_rev": 1, "key": "t", "size": 4})
    Tracked.refuse = True
    ref = Tracked.ref("t")
    for _ in range(2):
        with pytest.raises(ValueError, match="size 4 refused"):
            ref.size
    Tracked.refuse = False
    assert ref.size == 4 and ref.once == 40
