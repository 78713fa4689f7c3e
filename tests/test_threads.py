"""Threads: concurrent readers and writers, in their own processors or sharing one, get correct
results without crash or deadlock, and what short-lived threads leave behind is released."""

from __future__ import annotations

import gc
import sys
import threading
import time
import weakref

import pytest

import pyvorn_kernel as k
import vorn
from engine_support import BTP, addr, native
from test_leaks import RSS_SLACK, SANITIZED, rss
from vorn import ID, Traitable, trait

pytestmark = pytest.mark.slow

ext = native()

THREADS = 8
RUN_SECONDS = 3.0
JOIN_TIMEOUT = 60.0


class Node(Traitable):
    key: str = trait(ID)
    n: int = 1
    twice: int = trait()
    total: int = trait()

    def twice_get(self):
        return 2 * self.n

    def total_get(self):
        return self.twice + self.n


class Pair(Traitable):
    """Reads a shared object: a private value computed from a shared one."""

    key: str = trait(ID)
    base = trait()
    k: int = 1
    sum: int = trait()

    def sum_get(self):
        return self.base.total + self.k


@pytest.fixture
def fast_switching():
    """Switch threads far more often than by default, so that they interleave inside kernel calls."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def run_all(targets):
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    for t in threads:
        t.start()
    deadline = time.monotonic() + JOIN_TIMEOUT
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "threads still running: deadlock"


def test_threads_read_set_and_invalidate_concurrently(fast_switching):
    shared = [Node(key=f"s{i}") for i in range(4)]
    for s in shared:
        assert s.total == 3  # computed once in the default cache, then only read
    counts = [0] * THREADS
    errors: list = []
    stop = time.monotonic() + RUN_SECONDS

    def worker(t):
        try:
            private = [Node(key=f"p{t}-{i}") for i in range(3)]
            pairs = [Pair(key=f"q{t}-{i}") for i in range(4)]
            for pair, s in zip(pairs, shared):
                pair.base = s
            ops = 0
            i = 0
            while time.monotonic() < stop:
                i += 1
                value = t * 1000 + i % 997
                with BTP.create(1, -1, -1, False, False):  # a what-if cache of this thread's own
                    s = shared[i % 4]
                    s.n = value
                    assert s.twice == 2 * value and s.total == 3 * value
                    pair = pairs[i % 4]
                    pair.k = t
                    assert pair.sum == 3 * value + t
                    s.invalidate_value("twice")
                    assert not s.is_valid("twice") and s.total == 3 * value
                    ops += 9
                p = private[i % 3]
                p.n = value
                assert (p.twice, p.total) == (2 * value, 3 * value)
                p.invalidate_value("total")
                assert p.total == 3 * value
                assert shared[(i + 1) % 4].total == 3  # untouched by the what-if caches
                ops += 6
            counts[t] = ops
        except BaseException as e:  # noqa: BLE001 - reported on the main thread
            errors.append((t, repr(e)))

    run_all([lambda t=t: worker(t) for t in range(THREADS)])
    assert errors == []
    print(f"\n[threads] {THREADS} threads, {RUN_SECONDS:.0f} s: {sum(counts)} operations {counts}")
    assert all(c > 0 for c in counts)
    assert [s.total for s in shared] == [3] * 4


def test_threads_on_shared_objects_in_the_default_cache(fast_switching):
    """Every thread sets its own objects and reads shared ones, all in the default cache."""
    shared = Node(key="common")
    errors: list = []
    counts = [0] * THREADS
    stop = time.monotonic() + RUN_SECONDS / 2

    def worker(t):
        try:
            mine = Node(key=f"own{t}")
            pair = Pair(key=f"pair{t}")
            pair.base = mine
            i = 0
            while time.monotonic() < stop:
                i += 1
                mine.n = i
                assert pair.sum == 3 * i + 1
                assert shared.total == 3
                del mine.total
                counts[t] += 4
        except BaseException as e:  # noqa: BLE001
            errors.append((t, repr(e)))

    run_all([lambda t=t: worker(t) for t in range(THREADS)])
    assert errors == []
    print(f"\n[threads] default cache: {sum(counts)} operations {counts}")
    assert all(c > 0 for c in counts)


def settle():
    """What ended threads leave is released on the main thread by a pending call between bytecodes."""
    for _ in range(5):
        time.sleep(0.01)
        gc.collect()


def test_short_lived_threads_leave_nothing_behind():
    seen: list = []

    def work(i):
        default = BTP.current()
        p = BTP.create(1, -1, -1, False, False)
        p.begin_using()
        obj = Node(key=f"t{i % 50}")
        obj.n = i
        assert obj.total == 3 * i
        left_open = i % 2 == 0  # half of them end with their processor still entered
        if not left_open:
            p.end_using()
        seen.append((weakref.ref(default), weakref.ref(p), addr(p.cache())))

    def batch(first, count, width=10):
        for start in range(first, first + count, width):
            run_all([lambda i=i: work(i) for i in range(start, start + width)])
        settle()

    batch(0, 100)  # warm-up
    before = rss()
    batch(100, 900)
    after = rss()
    print(f"\n[threads] 1000 short-lived threads: RSS {before / 2**20:.1f} MiB -> {after / 2**20:.1f} MiB")
    assert SANITIZED or after - before < RSS_SLACK
    assert len(seen) == 1000
    assert [i for i, (d, p, _) in enumerate(seen) if d() is not None or p() is not None] == []
    assert not any(ext.cache_alive(c) for _, _, c in seen)


# ---- threads sharing one processor ----------------------------------------------------------------

def slow():
    """Lets other threads run in the middle of a getter (any Python code may)."""
    time.sleep(0)


class Market(Traitable):
    name: str = trait(ID)
    rate: float = 1.0
    spread: float = 0.5
    level: float = trait()
    curve: float = trait()

    def level_get(self):
        slow()
        return self.rate * 100 + self.spread

    def curve_get(self):
        slow()
        return self.level * 2 + self.rate


class Position(Traitable):
    name: str = trait(ID)
    market = trait()
    qty: float = 0.0
    value: float = trait()
    risk: float = trait()

    def value_get(self):
        slow()
        return self.qty * self.market.curve

    def risk_get(self):
        return self.value + self.market.level * self.qty


def markets(proc):
    with proc:
        made = [Market(name=f"m{j}") for j in range(4)]
        for j, m in enumerate(made):
            m.rate = 1.0 + j
    return made


def shared_processor_work(t, proc, shared, iterations=150):
    """Reads of shared values not yet computed, sets of the thread's own positions, invalidations
    of shared values, and sets of shared inputs to the value they have, all under `proc`."""
    results = []
    with proc:
        own = [Position(name=f"p{t}-{j}") for j in range(4)]
        for p, m in zip(own, shared):
            p.market = m
        for i in range(iterations):
            m = shared[(i + t) % 4]
            results.append(m.curve)
            p = own[i % 4]
            p.qty = t * 10 + i
            results.append(p.risk)
            if i % 3 == t % 3:
                m.invalidate_value("level")
            if i % 5 == t % 5:
                m.rate = m.rate  # the same value: everything computed from it is computed again
    return results


def test_threads_sharing_one_processor_get_the_single_threaded_results(fast_switching):
    expected_proc = BTP.create(1, -1, -1, False, False)
    expected_markets = markets(expected_proc)
    expected = [shared_processor_work(t, expected_proc, expected_markets) for t in range(THREADS)]

    proc = BTP.create(1, -1, -1, False, False)
    shared = markets(proc)
    results: list = [None] * THREADS
    errors: list = []

    def worker(t):
        try:
            results[t] = shared_processor_work(t, proc, shared)
        except BaseException as e:  # noqa: BLE001 - reported on the main thread
            errors.append((t, repr(e)))

    run_all([lambda t=t: worker(t) for t in range(THREADS)])
    assert errors == []
    assert results == expected
    with proc:  # nothing stays marked as computing, nothing stale stays cached
        assert ext.exec_stack_size(proc) == 0
        for j, m in enumerate(shared):
            assert (m.level, m.curve) == ((1 + j) * 100 + 0.5, ((1 + j) * 100 + 0.5) * 2 + 1 + j)
            m.rate = 10.0
            assert (m.level, m.curve) == (1000.5, 2011.0)


def test_a_second_reader_waits_for_the_value_being_computed():
    """Two threads read a value that is not computed yet under one processor: its getter runs once
    and both get its value (no "own parent" error, no second computation)."""
    calls = []
    inside = threading.Event()

    class Slow(Traitable):
        name: str = trait(ID)
        v: int = trait()

        def v_get(self):
            calls.append(threading.get_ident())
            inside.set()
            time.sleep(0.2)  # the other reader arrives meanwhile
            return 42

    proc = BTP.create(1, -1, -1, False, False)
    with proc:
        obj = Slow(name="s")
    got: list = []

    def first():
        with proc:
            got.append(obj.v)

    def second():
        inside.wait()
        with proc:
            got.append(obj.v)

    run_all([first, second])
    assert got == [42, 42] and len(calls) == 1


def test_a_cycle_across_threads_is_reported_to_both_threads():
    """a.x (thread A) reads b.y, whose getter runs on thread B and reads a.x: waiting would never
    end, so each thread gets a cycle error; with the cycle broken both values compute."""
    a_inside, b_inside = threading.Event(), threading.Event()
    closed = [True]

    class Cross(Traitable):
        name: str = trait(ID)
        x: int = trait()
        y: int = trait()

        def x_get(self):
            a_inside.set()
            b_inside.wait(5)
            return B.y + 1 if closed[0] else 1

        def y_get(self):
            b_inside.set()
            a_inside.wait(5)
            return A.x + 1

    proc = BTP.create(1, -1, -1, False, False)
    with proc:
        A, B = Cross(name="a"), Cross(name="b")
    outcome: dict = {}

    def read(name, get):
        try:
            with proc:
                outcome[name] = get()
        except vorn.CycleError as e:
            outcome[name] = str(e)

    run_all([lambda: read("a", lambda: A.x), lambda: read("b", lambda: B.y)])
    assert len(outcome) == 2
    for text in outcome.values():
        assert text.startswith("cycle: ") and "Cross/a.x -> " in text and "Cross/b.y" in text
    closed[0] = False
    with proc:
        del A.x, B.y
        assert (A.x, B.y) == (1, 2)
        assert ext.exec_stack_size(proc) == 0
