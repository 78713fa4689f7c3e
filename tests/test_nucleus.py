"""Nucleus records: layouts, round trips of every table row and of nested values, messages."""

from __future__ import annotations

import datetime
import enum
import fractions
import math
import pickle
from collections import OrderedDict

import numpy
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vorn
from pyvorn_kernel import BNucleus as N
from vorn import Nucleus, XNone
from vorn.refactoring import PackageRefactoring

cid = PackageRefactoring.find_class_id


def ser(v, embed=False):
    return N.serialize_any(value=v, embed=embed)


def same(a, b) -> bool:
    """Equal, with the same exact type at every level (and NaN equal to NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(
            same(ka, kb) and same(a[ka], b[kb]) for ka, kb in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


# ---- helpers classes (module level, so they have class ids) ------------------------------------


class Point(Nucleus):
    """A nucleus class whose payload is [x, y]; it records the embed flags it was given."""

    embeds: list = []

    def __init__(self, x, y):
        self.x, self.y = x, y

    def __eq__(self, other):
        return type(other) is Point and (self.x, self.y) == (other.x, other.y)

    @classmethod
    def serialize(cls, value, embed):
        cls.embeds.append(embed)
        return [value.x, value.y]

    @classmethod
    def deserialize(cls, payload):
        if not isinstance(payload, list) or len(payload) != 2:
            raise TypeError(f"Point payload must be [x, y], got {payload!r}")
        return cls(*payload)


class Nothing(Nucleus):
    """A nucleus class whose records read back as None."""

    @classmethod
    def serialize(cls, value, embed):
        return 0

    @classmethod
    def deserialize(cls, payload):
        return None


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class Color(enum.IntEnum):
    RED = 1


class Plain:
    """Neither a table row nor a nucleus class: pickled when mixed with other values."""

    def __init__(self, v=0):
        self.v = v

    def __eq__(self, other):
        return type(other) is Plain and other.v == self.v


class NoReader:
    deserialize = None


class Reader:
    """Has a `deserialize` attribute but no table row and no nucleus base."""

    @staticmethod
    def deserialize(payload):
        return ("read", payload)


# ---- binding surface ----------------------------------------------------------------------------

TAGS = [
    ("TYPE_TAG", "_type"), ("CLASS_TAG", "_cls"), ("REVISION_TAG", "_rev"), ("OBJECT_TAG", "_obj"),
    ("COLLECTION_TAG", "_coll"), ("ID_TAG", "_id"), ("NX_RECORD_TAG", "_nx"),
    ("TYPE_RECORD_TAG", "_dt"), ("PICKLE_RECORD_TAG", "_pkl"),
]


def test_members_in_registration_order():
    members = [m for m in vars(N) if not m.startswith("_")]
    assert members == [name for name, _ in TAGS] + [
        "serialize_any", "deserialize_any", "serialize_type", "deserialize_type",
        "serialize_complex", "deserialize_complex", "serialize_date", "deserialize_date",
        "serialize_list", "deserialize_list", "serialize_dict", "deserialize_dict",
        "deserialize_record"]


@pytest.mark.parametrize("name,value", TAGS)
def test_tags(name, value):
    assert getattr(N, name)() == value


def test_argument_conventions():
    assert N.serialize_any(value=[1], embed=False) == N.serialize_any([1], False)
    with pytest.raises(TypeError):
        N.serialize_any(value=1)  # embed is required
    with pytest.raises(TypeError):
        N.deserialize_any(value=1)  # positional only
    with pytest.raises(TypeError):
        N.deserialize_record([1])  # a dict is required


# ---- record layouts -------------------------------------------------------------------------------


def typed(kind, cls, obj):
    return {"_type": kind, "_cls": cid(cls), "_obj": obj}


LAYOUTS = [
    (3, 3),
    ("s", "s"),
    (None, None),
    (b"\x00", b"\x00"),
    (datetime.datetime(2024, 1, 31, 5, 6), datetime.datetime(2024, 1, 31, 5, 6)),
    ([1, 2, 3], ["builtins:int", 1, 2, 3]),
    ([1, "a"], [None, 1, "a"]),
    ([1, True], [None, 1, True]),
    ([None, None], ["builtins:NoneType", None, None]),
    ([], []),
    ((1, 2), typed("_dt", tuple, ["builtins:int", 1, 2])),
    ((), typed("_dt", tuple, [])),
    (datetime.date(2024, 1, 31), typed("_dt", datetime.date, "2024-01-31")),
    (datetime.date(7, 2, 3), typed("_dt", datetime.date, "0007-02-03")),
    (1 + 2j, typed("_dt", complex, "(1+2j)")),
    (int, typed("_dt", type, "builtins:int")),
    (WithMeta, typed("_dt", Meta, cid(WithMeta))),
    ({}, {"_keys": [], "_vals": []}),
    ({"_type": 1, "b": 2}, {"_keys": ["builtins:str", "_type", "b"], "_vals": ["builtins:int", 1, 2]}),
    ({1: "x", "k": None}, {"_keys": [None, 1, "k"], "_vals": [None, "x", None]}),
    ([(1,), (2,)], ["builtins:tuple", ["builtins:int", 1], ["builtins:int", 2]]),
    ([datetime.date(2024, 1, 1)], ["datetime:date", "2024-01-01"]),
    ([int, str], ["builtins:type", "builtins:int", "builtins:str"]),
    (Point(1, 2), typed("_nx", Point, [1, 2])),
    ([Point(1, 2), Point(3, 4)], [cid(Point), [1, 2], [3, 4]]),
    ([Point(1, 2), 5], [None, typed("_nx", Point, [1, 2]), 5]),
    (numpy.float64(1.5), numpy.float64(1.5)),
]


@pytest.mark.parametrize("value,record", LAYOUTS, ids=lambda x: repr(x)[:40])
def test_record_layout(value, record):
    got = ser(value)
    assert same(got, record)
    if isinstance(got, dict):
        assert list(got) == list(record)  # key order is part of the format


@pytest.mark.parametrize("value", [{3, 4}, Color.RED, OrderedDict(a=1), numpy.int64(7),
                                   fractions.Fraction(1, 3)], ids=repr)
def test_values_without_a_row_are_pickled(value):
    record = ser(value)
    assert list(record) == ["_type", "_cls", "_obj"]
    assert record["_type"] == "_pkl" and record["_cls"] == cid(type(value))
    assert pickle.loads(record["_obj"]) == value
    assert same(N.deserialize_any(record), value)


def test_homogeneous_list_of_unreadable_class_is_refused_but_mixed_is_pickled():
    with pytest.raises(TypeError, match=r"^<class 'test_nucleus.Plain'> is not deserializable$"):
        ser([Plain(1), Plain(2)])
    back = N.deserialize_any(ser([Plain(1), 2]))
    assert back == [Plain(1), 2]


def test_embed_reaches_nucleus_classes_through_containers():
    Point.embeds.clear()
    ser({"a": [Point(0, 0)], "b": (Point(1, 1), 2)}, embed=True)
    ser(Point(2, 2), embed=False)
    assert Point.embeds == [True, True, False]


def test_records_do_not_alias_the_input():
    value = [1, 2, 3]
    record = ser(value)
    record.append(4)
    back = N.deserialize_any(record)
    back.append(5)
    assert value == [1, 2, 3] and record == ["builtins:int", 1, 2, 3, 4]


# ---- round trips ------------------------------------------------------------------------------------

ROUND_TRIPS = [
    int, type, dict, WithMeta, True, 0, -(2 ** 100), 1.5, float("inf"), float("nan"), 1 - 2j,
    complex(float("inf"), -0.0), "", "_type", b"", None, datetime.datetime(2024, 1, 31, 23, 59),
    datetime.date(1, 1, 1), datetime.date(9999, 12, 31), [1, [2, [3, []]]], (1, ("a", ())),
    {"_type": "_dt", "_cls": "builtins:int", "_obj": 1}, {"_keys": 1}, {(1, 2): {None: 3}},
    numpy.float64(2.5), Point("x", [1, 2]), [Point(1, 2), Point(3, 4)], [None, 1, "a"],
    [[1, 2], (3, 4), {5: 6}], [datetime.date(2024, 2, 29)] * 3, [1 + 1j, 2 + 0j],
]


@pytest.mark.parametrize("value", ROUND_TRIPS, ids=lambda x: repr(x)[:40])
def test_round_trip(value):
    assert same(N.deserialize_any(ser(value)), value)


HASHABLE = st.one_of(
    st.none(), st.booleans(), st.integers(), st.text(max_size=8), st.sampled_from(["_type", "_keys", "_vals"]),
    st.dates(), st.tuples(st.integers(), st.text(max_size=3)))
SCALARS = st.one_of(
    HASHABLE, st.floats(), st.binary(max_size=8), st.datetimes(), st.complex_numbers(allow_nan=False),
    st.sampled_from([int, str, datetime.date, Meta, WithMeta]), st.floats().map(numpy.float64),
    st.builds(Point, st.integers(), st.text(max_size=3)))
PLAIN = st.recursive(
    SCALARS,
    lambda inner: st.one_of(
        st.lists(inner, max_size=6), st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(HASHABLE, inner, max_size=5)),
    max_leaves=40)


@settings(max_examples=300, deadline=None)
@given(PLAIN, st.booleans())
def test_round_trip_of_nested_plain_values(value, embed):
    record = ser(value, embed)
    assert same(N.deserialize_any(record), value)
    # The record itself is made of stored kinds only.
    assert same(N.deserialize_any(pickle.loads(pickle.dumps(record))), value)


# ---- the single-value functions ---------------------------------------------------------------------


@pytest.mark.parametrize("call,expected", [
    (lambda: N.serialize_type(int, True), "builtins:int"),
    (lambda: N.deserialize_type("datetime:date"), datetime.date),
    (lambda: N.serialize_complex(2j, False), "2j"),
    (lambda: N.serialize_complex("as is", False), "as is"),
    (lambda: N.deserialize_complex("(1-2j)"), 1 - 2j),
    (lambda: N.serialize_date(datetime.date(2024, 1, 31), False), "2024-01-31"),
    (lambda: N.serialize_date(datetime.datetime(2024, 1, 31, 1, 2), False), "2024-01-31 01:02:00"),
    (lambda: N.deserialize_date("2024-01-31"), datetime.date(2024, 1, 31)),
    (lambda: N.deserialize_date("20240131"), datetime.date(2024, 1, 31)),
    (lambda: N.serialize_list((1, 2), False), ["builtins:int", 1, 2]),
    (lambda: N.serialize_list({"a": 1}.keys(), False), ["builtins:str", "a"]),
    (lambda: N.deserialize_list(("builtins:int", 1)), [1]),
    (lambda: N.deserialize_list(["builtins:int"]), []),
    (lambda: N.deserialize_list([cid(Reader), 1, 2]), [("read", 1), ("read", 2)]),
    (lambda: N.serialize_dict(OrderedDict(a=1), False), {"_keys": ["builtins:str", "a"], "_vals": ["builtins:int", 1]}),
    (lambda: N.deserialize_dict([("_keys", []), ("_vals", [])]), {}),
    (lambda: N.deserialize_dict({"_keys": [None, 1, 1], "_vals": [None, "a", "b"]}), {1: "b"}),
    (lambda: N.deserialize_record({"a": 1}), None),
    (lambda: N.deserialize_record({"_type": XNone, "_cls": 1}), None),
    (lambda: N.deserialize_record({"_type": "_dt", "_cls": "builtins:tuple", "_obj": [None, 1]}), (1,)),
], ids=range(20))
def test_single_value_functions(call, expected):
    assert same(call(), expected)


def test_typed_record_of_none_is_not_taken_for_a_dict_record():
    record = {"_keys": [None, 1], "_vals": [None, {"_type": "_nx", "_cls": cid(Nothing), "_obj": 0}]}
    assert N.deserialize_any(record) == {1: None}
    assert N.deserialize_any(ser(Nothing())) is None


# ---- messages ------------------------------------------------------------------------------------------

_PKL_BOOL = {"_type": "_pkl", "_cls": "builtins:int", "_obj": pickle.dumps(True)}

MESSAGES = [
    (lambda: N.deserialize_any({1, 2}), ValueError, "May not deserialize <class 'set'>"),
    (lambda: N.deserialize_any(OrderedDict()), ValueError, "May not deserialize <class 'collections.OrderedDict'>"),
    (lambda: N.deserialize_record({"_type": "_dt"}), TypeError,
     "Nucleus record is corrupted - '_cls' is missing\n{'_type': '_dt'}"),
    (lambda: N.deserialize_record({"_type": "_dt", "_cls": "builtins:int", "_obj": XNone}), TypeError,
     "Nucleus record is corrupted - '_obj' is missing\n{'_type': '_dt', '_cls': 'builtins:int', '_obj': XNone}"),
    (lambda: N.deserialize_record({"_type": "_zz", "_cls": "builtins:int", "_obj": 1}), TypeError,
     "Unknown record type '_zz'\n{'_type': '_zz', '_cls': 'builtins:int', '_obj': 1}"),
    (lambda: N.deserialize_record({"_type": "_nx", "_cls": "builtins:int", "_obj": 5}), TypeError,
     "NX_RECORD - data_type = <class 'int'> is not a subclass of Nucleus\n5"),
    (lambda: N.deserialize_record({"_type": "_dt", "_cls": "builtins:set", "_obj": 5}), TypeError,
     "<class 'set'> - deserializer is missing"),
    (lambda: N.deserialize_record(_PKL_BOOL), TypeError,
     "PICKLE_RECORD - <class 'int'> is expected, unpickled <class 'bool'>"),
    (lambda: ser([{1}, {2}]), TypeError, "<class 'set'> is not deserializable"),
    (lambda: N.deserialize_list(["builtins:object", 1]), TypeError, "<class 'object'> is missing method deserialize()"),
    (lambda: N.deserialize_list([cid(NoReader)]), TypeError,
     "<class 'test_nucleus.NoReader'> is missing method deserialize()"),
    (lambda: N.deserialize_list(5), TypeError, "Object of type 'int' is not an instance of 'sequence'"),
    (lambda: N.deserialize_list({"a": 1}), TypeError, "Object of type 'dict' is not an instance of 'sequence'"),
    (lambda: N.deserialize_dict({"_keys": []}), TypeError, "Dict record is corrupted; missing '_vals:'\n{'_keys': []}"),
    (lambda: N.deserialize_dict({"_vals": []}), TypeError, "Dict record is corrupted; missing '_keys:'\n{'_vals': []}"),
    (lambda: N.deserialize_dict({"_keys": [None, 1, 2], "_vals": [None, 1]}), ValueError,
     "Dict record is corrupted - keys and values don't match\n{'_keys': [None, 1, 2], '_vals': [None, 1]}"),
    (lambda: N.deserialize_record({"_type": "_pkl", "_cls": "builtins:int", "_obj": b"junk"}), ValueError,
     "Failed to unpickle\n"),
    (lambda: ser([lambda: 0, 1]), ValueError, "Failed to pickle\n"),
]


@pytest.mark.parametrize("call,exc,message", MESSAGES, ids=range(len(MESSAGES)))
def test_messages(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message.endswith("\n"):
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message


def test_dont_know_how_to_serialize_an_element_whose_class_changed():
    """A callback that swaps the class of a later element: that element is dispatched on its new class."""

    class Swapper(Nucleus):
        victim = None

        @classmethod
        def serialize(cls, value, embed):
            if cls.victim is not None:
                cls.victim.__class__ = Plain
                cls.victim.v = 7
            return 0

    a, b = Swapper(), Swapper()
    Swapper.victim = b
    Swapper.__qualname__ = "Swapper"  # a class id without <locals>
    Swapper.__module__ = __name__
    globals()["Swapper"] = Swapper
    try:
        with pytest.raises(TypeError, match=r"^Don't know how to serialize '<test_nucleus.Plain object"):
            ser([a, b])
    finally:
        del globals()["Swapper"]


def test_errors_of_python_hooks_propagate_unchanged():
    with pytest.raises(ModuleNotFoundError):
        N.deserialize_type("no_such_module_for_vorn:X")
    with pytest.raises(AttributeError):
        N.deserialize_list(["builtins:NoSuchClass", 1])
    with pytest.raises(TypeError, match="unhashable"):
        N.deserialize_record({"_type": [], "_cls": "builtins:int", "_obj": 1})

    class Local:  # a class defined in a function has no class id
        pass

    with pytest.raises(TypeError, match="defined inside a function"):
        ser([Local(), 1])


def test_linkage_is_required():
    vorn._k.PyLinkage.clear()
    try:
        with pytest.raises(RuntimeError, match="not initialised"):
            ser(datetime.date(2024, 1, 1))
    finally:
        vorn.init()


def test_results_are_seen_by_the_garbage_collector():
    import gc

    record = ser({"a": [1, (2, 3)], "b": []})
    back = N.deserialize_any(record)
    for container in (record, record["_keys"], record["_vals"], back, back["a"], back["b"],
                      N.deserialize_any([]), N.serialize_list([], False)):
        assert gc.is_tracked(container)
