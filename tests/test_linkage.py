"""PyLinkage: building the linkage from a configuration, its failures, the lazy RC_TRUE, the small
Python helpers, native standard output forwarded to sys.stdout, stack-trace text, and the
configured Python objects the kernel calls back."""

from __future__ import annotations

import copy
import itertools
import pickle
import re
import sys
import textwrap
import time

import pytest
import vorn_test_ext as ext

import pyvorn_kernel as k
import vorn

NOT_INITIALISED = "vorn linkage is not initialised: call PyLinkage.init(config) first"

# One module holding every configured object, with its own null value.
PARTS = """
from vorn.errors import TraitMethodError
from vorn.nucleus import Nucleus
from vorn.rc import RC_TRUE
from vorn.refactoring import PackageRefactoring
from vorn.traitable_id import TraitableId

class Null:
    def __repr__(self):
        return "Null"

XNone = Null()
"""

_package_numbers = itertools.count()


def package_config(package: str, module: str = "parts") -> dict:
    return {
        k.PACKAGE_NAME: package,
        k.XNONE_MODULE_NAME: module, k.XNONE_CLASS_NAME: "XNone",
        k.RC_MODULE_NAME: module, k.RC_TRUE_NAME: "RC_TRUE",
        k.NUCLEUS_MODULE_NAME: module, k.NUCLEUS_CLASS_NAME: "Nucleus",
        k.TRAITABLE_ID_MODULE_NAME: module, k.TRAITABLE_ID_CLASS_NAME: "TraitableId",
        k.TRAIT_METHOD_ERROR_MODULE_NAME: module, k.TRAIT_METHOD_ERROR_CLASS_NAME: "TraitMethodError",
        k.PACKAGE_REFACTORING_MODULE_NAME: module,
        k.PACKAGE_REFACTORING_CLASS_NAME: "PackageRefactoring",
        k.PACKAGE_REFACTORING_FIND_CLASS: "find_class",
        k.PACKAGE_REFACTORING_FIND_CLASS_ID: "find_class_id",
    }


@pytest.fixture
def make_package(tmp_path, monkeypatch):
    """Writes a throwaway package (module name -> source) on a temporary sys.path entry."""
    made: list[str] = []
    monkeypatch.syspath_prepend(str(tmp_path))

    def make(**modules: str) -> str:
        name = f"vorn_throwaway_{next(_package_numbers)}"
        root = tmp_path / name
        root.mkdir()
        (root / "__init__.py").write_text("")
        for module, source in modules.items():
            (root / f"{module}.py").write_text(textwrap.dedent(source))
        made.append(name)
        return name

    yield make
    for module in [m for m in sys.modules if m.split(".")[0] in made]:
        del sys.modules[module]


def current_xnone():
    """The null value of the current linkage, as a new node reports it."""
    return k.BasicNode.create(k.NODE_TYPE.BASIC).value()


def without(config: dict, *keys) -> dict:
    return {key: v for key, v in config.items() if key not in keys}


# ---- init and clear ---------------------------------------------------------------------------

def test_init_makes_the_given_configuration_current(make_package):
    package = make_package(parts=PARTS)
    k.PyLinkage.init(package_config(package))
    assert current_xnone() is sys.modules[f"{package}.parts"].XNone
    vorn.init()
    vorn.init()
    assert current_xnone() is vorn.XNone


def test_byte_string_values_are_accepted():
    config = {key: value.encode() for key, value in vorn.CONFIG.items()}
    k.PyLinkage.init(config)
    assert current_xnone() is vorn.XNone


def test_clear_is_harmless_twice_and_before_init():
    k.PyLinkage.clear()
    k.PyLinkage.clear()
    with pytest.raises(RuntimeError, match=f"^{re.escape(NOT_INITIALISED)}$"):
        k.BasicNode.create(0)
    vorn.init()
    assert current_xnone() is vorn.XNone


def _renamed(key, value):
    return lambda: {**vorn.CONFIG, key: value}


def _dropped(key):
    return lambda: without(vorn.CONFIG, key)


FAILURES = [
    (_renamed(k.XNONE_CLASS_NAME, "Missing"), "Failed to import module: vorn.xnone", AttributeError),
    (_renamed(k.XNONE_MODULE_NAME, "no_such_module"), "Failed to import module: vorn.no_such_module",
     ModuleNotFoundError),
    (_dropped(k.NUCLEUS_CLASS_NAME), "Failed to import module: vorn.nucleus", KeyError),
    (_dropped(k.TRAITABLE_ID_MODULE_NAME), "Failed to import module: vorn.TRAITABLE_ID_MODULE_NAME",
     KeyError),
    (_renamed(k.TRAIT_METHOD_ERROR_CLASS_NAME, "Nope"), "Failed to import module: vorn.errors",
     AttributeError),
    (_renamed(k.PACKAGE_REFACTORING_CLASS_NAME, "Nope"), "Failed to import module: vorn.refactoring",
     AttributeError),
    (_renamed(k.PACKAGE_REFACTORING_FIND_CLASS, "nope"), "Failed to cache pf_class methods",
     AttributeError),
    (_dropped(k.PACKAGE_REFACTORING_FIND_CLASS_ID), "Failed to cache pf_class methods", KeyError),
]


@pytest.mark.parametrize("config, message, cause", FAILURES,
                         ids=[f"{m.split(':')[-1].strip()}-{c.__name__}" for _, m, c in FAILURES])
def test_failed_init_names_the_module_and_keeps_the_previous_linkage(make_package, config, message,
                                                                      cause):
    package = make_package(parts=PARTS)
    k.PyLinkage.init(package_config(package))
    previous = current_xnone()
    with pytest.raises(ValueError) as info:
        k.PyLinkage.init(config())
    assert str(info.value) == message
    assert type(info.value.__cause__) is cause
    assert current_xnone() is previous


def test_module_failing_at_import_is_the_cause(make_package):
    package = make_package(parts=PARTS, broken="raise RuntimeError('boom')\n")
    config = package_config(package)
    config[k.NUCLEUS_MODULE_NAME] = "broken"
    with pytest.raises(ValueError) as info:
        k.PyLinkage.init(config)
    assert str(info.value) == f"Failed to import module: {package}.broken"
    assert repr(info.value.__cause__) == "RuntimeError('boom')"


def test_missing_package_name_raises_the_key_error_unchanged():
    with pytest.raises(KeyError) as info:
        k.PyLinkage.init(without(vorn.CONFIG, k.PACKAGE_NAME))
    assert info.value.args == (k.PACKAGE_NAME,)
    assert info.value.__cause__ is None


def test_missing_uuid_generator(monkeypatch):
    monkeypatch.setitem(sys.modules, "uuid6", None)
    with pytest.raises(ValueError) as info:
        k.PyLinkage.init(vorn.CONFIG)
    assert str(info.value) == "Failed to import module: uuid6"
    assert isinstance(info.value.__cause__, ImportError)


def test_failed_init_without_a_previous_linkage_leaves_none():
    k.PyLinkage.clear()
    with pytest.raises(ValueError):
        k.PyLinkage.init({**vorn.CONFIG, k.XNONE_CLASS_NAME: "Missing"})
    with pytest.raises(RuntimeError, match=f"^{re.escape(NOT_INITIALISED)}$"):
        k.BasicNode.create(0)


# ---- RC_TRUE, looked up on first request ------------------------------------------------------

def test_rc_true_keys_may_arrive_after_init():
    config = without(vorn.CONFIG, k.RC_MODULE_NAME, k.RC_TRUE_NAME)
    k.PyLinkage.init(config)
    for request in (ext.rc_true, ext.new_rc):
        with pytest.raises(KeyError) as info:
            request()
        assert info.value.args == (k.RC_MODULE_NAME,)

    config[k.RC_MODULE_NAME] = "rc"
    with pytest.raises(ValueError) as info:
        ext.rc_true()
    assert str(info.value) == "Failed to import module: vorn.rc"
    assert isinstance(info.value.__cause__, KeyError)

    config[k.RC_TRUE_NAME] = "RC_TRUE"
    assert ext.rc_true() is vorn.RC_TRUE
    config[k.RC_TRUE_NAME] = "no_longer_read"
    assert ext.rc_true() is vorn.RC_TRUE
    assert isinstance(ext.new_rc(), vorn.RC) and ext.new_rc() is not vorn.RC_TRUE


@pytest.mark.parametrize("key, value, cause", [
    (k.RC_MODULE_NAME, "no_such_rc", ModuleNotFoundError),
    (k.RC_TRUE_NAME, "NOT_THERE", AttributeError),
])
def test_failed_rc_true_lookup_is_retried(key, value, cause):
    config = {**vorn.CONFIG, key: value}
    k.PyLinkage.init(config)
    with pytest.raises(ValueError) as info:
        ext.rc_true()
    module = "vorn.no_such_rc" if key == k.RC_MODULE_NAME else "vorn.rc"
    assert str(info.value) == f"Failed to import module: {module}"
    assert type(info.value.__cause__) is cause
    config[key] = vorn.CONFIG[key]
    assert ext.rc_true() is vorn.RC_TRUE


@pytest.mark.parametrize("action, outcome", [
    ("pyvorn_kernel.PyLinkage.init(dict(vorn.CONFIG))", "found"),
    ("pyvorn_kernel.PyLinkage.clear()", "not initialised"),
])
def test_rc_module_that_replaces_the_linkage_while_imported(make_package, action, outcome):
    rc_module = f"import pyvorn_kernel, vorn\n{action}\nfrom vorn.rc import RC_TRUE\n"
    package = make_package(parts=PARTS, rcmod=rc_module)
    config = package_config(package)
    config[k.RC_MODULE_NAME] = "rcmod"
    k.PyLinkage.init(config)
    if outcome == "found":
        assert ext.rc_true() is vorn.RC_TRUE
        assert ext.rc_true() is vorn.RC_TRUE
    else:
        with pytest.raises(RuntimeError, match=f"^{re.escape(NOT_INITIALISED)}$"):
            ext.rc_true()


# ---- small helpers ------------------------------------------------------------------------------

class MyInt(int):
    pass


def gen(*values):
    yield from values


@pytest.mark.parametrize("values, expected", [
    ([], None),
    ([1, 2, 3], int),
    ([1, True], None),
    (["x"], str),
    ((MyInt(1), MyInt(2)), MyInt),
    ([1, MyInt(2)], None),
    ({1.5: 0, 2.5: 0}, float),
    (gen(None, None), type(None)),
])
def test_same_type(values, expected):
    assert k.PyLinkage.same_type(values) is expected


def test_same_type_iterates_once_and_stops_at_the_first_mismatch():
    values = gen(1, "a", 3, 4)
    assert k.PyLinkage.same_type(values) is None
    assert list(values) == [3, 4]
    with pytest.raises(TypeError):
        k.PyLinkage.same_type(5)


def test_uuid7_text_and_order():
    first = k.PyLinkage.uuid7()
    assert re.fullmatch(r"[0-9a-f]{32}", first)
    assert first[12] == "7" and first[16] in "89ab"
    time.sleep(0.003)
    second = k.PyLinkage.uuid7()
    assert first < second


def test_dict_get_returns_xnone_for_a_missing_key():
    assert ext.dict_get({}, "a") is vorn.XNone
    assert ext.dict_get({"a": None}, "a") is None
    assert ext.dict_get({"a": 1}, "a") == 1


def test_dict_get_survives_a_key_that_replaces_the_linkage():
    class Reconfiguring:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            k.PyLinkage.init(dict(vorn.CONFIG))
            return False

    assert ext.dict_get({1: "one"}, Reconfiguring()) is vorn.XNone


def python_error_text(call, *args) -> str:
    with pytest.raises(Exception) as info:
        call(*args)
    return str(info.value)


def test_pickle_failures_carry_the_python_error_text():
    assert ext.unpickle(ext.pickle({"a": [1, 2]})) == {"a": [1, 2]}
    unpicklable = lambda: 1
    cases = [(ext.pickle, pickle.dumps, unpicklable, "Failed to pickle\n"),
             (ext.unpickle, pickle.loads, b"xx", "Failed to unpickle\n")]
    for native, python, arg, prefix in cases:
        with pytest.raises(ValueError) as info:
            native(arg)
        assert str(info.value) == prefix + python_error_text(python, arg)
        assert info.value.__cause__ is None


# ---- native standard output -----------------------------------------------------------------------

class Recorder:
    def __init__(self):
        self.writes: list[str] = []
        self.flushes = 0

    def write(self, text):
        self.writes.append(text)
        return len(text)

    def flush(self):
        self.flushes += 1


@pytest.fixture
def stdout(monkeypatch):
    """Forwarding installed afresh onto a recording sys.stdout."""
    recorder = Recorder()
    monkeypatch.setattr(sys, "stdout", recorder)
    k.PyLinkage.clear()
    vorn.init()
    yield recorder
    k.PyLinkage.clear()
    monkeypatch.undo()
    vorn.init()


def test_native_output_is_forwarded_per_character(stdout):
    ext.write_stdout(b"ab\n")
    assert stdout.writes == ["a", "b", "\n"]
    assert stdout.flushes == 1


def test_multibyte_utf8_arrives_as_whole_characters(stdout):
    text = "h\u00e9llo \u20ac \U0001f600 \u2713"
    ext.write_stdout(text.encode())
    assert stdout.writes == list(text)


def test_bytes_that_are_not_utf8_become_replacement_characters(stdout):
    ext.write_stdout(b"\xffA\xc3B\xe2\x82")
    ext.write_stdout(b"\xacC")  # the euro sign completed by a later write
    assert stdout.writes == ["\ufffd", "A", "\ufffd", "B", "\u20ac", "C"]


def test_native_thread_without_the_interpreter_lock_may_write(stdout):
    ext.write_stdout_from_thread("z\u00e9".encode())
    assert stdout.writes == ["z", "\u00e9"]


def test_init_twice_installs_once_and_clear_restores(stdout, monkeypatch, capfd):
    later = Recorder()
    monkeypatch.setattr(sys, "stdout", later)
    vorn.init()
    ext.write_stdout(b"1")
    assert (stdout.writes, later.writes) == (["1"], [])

    k.PyLinkage.clear()
    capfd.readouterr()
    ext.write_stdout(b"2")
    assert capfd.readouterr().out == "2"
    assert (stdout.writes, later.writes) == (["1"], [])

    vorn.init()
    ext.write_stdout(b"3")
    assert later.writes == ["3"]


def test_failed_python_write_does_not_silence_a_later_stdout(stdout, monkeypatch):
    class Broken(Recorder):
        def write(self, text):
            raise OSError("closed")

    monkeypatch.setattr(sys, "stdout", Broken())
    k.PyLinkage.clear()
    vorn.init()
    ext.write_stdout(b"lost")  # the stream fails; the error does not reach the caller

    monkeypatch.setattr(sys, "stdout", stdout)
    k.PyLinkage.clear()
    vorn.init()
    ext.write_stdout(b"ok")
    assert stdout.writes == ["o", "k"]


# ---- stack-trace text -------------------------------------------------------------------------------

def test_stack_trace_text(monkeypatch):
    monkeypatch.delenv("XX_DISABLE_STACKTRACE", raising=False)
    text = ext.stack_trace_text()
    assert re.match(r"Stack trace \(most recent call last\)( in thread \d+)?:\n", text)
    assert "stack_trace_text" in text
    assert "\x1b[" not in text  # no terminal colours
    monkeypatch.setenv("XX_DISABLE_STACKTRACE", "")
    assert ext.stack_trace_text() == "(stacktrace disabled: XX_DISABLE_STACKTRACE)"


# ---- the configured Python objects: what the kernel relies on ---------------------------------------

def test_xnone_is_one_object_distinct_from_none():
    assert vorn.XNone is not None and not vorn.XNone
    assert type(vorn.XNone)() is vorn.XNone
    assert pickle.loads(pickle.dumps(vorn.XNone)) is vorn.XNone
    assert copy.deepcopy(vorn.XNone) is vorn.XNone


def test_return_codes_record_what_is_added():
    rc = vorn.RC_TRUE.new_rc()
    assert rc and rc is not vorn.RC_TRUE and rc is not vorn.RC_TRUE.new_rc()
    rc.add_error(True)
    rc.add_error(None)
    assert rc and rc.data() == [True, None]
    nested = vorn.RC_TRUE.new_rc().add_error("inner failed")
    assert rc.add_error(nested) is rc
    rc.add_error("outer failed")
    assert not rc and rc.error() == "  inner failed\nouter failed"
    assert vorn.RC_TRUE.new_rc().add_error(False).error() == "False"
    with pytest.raises(TypeError, match="RC_TRUE is shared"):
        vorn.RC_TRUE.add_error("x")
    assert vorn.RC_TRUE and vorn.RC_TRUE.error() == ""


def test_traitable_id_and_trait_method_error():
    tid = vorn.TraitableId("abc", "things")
    assert (tid.value, tid.collection_name) == ("abc", "things")
    assert tid == vorn.TraitableId("abc", "things") and hash(tid) == hash(vorn.TraitableId("abc", "things"))
    cause = KeyError("k")
    error = vorn.TraitMethodError.create(None, vorn.TraitableId, "x", "get", 5, cause, (1,))
    assert isinstance(error, Exception) and error.__cause__ is cause
    assert str(error) == "TraitableId.x: get() failed: KeyError: 'k'"


class Outer:
    class Inner:
        pass


@pytest.mark.parametrize("cls, class_id", [
    (int, "builtins:int"), (type(None), "builtins:NoneType"), (type(Ellipsis), "builtins:ellipsis"),
    (Outer.Inner, f"{__name__}:Outer.Inner"), (vorn.RC, "vorn.rc:RC")])
def test_class_ids_round_trip(cls, class_id):
    assert vorn.PackageRefactoring.find_class_id(cls) == class_id
    assert vorn.PackageRefactoring.find_class(class_id) is cls


@pytest.mark.parametrize("call, error, text", [
    (lambda r: r.find_class("no_colon"), ValueError, "malformed class id 'no_colon'"),
    (lambda r: r.find_class("builtins:len"), TypeError, "which is not a class"),
    (lambda r: r.find_class("builtins:Nope"), AttributeError, "Nope"),
    (lambda r: r.find_class_id(len), TypeError, "has no class id"),
    (lambda r: r.find_class_id(5), TypeError, "has no class id"),
    (lambda r: r.find_class_id(type("Local", (), {"__qualname__": "f.<locals>.Local"})),
     TypeError, "defined inside a function"),
])
def test_class_id_failures(call, error, text):
    with pytest.raises(error, match=re.escape(text)):
        call(vorn.PackageRefactoring)


def test_renamed_class_ids_still_load(monkeypatch):
    monkeypatch.setattr(vorn.PackageRefactoring, "_renames", {})
    monkeypatch.setattr(vorn.PackageRefactoring, "_cache", {})
    vorn.PackageRefactoring.rename("old.place:Thing", "vorn.rc:RC")
    assert vorn.PackageRefactoring.find_class("old.place:Thing") is vorn.RC
