"""The declaration layer: traitable classes declared in a class body."""

from __future__ import annotations

import datetime as dt
import hashlib
import re
from typing import Any, ClassVar

import pytest

import pyvorn_kernel as k
import vorn
from vorn import RC, TraitableId, XNone
from vorn.traitable import EVAL_ONCE, HASH, ID, ID_LIKE, NOT_EMPTY, RUNTIME, Traitable, trait

CUSTOM_F_GET = 1 << 32


@pytest.fixture
def on_graph():
    with vorn.graph(new_cache=True, convert=False, debug=False) as p:
        yield p


class Person(Traitable):
    first: str = trait(ID)
    last: str = trait(ID)
    age: int = 0
    nickname: str
    greeting: str = trait()
    calls: ClassVar[list] = []

    def greeting_get(self):
        Person.calls.append(self)
        return f"Hello, {self.first} {self.last} ({self.age})"


class Employee(Person):
    company: str = "ACME"
    age: int = trait(NOT_EMPTY, default=18)

    def greeting_get(self):
        return f"Hi {self.first} from {self.company}"


def test_trait_directory_follows_the_class_body():
    assert list(Person.s_dir) == ["_rev", "first", "last", "age", "nickname", "greeting"]
    assert list(Employee.s_dir) == ["_rev", "first", "last", "age", "nickname", "greeting", "company"]
    assert Person.trait("first").flags == ID
    assert [Person.trait(n).data_type for n in ("first", "age", "greeting")] == [str, int, str]
    assert Person.s_bclass.trait_dir() is Person.s_dir
    assert Person.s_bclass.find_trait("age") is Person.trait("age")
    assert "calls" not in Person.s_dir  # ClassVar


def test_defaults():
    p = Person(first="Ann", last="Defaults")
    assert p.age == 0
    assert p.nickname is XNone  # annotated without a value
    assert Person.trait("nickname").default is XNone and Person.trait("age").default == 0
    assert Employee(first="Bo", last="Defaults").age == 18


def test_attribute_read_write_and_delete(on_graph):
    p = Person(first="Ann", last="Lee")
    Person.calls.clear()
    assert p.greeting == "Hello, Ann Lee (0)"
    assert p.greeting == "Hello, Ann Lee (0)"
    assert Person.calls == [p]  # cached on the graph
    p.age = 42
    assert p.get_value("age") == 42 and p.is_set(Person.trait("age"))
    assert p.greeting == "Hello, Ann Lee (42)"
    del p.age
    assert p.age == 0
    assert p.greeting == "Hello, Ann Lee (0)"
    assert Person.age.trait is Person.trait("age")  # the class attribute is the descriptor


def test_subclass_inherits_and_overrides():
    e = Employee(first="Cy", last="Sub")
    p = Person(first="Cy", last="Base")
    assert e.greeting == "Hi Cy from ACME"
    assert p.greeting == "Hello, Cy Base (0)"
    assert Employee.trait("greeting") is not Person.trait("greeting")
    assert Employee.trait("greeting").custom_f_get() is Employee.greeting_get
    assert Person.trait("greeting").custom_f_get() is Person.greeting_get
    assert Employee.trait("age").flags == NOT_EMPTY and Person.trait("age").flags == 0
    assert isinstance(e, Person) and e.xid().class_name() == "Employee"
    with pytest.raises(TypeError, match="Unknown trait Person.company"):
        Employee.company.__get__(p)  # the descriptor refuses objects of other classes


class Outer:
    class Inner(Traitable):
        key: str = trait(ID)


def test_nested_class():
    obj = Outer.Inner(key="k")
    assert Outer.Inner.s_bclass.name() == "Outer.Inner"
    assert obj.xid().class_name() == "Outer.Inner"
    assert repr(obj) == "Outer.Inner('k')"


# ---- identities -----------------------------------------------------------------------------

def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Plain2(Traitable):
    a: str = trait(ID)
    b: str = trait(ID)


class Hashed(Traitable):
    a: str = trait(ID)
    h1: str = trait(ID | HASH)
    b: str = trait(ID)
    h2: str = trait(ID | HASH)


class OnlyHash(Traitable):
    h: str = trait(ID | HASH)


class Likely(Traitable):
    a: str = trait(ID)
    like: str = trait(ID_LIKE)


class Numbered(Traitable):
    n: int = trait(ID)
    day: dt.date = trait(ID)


class Exo(Traitable):
    x: int = 0


@pytest.mark.parametrize("cls, values, text", [
    (Plain2, {"a": "a", "b": "b"}, "a|b"),
    (Hashed, {"a": "x", "h1": "p", "b": "y", "h2": "q"}, "x|y|" + md5("pq") + "|00"),
    (OnlyHash, {"h": "é"}, md5("é") + "|00"),
    (Likely, {"a": "a", "like": "zz"}, "a"),
    (Numbered, {"n": 7, "day": dt.date(2024, 1, 31)}, "7|2024-01-31"),
])
def test_identity_texts(cls, values, text):
    obj = cls(**values)
    assert obj.id_value() == text
    assert {name: getattr(obj, name) for name in values} == values


def test_id_like_takes_part_in_initialization():
    obj = Likely(a="a2", like="z")
    assert obj.id_trait_values() == {"a": "a2", "like": "z"}
    with pytest.raises(ValueError, match=r"Likely\.a is undefined"):
        Likely(like="only")


def test_exogenous_identity_and_values():
    a, b = Exo(x=3), Exo()
    assert re.fullmatch(r"[0-9a-f]{32}", a.id_value()) and a.id_value() != b.id_value()
    assert a.x == 3 and b.x == 0


def test_equal_identities_share_the_object_values():
    a = Plain2(a="same", b="one")
    b = Plain2(a="same", b="one")
    assert a.xid()._equals(b.xid())
    assert Plain2.from_id(TraitableId("same|one", None)).xid()._equals(a.xid())


def test_the_kernel_initialization_takes_non_id_values_only_with_update():
    def bare():
        obj = Person.__new__(Person)
        k.BTraitable.__init__(obj, Person.s_bclass, TraitableId(None, None))
        return obj

    with pytest.raises(ValueError, match=r"^Person\.age - non-ID trait value cannot be set during initialization$"):
        bare().initialize({"first": "A", "last": "Init", "age": 3})
    p = bare()
    p.initialize({"first": "A", "last": "Init", "age": 3}, _update=True)
    assert p.age == 3
    assert Person(first="A", last="Init", age=4).age == p.age == 4  # the constructor sets them


# ---- setters, converters and hooks ------------------------------------------------------------

class Guarded(Traitable):
    level: int = 0
    tags: list = []
    stamp: dt.date
    ratio: float = 0.0
    maybe: int | None = None
    anything: Any = None

    def level_set(self, t, v):
        if v < 0:
            return RC.new_rc().add_error(f"level {v} is negative")
        return self.raw_set_trait_value(t, v)


def test_false_return_code_on_set_names_object_and_trait():
    g = Guarded()
    g.level = 5
    assert g.level == 5
    with pytest.raises(ValueError) as e:
        g.level = -1
    assert str(e.value) == f"Guarded/{g.id_value()}.level: level -1 is negative"
    assert g.level == 5
    assert g.set_value("level", -2).error() == "level -2 is negative"


def test_mutable_default_is_copied_per_object():
    a, b = Guarded(), Guarded()
    a.tags.append("x")
    assert Guarded.trait("tags").default == []
    assert b.tags == []


@pytest.mark.parametrize("name, given, expected", [
    ("level", "12", 12),
    ("level", 3.0, 3),
    ("ratio", "2.5", 2.5),
    ("stamp", "2024-02-29", dt.date(2024, 2, 29)),
    ("maybe", "4", 4),
    ("anything", [1], [1]),
    ("tags", (1, 2), [1, 2]),
])
def test_conversion_to_the_data_type(name, given, expected):
    g = Guarded()
    assert g.from_any(Guarded.trait(name), given) == expected


@pytest.mark.parametrize("name, given", [("level", 3.5), ("level", "x"), ("stamp", "soon"),
                                         ("tags", "abc"), ("ratio", 1j)])
def test_lossy_or_impossible_conversion_is_refused(name, given):
    with pytest.raises(TypeError, match=rf"^Guarded\.{name} - failed to convert from "):
        Guarded().from_any(Guarded.trait(name), given)


def test_converting_processor_sets_converted_values():
    g = Guarded()
    with vorn.off_graph(convert=True, debug=True):
        g.level = "7"
        g.anything = object
        g.maybe = None
        with pytest.raises(TypeError, match="failed to convert"):
            g.level = 7.5
    assert g.level == 7 and g.anything is object and g.maybe is None


@pytest.mark.parametrize("name, value_type, accepted", [
    ("ratio", int, True), ("ratio", bool, True), ("ratio", str, False), ("level", bool, True),
    ("level", float, False), ("maybe", type(None), True), ("anything", dict, True), ("stamp", dt.datetime, True),
])
def test_acceptable_types(name, value_type, accepted):
    with vorn.off_graph(convert=False, debug=True):
        g = Guarded()
        trait_ = Guarded.trait(name)
        value = value_type() if value_type is not dt.datetime else dt.datetime(2024, 1, 1)
        if accepted:
            g.set_trait_value(trait_, value)
        else:
            with pytest.raises(TypeError, match=rf"^Guarded\.{name} "):
                g.set_trait_value(trait_, value)


def test_hooks_are_installed_as_custom_functions():
    t = Guarded.trait("level")
    assert t.f_set is Guarded.level_set
    assert t.custom_f_get() is None and not t.has_custom_getter()
    assert Person.trait("greeting").flags & CUSTOM_F_GET
    assert Guarded.trait("tags").f_set is None


class WithArgs(Traitable):
    scaled: float = trait()
    plain: int = trait(EVAL_ONCE | RUNTIME)

    def scaled_get(self, factor, offset=0):
        return factor * 2 + offset

    def plain_get(self):
        return 1


def test_getter_params():
    assert WithArgs.trait("scaled").getter_params == ("factor", "offset")
    assert WithArgs.trait("scaled").getter_has_args()
    assert WithArgs.trait("plain").getter_params == ()
    assert not WithArgs.trait("plain").getter_has_args()
    assert Guarded.trait("level").getter_params == ()
    obj = WithArgs()
    assert obj.get_value_with_args("scaled", 3, 1) == 7
    assert obj.plain == 1
    assert obj.verify()


# ---- refusals -------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["get_value", "id", "initialize", "from_id", "save", "trait", "load_data"])
def test_trait_name_hiding_a_method_is_refused(name):
    with pytest.raises(TypeError) as e:
        type("Bad", (Traitable,), {"__annotations__": {name: int}, "__qualname__": "Bad"})
    assert str(e.value) == f"Bad.{name} - a trait may not hide Traitable.{name}"


def test_none_where_a_kernel_object_is_expected():
    p = Person(first="N", last="None")
    for call in (lambda: p.get_trait_value(None), lambda: p.set_trait_value(None, 1),
                 lambda: p.verify_trait(None), lambda: p.from_any(None, 1),
                 lambda: k.BTraitable(None, TraitableId(None, None)),
                 lambda: k.BTraitable.deserialize_nx(None, {})):
        with pytest.raises(TypeError, match="must not be None"):
            call()
    with pytest.raises(RuntimeError, match="^BTraitable class is required!$"):
        k.BTraitable.deserialize_object(None, None, {"_id": "x", "_rev": 0})
    with pytest.raises(TypeError):
        k.BTraitableClass.load(None, TraitableId("x", None))


def test_unannotated_trait_declaration_and_untyped_values():
    class Loose(Traitable):
        first: int = 1
        later = trait(ID)

    assert list(Loose.s_dir) == ["_rev", "first", "later"]
    assert Loose.trait("later").data_type is object
    obj = Loose(later=[1, 2])
    assert obj.later == [1, 2]
    assert obj.id_value() == "[1, 2]"
