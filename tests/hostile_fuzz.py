"""Hostile calls over the kernel module's whole binding surface, driven by hypothesis.

Run by tests/test_hostile.py in a subprocess of its own (``python hostile_fuzz.py N``): the calls
clear the default cache, replace the linkage and flip process-wide switches, which must not reach
other tests. Every call must end normally or in a Python exception that carries a message; a
crash ends the subprocess (faulthandler then prints the Python stack of the call).
"""

from __future__ import annotations

import datetime as dt
import inspect
import math
import os
import re
import sys
import threading
import types

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pyvorn_kernel as k
import vorn
from vorn import ID, RC, RC_TRUE, Traitable, XNone, trait

BTP = k.BTraitableProcessor

# Errors that show a fault of the kernel rather than of the input.
FAULTS = (SystemError,)


class Fuzz(Traitable):
    key: str = trait(ID)
    n: int = 1
    f: float = 0.5
    any = trait()
    twice: int = trait()
    scaled: int = trait()

    def twice_get(self):
        return 2 * self.n

    def scaled_get(self, m):
        return self.n * m


class Plain(Traitable):
    n: int = 0


# ---- the surface -------------------------------------------------------------------------------------

DUNDERS = ("__init__", "__enter__", "__exit__", "__repr__", "__int__", "__index__", "__or__", "__add__",
           "__and__", "__sub__", "__eq__", "__ne__", "__hash__", "__deepcopy__", "__get__", "__set__",
           "__delete__")


def kernel_classes():
    return [v for v in vars(k).values() if isinstance(v, type) and v.__module__ == k.__name__]


def members(cls):
    """(class, name, kind) of every public member: kind is "static", "method" or "property"."""
    out = []
    for name in dir(cls):
        if (name.startswith("__") and name not in DUNDERS) or name == "_pybind11_conduit_v1_":
            continue
        raw = inspect.getattr_static(cls, name)
        if isinstance(raw, staticmethod) or type(raw).__name__ == "pybind11_static_property":
            out.append((cls, name, "static"))
        elif isinstance(raw, (property, types.GetSetDescriptorType)):
            out.append((cls, name, "property"))
        elif callable(raw):
            out.append((cls, name, "method"))
    return out


SURFACE = [m for cls in kernel_classes() for m in members(cls)] + [(cls, None, "new") for cls in kernel_classes()]


# ---- values ------------------------------------------------------------------------------------------


def _raise(*args):
    raise ArithmeticError("hostile callback")


def make_pool():
    """Kernel objects of every class, some stale: made before the default cache was cleared."""
    stale_temp, stale_perm = Plain(), Fuzz(key="stale")
    stale_perm.twice
    stale_cache = BTP.current().cache()
    k.XCache.clear()
    obj = Fuzz(key="live")
    graph = BTP.create(1, -1, -1, False, False)
    with graph:
        ui = obj.bui_class()
        ui.create_ui_node(obj, Fuzz.trait("twice"), lambda: None)
    return [
        obj, Fuzz(key="other"), Plain(), stale_temp, stale_perm, stale_cache, obj.xid(), stale_perm.xid(),
        Fuzz.s_bclass, Plain.s_bclass, Fuzz.trait("n"), Fuzz.trait("scaled"), k.BTrait(), Fuzz.n,
        graph, BTP.current(), BTP.create_root(), k.BTraitableProcessorSetValueTracker(), k.UpwardDepsOff(),
        graph.cache(), BTP.current().cache(), ui, k.BFlags(3), k.BTraitFlags.ID, k.BasicNode.create(4),
        k.BasicNode.create(3), k.BasicNode.create(1), k.BasicNode.create(0), k.OsUser.me,
        k.BProcessContext.BPC, k.BCurve([1.0, 2.0], [3.0, 4.0]), k.BDateCurve(), k.IPKind.CUBIC,
        k.Extrap.FLAT, k.CORE_VORN.PACKAGE_NAME,
    ]


POOL = make_pool()
INTS = st.sampled_from([0, 1, -1, 2, 7, 2**31, -2**31 - 1, 2**32, 2**63 - 1, -2**63, 2**64, 2**64 + 1, 10**30,
                        -10**30, 2**10000])
FLOATS = st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324, 0.5, -1.5])
TEXT = st.one_of(st.sampled_from(["", "n", "twice", "scaled", "any", "key", "_rev", "no_such", "\x00", "é" * 3,
                                  "a" * 1000]),
                 st.text(alphabet="abn_\x00é", max_size=6))
FUNCS = st.sampled_from([lambda *a: None, lambda *a: XNone, lambda *a: RC_TRUE, lambda *a: 1, _raise,
                         lambda *a: RC().add_error("bad")])
OTHER = st.sampled_from([None, True, XNone, b"\xff", bytearray(b"x"), object(), int, object, Fuzz, k.BTrait,
                         dt.date(2024, 1, 1), dt.date.min, dt.datetime.max, 1j, vorn.TraitableId("x", None),
                         vorn.TraitableId(None, None), range(3), {1, 2}])
LEAF = st.one_of(INTS, FLOATS, TEXT, FUNCS, OTHER, st.sampled_from(POOL))
VALUES = st.recursive(LEAF, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.tuples(inner, inner), st.dictionaries(st.one_of(TEXT, INTS), inner, max_size=3)),
    max_leaves=6)


def restore():
    """Puts back the process-wide state that a hostile call may change: the linkage and switches."""
    vorn.init()
    k.BTrait.set_use_instrumented_getters(False)
    k.BProcessContext.BPC.replace_flags(0)


_TRACE = open(os.environ["VORN_FUZZ_TRACE"], "a") if os.environ.get("VORN_FUZZ_TRACE") else None


def check_call(fn, args):
    if _TRACE is not None:  # the last line names the call that crashed
        _TRACE.write(f"{getattr(fn, '__qualname__', fn)!s} {args!r:.2000}\n")
        _TRACE.flush()
    try:
        fn(*args)
    except FAULTS:
        raise
    except Exception as e:
        assert str(e) or e.__cause__ is not None, f"{type(e).__name__} without a message from {fn!r}{args!r}"


SIGNATURE = re.compile(r"^(?:\d+\. )?\w+\((.*)\) -> .*$")


def signatures(fn):
    """Parameter types of each overload, from the generated docstring ("*args" for extra values)."""
    out = []
    for line in (getattr(fn, "__doc__", None) or "").splitlines():
        m = SIGNATURE.match(line.strip())
        if m is None:
            continue
        params = [p for p in m.group(1).split(", ") if p]
        out.append([p if p.startswith("*") else p.split(": ", 1)[-1].split(" = ")[0] for p in params])
    return out


def typed(annotation):
    """Values of the declared type mostly, with a hostile value now and then."""
    name = annotation.rsplit(".", 1)[-1].replace("vorn::", "")
    if "SupportsFloat" in annotation and "Sequence" not in annotation:
        fitting = st.one_of(FLOATS, INTS, st.floats(-1e6, 1e6))
    elif "SupportsInt" in annotation and "Sequence" not in annotation:
        fitting = st.one_of(INTS, st.integers(-5, 40))
    elif "Sequence" in annotation:
        fitting = st.lists(st.one_of(FLOATS, st.integers(-3, 3), st.floats(-1e3, 1e3)), max_size=6)
    elif name == "bool":
        fitting = st.booleans()
    elif name == "str":
        fitting = TEXT
    elif name in ("list", "tuple"):
        fitting = st.lists(VALUES, max_size=4)
    elif name == "dict":
        fitting = st.dictionaries(TEXT, VALUES, max_size=4)
    elif hasattr(k, name) and isinstance(getattr(k, name), type):
        own = [p for p in POOL if isinstance(p, getattr(k, name))]
        fitting = st.sampled_from(own) if own else VALUES
    else:
        fitting = VALUES
    return st.one_of(fitting, fitting, fitting, VALUES)


def arguments(data, fn, receiver_type):
    """Arguments for fn: following one of its overloads, or any values at all."""
    overloads = signatures(fn)
    if not overloads or data.draw(st.integers(0, 9)) == 0:
        return data.draw(st.lists(VALUES, max_size=4))
    params = data.draw(st.sampled_from(overloads))
    args = []
    for p in params:
        if p == "*args":
            args += data.draw(st.lists(VALUES, max_size=3))
        elif not p.startswith("**"):
            args.append(data.draw(typed(p)))
    if args and data.draw(st.integers(0, 4)) == 0:  # one argument too many or too few
        args = args[:-1] if data.draw(st.booleans()) else [*args, data.draw(VALUES)]
    return args


# The framework's calls that reach the kernel, with the types of their arguments.
FRAMEWORK = [
    (vorn.watch, ["pyvorn_kernel.BTraitable", "str", "object"]),
    (Fuzz.load, ["str", "object", "bool"]),
    (Fuzz.ref, ["str", "object"]),
    (Fuzz.from_id, ["object"]),
    (Fuzz.save, ["pyvorn_kernel.BTraitable", "SupportsInt"]),
    (setattr, ["pyvorn_kernel.BTraitable", "str", "object"]),
    (getattr, ["pyvorn_kernel.BTraitable", "str"]),
    (delattr, ["pyvorn_kernel.BTraitable", "str"]),
]


def draw_call(data):
    """One call of a drawn surface entry: (function, arguments)."""
    if data.draw(st.integers(0, 9)) == 0:
        fn, params = data.draw(st.sampled_from(FRAMEWORK))
        return fn, [data.draw(typed(p)) for p in params]
    cls, name, kind = data.draw(st.sampled_from(SURFACE))
    if kind == "new":
        return cls, arguments(data, cls.__init__, cls)[1:]
    target = getattr(cls, name) if kind != "property" else None
    if kind == "static":
        return (target, arguments(data, target, None)) if callable(target) else (lambda: None, [])
    own = [p for p in POOL if isinstance(p, cls)]
    receiver = data.draw(st.one_of(st.sampled_from(own), st.sampled_from(own), st.none(), VALUES) if own else VALUES)
    if kind == "property":
        if data.draw(st.booleans()):
            return setattr, [receiver, name, data.draw(VALUES)]
        return getattr, [receiver, name]
    args = arguments(data, target, cls)
    return target, [receiver, *args[1:]] if signatures(target) and args else [receiver, *args]


def on_own_thread(fn):
    """Runs fn on a thread of its own: processors a call leaves entered go with that thread."""
    errors = []

    def run():
        try:
            fn()
        except BaseException as e:
            errors.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if errors:
        raise errors[0]


def fuzz(data):
    calls = [draw_call(data) for _ in range(data.draw(st.integers(1, 4)))]

    def run():
        for fn, args in calls:
            check_call(fn, args)

    try:
        on_own_thread(run)
    finally:
        restore()


if __name__ == "__main__":
    examples = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    settings(max_examples=examples, deadline=None, database=None,
             suppress_health_check=list(HealthCheck))(given(st.data())(fuzz))()
    print("ok")
