"""Verification: the return code of verify, the NOT_EMPTY rule, verify functions, post_verify, the
short-cut for unloaded references, and check_value."""

from __future__ import annotations

import re

import pytest

import vorn
from pyvorn_kernel import BTraitable
from vorn import RC, RC_TRUE, TraitableId, TraitMethodError
from vorn.traitable import ID, NOT_EMPTY, Traitable, trait

CALLS: list = []
POST: list = []


class Doc(Traitable):
    key: str = trait(ID)
    title: str = trait(NOT_EMPTY, default="")
    size: int = 1
    ok: bool = True
    part: str = trait(NOT_EMPTY)  # its getter takes arguments: never verified

    def size_verify(self, t, v):
        CALLS.append(("size", v))
        return True if v > 0 else f"size {v} is not positive"

    def title_verify(self, t, v):
        CALLS.append(("title", v))
        return RC_TRUE

    def part_get(self, n):
        CALLS.append(("part", n))
        return ""

    def part_verify(self, t, v):
        CALLS.append(("part verify", v))
        return "never"

    @staticmethod
    def post_verify(obj):
        POST.append(obj)
        return obj.ok or "post_verify refused"


@pytest.fixture(autouse=True)
def root():
    CALLS.clear()
    POST.clear()
    with vorn.root() as scope:
        yield scope


def make(cls):
    obj = cls.__new__(cls)
    BTraitable.__init__(obj, cls.s_bclass, TraitableId(None))
    return obj


def test_failure_rc_holds_the_header_then_the_rc_of_complaints():
    d = Doc(key="d1")
    d.size = -2
    rc = d.verify()
    assert isinstance(rc, RC) and not rc
    header, inner = rc.data()
    assert header == "Verification failed for Doc.d1:"
    assert isinstance(inner, RC)
    # every verify result goes in, in directory order: the revision, key, title (complaint, then its
    # verifier), size, ok
    assert inner.data() == [RC_TRUE, RC_TRUE, "trait 'title' must not be empty", RC_TRUE, "size -2 is not positive",
                            RC_TRUE]
    assert inner.errors() == ["trait 'title' must not be empty", "size -2 is not positive"]
    assert rc.error() == "Verification failed for Doc.d1:\n  trait 'title' must not be empty\n  size -2 is not positive"
    assert ("title", "") in CALLS  # the verifier runs although NOT_EMPTY already complained
    assert POST == []  # not called once a trait failed


def test_temporary_object_is_named_none_in_the_header():
    rc = make(Doc).verify()
    assert rc.data()[0] == "Verification failed for Doc.None:"


class Box(Traitable):
    key: str = trait(ID)
    content: object = trait(NOT_EMPTY)


@pytest.mark.parametrize("empty", [0, "", [], None, False])
def test_not_empty_complains_about_falsy_values(empty):
    b = Box(key="b")
    b.content = empty
    assert b.verify().error() == "Verification failed for Box.b:\n  trait 'content' must not be empty"
    b.content = [0]
    assert b.verify() is RC_TRUE


def test_truth_test_errors_propagate():
    class Sour:
        def __bool__(self):
            raise ArithmeticError("no truth here")

    d = Doc(key="d")
    d.set_value("title", Sour())  # the kernel's set: the attribute would refuse a value of another type
    with pytest.raises(ArithmeticError, match="no truth here"):
        d.verify()


def test_traits_with_argument_getters_are_never_verified():
    d = Doc(key="d")
    d.title = "t"
    assert d.verify() is RC_TRUE
    assert not any(name.startswith("part") for name, _ in CALLS)


def test_post_verify_runs_once_when_all_traits_pass():
    d = Doc(key="d")
    d.title = "t"
    assert d.verify() is RC_TRUE
    assert len(POST) == 1 and POST[0] is d
    d.ok = False
    rc = d.verify()
    assert rc.data()[0] == "Verification failed for Doc.d:"
    assert rc.data()[1].errors() == ["post_verify refused"]
    assert len(POST) == 2


def test_verify_function_errors_become_trait_method_errors():
    class Brittle(Traitable):
        key: str = trait(ID)
        x: int = 0

        def x_verify(self, t, v):
            raise KeyError("broken verifier")

    with pytest.raises(TraitMethodError, match="Brittle.x: x_verify"):
        Brittle(key="b").verify()


def test_verify_trait_and_verify_trait_value():
    d = Doc(key="d")
    size = Doc.trait("size")
    assert d.verify_trait(size) is True
    assert d.verify_trait_value(size, 0) == "size 0 is not positive"
    assert d.verify_trait(Doc.trait("ok")) is RC_TRUE  # no verify function
    with pytest.raises(TypeError):
        d.verify_trait(None)


# ---- unloaded objects ----------------------------------------------------------------------------------


LOADS: list = []


class Kept(Doc):
    @classmethod
    def load_data(cls, identity):
        LOADS.append(identity.value)
        return None


def test_unloaded_reference_verifies_without_reading_anything():
    LOADS.clear()
    ref = Kept.from_id(TraitableId("stored-elsewhere"))  # known only by its identity
    assert ref.verify() is RC_TRUE
    assert CALLS == [] and POST == [] and LOADS == []


def test_new_object_with_a_pending_load_is_verified():
    """A new object of a storable class carries a pending load of its possible stored version; its
    verification must not depend on whether anything has read it yet."""
    LOADS.clear()
    k = Kept(key="new")
    rc = k.verify()
    assert rc.error() == "Verification failed for Kept.new:\n  trait 'title' must not be empty"
    assert LOADS == ["new"]  # the pending load ran on the first read, as for any read


# ---- check_value ------------------------------------------------------------------------------------


class Typed(Traitable):
    key: str = trait(ID)
    n: int = 0


def test_check_value_passes_the_value_type():
    seen = []

    def acceptable(obj, t, value_type):
        seen.append(value_type)
        return value_type is str

    Typed.trait("key").set_f_is_acceptable_type(acceptable, True)
    Typed.trait("n").set_f_is_acceptable_type(acceptable, True)
    try:
        assert Typed(key="a").id_value() == "a"  # the identity checks its values
        assert seen == [str]
        with (pytest.raises(TypeError, match=re.escape("Typed.key (<class 'str'>) - invalid value '3'")),
              vorn.off_graph(check_types=False)):  # the kernel's own check, not the constructor's
            Typed(key=3)
        assert seen[-1] is int
        t = Typed(key="b")
        with vorn.off_graph(debug=True):  # a checking processor checks every set value
            with pytest.raises(TypeError, match=re.escape("Typed.n (<class 'int'>) - invalid value '2.5'")):
                t.n = 2.5
        assert seen[-1] is float
    finally:
        Typed.trait("key").set_f_is_acceptable_type(lambda o, t, vt: True, False)
        Typed.trait("n").set_f_is_acceptable_type(lambda o, t, vt: True, False)
