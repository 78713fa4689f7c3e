"""Leaks: a million make-and-drop cycles over the kernel's main operations leave resident memory
flat after warm-up and the reference counts of the values passed through unchanged.

Each family runs a tenth of its cycles as warm-up (caches, interned names, free lists and allocator
arenas reach their working size), then the rest; the resident set may grow by at most RSS_SLACK
over the rest. Figures are printed (visible with ``-s``).
"""

from __future__ import annotations

import datetime as dt
import gc
import os
import sys

import pytest

import pyvorn_kernel as k
from pyvorn_kernel import BCurve, BDateCurve, BNucleus
from vorn import ID, Traitable, TraitableId, trait

pytestmark = pytest.mark.slow

BTP = k.BTraitableProcessor
PAGE = os.sysconf("SC_PAGE_SIZE")
RSS_SLACK = 4 << 20  # bytes
# Under AddressSanitizer freed memory sits in quarantine, so the resident set says nothing there:
# the cycles shrink to a tenth and only the reference counts are checked.
SANITIZED = bool(os.environ.get("VORN_SANITIZED"))


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Payload:
    """A value whose references are counted: every cycle passes the same instance through."""

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return isinstance(other, Payload) and other.n == self.n

    __hash__ = None


class Temp(Traitable):
    v = trait()
    w: int = trait()

    def w_get(self):
        return 2 * (self.v.n if isinstance(self.v, Payload) else 0)


class Perm(Traitable):
    key: str = trait(ID)
    v = trait()
    n: int = 0
    twice: int = trait()

    def twice_get(self):
        return 2 * self.n


KEYS = [f"k{i}" for i in range(500)]


def measure(name, cycles, step, passed=()):
    """Runs `step(n)` for a tenth of `cycles`, then for the rest; checks growth and refcounts."""
    if SANITIZED:
        cycles //= 10
    warm = cycles // 10
    step(warm)
    gc.collect()
    before, refs = rss(), [sys.getrefcount(v) for v in passed]
    step(cycles - warm)
    gc.collect()
    after = rss()
    growth = after - before
    print(f"\n[leaks] {name}: {cycles} cycles, RSS {before / 2**20:.1f} MiB -> {after / 2**20:.1f} MiB, "
          f"growth {growth / 2**10:+.0f} KiB")
    assert SANITIZED or growth < RSS_SLACK, f"{name}: resident memory grew by {growth} bytes"
    assert [sys.getrefcount(v) for v in passed] == refs, f"{name}: reference counts changed"


# ---- objects ---------------------------------------------------------------------------------------


def test_temporary_objects():
    """Objects without an identity yet (made without initialize): their values go with them."""
    payload = Payload(3)
    bclass, no_id = Temp.s_bclass, TraitableId(None, None)

    def step(n):
        for _ in range(n):
            obj = Temp.__new__(Temp)
            k.BTraitable.__init__(obj, bclass, no_id)
            obj.v = payload
            assert obj.w == 6
            del obj

    measure("temporary objects", 150_000, step, [payload, no_id])


def test_permanent_objects():
    """Permanent objects stay in their cache by design: identities from a fixed set of keys in the
    default cache, and fresh identities in child caches that are dropped."""
    payload = Payload(1)

    def by_key(n):
        for i in range(n):
            obj = Perm(key=KEYS[i % len(KEYS)])
            obj.v = payload
            assert obj.v is payload
            del obj

    def fresh_in_child_cache(n):
        for _ in range(max(1, n // 100)):
            with BTP.create(1, -1, -1, False, False):
                for _ in range(100):
                    obj = Temp(v=payload)
                    assert obj.w == 2
                    del obj

    measure("permanent objects (keys)", 80_000, by_key, [payload])
    measure("permanent objects (fresh ids in dropped caches)", 70_000, fresh_in_child_cache, [payload])


# ---- processors with owned caches ------------------------------------------------------------------


def test_processors_with_and_begin_end():
    payload = Payload(2)
    shared = Perm(key="shared")

    def with_block(n):
        for _ in range(n):
            with BTP.create(1, -1, -1, False, False):
                shared.v = payload
                shared.n = 3
                assert shared.twice == 6

    def begin_end(n):
        for _ in range(n):
            p = BTP.create(1, 1, -1, False, False)
            p.begin_using()
            try:
                shared.v = payload
                assert shared.twice == 0
            finally:
                p.end_using()

    measure("processors (with)", 80_000, with_block, [payload])
    measure("processors (begin/end_using)", 80_000, begin_end, [payload])
    assert shared.v is not payload


# ---- graph -----------------------------------------------------------------------------------------


def test_graph_set_read_invalidate():
    payloads = [Payload(i) for i in range(4)]
    objs = [Perm(key=f"g{i}") for i in range(4)]

    def step(n):
        for i in range(n):
            obj = objs[i & 3]
            obj.v = payloads[i & 3]
            obj.n = i
            assert obj.twice == 2 * i
            obj.invalidate_value("twice")
            assert obj.v is payloads[i & 3]

    with BTP.create(1, -1, -1, False, False):
        measure("graph set/read/invalidate", 200_000, step, payloads)


# ---- serialization ---------------------------------------------------------------------------------


def test_nucleus_records():
    value = {"a": [1, 2.5, "x", (3, 4)], "d": dt.date(2024, 5, 1), "c": 1 + 2j, "n": None, "s": {5}}
    inner = value["a"]

    def step(n):
        for _ in range(n):
            record = BNucleus.serialize_any(value=value, embed=False)
            assert BNucleus.deserialize_any(record) == value

    measure("nucleus serialize/deserialize", 100_000, step, [value, inner])


def test_object_records():
    obj = Perm(key="rec")
    obj.n = 7
    bclass = Perm.s_bclass

    def step(n):
        for i in range(n):
            record = obj.serialize_object()
            record["n"] = i
            back = k.BTraitable.deserialize_object(bclass, None, record)
            assert back.n == i

    measure("object serialize/deserialize", 100_000, step, [obj, bclass])


# ---- curves ----------------------------------------------------------------------------------------


def test_curves():
    times = [float(i) for i in range(20)]
    values = [float(i * i) for i in range(20)]
    dates = [dt.date(2024, 1, 1) + dt.timedelta(days=7 * i) for i in range(20)]
    probe = dt.date(2024, 2, 2)

    def numeric(n):
        for _ in range(n):
            c = BCurve(times, values)
            c.update(21.0, 4.0)
            assert c.value(2.5) == pytest.approx(6.5)

    def dated(n):
        for _ in range(n):
            c = BDateCurve()
            c.update_many(dates, values)
            assert c.value(probe) > 0

    measure("BCurve", 70_000, numeric, [times, values])
    measure("BDateCurve", 70_000, dated, [dates, values, probe])
