"""Caches: generations, object caches, imports of set values from ancestors, identity sets and
lazy-load flags."""

from __future__ import annotations

import random
import re

import pytest

import pyvorn_kernel as k
import vorn
from engine_support import BTP, native, on_graph
from vorn import TraitableId, XNone
from vorn.traitable import ID, Traitable, trait

ext = native()

LOAD_REQUIRED_MUST_EXIST = 0xC0
NOT_REACHABLE = "not usable - origin cache is not reachable"


class Item(Traitable):
    key: str = trait(ID)
    v: int = 0
    w: int = trait()

    def w_get(self):
        return self.v + 1


def trait_of(name):
    return Item.s_dir[name]


def test_every_cache_gets_a_new_generation_and_clear_renews_the_default_one():
    default = BTP.current().cache()
    before = ext.generation(default)
    p, q = on_graph(), BTP.create_root()
    generations = [ext.generation(c) for c in (p.cache(), q.cache())]
    assert len(set(generations)) == 2 and min(generations) > before

    k.XCache.clear()
    assert repr(BTP.current().cache()) == repr(default)  # same address ...
    assert ext.generation(default) > max(generations)  # ... but a cache never seen before


def test_clear_makes_objects_of_the_default_cache_unusable(raw_kernel_errors):
    old = Item(key="c1")
    old.v = 3
    k.XCache.clear()
    for use in (lambda: old.v, lambda: setattr(old, "v", 4), lambda: old.w):
        with pytest.raises(RuntimeError, match=re.escape(f"Item/c1: object {NOT_REACHABLE}:\n")):
            use()
    with on_graph(), pytest.raises(RuntimeError, match=NOT_REACHABLE):
        old.w  # a child of the rebuilt cache does not reach the old one either
    new = Item(key="c1")
    new.v = 5
    assert (new.v, new.w) == (5, 6)


def test_permanent_and_temporary_object_caches():
    with BTP.create_interactive() as p:
        cache = p.cache()
        perm = Item(key="perm")
        temp = Item()  # no id yet: a temporary object
        assert perm.w == 1 and temp.w == 1
        assert ext.counts(cache) == (1, 1)
        assert ext.has_object_cache(cache, perm) and ext.has_object_cache(cache, temp)
        # A temporary entry is found only through the object's own identity record.
        assert ext.node_state(cache, temp, trait_of("w")) == 1
        assert ext.node_state_via_copy(cache, temp, trait_of("w")) is None
        assert ext.node_state_via_copy(cache, perm, trait_of("w")) == 1
        # Lazy-load flags belong to permanent identities only.
        assert ext.lazy_load_flags(cache, temp) == 0
        for change in (ext.set_lazy_load_flags, ext.clear_lazy_load_flags):
            with pytest.raises(ValueError, match="^Cannot set lazy load flags for temporary object$"):
                change(cache, temp, 0x40)


def test_a_copied_cache_views_its_source_object_caches_and_owns_its_own():
    with BTP.create_interactive():
        made = Item()  # a temporary object with no object cache in `cache`
    with BTP.create_interactive() as p:
        cache = p.cache()
        held = Item(key="held")
        held.v = 4
        assert held.w == 5
        # Dropping the copy deletes the object cache made in it, not the one it viewed.
        assert ext.copy_view(cache, held, made) == (True, True)
        assert ext.node_state(cache, held, trait_of("w")) == 1
        assert (held.v, held.w) == (4, 5)
        assert not ext.has_object_cache(cache, made)


@pytest.mark.parametrize("destroy", [True, False])
def test_removing_a_viewed_object_cache_from_a_copy_leaves_the_source_its_own(destroy):
    with BTP.create_interactive() as p:
        cache = p.cache()
        held = Item(key="viewed")
        held.v = 2
        assert held.w == 3
        # The copy only forgets its view: nothing is handed over, nothing deleted in the source.
        assert ext.remove_from_copy(cache, held, destroy) == (False, False, True)
        assert ext.node_state(cache, held, trait_of("w")) == 1
        assert "viewed" in {i.value for i in cache.object_ids_by_class(Item.s_bclass)}
        held.v = 6
        assert held.w == 7


def test_make_permanent_moves_the_object_cache_with_its_nodes():
    with BTP.create_interactive() as p:
        cache = p.cache()
        obj = Item()
        obj.v = 7
        assert obj.w == 8
        with pytest.raises(RuntimeError, match="^May not call this with a temp ID$"):
            ext.make_permanent(cache, obj)
        obj.key = "moved"
        assert obj.share(False)  # gives the identity and moves the object cache
        assert ext.counts(cache) == (1, 0)
        assert ext.node_state(cache, obj, trait_of("w")) == 1  # the computed node came along
        assert "moved" in {i.value for i in cache.object_ids_by_class(Item.s_bclass)}
        assert ext.make_permanent(cache, obj) is False  # already permanent: nothing changes
        with pytest.raises(RuntimeError, match="^Can't find this ID$"):
            ext.make_permanent(BTP.create_root().cache(), obj)


@pytest.fixture
def chain():
    """Root, middle and child caches (the middle and child ones on graph) and an object of the root."""
    root = BTP.create_root()
    with root:
        obj = Item(key="chain")
        middle = on_graph()
    with middle:
        child = on_graph()
    return root.cache(), middle.cache(), child.cache(), obj, (root, middle, child)


@pytest.mark.parametrize("root_node, middle_node, expected", [
    (("set", 5), ("assign", 7), (5, 7)),  # a set value is imported past a computed one
    (("invalidate", None), ("assign", 7), (XNone, 0)),  # an invalid node stops the walk
    (("set", 5), ("set", 8), (8, 7)),  # the nearest set value wins
    (None, None, (XNone, 0)),  # no node anywhere
    (("set", 5), None, (5, 7)),  # caches without the node are passed over
])
def test_a_new_node_imports_the_first_set_value_of_the_ancestors(chain, root_node, middle_node, expected):
    root, middle, child, obj, procs = chain
    t = trait_of("v")
    with procs[2]:  # the object is used from the child, which reaches all three caches
        for cache, action in ((root, root_node), (middle, middle_node)):
            if action is None:
                continue
            kind, value = action
            if kind == "invalidate":
                ext.invalidate_node(cache, obj, t)
            else:
                getattr(ext, f"{kind}_node")(cache, obj, t, value)
        assert ext.find_or_create_node(child, obj, t, True) == expected


def test_a_new_node_without_parent_lookup_never_imports(chain):
    root, _, child, obj, procs = chain
    with procs[2]:
        ext.set_node(root, obj, trait_of("v"), 5)
        assert ext.find_or_create_node(child, obj, trait_of("v"), False) == (XNone, 0)
        assert ext.find_or_create_node(child, obj, trait_of("v"), True) == (XNone, 0)  # found, not re-imported


def test_object_ids_by_class_walks_the_ancestors(chain):
    root, middle, child, obj, procs = chain
    with procs[1]:
        mid_only = Item(key="mid")
        mid_only.v = 1
    with procs[2]:
        obj.v = 2  # gives obj an object cache in the child as well
    ids = child.object_ids_by_class(Item.s_bclass)
    assert {i.value for i in ids} == {"chain", "mid"}
    ids.clear()  # a new set every time: the stored sets are untouched
    assert {i.value for i in middle.object_ids_by_class(Item.s_bclass)} == {"chain", "mid"}

    assert ext.remove_object_cache(middle, mid_only, True) is False  # destroyed: nothing returned
    assert ext.remove_object_cache(root, obj, False) is True  # handed back to the caller
    assert ext.remove_object_cache(root, obj, True) is False  # absent now
    assert {i.value for i in root.object_ids_by_class(Item.s_bclass)} == set()
    assert {i.value for i in child.object_ids_by_class(Item.s_bclass)} == {"chain"}  # the child's own
    assert {i.value for i in middle.object_ids_by_class(Item.s_bclass)} == set()


def test_lazy_load_flags_are_stored_per_object_cache():
    cache = BTP.current().cache()
    ref = Item.from_id(TraitableId("lazy-1"))  # unknown identity: a lazy reference
    assert ext.lazy_load_flags(cache, ref) == LOAD_REQUIRED_MUST_EXIST
    ext.set_lazy_load_flags(cache, ref, 0x200 | 0x1)
    ext.clear_lazy_load_flags(cache, ref, 0x40)
    assert ext.lazy_load_flags(cache, ref) == 0x80 | 0x200 | 0x1
    assert ext.object_lazy_load_flags(ref) == 0x80 | 0x200 | 0x1
    with pytest.raises(ValueError, match="^Item/lazy-1 - no object cache found in origin cache$"):
        ext.lazy_load_flags(BTP.create_root().cache(), ref)


def test_repr_names_the_address():
    cache = BTP.current().cache()
    assert re.fullmatch(r"<XCache object at 0x[0-9a-f]+>", repr(cache))
    p = on_graph()
    assert repr(p.cache()) != repr(cache)
    assert repr(p.cache()) == repr(p.cache())


# A class with many values per object: an object's node table grows past the room it keeps inside
# the object cache and past the length it searches in order.
WIDE = 24


def _wide_class():
    ns = {"__annotations__": {"key": str}, "key": trait(ID)}
    for i in range(WIDE):
        ns["__annotations__"][f"v{i}"] = int
        ns[f"v{i}"] = i
        ns["__annotations__"][f"w{i}"] = int
        ns[f"w{i}"] = trait()
        ns[f"w{i}_get"] = (lambda i: lambda self: getattr(self, f"v{i}") * 10)(i)
    ns["__annotations__"]["total"] = int
    ns["total"] = trait()
    ns["total_get"] = lambda self: sum(getattr(self, f"w{i}") for i in range(WIDE))
    return type("Wide", (Traitable,), ns)


Wide = _wide_class()


def test_many_values_of_one_object_are_found_set_and_dropped_in_any_order():
    rng = random.Random(19)
    order = list(range(WIDE))
    with vorn.interactive() as s:
        p = s.processor
        obj = Wide(key="wide")
        rng.shuffle(order)
        for i in order:  # the getters' nodes are made in a shuffled order
            assert getattr(obj, f"w{i}") == 10 * i
        assert obj.total == 10 * sum(range(WIDE))
        expected = list(range(WIDE))
        rng.shuffle(order)
        for i in order[: WIDE // 2]:
            expected[i] = 100 + i
            setattr(obj, f"v{i}", expected[i])
            assert obj.total == 10 * sum(expected)
        for i in range(WIDE):
            assert ext.node_state(p.cache(), obj, Wide.s_dir[f"w{i}"]) == 1
    with vorn.off_graph(new_cache=True) as q:
        cache = q.processor.cache()
        ow = Wide(key="wide-off")
        rng.shuffle(order)
        for i in order:  # a set off the graph makes a node in the table ...
            setattr(ow, f"w{i}", -i)
        assert [getattr(ow, f"w{i}") for i in range(WIDE)] == [-i for i in range(WIDE)]
        rng.shuffle(order)
        for i in order:  # ... and an invalidation drops it again: the table shrinks entry by entry
            delattr(ow, f"w{i}")
            assert ext.node_state(cache, ow, Wide.s_dir[f"w{i}"]) is None
            assert getattr(ow, f"w{i}") == 10 * i
