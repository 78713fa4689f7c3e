"""Trait processors: evaluation on the graph (links, refresh, guard), off-graph gets and sets,
EVAL_ONCE traits and cached choices."""

from __future__ import annotations

import collections
import contextlib

import pytest

import vorn
from engine_support import BTP, assert_clean_exit, native, on_graph, run_python
from pyvorn_kernel import BTraitableProcessorSetValueTracker as Tracker
from vorn.traitable import EVAL_ONCE, ID, NOT_A_DEPENDENCY, OFFGRAPH_SET, Traitable, trait

ext = native()

GUARD = "set/invalidate during get"
calls: collections.Counter = collections.Counter()


class G(Traitable):
    key: str = trait(ID)
    b: int = 1
    c: int = 2
    use_b: bool = True
    mutate: bool = False
    nd: int = trait(NOT_A_DEPENDENCY, default=3)
    a: int = trait()
    s: int = trait()
    g: int = trait()
    n: int = trait()
    o: int = trait(OFFGRAPH_SET)
    e: int = trait(EVAL_ONCE)
    r: int = trait()  # reads the EVAL_ONCE trait
    pick: int = 0

    def a_get(self):
        calls["a"] += 1
        return self.b + self.c

    def s_get(self):
        calls["s"] += 1
        return self.b if self.use_b else 0

    def g_get(self):
        calls["g"] += 1
        v = self.b
        if self.mutate:
            self.b = v + 1  # sets what it has just read
        return v

    def n_get(self):
        calls["n"] += 1
        return self.nd + 1

    def o_get(self):
        calls["o"] += 1
        return self.b * 10

    def e_get(self):
        calls["e"] += 1
        return self.b * 100

    def r_get(self):
        calls["r"] += 1
        return self.e + 1

    def pick_choices(self, t):
        calls["pick"] += 1
        return [self.b, self.c]


@pytest.fixture(autouse=True)
def _fresh_counts():
    calls.clear()


def node(p, obj, name):
    return ext.node(p.cache(), obj, G.s_dir[name])


def test_a_read_on_graph_links_both_ways_and_a_set_invalidates_the_reader():
    x = G(key="links")
    with on_graph() as p:
        assert x.a == 3
        a, b, c = (node(p, x, n) for n in "abc")
        assert b.parents() == {a} and c.parents() == {a}
        assert a.children() == {b, c}
        assert x.a == 3 and calls["a"] == 1
        x.b = 10
        assert not x.is_valid("a")
        assert x.a == 12 and calls["a"] == 2


def test_children_are_refreshed_on_re_evaluation():
    x = G(key="refresh")
    with on_graph() as p:
        assert x.s == 1
        x.use_b = False
        assert x.s == 0 and calls["s"] == 2
        assert node(p, x, "b").parents() == set()
        x.b = 5
        assert x.is_valid("s") and x.s == 0 and calls["s"] == 2


def test_a_getter_that_sets_what_it_read_raises_the_guard_error_and_leaves_the_node_clean():
    x = G(key="guard")
    with on_graph() as p:
        x.mutate = True
        with pytest.raises(Exception, match=GUARD):
            x.g
        assert x.b == 2  # the set took effect before the propagation reached g
        assert not x.is_valid("g")
        assert ext.exec_stack_size(p) == 0
        assert ext.node_state(p.cache(), x, G.s_dir["g"]) & 8 == 0  # guard bit dropped
        x.mutate = False
        assert x.g == 2 and x.is_valid("g")
        x.b = 7  # g depends on b again: no guard error, g is invalidated
        assert x.g == 7


def test_reads_of_a_not_a_dependency_trait_are_not_recorded():
    x = G(key="nd")
    with on_graph() as p:
        assert x.n == 4
        assert ext.node_state(p.cache(), x, G.s_dir["nd"]) & 16
        x.nd = 10
        assert x.is_valid("n") and x.n == 4 and calls["n"] == 1


def test_off_graph_gets_run_the_getter_every_time_unless_offgraph_set():
    x = G(key="off")
    assert (x.a, x.a) == (3, 3) and calls["a"] == 2
    assert (x.o, x.o) == (10, 10) and calls["o"] == 1
    assert ext.node_state(BTP.current().cache(), x, G.s_dir["o"]) == 3  # stored as set


@pytest.mark.parametrize("child_on_graph", [0, 1])
def test_a_set_value_of_the_parent_is_seen_in_the_child_until_the_child_invalidates_it(child_on_graph):
    x = G(key=f"shadow{child_on_graph}")
    x.a = 100  # set in the current (parent) cache
    with BTP.create(child_on_graph, -1, -1, False, False):
        assert x.a == 100 and calls["a"] == 0
        x.invalidate_value("a")
        assert x.a == 3 and calls["a"] == 1
    assert x.a == 100  # the parent's value is untouched


@pytest.mark.parametrize("graph", [0, 1])
def test_eval_once_values_are_computed_once_and_refuse_changes(graph):
    x = G(key=f"once{graph}")
    with BTP.create(graph, -1, -1, False, False):
        assert x.e == 100
        x.b = 2
        assert x.e == 100 and calls["e"] == 1
        for change in (lambda: setattr(x, "e", 5), lambda: x.raw_set_value("e", 5)):
            with pytest.raises(TypeError, match=r"^Trying to modify EVAL_ONCE trait G\.e$"):
                change()
        if not graph:
            with pytest.raises(TypeError, match=r"^Trying to modify EVAL_ONCE trait G\.e$"):
                x.invalidate_value("e")

    y = G(key=f"once-set{graph}")
    with BTP.create(graph, -1, -1, False, False):
        y.e = 42  # before the first get: becomes the value
        assert y.e == 42 and calls["e"] == 1  # (the one call was for x)


def test_reads_made_by_an_eval_once_getter_belong_to_its_reader():
    x = G(key="once-reader")
    with on_graph() as p:
        assert x.r == 101
        assert node(p, x, "r").children() == {node(p, x, "b")}  # b, read by e's getter; not e
        x.b = 2
        assert not x.is_valid("r")
        assert x.r == 101 and calls["e"] == 1 and calls["r"] == 2


def test_choices_are_cached_on_graph_and_follow_what_they_read():
    x = G(key="choices")
    t = G.s_dir["pick"]
    with on_graph():
        assert x.get_choices(t) == [1, 2] and x.get_choices(t) == [1, 2]
        assert calls["pick"] == 1
        x.b = 5
        assert x.get_choices(t) == [5, 2] and calls["pick"] == 2
    assert x.get_choices(t) == [1, 2] and x.get_choices(t) == [1, 2]  # b is 1 out here
    assert calls["pick"] == 4  # off graph: uncached


def test_a_getter_cycle_fails_without_breaking_the_graph():
    class Cycle(Traitable):
        key: str = trait(ID)
        loop: bool = True
        p: int = trait()
        q: int = trait()

        def p_get(self):
            return self.q + 1

        def q_get(self):
            return self.p + 1 if self.loop else 0

    x = Cycle(key="cycle")
    with on_graph() as p:
        with pytest.raises(vorn.CycleError, match=r"Cycle/cycle\.p -> .*Cycle/cycle\.q -> .*Cycle/cycle\.p$"):
            x.p
        assert ext.exec_stack_size(p) == 0
        x.loop = False
        assert x.p == 1


def test_a_node_cannot_be_deleted_while_its_getter_runs():
    """Off-graph invalidation deletes nodes; a getter may reach its own node that way through an
    off-graph processor on the same (default) cache."""
    class Self(Traitable):
        key: str = trait(ID)
        b: int = 1
        a: int = trait()
        drop: str = ""

        def a_get(self):
            v = self.b
            if self.drop:
                with BTP.create(0, -1, -1, False, True):  # off graph, on the root's cache
                    self.invalidate_value(self.drop)
            return v

    with vorn.graph(new_cache=True):
        root = BTP.create_root()  # on graph, its cache is its own default cache
    with root:
        x = Self(key="self")
        assert x.a == 1
        x.drop = "a"
        with pytest.raises(Exception, match=GUARD):
            x.a
        x.drop = "b"  # b was read before, and is deleted while a's getter runs
        x.b = 2
        assert x.a == 2
        x.drop = ""
        assert x.a == 1 and ext.exec_stack_size(root) == 0  # b's set value went with its node
        x.b = 3
        assert x.a == 3


def test_a_failed_evaluation_keeps_the_links_two_way():
    """A getter that fails after an earlier evaluation leaves its node with all former children
    linked; deleting the nodes afterwards in any order must not touch freed memory."""
    result = run_python("""
        import gc
        import pyvorn_kernel as k
        import vorn
        from vorn.traitable import ID, Traitable, trait

        fail = [False]

        class A(Traitable):
            key: str = trait(ID)
            b: int = 1
            d: int = 1
            a: int = trait()
            c: int = trait()

            def a_get(self):
                if fail[0]:
                    raise KeyError("boom")
                return self.b

            def c_get(self):
                if fail[0]:
                    raise KeyError("boom")
                return self.d

        class B(Traitable):
            key: str = trait(ID)
            w: int = trait()

            def w_get(self):
                if fail[0]:
                    raise KeyError("boom")
                return sum(o.b for o in objs)

        objs = [A(key=str(i)) for i in range(50)]
        ws = [B(key=str(i)) for i in range(50)]
        p = k.BTraitableProcessor.create(1, -1, -1, False, False)
        with p:
            for o in objs:
                o.a, o.c
            for w in ws:
                w.w
            for o in objs:
                o.b = o.d = 5
            fail[0] = True
            for o in objs + ws:
                for name in ("a", "c", "w"):
                    try:
                        o.get_value(name)
                    except Exception:
                        pass
            fail[0] = False
            for o in objs:
                o.b = 6
                assert o.a == 6
        del p
        gc.collect()
    """)
    assert_clean_exit(result)


# ---- values with arguments: one value per argument tuple, under every strategy ---------------------


class A(Traitable):
    key: str = trait(ID)
    b: int = 1
    f: int = trait()
    once: int = trait(EVAL_ONCE)
    h: int = trait()

    def f_get(self, x):
        calls["f"] += 1
        return self.b * x

    def once_get(self, x):
        calls["once"] += 1
        return self.b + x

    def h_get(self, x):
        return -x

    def h_set(self, t, v, x):  # a custom setter receives the arguments too
        return self.raw_set_trait_value_with_args(t, v * 10 + x, x)


@contextlib.contextmanager
def tracked_on_graph():
    with on_graph(), Tracker() as t:
        yield t


SCOPES = {
    "off graph": lambda: BTP.create(0, -1, -1, False, False),
    "on graph": on_graph,
    "on graph, converting and checking": lambda: BTP.create(1, 1, 1, False, False),
    "tracker over on graph": tracked_on_graph,
}


@pytest.mark.parametrize("scope", SCOPES.values(), ids=SCOPES.keys())
def test_every_operation_with_arguments_acts_on_that_argument_tuple_only(scope):
    x = A(key="args")
    f, h = A.s_dir["f"], A.s_dir["h"]
    with scope():
        assert (x.get_value_with_args("f", 2), x.get_trait_value_with_args(f, 3)) == (2, 3)
        assert x.set_value_with_args("f", 99, 2) and x.get_value_with_args("f", 2) == 99
        assert x.get_value_with_args("f", 3) == 3  # another tuple: its own value
        x.invalidate_value_with_args("f", 2)
        assert x.get_value_with_args("f", 2) == 2
        assert x.raw_set_trait_value_with_args(f, 7, 3) and x.get_value_with_args("f", 3) == 7
        assert x.raw_set_value_with_args("f", 8, 4) and x.get_trait_value_with_args(f, 4) == 8
        x.invalidate_trait_value_with_args(f, 3)
        assert x.get_value_with_args("f", 3) == 3
        assert x.set_trait_value_with_args(h, 5, 2) and x.get_value_with_args("h", 2) == 52
        assert x.get_value_with_args("h", 1) == -1
        x.b = 10  # the plain value beside them
        assert (x.get_value_with_args("f", 2), x.get_value_with_args("f", 4)) == (20, 8)  # 4 was set


def test_a_set_with_arguments_is_tracked_and_a_raw_set_is_not():
    x, y = A(key="tracked"), A(key="raw")
    with tracked_on_graph() as t:
        x.set_value_with_args("f", 1, 2)
        y.raw_set_value_with_args("f", 1, 2)
    assert t.tracked_objects() == [x]


@pytest.mark.parametrize("graph", [0, 1])
def test_eval_once_values_with_arguments_are_computed_once_per_tuple(graph):
    x = A(key=f"once-args{graph}")
    with BTP.create(graph, -1, -1, False, False):
        assert (x.get_value_with_args("once", 1), x.get_value_with_args("once", 2)) == (2, 3)
        x.b = 5
        assert x.get_value_with_args("once", 1) == 2 and calls["once"] == 2
        assert x.get_value_with_args("once", 3) == 8  # a new tuple reads the new input
        with pytest.raises(TypeError, match=r"^Trying to modify EVAL_ONCE trait A\.once$"):
            x.set_value_with_args("once", 0, 1)
        if not graph:
            with pytest.raises(TypeError, match=r"^Trying to modify EVAL_ONCE trait A\.once$"):
                x.invalidate_value_with_args("once", 1)
        assert x.set_value_with_args("once", 42, 9) and x.get_value_with_args("once", 9) == 42  # before any get
