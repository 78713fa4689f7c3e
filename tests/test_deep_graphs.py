"""Deep graphs after a change: a value deep in a thread's stack brings the stale values it was
computed from up to date bottom-up before its getter runs, so that re-evaluating a long chain
that was evaluated before needs no deep recursion. Results (values, getter runs, errors) are
those of the plain re-evaluation."""

from __future__ import annotations

import random
import sys
import threading
from collections import Counter

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vorn
from vorn import EVAL_ONCE, ID, CycleError, Traitable, TraitMethodError, trait

RUNS: Counter = Counter()  # getter runs by object name
MOD = 1_000_003


class Link(Traitable):
    """One link of a chain: its total folds its weight into the total of the link below."""

    name: str = trait(ID)
    prev: object = None
    weight: int = 1
    fails: bool = False
    catches: bool = False
    total: int = trait()

    def total_get(self):
        RUNS[self.name] += 1
        if self.fails:
            raise ValueError(f"{self.name} cannot be computed")
        below = 0
        if self.prev is not None:
            try:
                below = self.prev.total
            except TraitMethodError:
                if not self.catches:
                    raise
                below = -1
        return (below * 31 + self.weight) % MOD


def linked(cls, n: int, prefix: str) -> list:
    """n objects of `cls`, each one's `prev` the one before it (the first at the bottom)."""
    links, prev = [], None
    for i in range(n):
        link = cls(name=f"{prefix}{i}")
        link.prev, prev = prev, link
        links.append(link)
    return links


def chain(n: int, prefix: str, weight=lambda i: i % 7 + 1) -> list:
    """n links, the first at the bottom."""
    links = linked(Link, n, prefix)
    for i, link in enumerate(links):
        link.weight = weight(i)
    return links


def expected_totals(weights: list) -> list:
    out, below = [], 0
    for w in weights:
        below = (below * 31 + w) % MOD
        out.append(below)
    return out


def evaluate_bottom_up(links: list) -> list:
    return [link.total for link in links]


@pytest.fixture(autouse=True)
def fresh_runs():
    RUNS.clear()
    yield


# ---- the long chain ------------------------------------------------------------------------------


@pytest.mark.slow  # about 5 s: 200,000 objects
def test_a_100000_link_chain_is_re_evaluated_from_the_top_after_a_change_at_the_bottom():
    n = 100_000
    assert sys.getrecursionlimit() <= 10_000  # no raised limit helps here
    with vorn.graph(new_cache=True):
        links = chain(n, "c")
        evaluate_bottom_up(links)
        links[0].weight = 100
        RUNS.clear()
        top = links[-1].total
        assert sum(RUNS.values()) == n and max(RUNS.values()) == 1
        after = evaluate_bottom_up(links)
        assert sum(RUNS.values()) == n  # nothing ran twice, nothing is stale
        links[n // 2].weight = 50  # the upper half changes
        RUNS.clear()
        top_half = links[-1].total
        assert sum(RUNS.values()) == n - n // 2
    with vorn.graph(new_cache=True):  # a fresh computation of the same chain, bottom-up
        fresh = chain(n, "f", weight=lambda i: 100 if i == 0 else i % 7 + 1)
        assert evaluate_bottom_up(fresh) == after and after[-1] == top
        fresh[n // 2].weight = 50
        assert evaluate_bottom_up(fresh)[-1] == top_half


def test_the_refresh_does_not_recurse_natively():
    """Re-read on a thread with a small native stack (2 MiB, room for the getters above the refresh
    even in a sanitizer build): 30,000 stale links would not fit in it if any step of the refresh
    took native stack per link."""
    n = 30_000
    with vorn.graph(new_cache=True) as g:
        links = chain(n, "n")
        evaluate_bottom_up(links)
        links[0].weight = 8
    got: list = []
    old = threading.stack_size(2 << 20)
    try:

        def read():
            with g:
                got.append(links[-1].total)

        t = threading.Thread(target=read)
        t.start()
        t.join(120)
    finally:
        threading.stack_size(old)
    assert got == [expected_totals([8] + [i % 7 + 1 for i in range(1, n)])[-1]]


class Series(Traitable):
    """A chain over arguments of one object: value(n) reads value(n - 1)."""

    name: str = trait(ID)
    start: int = 1
    value: int = trait()

    def value_get(self, n):
        RUNS[n] += 1
        below = self.start if n == 0 else self.get_value_with_args("value", n - 1)
        return (below * 31 + n) % MOD


def test_a_chain_over_arguments_is_re_evaluated_from_the_top():
    n = 20_000
    with vorn.graph(new_cache=True):
        s = Series(name="s")
        before = [s.get_value_with_args("value", i) for i in range(n)]
        s.start = 2
        RUNS.clear()
        top = s.get_value_with_args("value", n - 1)
        assert sum(RUNS.values()) == n and max(RUNS.values()) == 1
        assert top != before[-1]
    with vorn.graph(new_cache=True):
        fresh = Series(name="s")
        fresh.start = 2
        assert [fresh.get_value_with_args("value", i) for i in range(n)][-1] == top


# ---- random graphs against the plain evaluation ------------------------------------------------


class Cell(Traitable):
    """A node of a random graph: its value folds the values of `inputs` into its own base."""

    name: str = trait(ID)
    inputs: object = ()
    base: int = 0
    value: int = trait()

    def value_get(self):
        RUNS[self.name] += 1
        acc = self.base
        for cell in self.inputs:
            acc = (acc * 7 + cell.value) % MOD
        return acc


def reference(inputs: list, bases: list) -> list:
    values: list = []
    for i, ins in enumerate(inputs):
        acc = bases[i]
        for j in ins:
            acc = (acc * 7 + values[j]) % MOD
        values.append(acc)
    return values


def upstream(inputs: list, start: int) -> set:
    seen, todo = set(), [start]
    while todo:
        i = todo.pop()
        if i not in seen:
            seen.add(i)
            todo.extend(inputs[i])
    return seen


@st.composite
def deep_graphs(draw):
    """A graph deeper than the refresh depth: every cell reads the one before it and up to two
    random earlier ones; then some bases change and some cells are read, in random order."""
    n = draw(st.integers(100, 220))
    rnd = random.Random(draw(st.integers(0, 2**32 - 1)))
    inputs = [[]] + [sorted({i - 1, *rnd.sample(range(i), min(i, rnd.randint(0, 2)))}) for i in range(1, n)]
    changes = [(rnd.randrange(n), rnd.randint(1, 50)) for _ in range(rnd.randint(1, 4))]
    reads = [rnd.randrange(n) for _ in range(rnd.randint(1, 4))] + [n - 1]
    return inputs, changes, reads


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(deep_graphs())
def test_random_deep_graphs_give_the_values_and_getter_runs_of_a_fresh_computation(case):
    inputs, changes, reads = case
    n = len(inputs)
    bases = [i % 5 for i in range(n)]
    with vorn.graph(new_cache=True):
        cells = [Cell(name=f"g{i}") for i in range(n)]
        for i, cell in enumerate(cells):
            cell.inputs, cell.base = tuple(cells[j] for j in inputs[i]), bases[i]
        evaluate = [c.value for c in cells]  # bottom-up, as a model is usually built
        assert evaluate == reference(inputs, bases)
        stale: set = set()
        for i, base in changes:
            cells[i].base = bases[i] = base
            stale |= {j for j in range(n) if i in upstream(inputs, j)}
        RUNS.clear()
        got = [cells[i].value for i in reads]
        want = reference(inputs, bases)
        assert got == [want[i] for i in reads]
        # the plain evaluation runs each stale getter below a read value once, and nothing else
        due = set().union(*(upstream(inputs, i) for i in reads)) & stale
        assert Counter({f"g{i}": 1 for i in due}) == RUNS
        assert [c.value for c in cells] == want


# ---- getters that change what they read ----------------------------------------------------------


class Switch(Traitable):
    """Reads `below` normally, `other` when switched: a getter whose inputs change."""

    name: str = trait(ID)
    below: object = None
    other: object = None
    switched: bool = False
    offset: int = 1
    value: int = trait()

    def value_get(self):
        RUNS[self.name] += 1
        source = self.other if self.switched else self.below
        return (0 if source is None else source.value) + self.offset


def test_a_getter_that_reads_other_inputs_after_the_change_gets_them_recorded():
    with vorn.graph(new_cache=True):
        side = [Switch(name=f"side{i}") for i in range(10)]
        for low, high in zip(side, side[1:]):
            high.below = low
        main = [Switch(name=f"main{i}") for i in range(3000)]
        for low, high in zip(main, main[1:]):
            high.below = low
        main[1500].other = side[-1]
        assert [m.value for m in main][-1] == 3000
        main[0].switched = True  # main0 reads nothing different (other is None): still stale
        main[1500].switched = True  # reads the side chain now; the old inputs are not read
        RUNS.clear()
        assert main[-1].value == 10 + 1500
        # the plain evaluation would run main1500..top and the side chain; the refresh may also
        # bring main0..main1499 up to date (they were inputs), each at most once
        assert all(RUNS[f"main{i}"] == 1 for i in range(1500, 3000))
        assert all(RUNS[f"side{i}"] == 1 for i in range(10)) and max(RUNS.values()) == 1
        side[0].offset = 0  # the new input is followed: the change reaches the top
        assert main[-1].value == 10 + 1500 - 1
        main[1500].switched = False
        assert main[-1].value == 3000


# ---- EVAL_ONCE, cycles, errors -------------------------------------------------------------------


class OnceLink(Traitable):
    """A chain through an EVAL_ONCE value on every link: computed once, never again."""

    name: str = trait(ID)
    prev: object = None
    weight: int = 1
    once: int = trait(EVAL_ONCE)
    total: int = trait()

    def once_get(self):
        RUNS["once"] += 1
        return len(self.name)

    def total_get(self):
        RUNS["total"] += 1
        below = 0 if self.prev is None else self.prev.total
        return (below + self.weight + self.once) % MOD


def test_eval_once_values_in_a_deep_chain_are_not_computed_again():
    n = 5000
    with vorn.graph(new_cache=True):
        links = linked(OnceLink, n, "o")
        before = [link.total for link in links]
        assert Counter(once=n, total=n) == RUNS
        links[0].weight = 2
        RUNS.clear()
        assert links[-1].total == before[-1] + 1
        assert Counter(total=n) == RUNS


class Ring(Traitable):
    """A chain whose bottom reads the top once `closed`: a cycle made after evaluation."""

    name: str = trait(ID)
    prev: object = None
    top: object = None
    closed: bool = False
    value: int = trait()

    def value_get(self):
        if self.closed:
            return self.top.value + 1
        return 0 if self.prev is None else self.prev.value + 1


def test_a_cycle_made_after_the_evaluation_raises_the_cycle_error():
    n = 3000
    with vorn.graph(new_cache=True):
        ring = linked(Ring, n, "r")
        assert [r.value for r in ring][-1] == n - 1
        ring[0].top = ring[-1]
        ring[0].closed = True
        with pytest.raises(CycleError, match="cycle: "):
            ring[-1].value
        with pytest.raises(CycleError):  # still a cycle, reported again
            ring[-1].value
        ring[0].closed = False
        assert ring[-1].value == n - 1


@pytest.mark.parametrize(
    "fail_at, catch_at",
    [(2900, None), (1000, 1001), (2900, 2950)],
    ids=["raised to the reader", "caught deep below", "caught near the top"],
)
def test_an_error_in_a_refreshed_input_reaches_the_getters_above_it_as_in_the_plain_evaluation(fail_at, catch_at):
    n = 3000
    weights = [i % 7 + 1 for i in range(n)]
    with vorn.graph(new_cache=True):
        links = chain(n, "e")
        evaluate_bottom_up(links)
        links[fail_at].fails = True
        if catch_at is not None:
            links[catch_at].catches = True
        RUNS.clear()
        if catch_at is None:
            with pytest.raises(TraitMethodError, match=f"e{fail_at} cannot be computed"):
                links[-1].total
            assert not links[-1].is_valid("total") and links[fail_at - 1].is_valid("total")
        else:
            below = -1
            for w in weights[catch_at:]:
                below = (below * 31 + w) % MOD
            assert links[-1].total == below
        # every getter from the failing one up started once, as without the refresh
        assert Counter({f"e{i}": 1 for i in range(fail_at, n)}) == RUNS
        links[fail_at].fails = False
        links[fail_at].catches = False
        if catch_at is not None:
            links[catch_at].catches = False
        assert evaluate_bottom_up(links) == expected_totals(weights)


# ---- threads and scenarios ----------------------------------------------------------------------


def test_threads_sharing_a_processor_re_evaluate_a_deep_chain_once():
    n = 6000
    with vorn.graph(new_cache=True) as g:
        links = chain(n, "t")
        evaluate_bottom_up(links)
        links[0].weight = 9
    want = expected_totals([9] + [i % 7 + 1 for i in range(1, n)])
    got: list = []
    errors: list = []

    def reader(i):
        try:
            with g:
                got.append(links[-1 - i].total)
        except BaseException as e:
            errors.append(repr(e))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        RUNS.clear()
        threads = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    finally:
        sys.setswitchinterval(old)
    assert errors == [] and sorted(got) == sorted(want[-3:])
    assert sum(RUNS.values()) == n and max(RUNS.values()) == 1
    with g:
        assert evaluate_bottom_up(links) == want


@pytest.mark.parametrize("share_values", [True, False], ids=["sharing scenario", "plain child cache"])
def test_a_scenario_re_evaluates_a_deep_chain_its_parent_evaluated(share_values):
    n = 5000
    weights = [i % 7 + 1 for i in range(n)]
    with vorn.graph(new_cache=True):
        links = chain(n, "s")
        evaluate_bottom_up(links)
        with vorn.scenario(share_values=share_values):
            links[0].weight = 3  # the scenario's first read of the top: its parent's inputs guide it
            RUNS.clear()
            assert links[-1].total == expected_totals([3, *weights[1:]])[-1]
            assert sum(RUNS.values()) == n and max(RUNS.values()) == 1
            links[0].weight = 4  # again, now over the scenario's own values
            RUNS.clear()
            assert links[-1].total == expected_totals([4, *weights[1:]])[-1]
            assert sum(RUNS.values()) == n
            links[n - 100].weight = 0  # a change near the top: only what lies above it runs
            RUNS.clear()
            assert links[-1].total == expected_totals([4, *weights[1 : n - 100], 0, *weights[n - 99 :]])[-1]
            assert sum(RUNS.values()) == 100
        RUNS.clear()
        assert links[-1].total == expected_totals(weights)[-1]  # the parent is as it was
        assert sum(RUNS.values()) == 0
        links[0].weight = 5  # a change in the parent still works there
        assert links[-1].total == expected_totals([5, *weights[1:]])[-1]


def test_off_graph_reads_are_unaffected():
    with vorn.off_graph(new_cache=True):
        links = chain(200, "x")
        assert links[-1].total == expected_totals([i % 7 + 1 for i in range(200)])[-1]
        RUNS.clear()
        links[0].weight = 3
        assert links[-1].total == expected_totals([3] + [i % 7 + 1 for i in range(1, 200)])[-1]
        assert RUNS["x0"] == 1 and sum(RUNS.values()) == 200
