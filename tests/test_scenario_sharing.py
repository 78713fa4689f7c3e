"""Scenarios that share their ancestors' values: a child cache made with share_values=True takes
what its ancestors hold when nothing it was computed from changed in the scenario, computes
afresh only what lies downstream of its own sets, and still follows later changes above it."""

from __future__ import annotations

import itertools
from collections import Counter

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pyvorn_kernel as k
from vorn import ID, Traitable, trait

BTP = k.BTraitableProcessor

RUNS: Counter = Counter()  # getter runs by object name


def base():
    """The parent: an on-graph processor with its own cache (does not share)."""
    return BTP.create(1, -1, -1, False, False)


def scenario(parent=None):
    """A sharing scenario below `parent` (below the current processor when None)."""
    if parent is None:
        return BTP.create(1, -1, -1, False, False, share_values=True)
    with parent:
        return BTP.create(1, -1, -1, False, False, share_values=True)


def plain_child(parent):
    with parent:
        return BTP.create(1, -1, -1, False, False)


# ---- a small book: instruments priced off shared market objects ----------------------------------


class ShMarket(Traitable):
    name: str = trait(ID)
    level: float = 100.0


class ShInstrument(Traitable):
    name: str = trait(ID)
    market: object = None
    size: float = 1.0
    price: float = trait()
    risk: float = trait()

    def price_get(self):
        RUNS[self.name + ".price"] += 1
        return self.market.level * self.size

    def risk_get(self):
        RUNS[self.name + ".risk"] += 1
        return self.price * 0.01


class ShBook(Traitable):
    name: str = trait(ID)
    items: object = None
    total: float = trait()

    def total_get(self):
        RUNS[self.name + ".total"] += 1
        return sum(i.risk for i in self.items)


def made(cls, name, **values):
    obj = cls(name=name)
    for key, value in values.items():
        setattr(obj, key, value)
    return obj


@pytest.fixture
def book():
    """A base cache with 3 markets, 4 instruments on each and a book over all; everything read."""
    prefix = f"b{next(_serial)}"
    with base() as graph:
        markets = [ShMarket(name=f"{prefix}m{m}") for m in range(3)]
        items = [made(ShInstrument, f"{prefix}i{m}{j}", market=markets[m], size=float(j + 1))
                 for m in range(3) for j in range(4)]
        total = made(ShBook, f"{prefix}book", items=items)
        total.total
    RUNS.clear()
    return graph, markets, items, total


_serial = itertools.count()


def reruns() -> set[str]:
    out = set(RUNS)
    RUNS.clear()
    return out


def expected_total(items, levels) -> float:
    return sum(levels[id(i.market)] * i.size * 0.01 for i in items)


def test_a_scenario_computes_only_what_its_sets_reach(book):
    graph, markets, items, total = book
    levels = {id(m): 100.0 for m in markets}
    with scenario(graph):
        assert total.total == pytest.approx(expected_total(items, levels))
        assert reruns() == set()  # nothing changed: everything is the parent's
        markets[0].level = 110.0
        levels[id(markets[0])] = 110.0
        assert total.total == pytest.approx(expected_total(items, levels))
        hit = {i.name for i in items if i.market is markets[0]}
        assert reruns() == {n + s for n in hit for s in (".price", ".risk")} | {total.name + ".total"}
        for i in items:  # the untouched ones are still the parent's, the bumped ones are cached here
            assert i.price == pytest.approx(levels[id(i.market)] * i.size)
        assert reruns() == set()
    with graph:  # the parent never saw the bump
        assert total.total == pytest.approx(expected_total(items, {id(m): 100.0 for m in markets}))
        assert reruns() == set()


def test_a_plain_child_cache_still_computes_everything_it_reads(book):
    graph, _markets, items, total = book
    with plain_child(graph):
        total.total
    assert len(reruns()) == 2 * len(items) + 1


def test_later_changes_in_the_parent_reach_what_the_scenario_took_and_computed(book):
    graph, markets, items, total = book
    levels = {id(m): 100.0 for m in markets}
    scen = scenario(graph)
    with scen:
        markets[0].level = 90.0
        total.total
    levels[id(markets[0])] = 90.0
    with graph:
        markets[1].level = 120.0  # read by instruments the scenario took from the parent
        items[11].size = 7.0  # a set the scenario never saw a node of
    levels[id(markets[1])] = 120.0
    reruns()
    with scen:
        assert total.total == pytest.approx(expected_total(items, levels))
        assert items[11].price == pytest.approx(levels[id(markets[2])] * 7.0)
    with graph:
        markets[0].level = 50.0  # overridden in the scenario: its value there stays
    with scen:
        assert total.total == pytest.approx(expected_total(items, levels))


def test_a_nested_scenario_shares_with_both_levels_above(book):
    graph, markets, items, total = book
    outer = scenario(graph)
    with outer:
        markets[0].level = 110.0
        total.total
    inner = scenario(outer)
    reruns()
    with inner:
        markets[1].level = 120.0
        assert total.total == pytest.approx(
            expected_total(items, {id(markets[0]): 110.0, id(markets[1]): 120.0, id(markets[2]): 100.0}))
        hit = {i.name for i in items if i.market is markets[1]}
        assert reruns() == {n + s for n in hit for s in (".price", ".risk")} | {total.name + ".total"}
    with outer:  # a later set in the middle reaches the inner scenario
        markets[2].level = 130.0
    with inner:
        assert total.total == pytest.approx(
            expected_total(items, {id(markets[0]): 110.0, id(markets[1]): 120.0, id(markets[2]): 130.0}))


def test_a_set_in_one_scenario_leaves_its_sibling_alone(book):
    graph, markets, items, total = book
    first, second = scenario(graph), scenario(graph)
    with second:
        markets[1].level = 120.0
        second_total = total.total
    with first:
        markets[1].level = 80.0  # read by what `second` computed from the parent's nodes
        markets[0].level = 90.0
        total.total
    reruns()
    with second:
        assert total.total == second_total
        assert [i.price for i in items] == [i.price for i in items]
    assert reruns() == set()


def test_reads_alternating_between_sibling_scenarios_and_the_parent_see_each_cache_s_values(book):
    """Each object is used in turn in two scenarios and in their parent (a read in one cache after
    the object was last used in another), with changes in the parent between the rounds."""
    graph, markets, items, total = book
    first, second = scenario(graph), scenario(graph)
    levels = {name: {id(m): 100.0 for m in markets} for name in ("graph", "first", "second")}
    with first:
        markets[0].level = 110.0
    with second:
        markets[1].level = 120.0
    levels["first"][id(markets[0])] = 110.0
    levels["second"][id(markets[1])] = 120.0
    for round_ in range(3):
        for name, proc in (("first", first), ("graph", graph), ("second", second), ("first", first)):
            with proc:
                assert [i.price for i in items] == [levels[name][id(i.market)] * i.size for i in items]
                assert total.total == pytest.approx(expected_total(items, levels[name]))
        with graph:
            markets[2].level = 130.0 + round_
        for name in levels:
            levels[name][id(markets[2])] = 130.0 + round_


def test_a_value_invalidated_in_the_scenario_over_a_parent_set_is_computed_there(book):
    graph, _markets, items, total = book
    with graph:
        items[0].price = 5.0
        total.total
    RUNS.clear()
    with scenario(graph):
        assert items[0].risk == pytest.approx(0.05)
        items[0].invalidate_value("price")  # hides the parent's set value: the getter decides here
        assert items[0].risk == pytest.approx(1.0)
        assert reruns() == {items[0].name + ".price", items[0].name + ".risk"}


def test_a_value_the_parent_keeps_over_a_later_set_above_it_is_computed_in_the_scenario():
    """The parent computed a price from its own unset level while nothing was above it; then an
    instance of the same identity is made and its level set in the root. The parent keeps its
    price, but a fresh computation below it (a plain child) imports the new level: so must a
    scenario, both one that took the old price before the set and one made after it."""
    import vorn

    name = f"kept{next(_serial)}"
    with vorn.root(on_graph=True) as root:
        graph = base()
        with graph:
            market = ShMarket(name=name)
            item = made(ShInstrument, f"{name}i", market=market, size=2.0)
            book = made(ShBook, f"{name}b", items=[item])
            assert book.total == pytest.approx(2.0)
        early = scenario(graph)
        with early:
            assert book.total == pytest.approx(2.0)  # taken from the parent
        with root:
            ShMarket(name=name).level = 50.0  # a first object cache in the root, set there
        with plain_child(graph):  # what a fresh computation below the parent gives
            assert (market.level, item.price, book.total) == (50.0, 100.0, pytest.approx(1.0))
        later = scenario(graph)
        for scen in (early, later):
            with scen:
                assert (book.total, item.price, market.level) == (pytest.approx(1.0), 100.0, 50.0)
        with graph:  # the parent keeps what it computed
            assert (market.level, item.price, book.total) == (100.0, 200.0, pytest.approx(2.0))
        with root:
            ShMarket(name=name).invalidate_value("level")  # unset above: the default again
        with plain_child(graph):
            assert item.price == 200.0
        with later:
            assert item.price == 200.0


def test_a_set_two_levels_up_reaches_what_the_scenario_computed_itself():
    """The scenario's parent holds nothing of the object, so the scenario computed the price from
    its own level node; a set in the cache above the parent invalidates that node, and the next
    read imports the set value while the price that reads it is being computed."""
    name = f"two{next(_serial)}"
    top = base()
    with top:
        market = ShMarket(name=name)
        item = made(ShInstrument, f"{name}i", market=market, size=2.0)
    parent = plain_child(top)
    scen = scenario(parent)
    with scen:
        assert item.price == 200.0
    with top:
        market.level = 50.0
    with scen:
        assert item.price == 100.0


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((0, -1, -1, False, False), {"share_values": True}),  # off graph
        ((1, -1, -1, True, False), {"share_values": True}),  # no cache of its own
    ],
)
def test_sharing_needs_an_on_graph_child_cache(args, kwargs):
    with base():
        with pytest.raises(ValueError, match="share_values needs an on-graph processor"):
            BTP.create(*args, **kwargs)


def test_share_values_is_keyword_only():
    with base():
        with pytest.raises(TypeError):
            BTP.create(1, -1, -1, False, False, True)


# ---- random graphs against a fresh computation -------------------------------------------------

GRAPH: dict[str, tuple[int, tuple[str, ...]]] = {}  # name -> (salt, names read); no reads: an input


class ShCell(Traitable):
    name: str = trait(ID)
    v: int = trait()

    def v_get(self):
        salt, reads = GRAPH[self.name]
        return combine(salt, [CELLS[r].v for r in reads])


CELLS: dict[str, ShCell] = {}
COMPUTE = object()  # a key invalidated at a level: its getter decides there


def combine(salt: int, values: list[int]) -> int:
    total = salt
    for i, v in enumerate(values):
        total = (total * 31 + v * (i + 3)) % 1_000_003
    return total


# The caches of the random test: the parent (0), a scenario below it (1), a scenario below that
# (2) and a sibling scenario below the parent (3); each level's chain of caches, from the root.
CHAINS = {0: (0,), 1: (0, 1), 2: (0, 1, 2), 3: (0, 3)}


def fresh(name: str, level: int, changes: list[dict]) -> int:
    """The value of `name` seen at `level`, computed from nothing but the changes along its chain."""
    for lv in reversed(CHAINS[level]):
        if name in changes[lv]:
            v = changes[lv][name]
            if v is COMPUTE:
                break
            return v
    salt, reads = GRAPH[name]
    return combine(salt, [fresh(r, level, changes) for r in reads])


def invalidated(name: str, level: int, changes: list[dict]) -> None:
    """An invalidation at `level`: over a value set there or above, the getter decides from now on."""
    mine = changes[level].get(name)
    if level == 0:
        changes[0].pop(name, None)
        return
    if mine is COMPUTE:
        return
    hides = mine is not None
    for lv in reversed(CHAINS[level][:-1]):
        if hides or name in changes[lv]:
            hides = hides or changes[lv][name] is not COMPUTE
            break
    if hides:
        changes[level][name] = COMPUTE
    else:
        changes[level].pop(name, None)


def exported(level: int, changes: list[dict]) -> None:
    """export_nodes at `level`: its set values become set values of its parent."""
    parent = CHAINS[level][-2]
    changes[parent].update({k: v for k, v in changes[level].items() if v is not COMPUTE})


@st.composite
def graph_specs(draw):
    """Cells c0..cN, each with a salt and up to three cells before it that its getter reads."""
    n = draw(st.integers(3, 10))
    graph = {}
    for i in range(n):
        reads = () if i == 0 else tuple(draw(st.lists(st.integers(0, i - 1), max_size=3, unique=True)))
        graph[f"c{i}"] = (i + 1, tuple(f"c{r}" for r in reads))
    return graph


@st.composite
def random_graphs(draw):
    graph = draw(graph_specs())
    names = list(graph)
    level = st.integers(0, 3)
    op = st.one_of(
        st.tuples(st.just("read"), level, st.sampled_from(names)),
        st.tuples(st.just("read"), level, st.sampled_from(names)),
        st.tuples(st.just("set"), level, st.sampled_from(names), st.integers(0, 50)),
        st.tuples(st.just("invalidate"), level, st.sampled_from(names)),
        st.tuples(st.just("export"), st.integers(1, 3), st.sampled_from(names)),
    )
    ops = draw(st.lists(op, min_size=1, max_size=40))
    return graph, ops


_graph_serial = itertools.count()


def made_graph(graph_spec: dict, prefix: str):
    """The drawn graph's cells, their names prefixed, made in a new base cache (returned)."""
    GRAPH.clear()
    GRAPH.update({prefix + n: (salt, tuple(prefix + r for r in reads)) for n, (salt, reads) in graph_spec.items()})
    graph = base()
    with graph:
        CELLS.clear()
        CELLS.update({n: ShCell(name=n) for n in GRAPH})
    return graph


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(random_graphs())
def test_random_graphs_match_a_fresh_computation(case):
    """Reads, sets, invalidations and exports in random order in a parent, a scenario, a nested
    scenario and a sibling scenario: every value read equals a fresh computation."""
    graph_spec, ops = case
    prefix = f"g{next(_graph_serial)}."
    parent = made_graph(graph_spec, prefix)
    middle = scenario(parent)
    levels = [parent, middle, scenario(middle), scenario(parent)]
    changes: list[dict] = [{}, {}, {}, {}]
    for op in ops:
        kind, level, name = op[0], op[1], prefix + op[2]
        with levels[level]:
            if kind == "read":
                assert CELLS[name].v == fresh(name, level, changes), (op, changes)
            elif kind == "set":
                CELLS[name].v = op[3]
                changes[level][name] = op[3]
            elif kind == "invalidate":
                CELLS[name].invalidate_value("v")
                invalidated(name, level, changes)
            else:
                levels[level].export_nodes()
                exported(level, changes)
    for level, proc in enumerate(levels):
        with proc:
            for name in GRAPH:
                assert CELLS[name].v == fresh(name, level, changes), (name, level, changes)


# Caches of the test below: a plain cache (0), a plain child of it (1), a scenario below that (2)
# and a scenario below the scenario (3). Sets and invalidations in the two plain caches are what
# scenarios below must follow as a fresh computation would, even where the plain child keeps values
# it computed before.
ABOVE_OPS = st.one_of(
    st.tuples(st.just("read"), st.integers(0, 3)),
    st.tuples(st.just("read"), st.integers(0, 3)),
    st.tuples(st.just("set"), st.integers(0, 3), st.integers(0, 50)),
    st.tuples(st.just("invalidate"), st.integers(0, 1)),
)


@st.composite
def graphs_with_changes_above(draw):
    graph = draw(graph_specs())
    names = st.sampled_from(list(graph))
    ops = draw(st.lists(st.tuples(ABOVE_OPS, names), min_size=1, max_size=40))
    return graph, [(*op, name) for op, name in ops]


def fresh_below(parent, set_in: list[dict], name: str) -> int:
    """`name` read in new plain caches below `parent`, one per scenario level, holding its sets."""
    procs = []
    for sets in set_in:
        procs.append(plain_child(procs[-1] if procs else parent))
        with procs[-1]:
            for n, v in sets.items():
                CELLS[n].v = v
    with procs[-1]:
        return CELLS[name].v


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(graphs_with_changes_above())
def test_random_graphs_match_a_fresh_computation_after_changes_above_the_parent(case):
    """The parent of the scenarios is a plain child cache, which keeps the values it computed when
    the same keys change in its own parent: the scenarios still read what new caches below the
    parent, holding the scenarios' sets, compute."""
    graph_spec, ops = case
    prefix = f"a{next(_graph_serial)}."
    top = made_graph(graph_spec, prefix)
    parent = plain_child(top)
    middle = scenario(parent)
    levels = [top, parent, middle, scenario(middle)]
    sets: list[dict] = [{}, {}]  # the sets of the two scenarios

    def check(level: int, name: str) -> None:
        with levels[level]:
            got = CELLS[name].v
        if level >= 2:
            assert got == fresh_below(parent, sets[: level - 1], name), (level, name, ops)

    for op in ops:
        kind, level, name = op[0], op[1], prefix + op[-1]
        if kind == "read":
            check(level, name)
            continue
        with levels[level]:
            if kind == "set":
                CELLS[name].v = op[2]
                if level >= 2:
                    sets[level - 2][name] = op[2]
            else:
                CELLS[name].invalidate_value("v")
    for level in (2, 3):
        for name in GRAPH:
            check(level, name)
