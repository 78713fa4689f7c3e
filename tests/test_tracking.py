"""The set-value tracker, dependency discovery, direct node access, and the sharing operations of
processors (exporting a scenario's values is in test_scopes.py)."""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap

import pytest

import vorn
from pyvorn_kernel import BTraitable, UpwardDepsOff
from pyvorn_kernel import BTraitableProcessor as BP
from pyvorn_kernel import BTraitableProcessorSetValueTracker as Tracker
from vorn import RC_TRUE, TraitableId, XNone
from vorn.traitable import ID, Traitable, trait


def make(cls):
    obj = cls.__new__(cls)
    BTraitable.__init__(obj, cls.s_bclass, TraitableId(None))
    return obj


def same(objects, expected):
    return len(objects) == len(expected) and all(a is b for a, b in zip(objects, expected))


class Item(Traitable):
    key: str = trait(ID)
    price: int = 1
    qty: int = 2
    note: str = ""
    total: int = trait()

    def total_get(self):
        return self.price * self.qty


@pytest.fixture(autouse=True)
def root():
    with vorn.root() as scope:
        yield scope.processor


@pytest.fixture
def graph():
    with vorn.graph(new_cache=True) as scope:
        yield scope.processor


# ---- tracker ----------------------------------------------------------------------------------------


def test_tracker_records_each_object_once_and_not_for_id_traits(graph):
    a, b = Item(key="a"), Item(key="b")
    with Tracker() as t:
        a.price = 3
        a.qty = 4
        b.note = "x"
        a.price = 5
        temp = make(Item)
        temp.key = "t"  # an identity trait: not recorded
        a.raw_set_value("note", "raw")  # raw sets are not recorded
    assert same(t.tracked_objects(), [a, b])
    assert a.total == 20  # the values went to the wrapped processor's cache
    assert a.is_set(Item.trait("price"))


def test_tracker_lists_each_identity_once():
    a = Item(key="a")
    again = Item(key="a")  # a second Python object for the same identity
    t1, t2 = make(Item), make(Item)  # two temporary objects are different
    with Tracker() as t:
        a.note = "1"
        again.note = "2"
        t1.note = "x"
        t2.note = "y"
    assert same(t.tracked_objects(), [a, t1, t2])


def test_tracker_update_and_clear():
    a, b, c = Item(key="a"), Item(key="b"), Item(key="c")
    with Tracker() as t:
        a.note = "1"
        b.note = "1"
    with Tracker() as other:
        c.note = "2"
        b.note = "2"
    t.update(other)
    assert same(t.tracked_objects(), [a, b, c])
    t.update(t)
    assert same(t.tracked_objects(), [a, b, c])
    t.clear()
    assert t.tracked_objects() == []
    with t:
        c.note = "3"
    assert same(t.tracked_objects(), [c])
    with pytest.raises(TypeError):
        t.update(None)


def test_reads_through_the_tracker_link_into_the_wrapped_graph(graph):
    a = Item(key="a")
    with Tracker():
        assert a.total == 2
    a.price = 10  # set through the wrapped processor
    assert not a.is_valid("total")
    assert a.total == 20


def test_tracker_end_using_out_of_order():
    t = Tracker()
    t.begin_using()
    other = BP.create(0, -1, -1, True, False)
    other.begin_using()
    with pytest.raises(ValueError, match="Mismanaged XControl block"):
        t.end_using()
    assert BP.current() is t  # the other processor was removed
    t.end_using()


def test_tracker_find_dependencies_is_empty(graph):
    a = Item(key="a")
    a.total
    with Tracker() as t:
        assert t.find_dependencies(a, Item.trait("total"), {Item: ["price"]}) == {}


# ---- find_dependencies ----------------------------------------------------------------------------------


class Leaf(Traitable):
    key: str = trait(ID)
    p: int = 1
    q: int = 2
    r: int = 3


class OtherLeaf(Traitable):
    key: str = trait(ID)
    p: int = 4


class Top(Traitable):
    key: str = trait(ID)
    mid: int = trait()
    total: int = trait()

    def mid_get(self):
        return Leaf(key="l1").p

    def total_get(self):
        with UpwardDepsOff():
            hidden = Leaf(key="l1").r + Leaf(key="l2").r
        return self.mid + Leaf(key="l2").q + OtherLeaf(key="o1").p + hidden


def test_find_dependencies_through_intermediate_nodes(graph):
    top = Top(key="t")
    assert top.total == 1 + 2 + 4 + 6
    p, q = Leaf.trait("p"), Leaf.trait("q")
    deps = graph.find_dependencies(top, Top.trait("total"), {Leaf: ["p", "q", "r", "nosuch"]})
    assert deps == {Leaf: {TraitableId("l1"): [(p, 1)], TraitableId("l2"): [(q, 2)]}}
    # a base class selects every class derived from it; names are read once per call, not per class
    deps = graph.find_dependencies(top, Top.trait("total"), {Traitable: (n for n in ["p"])})
    assert deps == {Leaf: {TraitableId("l1"): [(p, 1)]}, OtherLeaf: {TraitableId("o1"): [(OtherLeaf.trait("p"), 4)]}}


def test_find_dependencies_empty_cases(graph, root):
    top = Top(key="t")
    total = Top.trait("total")
    assert graph.find_dependencies(top, total, {Leaf: ["p"]}) == {}  # not computed yet
    top.total
    assert graph.find_dependencies(top, total, {}) == {}
    assert root.find_dependencies(top, total, {Leaf: ["p"]}) == {}  # off graph
    with pytest.raises(TypeError):
        graph.find_dependencies(None, total, {})


# ---- perturb_existing_node / read_existing_node -------------------------------------------------------


def test_perturb_and_read_existing_node(graph):
    a = Item(key="a")
    assert a.total == 2
    cache, cls, price = graph.cache(), Item.s_bclass, Item.trait("price")
    assert cache.read_existing_node(cls, TraitableId("a"), price) == 1
    cache.perturb_existing_node(cls, TraitableId("a"), price, 10)
    assert not a.is_valid("total") and a.total == 20
    cache.perturb_existing_node(cls, TraitableId("zz"), price, 10)  # no such node: nothing happens
    with pytest.raises(ValueError, match=re.escape("Item/TraitableId('zz').price - no such node in cache")):
        cache.read_existing_node(cls, TraitableId("zz"), price)
    with pytest.raises(ValueError, match=re.escape("Item/TraitableId('a').note - no such node in cache")):
        cache.read_existing_node(cls, TraitableId("a"), Item.trait("note"))


def test_read_existing_node_of_an_invalid_node_is_xnone(graph):
    a = Item(key="a")
    a.total
    a.price = 3  # invalidates total
    assert graph.cache().read_existing_node(Item.s_bclass, TraitableId("a"), Item.trait("total")) is XNone


# ---- share_object ----------------------------------------------------------------------------------


def temp_item(key, **values):
    obj = make(Item)
    obj.key = key
    for name, value in values.items():
        obj.set_value(name, value)
    return obj


def test_share_object_accept_fail_and_both(graph):
    first = temp_item("a", price=3)
    assert graph.share_object(first, False, False) is RC_TRUE
    assert first.id_value() == "a" and first.price == 3
    second = temp_item("a", price=9)
    rc = graph.share_object(second, False, False)
    assert not rc and rc.data() == "a" and second.id_value() == "None"
    assert graph.share_object(second, True, False) is RC_TRUE
    assert second.id_value() == "a" and second.price == 3
    with pytest.raises(ValueError, match="Cannot use both accept_existing and replace_existing"):
        graph.share_object(temp_item("b"), True, True)


class Basket(Traitable):
    key: str = trait(ID)
    cost: int = trait()
    label: str = trait()

    def cost_get(self):
        return Item(key="a").price

    def label_get(self):
        return f"{Item(key='a').total}"


@pytest.mark.parametrize("old_values, before", [({"price": 3}, (3, "6")), ({}, (1, "2"))])
def test_replace_invalidates_everything_computed_from_the_old_instance(graph, old_values, before):
    """Consumers of the old instance's values are invalidated whether those values were set or
    computed (a computed default depends on no set value of the old instance)."""
    old = temp_item("a", **old_values)
    graph.share_object(old, True, False)
    basket = Basket(key="b")
    assert (basket.cost, basket.label) == before
    new = temp_item("a", price=4, qty=5)
    assert graph.share_object(new, False, True) is RC_TRUE
    assert not basket.is_valid("cost") and not basket.is_valid("label")
    assert (basket.cost, basket.label) == (4, "20")
    assert old.price == 4  # the identity now stands for the new instance


def test_replace_refuses_while_a_getter_of_the_old_instance_runs():
    """Replacing from inside a getter of the instance being replaced raises the guard error instead
    of destroying the node that the running getter will write its result into."""
    code = textwrap.dedent("""
        import pyvorn_kernel as k
        import vorn
        from vorn import TraitableId
        from vorn.traitable import ID, Traitable, trait

        class P(Traitable):
            name: str = trait(ID)
            boom: int = 0

            def boom_get(self):
                o = P.__new__(P)
                k.BTraitable.__init__(o, P.s_bclass, TraitableId(None))
                o.initialize({"name": "a"}, _replace=True)
                return [1] * 1000

        with vorn.graph(new_cache=True):
            old = P(name="a")
            for _ in range(3):
                try:
                    old.boom
                except Exception as e:
                    print(type(e).__name__, "guard" if "set/invalidate during get" in str(e) else e)
            print(old.id_value())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:4] == ["TraitMethodError guard"] * 3 + ["a"]


def test_share_object_replacing_in_an_ancestor_is_refused(graph):
    graph.share_object(temp_item("a"), True, False)
    with vorn.scenario() as child:
        with pytest.raises(ValueError, match="Cannot only replace the existing instance in origin cache"):
            child.processor.share_object(temp_item("a"), False, True)


# ---- lazy-load marks left by sharing --------------------------------------------------------------


STORE: dict = {}
LOADS: list = []


class Stored(Traitable):
    key: str = trait(ID)
    value: int = 0
    _rev: int = 0

    @staticmethod
    def key_deserialize(t, v):
        return v

    @staticmethod
    def value_deserialize(t, v):
        return v

    @staticmethod
    def _rev_deserialize(t, v):
        return v

    @classmethod
    def exists_in_store(cls, identity):
        return identity.value in STORE

    @classmethod
    def load_data(cls, identity):
        LOADS.append(identity.value)
        return STORE.get(identity.value)


@pytest.fixture
def store():
    STORE.clear()
    LOADS.clear()
    yield STORE


def temp_stored(key, value=None):
    obj = make(Stored)
    obj.key = key
    if value is not None:
        obj.value = value
    return obj


def test_shared_new_object_loads_its_stored_state_on_first_use(graph, store):
    store["s"] = {"_id": "s", "_rev": 3, "value": 30}
    obj = temp_stored("s")
    assert graph.share_object(obj, True, False) is RC_TRUE
    assert LOADS == []
    assert (obj.value, obj.get_revision()) == (30, 3)
    assert LOADS == ["s"]


def test_shared_without_accept_or_replace_leaves_no_load_mark(graph, store):
    store["n"] = {"_id": "n", "_rev": 3, "value": 30}
    obj = temp_stored("n")
    assert graph.share_object(obj, False, False) is RC_TRUE
    assert obj.value == 0 and LOADS == []


def test_replacing_object_loads_only_the_stored_revision(graph, store):
    store["r"] = {"_id": "r", "_rev": 4, "value": 99}
    graph.share_object(temp_stored("r"), False, False)  # an unloaded instance in the cache
    new = temp_stored("r", value=7)
    assert graph.share_object(new, False, True) is RC_TRUE
    assert (new.value, new.get_revision()) == (7, 4)
    assert LOADS == ["r"]


def test_replacing_carries_the_old_revision_and_then_needs_no_load(graph, store):
    old = temp_stored("v")
    graph.share_object(old, False, False)
    old.set_revision(5)
    new = temp_stored("v", value=1)
    assert graph.share_object(new, False, True) is RC_TRUE
    assert new.get_revision() == 5
    store["v"] = {"_id": "v", "_rev": 6, "value": 60}
    assert new.value == 1 and LOADS == []
