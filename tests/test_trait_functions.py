"""Trait functions: installation, custom bits, how each is called, and the trait-method error."""

from __future__ import annotations

import pytest

import pyvorn_kernel as k
import vorn
from vorn import RC, RC_TRUE, TraitMethodError, XNone
from vorn.traitable import ID, Traitable, trait

P = k.BTraitableProcessor


def f(*args):
    return args


def g(*args):
    return args


# setter, custom query (None: no query visible from Python), readable slot, custom bit
CUSTOM_TABLE = [
    ("set_f_get", "custom_f_get", "f_get", 1 << 32),
    ("set_cxx_f_get", "custom_f_get", "f_get", 1 << 32),
    ("set_f_verify", "custom_f_verify", "f_verify", 1 << 33),
    ("set_f_from_str", "custom_f_from_str", "f_from_str", 1 << 34),
    ("set_f_from_any_xstr", "custom_f_from_any_xstr", "f_from_any_xstr", 1 << 35),
    ("set_f_to_str", "custom_f_to_str", "f_to_str", 1 << 36),
    ("set_f_serialize", "custom_f_serialize", "f_serialize", 1 << 37),
    ("set_f_to_id", "custom_f_to_id", "f_to_id", 1 << 38),
    ("set_f_choices", "custom_f_choices", None, 1 << 39),
]


@pytest.mark.parametrize("setter, query, slot, bit", CUSTOM_TABLE)
def test_custom_bit_is_set_by_installation_only(setter, query, slot, bit):
    t = k.BTrait()
    getattr(t, setter)(f, False)
    assert t.flags == 0
    assert getattr(t, query)() is None
    if slot:
        assert getattr(t, slot) is f
    getattr(t, setter)(f, True)
    assert t.flags == bit
    assert getattr(t, query)() is f
    getattr(t, setter)(g, False)  # installing again never clears the bit
    assert t.flags == bit
    assert getattr(t, query)() is g
    t.reset_flags(bit)
    assert getattr(t, query)() is None
    assert t.has_custom_getter() is False


def test_has_custom_getter_reads_the_get_bit():
    t = k.BTrait()
    t.set_f_get(f, False)
    assert not t.has_custom_getter()
    t.set_cxx_f_get(f, True)
    assert t.has_custom_getter() and t.custom_f_get() is f


@pytest.mark.parametrize("setter, slot", [("set_f_set", "f_set"), ("set_f_deserialize", "f_deserialize"),
                                          ("set_f_is_acceptable_type", None), ("set_f_style_sheet", None)])
def test_functions_without_custom_bit(setter, slot):
    t = k.BTrait()
    getattr(t, setter)(f, True)
    assert t.flags == 0
    if slot:
        assert getattr(t, slot) is f


def test_installation_arguments_are_positional_and_required():
    t = k.BTrait()
    t.set_f_get_instrumented(f)
    with pytest.raises(TypeError):
        t.set_f_get(f)
    with pytest.raises(TypeError):
        t.set_f_get(f=f, custom=True)


# ---- calling -----------------------------------------------------------------------------------

class Calls(Traitable):
    """Every function records how it was called in `log`."""

    plain: int = 0
    with_args: int = trait()
    checked: int = 0
    log = []

    def plain_get(self):
        Calls.log.append(("get", self))
        return 1

    def with_args_get(self, a, b):
        Calls.log.append(("get", self, a, b))
        return a + b

    def with_args_set(self, t, v, a, b):
        Calls.log.append(("set", self, t, v, a, b))
        return self.raw_set_trait_value_with_args(t, v, a, b)

    def plain_verify(self, t, v):
        Calls.log.append(("verify", self, t, v))
        return RC_TRUE

    def plain_to_str(self, t, v):
        Calls.log.append(("to_str", self, t, v))
        return f"<{v}>"

    def plain_choices(self, t):
        Calls.log.append(("choices", self, t))
        return [1, 2]

    def plain_style_sheet(self):
        Calls.log.append(("style", self))
        return {"color": "red"}

    def plain_from_str(self, t, s):
        Calls.log.append(("from_str", self, t, s))
        return int(s)


@pytest.fixture
def log():
    Calls.log.clear()
    yield Calls.log
    Calls.log.clear()


def test_each_function_receives_its_arguments_in_order(log):
    obj = Calls()
    plain, with_args = Calls.s_dir["plain"], Calls.s_dir["with_args"]
    assert obj.get_value_with_args("with_args", 2, 3) == 5
    assert obj.set_value_with_args("with_args", 9, 2, 3) is RC_TRUE
    assert obj.get_value("plain") == 1
    assert obj.verify_trait_value(plain, 7) is RC_TRUE
    assert obj.value_to_str(plain) == "<1>"
    assert obj.get_choices(plain) == [1, 2]
    assert obj.get_style_sheet(plain) == {"color": "red"}
    assert obj.from_any(plain, "12") == 12
    assert log == [
        ("get", obj, 2, 3),
        ("set", obj, with_args, 9, 2, 3),
        ("get", obj),
        ("verify", obj, plain, 7),
        ("get", obj),
        ("to_str", obj, plain, 1),
        ("choices", obj, plain),
        ("style", obj),
        ("from_str", obj, plain, "12"),
    ]
    assert obj.get_value_with_args("with_args", 2, 3) == 9  # the custom setter stored the value


class Stored(Traitable):
    key: str = trait(ID)
    v: int = 0
    log = []

    @staticmethod
    def v_serialize(t, v):
        Stored.log.append(("serialize", t, v))
        return v * 10

    @staticmethod
    def v_deserialize(t, v):
        Stored.log.append(("deserialize", t, v))
        return v // 10


def test_serializer_pair_receives_trait_and_value():
    obj = Stored(key="a")
    obj.v = 3
    record = obj.serialize_object()
    assert record["v"] == 30
    copy = k.BTraitable.deserialize_object(Stored.s_bclass, None, {**record, "_id": "b", "key": "b"})
    assert copy.v == 3
    t = Stored.trait("v")
    assert Stored.log == [("serialize", t, 3), ("deserialize", t, 30)]


def test_getter_result_is_returned_unchanged(log):
    obj = Calls()
    t = Calls.s_dir["checked"]
    t.set_f_get(lambda o: XNone, False)
    try:
        assert obj.get_value("checked") is XNone
    finally:
        t.set_f_get(lambda o: 0, False)


def test_verify_without_reading_when_there_is_nothing_to_verify(log):
    obj = Calls()
    assert obj.verify_trait(Calls.s_dir["checked"]) is RC_TRUE  # no verifier
    with_args = Calls.s_dir["with_args"]
    with_args.set_f_verify(lambda *a: pytest.fail("verifier called"), True)
    try:
        assert obj.verify_trait(with_args) is RC_TRUE  # a getter with arguments is never verified
    finally:
        with_args.set_f_verify(None, False)
    assert log == []
    assert obj.verify_trait(Calls.s_dir["plain"]) is RC_TRUE
    assert [entry[0] for entry in log] == ["get", "verify"]


def test_style_sheet_without_function_is_xnone():
    assert Calls().get_style_sheet(Calls.s_dir["checked"]) is XNone


# ---- instrumented getters ----------------------------------------------------------------------

@pytest.fixture
def instrumented():
    k.BTrait.set_use_instrumented_getters(True)
    yield
    k.BTrait.set_use_instrumented_getters(False)


class Inst(Traitable):
    v: int = trait()

    def v_get(self):
        return "plain"


@pytest.fixture
def inst_trait():
    t = Inst.s_dir["v"]
    yield t
    t.set_f_get_instrumented(None)


def test_instrumented_getter_switch(inst_trait, instrumented):
    obj = Inst()
    assert obj.v == "plain"  # switch on, no instrumented getter
    inst_trait.set_f_get_instrumented(lambda o: "instrumented")
    assert obj.v == "instrumented"
    k.BTrait.set_use_instrumented_getters(False)
    assert obj.v == "plain"


def test_instrumented_getter_error_names_the_getter(inst_trait, instrumented):
    def failing(o):
        raise KeyError("inside")

    inst_trait.set_f_get_instrumented(failing)
    with pytest.raises(TraitMethodError) as e:
        Inst().v
    assert e.value.function_name == "v_get"
    assert isinstance(e.value.exception, KeyError)


# ---- the trait-method error ----------------------------------------------------------------------

class Failing(Traitable):
    a: int = trait()
    s: int = 0

    def a_get(self, *args):
        raise ZeroDivisionError("in getter")

    def a_set(self, t, v, *args):
        raise LookupError("in setter")

    def a_verify(self, t, v):
        raise ValueError("in verifier")

    def a_to_str(self, t, v):
        raise OSError("in to_str")

    def a_choices(self, t):
        raise IndexError("in choices")

    def a_style_sheet(self):
        raise NameError("in style sheet")

    def a_from_str(self, t, s):
        raise UnicodeError("in from_str")


class Ser(Traitable):
    s: int = 0

    def s_serialize(t, v):
        raise FloatingPointError("in serializer")


def fails_with(call, exc_type):
    with pytest.raises(TraitMethodError) as e:
        call()
    assert type(e.value.exception) is exc_type
    assert e.value.__cause__ is e.value.exception
    return e.value


@pytest.mark.parametrize("call, exc, function, value, args", [
    (lambda o, t: o.get_trait_value(t), ZeroDivisionError, "a_get", XNone, ()),
    (lambda o, t: o.get_trait_value_with_args(t, 1, "x"), ZeroDivisionError, "a_get", XNone, (1, "x")),
    (lambda o, t: o.set_trait_value(t, 5), LookupError, "a_set", 5, ()),
    (lambda o, t: o.set_trait_value_with_args(t, 5, 1, 2), LookupError, "a_set", 5, (1, 2)),
    (lambda o, t: o.verify_trait_value(t, 6), ValueError, "a_verify", 6, ()),
    (lambda o, t: o.get_choices(t), IndexError, "a_choices", XNone, ()),
    (lambda o, t: o.get_style_sheet(t), NameError, "a_style_sheet", XNone, ()),
    (lambda o, t: o.from_any(t, "7"), UnicodeError, "a_from_str", "7", ()),
])
def test_error_carries_object_trait_function_value_and_args(call, exc, function, value, args):
    obj = Failing()
    t = Failing.s_dir["a"]
    err = fails_with(lambda: call(obj, t), exc)
    assert err.obj is obj
    assert err.cls is None  # object context
    assert err.trait_name == "a"
    assert err.function_name == function
    assert err.value is value if value is XNone else err.value == value
    assert err.call_args == args
    assert str(err).startswith(f"Failing.a: {function}() failed: {exc.__name__}")


def test_to_str_error_carries_the_value():
    obj = Failing()
    t = Failing.s_dir["a"]
    obj.raw_set_trait_value(t, 3)
    err = fails_with(lambda: obj.value_to_str(t), OSError)
    assert (err.function_name, err.value) == ("a_to_str", 3)


def test_serializer_error_names_the_class():
    obj = Ser()
    obj.s = 4
    err = fails_with(lambda: obj.serialize_object(), FloatingPointError)
    assert err.obj is None and err.cls is Ser
    assert (err.trait_name, err.function_name, err.value, err.call_args) == ("s", "s_serialize", 4, ())


def test_missing_getter_surfaces_as_the_error_around_python_type_error():
    t = Failing.s_dir["s"]
    t.set_f_get(None, False)
    try:
        err = fails_with(lambda: Failing().get_trait_value(t), TypeError)
        assert err.function_name is None
        assert "not callable" in str(err.exception)
    finally:
        t.set_f_get(lambda o: 0, False)


class Nameless:
    def __call__(self, obj):
        raise RuntimeError("from a callable object")

    def __repr__(self):
        return "<nameless getter>"


def test_callable_without_name_keeps_the_original_error():
    t = Failing.s_dir["s"]
    t.set_f_get(Nameless(), True)
    try:
        err = fails_with(lambda: Failing().get_trait_value(t), RuntimeError)
        assert err.function_name == "<nameless getter>"
    finally:
        t.set_f_get(lambda o: 0, False)


class FactoryBroke(Exception):
    pass


def test_error_factory_failure_propagates(monkeypatch):
    def broken(*args):
        raise FactoryBroke("factory broke")

    monkeypatch.setattr(TraitMethodError, "create", broken)
    with pytest.raises(FactoryBroke, match="factory broke"):
        Failing().get_value("a")


# ---- conversions -----------------------------------------------------------------------------

class Conv(Traitable):
    age: int = 0


@pytest.mark.parametrize("value, text", [("abc", "abc"), (["x"], "['x']"), (None, "None")])
def test_converter_returning_xnone_is_a_type_error(value, text):
    with pytest.raises(TypeError) as e:
        Conv().from_any(Conv.s_dir["age"], value)
    assert type(e.value) is TypeError
    assert str(e.value) == f"Conv.age - failed to convert from '{text}'"


def test_value_of_the_data_type_is_not_converted():
    t = Conv.s_dir["age"]
    original = t.f_from_any_xstr
    calls = []
    t.set_f_from_any_xstr(lambda *a: calls.append(a), True)
    try:
        assert Conv().from_any(t, 5) == 5
        assert calls == []
    finally:
        t.set_f_from_any_xstr(original, False)


# ---- type acceptance -----------------------------------------------------------------------------

class Typed(Traitable):
    x: int = 0


@pytest.fixture
def acceptance():
    t = Typed.s_dir["x"]
    original = []

    def install(result):
        def accept(obj, trait, value_type):
            original.append((obj, trait, value_type))
            return result
        t.set_f_is_acceptable_type(accept, False)
        return original

    yield install
    t.set_f_is_acceptable_type(lambda obj, trait, value_type: True, False)


class Bool:
    def __init__(self, v):
        self.v = v

    def __bool__(self):
        return self.v


@pytest.mark.parametrize("result, accepted", [(True, True), (1, True), (2.5, True), (Bool(True), True),
                                              (False, False), (0, False), (None, False), (Bool(False), False)])
def test_acceptance_result_truth(result, accepted, acceptance):
    calls = acceptance(result)
    obj = Typed()
    with vorn.off_graph(convert=False, debug=True):
        if accepted:
            assert obj.set_value("x", "text") is RC_TRUE
        else:
            with pytest.raises(TypeError) as e:
                obj.set_value("x", "text")
            assert str(e.value) == "Typed.x (<class 'int'>) - invalid value 'text'"
    assert calls == [(obj, Typed.s_dir["x"], str)]


@pytest.mark.parametrize("result, kind", [([], "list"), ({"a": 1}, "dict"), ("yes", "str")])
def test_acceptance_result_without_truth_value_is_refused_clearly(result, kind, acceptance):
    acceptance(result)
    with vorn.off_graph(convert=False, debug=True):
        with pytest.raises(RuntimeError) as e:
            Typed().set_value("x", 1)
    assert str(e.value) == f"Typed.x - f_is_acceptable_type returned {kind}, which is not a truth value"


class Empty(Traitable):
    pass


@pytest.fixture
def bare_trait():
    t = k.BTrait()
    t.set_name("bare")
    t.set_f_get(lambda o: 1, False)
    t.create_proc()
    Empty.s_dir["bare"] = t
    yield t
    del Empty.s_dir["bare"]


def test_uninstalled_choices_and_type_test_are_clear_errors(bare_trait):
    obj = Empty()
    with pytest.raises(RuntimeError, match=r"^Empty\.bare - no f_choices function is installed$"):
        obj.get_choices(bare_trait)
    with vorn.graph(new_cache=True, convert=False, debug=False):
        with pytest.raises(RuntimeError, match=r"^Empty\.bare - no f_choices function is installed$"):
            obj.get_choices(bare_trait)
    with vorn.off_graph(convert=False, debug=True):
        with pytest.raises(RuntimeError, match=r"^Empty\.bare - no f_is_acceptable_type function is installed$"):
            obj.set_value("bare", 1)


def test_verify_result_that_fails_reaches_the_caller():
    class V(Traitable):
        n: int = 0

        def n_verify(self, t, v):
            return RC.new_rc().add_error(f"{v} is odd") if v % 2 else RC_TRUE

    obj = V()
    assert obj.verify_trait_value(V.s_dir["n"], 2) is RC_TRUE
    rc = obj.verify_trait_value(V.s_dir["n"], 3)
    assert not rc and rc.error() == "3 is odd"


def test_trait_functions_of_identity_traits_are_called_for_the_identity():
    calls = []

    class Ident(Traitable):
        code: int = trait(ID)

        def code_to_id(self, t, v):
            calls.append((self, t, v))
            return f"#{v}"

    obj = Ident(code=4)
    assert obj.id_value() == "#4"
    assert calls == [(obj, Ident.s_dir["code"], 4)]
