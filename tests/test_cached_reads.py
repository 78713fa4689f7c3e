"""A cached attribute read takes a short path when the value is valid (the descriptor remembers
the node it found last). It must give what the general read gives after every set,
invalidation, scope change, cache clear and object turnover, and still link a value read by a
getter to that getter."""

from __future__ import annotations

import gc
import threading
from collections import Counter

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pyvorn_kernel as k
import vorn
from vorn import Traitable, trait

RUNS: Counter = Counter()


class Cell(Traitable):
    a: int = 1
    b: int = trait()
    c: int = trait()

    def b_get(self):
        RUNS["b"] += 1
        return 2 * self.a

    def c_get(self):
        RUNS["c"] += 1
        return self.b + 1  # a read of a cached b inside a getter


@pytest.fixture
def cell():
    RUNS.clear()
    with vorn.graph(new_cache=True):
        yield Cell()


def test_a_cached_read_follows_sets_and_invalidations(cell):
    assert (cell.b, cell.b, RUNS["b"]) == (2, 2, 1)
    cell.a = 5
    assert (cell.b, cell.b, RUNS["b"]) == (10, 10, 2)
    del cell.b
    assert (cell.b, RUNS["b"]) == (10, 3)
    cell.b = 7  # a derived value set by hand is read back as set
    assert (cell.b, cell.get_value("b")) == (7, 7)


def test_a_getter_reading_a_cached_value_depends_on_it(cell):
    assert cell.b == 2  # b is cached and valid before c's getter reads it
    assert cell.c == 3
    cell.a = 4
    assert (cell.c, RUNS["c"]) == (9, 2)


def test_a_cached_read_sees_the_value_of_each_scope(cell):
    assert cell.b == 2
    for share in (True, False):
        with vorn.scenario(share_values=share):
            assert cell.b == 2
            cell.a = 3
            assert (cell.b, cell.c) == (6, 7)
            with vorn.scenario(share_values=share):
                assert cell.b == 6
                cell.a = 4
                assert cell.b == 8
            assert cell.b == 6
        assert (cell.b, cell.c) == (2, 3)
    runs = RUNS["b"]
    with vorn.off_graph():
        assert (cell.b, cell.b) == (2, 2)
    assert RUNS["b"] == runs + 2  # off the graph every read runs the getter
    assert cell.b == 2 and RUNS["b"] == runs + 2


def test_one_descriptor_reading_many_objects_that_come_and_go(cell):
    for i in range(300):  # dropped objects free their caches: new ones may take their addresses
        o = Cell()
        o.a = i
        assert (o.b, cell.b, o.b) == (2 * i, 2, 2 * i)
        del o
        if i % 50 == 0:
            gc.collect()
    keep = [Cell() for _ in range(20)]
    for i, o in enumerate(keep):
        o.a = i
    for _ in range(3):
        assert [o.b for o in keep] == [2 * i for i in range(20)]


def test_a_cached_read_after_the_default_cache_is_cleared_fails_like_the_general_read():
    o = Cell()
    with vorn.graph():  # a child of the default cache
        assert (o.b, o.b) == (2, 2)
        k.XCache.clear()  # o's origin is gone: its cache and nodes with it
        for read in (lambda: o.b, lambda: o.get_value("b")):
            with pytest.raises(RuntimeError, match="origin cache is not reachable"):
                read()


def test_threads_each_read_their_own_scope():
    cell = Cell()  # in the default cache, which every thread's processor reaches
    assert cell.b == 2
    seen: list[tuple[int, int]] = []
    errors: list[BaseException] = []

    def worker(value):
        try:
            with vorn.scenario():
                cell.a = value
                for _ in range(200):
                    seen.append((value, cell.b))
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(v,)) for v in (10, 20)]
    for t in threads:
        t.start()
    for _ in range(200):
        assert cell.b == 2
    for t in threads:
        t.join()
    assert not errors
    assert all(b == 2 * value for value, b in seen)
    assert cell.b == 2


# ---- random stories against a model of what each scope holds ---------------------------------

OPS = st.lists(
    st.one_of(
        st.tuples(st.just("read"), st.integers(0, 2), st.sampled_from("bc")),
        st.tuples(st.just("set"), st.integers(0, 2), st.integers(-5, 5)),
        st.tuples(st.just("del"), st.integers(0, 2), st.sampled_from("bc")),
        st.tuples(st.just("enter"), st.sampled_from(["share", "plain", "graph"]), st.just(0)),
        st.tuples(st.just("leave"), st.just(0), st.just(0)),
    ),
    max_size=40,
)


@settings(max_examples=150, deadline=None)
@given(ops=OPS)
def test_random_stories_read_what_the_scopes_hold(ops):
    levels: list[dict[int, int]] = [{}]  # the inputs set at each scope level
    scopes: list[object] = []

    def expected_a(i):
        for level in reversed(levels):
            if i in level:
                return level[i]
        return 1

    with vorn.graph(new_cache=True):
        objs = [Cell() for _ in range(3)]
        try:
            for op, x, y in ops:
                if op == "read":
                    a = expected_a(x)
                    want = 2 * a if y == "b" else 2 * a + 1
                    assert getattr(objs[x], y) == want == objs[x].get_value(y)
                elif op == "set":
                    objs[x].a = y
                    levels[-1][x] = y
                elif op == "del":
                    delattr(objs[x], y)
                elif op == "enter":
                    # "graph": another processor over the same cache; a scenario: a child cache
                    same_cache = x == "graph"
                    scope = vorn.graph() if same_cache else vorn.scenario(share_values=x == "share")
                    scope.__enter__()
                    scopes.append((scope, same_cache))
                    if not same_cache:
                        levels.append({})
                elif scopes:
                    scope, same_cache = scopes.pop()
                    scope.__exit__(None, None, None)
                    if not same_cache:
                        levels.pop()
        finally:
            while scopes:
                scopes.pop()[0].__exit__(None, None, None)
