"""An input read by many consumers: every change reaches each of them, and only while they read it.

A consumer recomputed after a change links to its inputs again; for an input with many consumers
the link it already had is kept rather than searched for. These tests change the input over and
over, with consumers that read it once, twice, or stop reading it, on both sides of the size at
which the link is kept, and compare every value and every getter run with what must happen.
"""

from __future__ import annotations

import pytest

import vorn
from vorn import Traitable, trait

RUNS: list[int] = []


class Source(Traitable):
    x: int = 0
    other: int = 100


class Reader(Traitable):
    """w reads src.x (twice when `twice`), or src.other instead once `leave` is set."""

    src: object = None
    index: int = 0
    twice: bool = False
    leave: bool = False
    w: int = trait()

    def w_get(self):
        RUNS.append(self.index)
        if self.leave:
            return self.src.other
        if self.twice:
            return self.src.x + self.src.x
        return self.src.x + self.index


@pytest.fixture
def on_graph():
    with vorn.graph(new_cache=True):
        RUNS.clear()
        yield


def readers(src: Source, n: int) -> list[Reader]:
    made = []
    for i in range(n):
        r = Reader()
        r.src, r.index, r.twice = src, i, i % 3 == 0
        made.append(r)
    return made


def expected(r: Reader, src: Source) -> int:
    if r.leave:
        return src.other
    return 2 * src.x if r.twice else src.x + r.index


@pytest.mark.parametrize("n", [3, 16, 17, 40, 300])
def test_every_change_reaches_every_consumer(on_graph, n):
    src = Source()
    rs = readers(src, n)
    for value in range(1, 6):
        src.x = value
        RUNS.clear()
        assert [r.w for r in rs] == [expected(r, src) for r in rs]
        assert sorted(RUNS) == list(range(n))  # each consumer ran once, none was missed
        RUNS.clear()
        assert [r.w for r in rs] == [expected(r, src) for r in rs]
        assert RUNS == []  # cached until the next change


@pytest.mark.parametrize("n", [5, 40])
def test_a_consumer_that_stops_reading_the_input_is_no_longer_reached(on_graph, n):
    src = Source()
    rs = readers(src, n)
    [r.w for r in rs]
    for r in rs[::2]:
        r.leave = True  # from now on they read src.other only
    [r.w for r in rs]
    for value in (7, 8, 9):
        src.x = value
        RUNS.clear()
        assert [r.w for r in rs] == [expected(r, src) for r in rs]
        assert sorted(RUNS) == [r.index for r in rs[1::2]]  # those that left run no more
    src.other = 5
    RUNS.clear()
    assert [r.w for r in rs] == [expected(r, src) for r in rs]
    assert sorted(RUNS) == [r.index for r in rs[::2]]


def test_consumers_recomputed_in_any_order_stay_linked(on_graph):
    src = Source()
    rs = readers(src, 60)
    [r.w for r in rs]
    order = rs[::-1][::2] + rs[::2]  # reversed and interleaved, some not read at all
    for value in (3, 4):
        src.x = value
        RUNS.clear()
        assert [r.w for r in order] == [expected(r, src) for r in order]
    src.x = 11
    RUNS.clear()
    assert [r.w for r in rs] == [expected(r, src) for r in rs]
    assert sorted(RUNS) == list(range(60))


def test_a_scenario_over_a_fanned_out_input_keeps_the_base_links(on_graph):
    src = Source()
    rs = readers(src, 30)
    [r.w for r in rs]
    with vorn.scenario():
        src.x = 50
        assert [r.w for r in rs] == [expected(r, src) for r in rs]
    src.x = 2
    RUNS.clear()
    assert [r.w for r in rs] == [expected(r, src) for r in rs]
    assert sorted(RUNS) == list(range(30))
