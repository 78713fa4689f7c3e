"""Traitable processors: making them, the thread's processor stack, value preparation by mode,
identity protection, custom setters, UpwardDepsOff and the set-value tracker."""

from __future__ import annotations

import re
import threading

import pytest

import pyvorn_kernel as k
from engine_support import BTP, addr, native, on_graph
from vorn import XNone
from vorn.traitable import ID, ID_LIKE, Traitable, trait

ext = native()

PLAIN, DEBUG, CONVERT, GRAPH, EMPTY_OK = 0, 1, 2, 4, 8


class V(Traitable):
    key: str = trait(ID)
    alias: str = trait(ID_LIKE)
    v: int = 0
    w: int = 0
    a: int = trait()

    def a_get(self):
        return self.v + 1


# Integers only: bool is an int, but this trait does not accept it.
V.s_dir["v"].set_f_is_acceptable_type(
    lambda obj, t, value_type: issubclass(value_type, int) and value_type is not bool, True)


def in_thread(fn):
    """Runs fn on a new thread and returns its result (or raises its exception)."""
    out = {}

    def run():
        try:
            out["result"] = fn()
        except BaseException as e:
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["result"]


def parent_addr(cache):
    parent = ext.parent(cache)
    return None if parent is None else addr(parent)


@pytest.mark.parametrize("start, request_, expected", [
    ((0, 0, 0), (-1, -1, -1), PLAIN),
    ((0, 0, 0), (1, 1, 1), GRAPH | CONVERT | DEBUG),
    ((1, 1, 1), (-1, -1, -1), GRAPH | CONVERT | DEBUG),  # -1 keeps the current bit
    ((1, 1, 1), (0, 0, -1), DEBUG),  # 0 clears it
    ((0, 0, 0), (0, 1, 0), CONVERT),
])  # any other number is refused (test_scopes.py)
def test_create_adjusts_each_mode_bit_of_the_current_processor(start, request_, expected):
    with BTP.create(*start, False, False):
        assert BTP.create(*request_, True, False).flags() == expected


def test_caches_chosen_by_create():
    cur = BTP.current()
    p = BTP.create(1, -1, -1, False, False)  # on graph under off graph: a new child cache
    assert parent_addr(p.cache()) == addr(cur.cache())
    assert ext.default_node_type(p.cache()) == 2
    with p:
        shared = BTP.create(1, -1, -1, True, False)  # on graph under on graph: shares it
        assert addr(shared.cache()) == addr(p.cache())
        separate = BTP.create(1, -1, -1, False, False)
        assert parent_addr(separate.cache()) == addr(p.cache())
        default = BTP.create(0, -1, -1, False, True)  # off graph on the default cache
        assert addr(default.cache()) == addr(p.default_cache()) == addr(cur.cache())
        off = BTP.create(0, -1, -1, True, False)  # off graph under on graph: a new plain cache
        assert parent_addr(off.cache()) == addr(p.cache()) and ext.default_node_type(off.cache()) == 0
        with off:
            assert addr(BTP.create(0, -1, -1, True, False).cache()) == addr(off.cache())
        changed = BTP.change_mode(1, 1, False)  # keeps the graph mode
        assert changed.flags() == GRAPH | CONVERT | DEBUG and addr(changed.cache()) == addr(p.cache())


def test_interactive_and_root_processors():
    with on_graph() as p:
        interactive = BTP.create_interactive()
        assert interactive.flags() == GRAPH | CONVERT | DEBUG | EMPTY_OK
        assert parent_addr(interactive.cache()) == addr(p.cache())
        assert ext.default_node_type(interactive.cache()) == 2
        with interactive:
            assert BTP.create(0, 0, 0, False, False).flags() == EMPTY_OK  # inherited
        root = BTP.create_root()
        assert root.flags() == GRAPH
        assert ext.parent(root.cache()) is None and ext.default_node_type(root.cache()) == 2
        assert addr(root.default_cache()) == addr(root.cache())
        with root:  # processors made under a root keep its default cache
            assert addr(BTP.create(0, -1, -1, False, True).cache()) == addr(root.cache())
    assert ext.default_node_type(BTP.create_root().cache()) == 0  # made off graph


def test_current_on_a_fresh_thread_is_a_plain_processor_on_the_default_cache():
    default = addr(BTP.current().default_cache())
    first, second, flags, cache = in_thread(
        lambda: (BTP.current(), BTP.current(), BTP.current().flags(), addr(BTP.current().cache())))
    assert first is second and flags == PLAIN and cache == default


def test_begin_and_end_using_keep_the_stack_in_order():
    base = BTP.current()
    p, q = on_graph(), on_graph()
    p.begin_using()
    q.begin_using()
    with pytest.raises(ValueError, match="^Mismanaged XControl block$"):
        p.end_using()
    assert BTP.current() is p  # q was removed all the same
    p.end_using()
    assert BTP.current() is base

    with pytest.raises(KeyError):
        with p as entered:
            assert entered is p and BTP.current() is p
            raise KeyError("passes through")
    assert BTP.current() is base


REJECTED = object()


@pytest.mark.parametrize("graph", [0, 1])
@pytest.mark.parametrize("convert, debug, value, expected", [
    (0, 0, "12", "12"), (0, 1, "12", REJECTED), (1, 0, "12", 12), (1, 1, "12", 12),
    (0, 0, 2.5, 2.5), (0, 1, 2.5, REJECTED), (1, 0, 2.0, 2), (1, 1, 2.0, 2),
    (0, 0, True, True), (0, 1, True, REJECTED), (1, 0, True, True),
    *[(c, d, empty, empty) for c in (0, 1) for d in (0, 1) for empty in (None, XNone)],
])
def test_values_are_prepared_by_mode(graph, convert, debug, value, expected):
    x = V(key=f"prep{graph}{convert}{debug}{value!r}")
    with BTP.create(graph, convert, debug, False, False):
        if expected is REJECTED:
            with pytest.raises(TypeError, match=re.escape(f"V.v (<class 'int'>) - invalid value '{value}'")):
                x.set_value("v", value)
            return
        x.set_value("v", value)  # the kernel's set (attribute assignment checks the type first)
        assert x.v == expected and type(x.v) is type(expected)


def test_a_value_of_the_data_type_is_checked_off_graph_only():
    x = V(key="checked")
    with BTP.create(0, 1, 1, False, False), pytest.raises(TypeError, match="invalid value 'True'"):
        x.v = True  # converted (unchanged), then checked
    with BTP.create(1, 1, 1, False, False):
        x.v = True  # an instance of the data type passes unchecked on graph
        assert x.v is True


class Untyped(Traitable):
    key: str = trait(ID)
    free = trait()  # no data type


@pytest.mark.parametrize("graph", [0, 1])
@pytest.mark.parametrize("debug", [0, 1])
def test_a_trait_without_data_type_takes_any_value_when_converting(graph, debug):
    x = Untyped(key=f"free{graph}{debug}")
    anything = object()
    with BTP.create(graph, 1, debug, False, False):
        x.free = "abc"
        assert x.free == "abc"
        x.free = anything
        assert x.free is anything
    assert x.from_any(Untyped.s_dir["free"], "abc") == "abc"


@pytest.mark.parametrize("name, word", [("key", "ID"), ("alias", "ID_LIKE")])
def test_a_set_identity_trait_cannot_change(name, word):
    x = V(key="ident", alias="first")
    old = getattr(x, name)
    with pytest.raises(ValueError, match=re.escape(
            f"V.{name} (<class 'str'>) - cannot change {word} trait value from '{old}' to 'other'")):
        setattr(x, name, "other")
    assert getattr(x, name) == old


class Holder(Traitable):
    key: str = trait(ID)
    base: int = 1
    t: int = 0

    def t_set(self, trait_, value):
        return self.raw_set_trait_value(trait_, value + self.base)  # reads base


class SetsInGetter(Traitable):
    key: str = trait(ID)
    a: int = trait()

    def a_get(self):
        holder = Holder.from_id(self.id())  # the holder of the same name
        holder.t = 5
        return holder.t


def test_a_custom_setter_on_graph_records_no_dependencies():
    holder = Holder(key="h")
    x = SetsInGetter(key="h")
    with on_graph():
        assert x.a == 6
        holder.base = 10  # read by the setter only
        assert x.is_valid("a") and x.a == 6
        holder.t = 1  # read by the getter: a depends on it
        assert not x.is_valid("a")


class Scoped(Traitable):
    key: str = trait(ID)
    b: int = 1
    a: int = trait()

    def a_get(self):
        with k.UpwardDepsOff():
            return self.b


def test_reads_inside_upward_deps_off_are_not_dependencies():
    x = Scoped(key="u")
    with on_graph() as p:
        assert x.a == 1
        assert ext.node(p.cache(), x, Scoped.s_dir["b"]).parents() == set()
        x.b = 2
        assert x.is_valid("a") and x.a == 1
        assert ext.exec_stack_size(p) == 0


def test_upward_deps_off_blocks_must_nest():
    u, v = k.UpwardDepsOff(), k.UpwardDepsOff()
    with pytest.raises(RuntimeError, match="^Mismanaged UpwardDepsOff block$"):
        u.end_using()  # never begun
    u.begin_using()
    with pytest.raises(RuntimeError, match="^Mismanaged UpwardDepsOff block$"):
        u.begin_using()  # already open
    v.begin_using()
    with pytest.raises(RuntimeError, match="^Mismanaged UpwardDepsOff block$"):
        u.end_using()
    v.end_using()
    u.end_using()
    assert ext.exec_stack_size(BTP.current()) == 0
    with u as same:
        assert same is u


def test_the_tracker_records_objects_whose_values_were_set():
    a, b = V(key="ta"), V(key="tb")
    a_again = V.from_id(a.id())  # another object with a's identity
    interactive = BTP.create_interactive()
    with interactive:
        temp = V()  # a temporary object
        tracker = k.BTraitableProcessorSetValueTracker()  # wraps the interactive processor
    assert isinstance(tracker, BTP)
    with tracker:
        temp.key = "new"  # an identity trait: not recorded
        assert tracker.tracked_objects() == []
        a.v = 1
        a.w = 2
        b.v = 3
        a_again.w = 4
    assert tracker.tracked_objects() == [a, b]
    other = k.BTraitableProcessorSetValueTracker()
    with other:
        b.w = 5
        x = V(key="tx")
        x.v = 1
    tracker.update(other)
    assert tracker.tracked_objects() == [a, b, x]
    tracker.clear()
    assert tracker.tracked_objects() == []


class ClearsInGetter(Traitable):
    key: str = trait(ID)
    a: int = trait()

    def a_get(self):
        k.XCache.clear()
        return 1


def test_an_on_graph_default_type_gives_threads_a_working_graph():
    default_cache = BTP.current().default_cache()

    def work():
        p = BTP.current()
        x = V(key="graph-default")
        assert x.a == 1
        x.v = 4
        with pytest.raises(Exception, match="set/invalidate during get"):
            ClearsInGetter(key="c").a  # its node is in the default cache
        k.XCache.clear()  # the rebuilt default cache still makes graph nodes
        y = V(key="graph-default")
        first = y.a
        y.v = 6
        return p.flags(), x.is_valid("a"), first, y.a

    ext.set_default_type(GRAPH)
    try:
        assert in_thread(work) == (GRAPH, False, 1, 7)
    finally:
        ext.set_default_type(PLAIN)
        ext.set_default_node_type(default_cache, 0)


def test_repr_names_the_address():
    p = on_graph()
    assert re.fullmatch(r"<BTraitableProcessor object at 0x[0-9a-f]+>", repr(p))
    assert repr(p) != repr(on_graph())
