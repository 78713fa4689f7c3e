"""Hostile input over the whole binding surface: every public class and function of the kernel
module called with None, wrong types, huge and negative integers, nan and infinities, objects of
other classes and objects made stale by XCache.clear() ends in a Python exception with a message,
never in a crash (tests/hostile_fuzz.py, in a subprocess). Reentrant calls from inside getters,
setters, verifiers and UI refresh callbacks end the same way."""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import weakref

import pytest

import pyvorn_kernel as k
import vorn
from vorn import ID, RC_TRUE, Traitable, trait, watch

BTP = k.BTraitableProcessor
FAULTS = (SystemError,)


@pytest.mark.slow
def test_every_kernel_call_survives_hostile_arguments():
    script = os.path.join(os.path.dirname(__file__), "hostile_fuzz.py")
    done = subprocess.run([sys.executable, "-X", "faulthandler", script, "1500"], capture_output=True, text=True,
                          timeout=600)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stdout[-5000:] + done.stderr[-5000:]


def unbound_accessors():
    """Every instance method and property accessor of the kernel's classes, called unbound."""
    for cls in vars(k).values():
        if not isinstance(cls, type) or cls.__module__ != k.__name__:
            continue
        for name, member in vars(cls).items():
            if type(member).__name__ == "pybind11_static_property":
                continue  # takes the class, whatever it is given
            if isinstance(member, property):
                yield from ((f"{cls.__name__}.{name}.{a}", f) for a in ("fget", "fset")
                            if (f := getattr(member, a)) is not None)
            elif callable(member) and not isinstance(member, (staticmethod, classmethod, type)) \
                    and name not in ("__init__", "__new__"):
                yield f"{cls.__name__}.{name}", getattr(cls, name)


ACCESSORS = dict(unbound_accessors())


@pytest.mark.parametrize("extra", [[], [1], [None, None]], ids=["alone", "one argument", "two arguments"])
def test_none_as_receiver_is_a_type_error(extra):
    failed = {}
    for name, fn in ACCESSORS.items():
        try:
            fn(None, *extra)
        except TypeError:
            continue
        except Exception as e:
            failed[name] = repr(e)
        else:
            failed[name] = "no error"
    assert failed == {}


# ---- reentrant calls -----------------------------------------------------------------------------------


def clean_outcome(fn):
    """Runs fn; a Python exception with a message is a clean outcome. Returns the error or None."""
    try:
        fn()
    except FAULTS:
        raise
    except Exception as e:
        assert str(e) or e.__cause__ is not None, f"{type(e).__name__} without a message"
        return e
    return None


class Hooked(Traitable):
    """Each hook runs whatever `action` the test installs, from inside the kernel."""

    key: str = trait(ID)
    n: int = 1
    m: int = 0
    out: int = trait()
    action = None

    def out_get(self):
        Hooked.action(self)
        return self.n + 1

    def m_set(self, t, value):
        Hooked.action(self)
        return self.raw_set_trait_value(t, value)

    def m_verify(self, t, value):
        Hooked.action(self)
        return RC_TRUE


def enter_and_leave(obj):
    with BTP.create(1, -1, -1, False, False):
        obj.n = 5
        obj.out


def enter_and_stay(obj):
    BTP.create(1, -1, -1, False, False).begin_using()


def leave_current(obj):
    BTP.current().end_using()


ACTIONS = {
    "clear cache": lambda obj: k.XCache.clear(),
    "set own input": lambda obj: setattr(obj, "n", 7),
    "invalidate own value": lambda obj: obj.invalidate_value("out"),
    "read own value": lambda obj: obj.out,
    "enter and leave processor": enter_and_leave,
    "enter processor and stay": enter_and_stay,
    "leave current processor": leave_current,
    "clear linkage": lambda obj: k.PyLinkage.clear(),
    "serialize self": lambda obj: obj.serialize_object(),
    "new object same id": lambda obj: Hooked(key=obj.id_value()),
}
PROCESSORS = {
    "default": lambda: None,
    "on graph": lambda: BTP.create(1, -1, -1, False, False),
    "on graph, default cache": lambda: BTP.create(1, -1, -1, False, True),
    "interactive": BTP.create_interactive,
}


@pytest.fixture
def entered(request):
    """Runs the test under the named processor and leaves this thread's stack as it found it."""
    made = PROCESSORS[request.param]()
    if made is not None:
        made.begin_using()
    baseline = BTP.current()
    yield
    for _ in range(16):  # what an action left entered on top
        if BTP.current() is baseline:
            break
        BTP.current().end_using()
    if made is not None:
        made.end_using()
    vorn.init()


@pytest.mark.parametrize("entered", PROCESSORS, indirect=True)
@pytest.mark.parametrize("action", ACTIONS.values(), ids=ACTIONS.keys())
@pytest.mark.parametrize("hook", ["getter", "setter", "verifier"])
def test_reentrant_calls_from_trait_functions(entered, action, hook):
    Hooked.action = lambda obj: None
    obj = Hooked(key=f"r-{hook}")
    obj.n = 2
    Hooked.action = action
    call = {
        "getter": lambda: obj.out,
        "setter": lambda: setattr(obj, "m", 3),
        "verifier": lambda: obj.verify(),
    }[hook]
    clean_outcome(call)
    vorn.init()
    clean_outcome(call)  # the object is usable again, or refuses cleanly
    clean_outcome(lambda: (obj.n, obj.out, obj.serialize_object()))


UI_ACTIONS = {
    **ACTIONS,
    "set watched input": lambda obj: setattr(obj, "n", obj.n + 1),
    "drop every processor": lambda obj: [BTP.current().end_using() for _ in range(3)],
}


@pytest.mark.parametrize("action", UI_ACTIONS.values(), ids=UI_ACTIONS.keys())
@pytest.mark.parametrize("via", ["ui node", "watch"])
@pytest.mark.parametrize("use_default_cache", [False, True], ids=["own cache", "default cache"])
def test_reentrant_calls_from_ui_refresh_callbacks(action, via, use_default_cache):
    Hooked.action = lambda obj: None
    p = BTP.create(1, -1, -1, False, use_default_cache)
    p.begin_using()
    baseline = BTP.current()
    try:
        obj = Hooked(key=f"ui-{via}-{use_default_cache}")
        ui = obj.bui_class()
        calls = []

        def refresh(*args):
            calls.append(args)
            if len(calls) < 5:
                action(obj)

        if via == "watch":
            w = watch(obj, "out", refresh)
        else:
            ui.create_ui_node(obj, Hooked.trait("out"), refresh)
        clean_outcome(lambda: setattr(obj, "n", 10))
        vorn.init()
        clean_outcome(lambda: ui.update_ui_node(obj, Hooked.trait("out")))
        clean_outcome(lambda: setattr(obj, "n", 11))
        if via == "watch":
            w.stop()
    finally:
        for _ in range(16):
            if BTP.current() is baseline:
                break
            clean_outcome(lambda: BTP.current().end_using())
        if BTP.current() is baseline:
            p.end_using()
        vorn.init()


@pytest.mark.parametrize("hook", ["getter", "setter", "verifier", "ui node"])
def test_a_processor_ended_from_inside_a_call_lives_until_the_call_returns(hook):
    """The thread's stack alone holds the processor: ending it from Python code that the kernel runs
    must not free it (and its cache, with the nodes in use) under the kernel's feet."""
    Hooked.action = lambda obj: None
    outer = BTP.current()
    BTP.create(1, -1, -1, False, False).begin_using()
    gone = weakref.ref(BTP.current())
    obj = Hooked(key=f"drop-{hook}")
    obj.out
    calls = []

    def end_current(_=None):
        if not calls:
            calls.append(1)
            BTP.current().end_using()

    if hook == "ui node":
        obj.bui_class().create_ui_node(obj, Hooked.trait("out"), end_current)
        call = lambda: setattr(obj, "n", 5)
    else:
        Hooked.action = end_current
        obj.invalidate_value("out")
        call = {"getter": lambda: obj.out, "setter": lambda: setattr(obj, "m", 3), "verifier": obj.verify}[hook]
    clean_outcome(call)  # what runs after the processor ended may find the object out of reach
    Hooked.action = lambda obj: None
    assert calls == [1] and BTP.current() is outer
    gc.collect()
    assert gone() is None  # released once the outermost call returned
