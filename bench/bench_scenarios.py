"""What-if scenarios over a book: a scenario that shares its parent's values against one that
computes everything it reads afresh (a plain child cache), in one process.

The book: 2,000 instruments over 20 equities (each read by 5 % of the instruments) and one shared
discount curve. Each of 20 scenarios bumps one equity and reads the value of every instrument.
Printed per scenario: time, getter runs, and the resident memory the scenarios kept (all 20 are
kept alive, then measured), for both kinds of scenario; the target is getter runs equal to the
values downstream of the bump, and sharing at least 10 times faster than full recomputation.
"""

from __future__ import annotations

import gc
import math
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import pyvorn_kernel as k
import vorn  # noqa: F401  (configures the kernel)
from harness import once_ns, progress
from vorn import ID, Traitable, trait

BTP = k.BTraitableProcessor
INSTRUMENTS = 2_000
EQUITIES = 20
SCENARIOS = 20
RUNS = [0]


class Equity(Traitable):
    name: str = trait(ID)
    spot: float = 100.0
    vol: float = 0.2


class Curve(Traitable):
    name: str = trait(ID)
    rate: float = 0.03


class Option(Traitable):
    name: str = trait(ID)
    equity: object = None
    curve: object = None
    strike: float = 100.0
    expiry: float = 1.0
    quantity: float = 1.0
    price: float = trait()
    value: float = trait()

    def price_get(self):
        RUNS[0] += 1
        s, v, r, t, x = self.equity.spot, self.equity.vol, self.curve.rate, self.expiry, self.strike
        d1 = (math.log(s / x) + (r + 0.5 * v * v) * t) / (v * math.sqrt(t))
        d2 = d1 - v * math.sqrt(t)
        n = lambda z: 0.5 * (1.0 + math.erf(z / math.sqrt(2.0)))
        return s * n(d1) - x * math.exp(-r * t) * n(d2)

    def value_get(self):
        RUNS[0] += 1
        return self.price * self.quantity


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def build_book():
    equities = [made(Equity, f"EQ{e}", spot=90.0 + e) for e in range(EQUITIES)]
    curve = Curve(name="USD")
    options = [
        made(Option, f"OPT{i}", equity=equities[i % EQUITIES], curve=curve, strike=80.0 + (i % 41),
             expiry=0.5 + (i % 7) * 0.25, quantity=1.0 + i % 3)
        for i in range(INSTRUMENTS)
    ]
    return equities, options


def made(cls, name, **values):
    obj = cls(name=name)
    for key, value in values.items():
        setattr(obj, key, value)
    return obj


def run_scenarios(graph, equities, options, share: bool):
    """Times each scenario; returns (ns per scenario, getter runs per scenario, bytes kept per
    scenario, the totals read) with all scenarios kept alive until the memory is measured."""
    kept = []
    totals = []
    times = []
    runs = []
    gc.collect()
    before = rss_bytes()
    for s in range(SCENARIOS):
        with graph:
            scen = BTP.create(1, -1, -1, False, False, share_values=True) if share else BTP.create(
                1, -1, -1, False, False)
        kept.append(scen)
        RUNS[0] = 0
        bumped = equities[s % EQUITIES]

        def one():
            with scen:
                bumped.spot = bumped.spot * 1.01
                totals.append(sum(o.value for o in options))

        times.append(once_ns(one))
        runs.append(RUNS[0])
    gc.collect()
    kept_bytes = (rss_bytes() - before) / SCENARIOS
    del kept
    return sorted(times)[len(times) // 2], sum(runs) / len(runs), kept_bytes, totals


def main() -> None:
    with BTP.create(1, -1, -1, False, False) as graph:
        equities, options = build_book()
        progress("base valuation")
        RUNS[0] = 0
        base_total = sum(o.value for o in options)
        base_runs = RUNS[0]
    downstream = 2 * (INSTRUMENTS // EQUITIES)  # price and value of each instrument on the equity

    progress("base cache: bump, read, restore (the cost a scenario should approach)")

    def base_bump():
        with graph:
            equities[0].spot = 101.0
            sum(o.value for o in options)
            equities[0].spot = 90.0
            sum(o.value for o in options)

    RUNS[0] = 0
    base_ns = min(once_ns(base_bump) for _ in range(5)) / 2
    base_bump_runs = RUNS[0] / 10

    progress("20 sharing scenarios")
    share_ns, share_runs, share_bytes, share_totals = run_scenarios(graph, equities, options, True)
    progress("20 scenarios computing afresh")
    full_ns, full_runs, full_bytes, full_totals = run_scenarios(graph, equities, options, False)
    assert share_totals == full_totals, "sharing changed a result"
    with graph:
        assert sum(o.value for o in options) == base_total

    print(f"\nscenarios over a book of {INSTRUMENTS:,} instruments, {EQUITIES} equities "
          f"({downstream} values downstream of each bump), median of {SCENARIOS} scenarios")
    rows = [
        ("sharing scenario", share_ns, share_runs, share_bytes),
        ("full recomputation (plain child cache)", full_ns, full_runs, full_bytes),
        ("same bump in the base cache", base_ns, base_bump_runs, float("nan")),
    ]
    width = max(len(r[0]) for r in rows)
    print(f"  {'':<{width}}  {'ms/scenario':>11}  {'getter runs':>11}  {'kept KiB':>9}")
    for name, ns, runs, kept in rows:
        kib = "" if math.isnan(kept) else f"{kept / 1024:9.1f}"
        print(f"  {name:<{width}}  {ns / 1e6:11.2f}  {runs:11.0f}  {kib:>9}")
    print(f"  base valuation: {base_runs} getter runs")
    print(f"  getter runs per sharing scenario: {share_runs:.0f} against {downstream} values downstream "
          f"of the bump (target: equal)")
    print(f"  sharing is {full_ns / share_ns:.1f} x faster than full recomputation (target >= 10)")
    if share_runs:
        print(f"  memory kept per sharing scenario: {share_bytes / max(share_runs, 1):.0f} B per recomputed "
              f"value, against {full_bytes / max(full_runs, 1):.0f} B per value computed afresh")


if __name__ == "__main__":
    main()
