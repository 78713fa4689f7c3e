"""Cycles are reported once: a getter that reads the value it is computing, directly or through
other values, raises one CycleError naming the path, leaves nothing marked as being computed, and
the same read works once the cycle is broken. Deep recursion that is not a cycle is left alone."""

from __future__ import annotations

import itertools

import pytest

import vorn
from engine_support import BTP, native, on_graph
from vorn import EVAL_ONCE, ID, Traitable, TraitMethodError, trait

ext = native()


class Loop(Traitable):
    """x reads y of `other` (itself by default); y reads x of `other` when `closed`."""

    name: str = trait(ID)
    other: object = None
    closed: bool = True
    x: int = trait()
    y: int = trait()

    def partner(self):
        return self if self.other is None else self.other

    def x_get(self):
        return self.partner().y + 1

    def y_get(self):
        return self.partner().x + 1 if self.closed else 0


class Self(Traitable):
    name: str = trait(ID)
    closed: bool = True
    x: int = trait()
    once: int = trait(EVAL_ONCE)
    f: int = trait()

    def x_get(self):
        return self.x + 1 if self.closed else 1

    def once_get(self):
        return self.once + 1 if self.closed else 1

    def f_get(self, n):
        # a cycle only when closed; otherwise recursion on smaller arguments, down to 0
        if n == 0:
            return 0
        return self.get_value_with_args("f", n if self.closed else n - 1) + 1


@pytest.fixture(params=["on graph", "off graph"])
def mode(request):
    """Every case runs under an on-graph processor and under the default (off-graph) one."""
    if request.param == "off graph":
        yield BTP.current()
        return
    with on_graph() as proc:
        yield proc


NAMES = itertools.count()


@pytest.fixture
def n():
    """A fresh name: objects made off graph live on in the default cache."""
    return f"n{next(NAMES)}"


def pair(name):
    a, b = Loop(name=f"{name}a"), Loop(name=f"{name}b")
    a.other, b.other = b, a
    return a, b


# (how the cycle is made, what is read, the expected message, how the cycle is broken, the value then)
CASES = {
    "a getter reading itself": (
        lambda n: Self(name=n), lambda s: s.x, "cycle: Self/{n}.x -> Self/{n}.x",
        lambda s: setattr(s, "closed", False), 1),
    "through another trait": (
        lambda n: Loop(name=n), lambda o: o.x, "cycle: Loop/{n}.x -> Loop/{n}.y -> Loop/{n}.x",
        lambda o: setattr(o, "closed", False), 1),
    "through another object": (
        lambda n: pair(n)[0], lambda a: a.x, "cycle: Loop/{n}a.x -> Loop/{n}b.y -> Loop/{n}a.x",
        lambda a: setattr(a.other, "closed", False), 1),
    "a getter with arguments": (
        lambda n: Self(name=n), lambda s: s.get_value_with_args("f", 3), "cycle: Self/{n}.f(3,) -> Self/{n}.f(3,)",
        lambda s: setattr(s, "closed", False), 3),
    "an EVAL_ONCE trait": (
        lambda n: Self(name=n), lambda s: s.once, "cycle: Self/{n}.once -> Self/{n}.once",
        lambda s: setattr(s, "closed", False), 1),
}


@pytest.mark.parametrize("case", CASES)
def test_a_cycle_raises_one_error_naming_its_path(mode, case, n):
    make, read, message, break_cycle, value = CASES[case]
    obj = make(n)
    with pytest.raises(vorn.CycleError) as info:
        read(obj)
    assert str(info.value) == message.format(n=n)
    assert isinstance(info.value, RuntimeError) and not isinstance(info.value, TraitMethodError)
    assert info.value.__cause__ is None and info.value.__context__ is None  # one error, not a chain
    assert ext.exec_stack_size(mode) == 0
    break_cycle(obj)
    assert read(obj) == value  # nothing stayed marked as being computed


def test_nothing_computed_on_the_way_is_kept(n):
    with on_graph():
        a, b = pair(n)
        with pytest.raises(vorn.CycleError):
            a.x
        assert not any(o.is_valid(t) for o in (a, b) for t in ("x", "y"))
        b.closed = False
        assert (a.x, b.y) == (1, 0)
        b.closed = True  # b.y depends on b.closed: the cycle is back, and found again
        with pytest.raises(vorn.CycleError) as info:
            b.y
        assert str(info.value) == f"cycle: Loop/{n}b.y -> Loop/{n}a.x -> Loop/{n}b.y"


def test_a_cycle_entered_from_a_getter_that_catches_it_leaves_that_getter_working(n):
    class Guarded(Traitable):
        name: str = trait(ID)
        inner: object = None
        safe: str = trait()

        def safe_get(self):
            try:
                return str(self.inner.x)
            except vorn.CycleError as e:
                return f"unavailable ({e})"

    with on_graph() as proc:
        g = Guarded(name=n)
        g.inner = Self(name=n)
        assert g.safe == f"unavailable (cycle: Self/{n}.x -> Self/{n}.x)"
        assert ext.exec_stack_size(proc) == 0


class Deep(Traitable):
    """Long recursions that are not cycles: over arguments, and along a chain of objects."""

    name: str = trait(ID)
    nxt: object = None
    down: int = trait()
    length: int = trait()

    def down_get(self, n):
        return 0 if n == 0 else self.get_value_with_args("down", n - 1) + 1

    def length_get(self):
        return 1 if self.nxt is None else self.nxt.length + 1


@pytest.mark.parametrize("depth", [15, 16, 17, 33, 120])
def test_deep_recursion_that_is_no_cycle_is_not_reported(mode, depth, n):
    head = None
    for i in range(depth):
        head, head.nxt = Deep(name=f"{n}-{i}"), head
    assert head.length == depth
    assert head.get_value_with_args("down", depth) == depth


class Shocked(Traitable):
    """In a scenario, the level is the base scenario's level plus a shock: its getter reads the
    same value in another cache, which is no cycle."""

    name: str = trait(ID)
    base: float = 1.0
    level: float = trait()

    def level_get(self):
        scope = SCOPES.get(id(BTP.current()))
        if scope is None:
            return self.base
        with scope:
            return self.level + 0.5


SCOPES: dict = {}


@pytest.mark.parametrize("on", [0, 1])
def test_a_getter_reading_its_own_value_in_the_parent_scenario_is_no_cycle(on, n):
    with BTP.create(on, -1, -1, False, False) as base:
        obj = Shocked(name=n)
        with BTP.create(on, -1, -1, False, False) as scenario:
            SCOPES[id(scenario)] = base
            try:
                assert obj.level == 1.5
            finally:
                del SCOPES[id(scenario)]
        assert obj.level == 1.0
