"""Dependency nodes: kinds, state bits, links, invalidation and its stop rules, the getter guard.

State bits: 1 valid, 2 set, 4 imported, 8 getter guard, 16 not a dependency. The state word,
the guard, imports and successor search are native-only; the test module reaches them.
"""

from __future__ import annotations

import gc

import pytest
import vorn_test_ext as ext

import vorn
from pyvorn_kernel import NODE_TYPE, BasicNode

BASIC, TREE, BASIC_GRAPH, BASIC_UI, GRAPH = 0, 1, 2, 3, 4
ALL_KINDS = [BASIC, TREE, BASIC_GRAPH, BASIC_UI, GRAPH]
LINKED_KINDS = [TREE, BASIC_GRAPH, BASIC_UI, GRAPH]
PROPAGATING_KINDS = [TREE, BASIC_GRAPH, GRAPH]  # UI nodes call back instead of propagating
GUARD_ERROR = ("set/invalidate during get: a getter mutated a graph node it depends on while that "
               "getter is still evaluating; see the Python traceback for the getter and the "
               "mutation site")


def node(kind=GRAPH, value=None, state=None):
    n = BasicNode.create(kind)
    if value is not None:
        n.assign(value)
    if state is not None:
        ext.set_state(n, state)
    return n


def chain(*nodes):
    """Links each node to the next as its consumer: nodes[i + 1] read nodes[i]."""
    for dependency, consumer in zip(nodes, nodes[1:]):
        dependency.add_parent(consumer)
    return nodes


def test_node_type_constants():
    assert (NODE_TYPE.BASIC, NODE_TYPE.TREE, NODE_TYPE.BASIC_GRAPH, NODE_TYPE.BASIC_UI) == (0, 1, 2, 3)
    assert not hasattr(NODE_TYPE, "GRAPH")


@pytest.mark.parametrize("kind, has_parents, has_children", [
    (BASIC, False, False), (TREE, True, False), (BASIC_GRAPH, True, True), (BASIC_UI, True, True),
    (GRAPH, True, True)])
def test_new_node(kind, has_parents, has_children):
    n = BasicNode.create(kind)
    assert ext.node_type(n) == kind
    assert n.value() is vorn.XNone and ext.state(n) == 0
    assert not n.is_valid() and not n.is_set() and not n.is_valid_and_not_set()
    assert n.parents() == (set() if has_parents else None)
    assert n.children() == (set() if has_children else None)


@pytest.mark.parametrize("kind", [5, -1, 100])
def test_create_refuses_unknown_types(kind):
    with pytest.raises(TypeError) as info:
        BasicNode.create(kind)
    assert str(info.value) == f"Unknown node type {kind}"


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_assign_and_validity(kind):
    n = node(kind, state=16)
    n.assign("v")
    assert ext.state(n) == 17 and n.value() == "v"
    assert n.is_valid() and not n.is_set() and n.is_valid_and_not_set()
    n.make_invalid()
    assert not n.is_valid() and n.value() == "v" and ext.state(n) == 16
    n.make_valid()
    assert n.is_valid()
    n.set("s")
    n.make_invalid()
    assert ext.state(n) == 16


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_set_keeps_only_the_independent_bits(kind):
    n = node(kind, value="old", state=1 | 4 | 16)
    n.set("new")
    assert ext.state(n) == 2 | 1 | 16 and n.value() == "new"
    assert n.is_set() and not n.is_valid_and_not_set()


def test_is_set_ignores_guard_and_not_a_dependency_bits():
    n = node(BASIC)
    ext.set_state(n, 3 | 8 | 16)
    assert n.is_set()
    ext.set_state(n, 7)
    assert not n.is_set() and n.is_valid_and_not_set()


@pytest.mark.parametrize("kind, after_invalidate", [(BASIC, 4), (TREE, 0), (BASIC_GRAPH, 0),
                                                    (BASIC_UI, 0), (GRAPH, 0)])
def test_imported_node(kind, after_invalidate):
    n = node(kind)
    ext.set_imported(n, "v")
    assert ext.state(n) == 7
    assert n.is_valid() and not n.is_set() and n.is_valid_and_not_set()
    n.invalidate()
    assert ext.state(n) == after_invalidate
    assert n.value() == ("v" if kind == BASIC_UI else vorn.XNone)
    ext.set_imported(n, "v")
    n.set("w")
    assert ext.state(n) == 3


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_invalidate_keeps_not_a_dependency(kind):
    n = node(kind, value="v")
    ext.set_not_a_dependency(n, True)
    n.invalidate()
    assert ext.state(n) == 16
    ext.set_not_a_dependency(n, False)
    assert ext.state(n) == 0


# ---- propagation --------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", PROPAGATING_KINDS)
def test_set_invalidates_every_computed_consumer(kind):
    a, b, c = chain(node(kind, "a"), node(kind, "b"), node(kind, "c"))
    a.set("x")
    assert a.is_set() and a.value() == "x"
    assert [n.is_valid() for n in (b, c)] == [False, False]
    assert b.value() is vorn.XNone and c.value() is vorn.XNone


@pytest.mark.parametrize("stop", ["set", "invalid"])
def test_propagation_stops_at_set_and_invalid_consumers(stop):
    b = node(value="b")
    b.set("b") if stop == "set" else b.make_invalid()
    a, b, c = chain(node(value="a"), b, node(value="c"))
    a.set("x")
    assert b.is_valid() == (stop == "set")
    assert c.is_valid()


def test_imported_consumer_counts_as_computed():
    a, b, c = chain(node(value="a"), node(), node(value="c"))
    ext.set_imported(b, "b")
    a.set("x")
    assert ext.state(b) == 0 and not c.is_valid()


def test_invalidate_of_a_set_node_propagates():
    a, b = chain(node(), node(value="b"))
    a.set("a")
    a.invalidate()
    assert ext.state(a) == 0 and not b.is_valid()


def test_invalidate_of_an_invalid_node_does_not_visit_consumers():
    a, b = chain(node(), node(value="b"))
    a.invalidate()
    assert b.is_valid()


def test_basic_consumer_is_invalidated_without_a_guard_check():
    a, b = chain(node(TREE), node(BASIC, "b"))
    assert a.parents() == {b} and b.children() is None
    ext.set_getter_guard(b, True)
    a.set("x")
    assert ext.state(b) == 8 and b.value() is vorn.XNone


def test_ui_consumer_calls_back_and_stops():
    calls = []
    a, ui, c = chain(node(value="a"), node(BASIC_UI, "shown"), node(value="c"))
    ext.set_refresh_emit(ui, lambda: calls.append(ui.value()))
    a.set("x")
    assert calls == ["shown"]
    assert not ui.is_valid() and ui.value() == "shown" and ui.parents() == {c}
    assert c.is_valid()
    a.set("y")  # already invalid: no second call
    assert calls == ["shown"]


def test_ui_node_without_a_callback_is_invalidated_quietly():
    a, ui = chain(node(), node(BASIC_UI, "shown"))
    a.set("x")
    assert ext.state(ui) == 0 and ui.value() == "shown"


def test_ui_callback_error_propagates_after_the_state_changed():
    ui = node(BASIC_UI, "shown")

    def refresh():
        raise KeyError("redraw failed")

    ext.set_refresh_emit(ui, refresh)
    with pytest.raises(KeyError, match="redraw failed"):
        ui.invalidate()
    assert not ui.is_valid()


# ---- the getter guard ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind", LINKED_KINDS)
def test_guarded_node_refuses_set_and_invalidate(kind):
    n = node(kind, value="v")
    ext.set_getter_guard(n, True)
    for change in (lambda: n.set("w"), n.invalidate, lambda: ext.throw_if_getter_guarded(n)):
        with pytest.raises(RuntimeError) as info:
            change()
        assert str(info.value) == GUARD_ERROR
    assert ext.state(n) == 9 and n.value() == "v"
    n.make_invalid()
    with pytest.raises(RuntimeError):
        n.invalidate()  # the guard is checked before validity


def test_guarded_basic_node_may_change():
    n = node(BASIC, value="v")
    ext.set_getter_guard(n, True)
    n.set("w")
    assert ext.state(n) == 11
    n.invalidate()
    assert ext.state(n) == 8
    with pytest.raises(RuntimeError, match="^set/invalidate during get"):
        ext.throw_if_getter_guarded(n)
    ext.set_getter_guard(n, False)
    ext.throw_if_getter_guarded(n)


def test_propagation_reaching_a_running_getter_raises():
    a, b, c = chain(node(value="a"), node(value="b"), node(value="c"))
    ext.set_getter_guard(b, True)
    with pytest.raises(RuntimeError, match="^set/invalidate during get"):
        a.set("x")
    assert a.is_set() and a.value() == "x"
    assert ext.state(b) == 9 and c.is_valid()


def test_guarded_invalid_consumer_still_raises():
    a, b = chain(node(value="a"), node())
    ext.set_getter_guard(b, True)
    with pytest.raises(RuntimeError, match="^set/invalidate during get"):
        a.set("x")


@pytest.mark.parametrize("guarded, valid_after", [(0, [True, True]), (1, [False, True])])
def test_guard_aborts_propagation_midway(guarded, valid_after):
    a, kept = node(value="a"), [node(value="p"), node(value="p")]
    for p in kept:
        a.add_parent(p)
    parents = ext.parents_in_order(a)  # the order in which propagation visits them
    ext.set_getter_guard(parents[guarded], True)
    with pytest.raises(RuntimeError):
        a.set("x")
    assert [p.is_valid() for p in parents] == valid_after


def test_propagation_is_depth_first():
    a, kept = node(value="a"), [node(value="p"), node(value="p")]
    for p in kept:
        a.add_parent(p)
    first, second = ext.parents_in_order(a)
    grandparent = node(value="g")
    first.add_parent(grandparent)
    ext.set_getter_guard(grandparent, True)
    with pytest.raises(RuntimeError):
        a.set("x")
    assert not first.is_valid() and second.is_valid()  # the sibling was never reached


# ---- links ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", LINKED_KINDS)
def test_a_node_may_not_be_its_own_parent(kind):
    n = node(kind)
    with pytest.raises(ValueError) as info:
        n.add_parent(n)
    assert str(info.value) == "A node may not be its own parent"  # no address in the message
    assert n.parents() == set() and n.children() in (None, set())


@pytest.mark.parametrize("parent_kind, back_link", [(BASIC, False), (TREE, False),
                                                    (BASIC_GRAPH, True), (BASIC_UI, True),
                                                    (GRAPH, True)])
def test_add_parent_links_back_only_into_graph_parents(parent_kind, back_link):
    child, parent = node(TREE), node(parent_kind)
    child.add_parent(parent)
    child.add_parent(parent)
    assert child.parents() == {parent}
    assert parent.children() == ({child} if back_link else None)
    assert parent.parents() in (None, set())


def test_add_parent_on_a_basic_node_does_nothing():
    b, g = node(BASIC), node(GRAPH)
    b.add_parent(g)
    assert b.parents() is None and g.children() == set()


def test_add_child_only_inserts():
    g, c = node(GRAPH), node(GRAPH)
    g.add_child(c)
    g.add_child(c)
    assert g.children() == {c} and c.parents() == set()
    t = node(TREE)
    t.add_child(c)
    assert t.children() is None


def test_is_successor_of():
    a, b, c = chain(node(), node(), node())
    assert ext.is_successor_of(a, c) and ext.is_successor_of(a, b)
    assert not ext.is_successor_of(c, a)
    assert not ext.is_successor_of(node(BASIC), a)
    t1, t2 = chain(node(TREE), node(TREE))
    assert ext.is_successor_of(t1, t2) and not ext.is_successor_of(t2, t1)


def test_graph_links_are_dropped_with_the_node():
    child = node()
    parent = node(value="p")
    child.add_parent(parent)
    del parent
    gc.collect()
    assert child.parents() == set()
    child.set("x")


@pytest.mark.parametrize("parent_kind", [BASIC, TREE])
def test_link_not_recorded_back_keeps_the_other_node_alive(parent_kind):
    child = node()
    for i in range(50):
        child.add_parent(node(parent_kind, value=i))
    gc.collect()
    filler = [node(BASIC, "filler") for _ in range(200)]  # reuse any freed memory
    parents = child.parents()
    assert len(parents) == 50 and all(ext.node_type(p) == parent_kind for p in parents)
    child.set("x")
    assert not any(p.is_valid() for p in parents) and filler


def test_child_added_without_add_parent_keeps_the_child_alive():
    holder = node()
    for _ in range(50):
        holder.add_child(node(BASIC, value="c"))
    gc.collect()
    filler = [node(GRAPH, "filler") for _ in range(200)]
    children = holder.children()
    assert len(children) == 50 and all(c.value() == "c" for c in children) and filler
    del holder, children
    gc.collect()


# ---- big graphs -------------------------------------------------------------------------------------

def test_set_at_the_root_of_a_million_node_chain():
    n = 1_000_000
    long_chain = ext.Chain(n)
    long_chain.compute_all(1)
    assert long_chain.valid_count() == n
    long_chain.set_head(2)
    assert long_chain.valid_count() == 1
    assert long_chain.tail_is_successor_of_head()  # the head reaches the tail through its consumers


def test_successor_search_in_a_lattice_of_40_diamonds():
    lattice = ext.Lattice(40)
    assert lattice.first_is_successor_of_last()
    assert not lattice.last_is_successor_of_first()
    # 2**40 paths lead upwards from the first node: only a visited set answers at once
    assert not lattice.first_is_successor_of(node())
