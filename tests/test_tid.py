"""TID: the collection-name rule, the hash, equality and temporary identities."""

from __future__ import annotations

import gc

import pytest

import pyvorn_kernel as k
from vorn import TraitableId
from vorn.traitable import ID, Traitable, trait

MASK = 2**64 - 1


def fnv1a(x: int) -> int:
    """64-bit FNV-1a over the eight bytes of x, least significant byte first."""
    h = 0xCBF29CE484222325
    for i in range(8):
        h ^= (x >> (8 * i)) & 0xFF
        h = (h * 0x100000001B3) & MASK
    return h


def combine(seed: int, v: int) -> int:
    return (seed ^ ((v + 0x9E3779B9 + ((seed << 6) & MASK) + (seed >> 2)) & MASK)) & MASK


class Plain(Traitable):
    name: str = trait(ID)


class Other(Traitable):
    name: str = trait(ID)


class Custom(Traitable):
    s_custom_collection = True
    name: str = trait(ID)


class Outer:
    class Inner(Traitable):
        name: str = trait(ID)


def ref(cls, value, collection=None):
    """An object of cls whose identity object is TraitableId(value, collection)."""
    return cls.from_id(TraitableId(value, collection))


def test_fnv_and_combine_reference_values():
    # Published FNV-1a test vector for the eight zero bytes, and the combine rule from a zero seed.
    assert fnv1a(0) == 0xA8C7F832281A39C5
    assert combine(0, 5) == 5 + 0x9E3779B9
    assert combine(1, 0) == 1 ^ (0x9E3779B9 + 64)


def test_temporary_hash_is_fnv_of_the_identity_object_address():
    identity = TraitableId(None, None)
    obj = Plain.from_id(identity)
    assert obj.id() is identity
    expected = combine(0, fnv1a(id(identity)))
    assert obj.xid()._hash() == expected == (fnv1a(id(identity)) + 0x9E3779B9) & MASK


def test_temporary_hash_changes_when_the_identity_gets_a_value():
    obj = Plain.from_id(TraitableId(None, None))
    tid = obj.xid()
    before = tid._hash()
    obj.initialize({"name": "given"})
    assert obj.id().value == "given"
    after = tid._hash()
    assert after != before
    assert after == ref(Plain, "given").xid()._hash()


@pytest.mark.parametrize("cls, collection, message", [
    (Custom, None, "Custom() requires _collection_name"),
    (Custom, "", "Custom() requires _collection_name"),
    (Plain, "main", "Plain() _collection_name may not be provided"),
    (Outer.Inner, "main", "Outer.Inner() _collection_name may not be provided"),
])
def test_collection_name_rule(cls, collection, message):
    with pytest.raises(TypeError) as e:
        ref(cls, "v", collection)
    assert str(e.value) == message
    with pytest.raises(TypeError) as e:
        cls(_collection_name=collection, name="v")
    assert str(e.value) == message


@pytest.mark.parametrize("cls, collection", [(Custom, "main"), (Plain, None), (Plain, "")])
def test_collection_name_accepted(cls, collection):
    obj = cls(_collection_name=collection, name="ok")
    assert obj.id_value() == "ok"
    assert obj._collection_name_get() == collection


def test_equal_values_from_distinct_identity_objects():
    a, b = ref(Plain, 5), ref(Plain, 5)
    assert a.id() is not b.id()
    assert a.xid()._equals(b.xid()) and b.xid()._equals(a.xid())
    assert a.xid()._hash() == b.xid()._hash()
    one, one_float = ref(Plain, 1), ref(Plain, 1.0)
    assert one.xid()._equals(one_float.xid())
    assert one.xid()._hash() == one_float.xid()._hash()


@pytest.mark.parametrize("left, right", [
    ((Plain, 5, None), (Other, 5, None)),  # another class record
    ((Plain, 5, None), (Plain, 6, None)),
    ((Plain, 5, None), (Plain, "5", None)),
    ((Custom, 5, "a"), (Custom, 5, "b")),
])
def test_unequal_identities(left, right):
    a, b = ref(*left), ref(*right)
    assert not a.xid()._equals(b.xid())
    assert not b.xid()._equals(a.xid())


def test_collection_name_enters_the_hash():
    assert ref(Custom, 5, "a").xid()._hash() != ref(Custom, 5, "b").xid()._hash()
    assert ref(Custom, 5, "a").xid()._hash() == ref(Custom, 5, "a").xid()._hash()


def test_temporary_identity_equals_only_itself():
    shared = TraitableId(None, None)
    a, b = Plain.from_id(shared), Plain.from_id(shared)
    assert a.xid()._equals(a.xid())
    assert not a.xid()._equals(b.xid())
    assert a.xid()._hash() == b.xid()._hash()
    assert not ref(Plain, None).xid()._equals(ref(Plain, None).xid())


def test_permanent_identities_sharing_one_identity_object_are_equal():
    shared = TraitableId("s", None)
    assert Plain.from_id(shared).xid()._equals(Plain.from_id(shared).xid())


def test_accessors():
    obj = ref(Outer.Inner, "x")
    tid = obj.xid()
    assert tid.class_name() == "Outer.Inner"
    assert tid.id() is obj.id()
    assert isinstance(tid._hash(), int) and tid._hash() >= 0


def test_identity_outlives_its_object_reference():
    tid = ref(Plain, "kept").xid()
    gc.collect()
    assert tid.class_name() == "Plain"
    assert tid.id().value == "kept"


class NoCollection:
    value = "v"


class BadEq:
    def __hash__(self):
        return 10**9 - 7

    def __eq__(self, other):
        raise ArithmeticError("no comparison")


def test_identity_object_faults_propagate():
    with pytest.raises(AttributeError, match="collection_name"):
        Plain.from_id(NoCollection())
    with pytest.raises(TypeError, match="unhashable"):
        ref(Plain, [1])
    with pytest.raises(TypeError, match="unhashable"):
        ref(Custom, 1, ["c"])
    first = ref(Other, BadEq())
    with pytest.raises(ArithmeticError, match="no comparison"):  # the cache compares the two identities
        ref(Other, BadEq())
    assert first.xid()._equals(first.xid())


def test_identities_with_different_hashes_are_never_compared_in_python():
    class Counted:
        compared = 0

        def __init__(self, h):
            self.h = h

        def __hash__(self):
            return self.h

        def __eq__(self, other):
            Counted.compared += 1
            return True

    objects = [ref(Other, Counted(10**9 + i)) for i in range(64)]
    assert not objects[0].xid()._equals(objects[1].xid())
    assert Counted.compared == 0


def test_equals_refuses_what_is_no_identity():
    tid = ref(Plain, 1).xid()
    with pytest.raises(TypeError, match="TID must not be None"):
        tid._equals(None)
    with pytest.raises(TypeError):
        tid._equals(1)
    with pytest.raises(TypeError):
        k.TID()
