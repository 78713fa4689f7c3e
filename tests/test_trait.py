"""BTrait: fields, name handling, flag operations, processor choice and copies."""

from __future__ import annotations

import gc
import sys

import pytest

import pyvorn_kernel as k
import vorn
from vorn import XNone
from vorn.traitable import EVAL_ONCE, ID, ID_LIKE, NOT_A_DEPENDENCY, Traitable, trait

F = k.BTraitFlags


def make_trait(name="t", flags=0, getter=None, proc=True):
    t = k.BTrait()
    t.set_name(name)
    t.set_flags(flags)
    t.set_f_get(getter or (lambda obj: 1), False)
    if proc:
        t.create_proc()
    return t


class Holder(Traitable):
    """Objects of this class carry extra hand-made descriptors added to its trait directory."""

    plain: int = 0


@pytest.fixture
def attach():
    """Puts hand-made descriptors into Holder's trait directory for one test."""
    added = []

    def put(t, key=None):
        key = key or t.name
        Holder.s_dir[key] = t
        added.append(key)
        return t

    yield put
    for key in added:
        Holder.s_dir.pop(key, None)


@pytest.fixture
def on_graph():
    with vorn.graph(new_cache=True, convert=False, debug=False) as p:
        yield p


def test_fresh_descriptor():
    t = k.BTrait()
    assert t.flags == 0
    assert t.name is None
    assert t.data_type is XNone and t.default is XNone
    for slot in ("f_get", "f_set", "f_verify", "f_from_str", "f_from_any_xstr", "f_to_str", "f_serialize",
                 "f_deserialize", "f_to_id"):
        assert getattr(t, slot) is None, slot
    assert not t.has_custom_getter()
    assert not t.getter_has_args()
    for hidden in ("f_get_instrumented", "f_choices", "f_is_acceptable_type", "f_style_sheet"):
        assert not hasattr(k.BTrait, hidden)


def test_descriptor_without_processor_names_the_trait(attach):
    t = attach(make_trait("no_proc", proc=False))
    obj = Holder()
    with pytest.raises(RuntimeError, match=r"^trait 'no_proc' has no processor: call create_proc\(\)"):
        obj.get_value("no_proc")
    with pytest.raises(RuntimeError, match="'no_proc' has no processor"):
        obj.set_trait_value(t, 3)


def test_default_construction_needs_the_linkage():
    k.PyLinkage.clear()
    try:
        with pytest.raises(RuntimeError, match="linkage"):
            k.BTrait()
    finally:
        vorn.init()
    assert k.BTrait().data_type is XNone


def test_read_write_attributes_hold_any_object():
    t = k.BTrait()
    marker = object()
    t.data_type, t.default = int, marker
    assert t.data_type is int and t.default is marker
    t.flags = 2**64 - 1
    assert t.flags == 2**64 - 1
    for bad in (-1, 2**64):
        with pytest.raises(TypeError):
            t.flags = bad
    with pytest.raises(AttributeError):
        t.f_get = len


def test_set_name_sets_both_names_while_assignment_sets_only_name(attach):
    t = attach(make_trait("first", proc=False), key="first")
    obj = Holder()
    t.name = "second"
    assert t.name == "second"
    with pytest.raises(RuntimeError, match="'first' has no processor"):  # the native name is unchanged
        obj.get_trait_value(t)
    t.set_name(b"third")
    assert t.name == b"third"
    with pytest.raises(RuntimeError, match="'third' has no processor"):
        obj.get_trait_value(t)
    t.set_name(bytearray(b"fourth"))
    with pytest.raises(RuntimeError, match="'fourth' has no processor"):
        obj.get_trait_value(t)


def test_set_name_refuses_what_is_no_text(attach):
    t = attach(make_trait("kept", proc=False), key="kept")
    with pytest.raises(RuntimeError, match=r"trait name must be a str or bytes-like object, not int"):
        t.set_name(5)
    assert t.name == 5  # the object is stored, the native name stays
    with pytest.raises(RuntimeError, match="'kept' has no processor"):
        Holder().get_trait_value(t)


@pytest.mark.parametrize("op, args, before, after", [
    ("set_flags", (0x6,), 0x1, 0x7),
    ("reset_flags", (0x6,), 0x7, 0x1),
    ("modify_flags", (0x8, 0x1), 0x3, 0xA),
    ("modify_flags", (0x1, 0x1), 0x0, 0x0),  # off wins over on
])
def test_flag_operations(op, args, before, after):
    t = k.BTrait()
    t.flags = before
    assert getattr(t, op)(*args) is None
    assert t.flags == after


def test_flags_on_takes_an_integer_or_bflags():
    t = k.BTrait()
    t.set_flags(F.ID_LIKE)  # a BFlags works wherever a mask is expected
    assert t.flags == 0x402
    assert t.flags_on(F.ID) and t.flags_on(ID)
    assert t.flags_on(0x400)
    assert not t.flags_on(F.HASH) and not t.flags_on(0)
    t.reset_flags(F.ID)
    assert t.flags == 0x400 and not t.flags_on(F.ID)
    with pytest.raises(TypeError):
        t.flags_on("ID")


def test_getter_args_mark_is_one_way():
    t = k.BTrait()
    t.set_getter_has_args()
    t.set_getter_has_args()
    assert t.getter_has_args()


def test_instrumented_switch_is_class_wide():
    assert k.BTrait.use_instrumented_getters() is False
    try:
        k.BTrait.set_use_instrumented_getters(True)
        assert k.BTrait.use_instrumented_getters() is True
    finally:
        k.BTrait.set_use_instrumented_getters(False)


# ---- processor choice ----------------------------------------------------------------------------

def counting_getter(calls):
    def getter(obj):
        calls.append(obj)
        return len(calls)
    return getter


def behaves_eval_once(t, attach):
    """True when the trait's processor computes once and refuses later sets."""
    attach(t)
    obj = Holder()
    obj.get_trait_value(t)
    try:
        obj.set_trait_value(t, 99)
    except TypeError as e:
        assert str(e) == f"Trying to modify EVAL_ONCE trait Holder.{t.name}"
        return True
    assert obj.get_trait_value(t) == 99
    return False


@pytest.mark.parametrize("flags, eval_once", [(EVAL_ONCE, True), (0, False), (EVAL_ONCE | ID, True)])
def test_create_proc_follows_eval_once(flags, eval_once, attach):
    assert behaves_eval_once(make_trait(f"c{flags:x}", flags), attach) is eval_once


def test_processor_is_chosen_when_create_proc_runs(attach):
    late_on = make_trait("late_on")
    late_on.set_flags(EVAL_ONCE)
    assert not behaves_eval_once(late_on, attach)
    late_off = make_trait("late_off", EVAL_ONCE)
    late_off.reset_flags(EVAL_ONCE)
    assert behaves_eval_once(late_off, attach)
    late_off.create_proc()  # a second call chooses again from the flags of now
    assert not behaves_eval_once(late_off, attach)


def test_eval_once_getter_runs_once_on_and_off_graph(attach, on_graph):
    calls = []
    t = attach(make_trait("once", EVAL_ONCE, counting_getter(calls)))
    obj = Holder()
    assert [obj.get_trait_value(t) for _ in range(3)] == [1, 1, 1]
    with vorn.off_graph(new_cache=True, convert=False, debug=False):
        assert obj.get_trait_value(t) == 1
    assert len(calls) == 1


def test_not_a_dependency_trait_does_not_invalidate_its_reader(attach, on_graph):
    source = attach(make_trait("source", NOT_A_DEPENDENCY, lambda obj: 1))
    tracked = attach(make_trait("tracked", 0, lambda obj: 10))
    reader = attach(make_trait("reader", 0, lambda obj: obj.get_value("source") + obj.get_value("tracked")))
    obj = Holder()
    assert obj.get_trait_value(reader) == 11
    obj.set_trait_value(source, 5)
    assert obj.get_trait_value(reader) == 11  # the read of source linked nothing
    obj.set_trait_value(tracked, 20)
    assert obj.get_trait_value(reader) == 25


# ---- copies ----------------------------------------------------------------------------

def full_trait():
    t = make_trait("full", EVAL_ONCE | ID)
    t.data_type, t.default = int, 7
    for setter in ("set_f_verify", "set_f_from_str", "set_f_to_str", "set_f_serialize", "set_f_to_id",
                   "set_f_choices", "set_f_set", "set_f_deserialize"):
        getattr(t, setter)(lambda *a: None, True)
    t.set_getter_has_args()
    return t


def test_copy_shares_every_python_reference():
    src = full_trait()
    dup = k.BTrait(src)
    assert dup is not src
    assert (dup.name, dup.flags, dup.getter_has_args()) == (src.name, src.flags, True)
    for attr in ("data_type", "default", "f_get", "f_set", "f_verify", "f_from_str", "f_from_any_xstr",
                 "f_to_str", "f_serialize", "f_deserialize", "f_to_id"):
        assert getattr(dup, attr) is getattr(src, attr), attr
    assert dup.custom_f_choices() is src.custom_f_choices()


def test_copy_gets_its_own_processor_and_survives_its_source(attach):
    src = make_trait("orig", EVAL_ONCE)
    dup = k.BTrait(src)
    dup.set_name("dup")
    del src
    gc.collect()
    assert behaves_eval_once(dup, attach)
    plain = make_trait("plain_src")
    plain_dup = k.BTrait(plain)
    plain_dup.set_name("plain_dup")
    assert not behaves_eval_once(plain_dup, attach)
    assert not behaves_eval_once(plain, attach)


def test_copy_of_a_descriptor_without_processor_has_none(attach):
    dup = attach(k.BTrait(make_trait("bare", proc=False)))
    with pytest.raises(RuntimeError, match="'bare' has no processor"):
        Holder().get_trait_value(dup)


@pytest.mark.parametrize("copy_first", [True, False])
def test_copies_release_their_references_in_any_order(copy_first):
    def getter(obj):
        return 1

    base = sys.getrefcount(getter)
    src = make_trait("refs", EVAL_ONCE, getter)
    dup = k.BTrait(src)
    assert sys.getrefcount(getter) == base + 2
    first, second = (dup, src) if copy_first else (src, dup)
    del src, dup
    del first
    gc.collect()
    assert sys.getrefcount(getter) == base + 1
    del second
    gc.collect()
    assert sys.getrefcount(getter) == base


def test_copy_refuses_what_is_no_descriptor():
    with pytest.raises(TypeError, match="trait must not be None"):
        k.BTrait(None)
    with pytest.raises(TypeError):
        k.BTrait("t")


def test_descriptors_of_a_declared_class_are_independent():
    class Twice(Traitable):
        a: int = trait(EVAL_ONCE)

    class Again(Twice):
        pass

    assert Again.s_dir["a"] is not Twice.s_dir["a"]
    assert Again.s_dir["a"].flags == Twice.s_dir["a"].flags
    assert ID_LIKE & Again.s_dir["a"].flags == 0
