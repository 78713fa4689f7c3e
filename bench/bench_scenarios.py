"""What-if scenarios over a book: a scenario that shares its parent's values against one that
computes everything it reads afresh (a plain child cache), in one process.

The book: 2,000 instruments over 20 equities (each read by 5 % of the instruments) and one shared
discount curve. Each of 20 scenarios bumps one equity and reads the value of every instrument.
Printed per scenario, for both kinds: the time of its whole life (made, bumped, read, dropped)
and of the bump and read alone, the getter runs, and the memory it holds once read (every byte
allocated, by the kernel and by Python alike, measured in a child process whose Python objects
are allocated by malloc too). Times are the CPU time of the benchmark's thread, with the two
kinds taking turns scenario by scenario, so that neither the cores' waiting time on a shared
machine nor load that comes and goes favours one kind. Targets: getter runs equal to the values downstream of the bump,
sharing at least 10 times faster than full recomputation, memory proportional to what the
scenario recomputes.
"""

from __future__ import annotations

import ctypes
import functools
import gc
import json
import math
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

import vorn
from harness import progress
from vorn import ID, Traitable, trait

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


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")
    ]


def allocated_bytes() -> int:
    """Bytes in use from malloc (heap and mapped chunks)."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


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


def one_scenario(graph, bumped, options, share: bool, totals: list) -> None:
    """A scenario's whole life: made in the base cache, one equity bumped, every value read, dropped."""
    with graph, vorn.scenario(share_values=share):
        bumped.spot = bumped.spot * 1.01
        totals.append(sum(o.value for o in options))


def once_ns(fn) -> int:
    """The CPU time of one run of fn() on this thread, in nanoseconds (garbage collected first,
    collection paused meanwhile). CPU time rather than wall time: on a shared machine a 20 ms
    recomputation is preempted far more often than a 1 ms scenario, and the time it waits for a
    core would count for it alone."""
    gc.collect()
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.thread_time_ns()
        fn()
        return time.thread_time_ns() - start
    finally:
        if gc_was_enabled:
            gc.enable()


def bump_and_read(scen, bumped, options) -> None:
    with scen:
        bumped.spot = bumped.spot * 1.01
        sum(o.value for o in options)


def run_scenarios(graph, equities, options) -> dict[bool, tuple]:
    """Times each scenario's whole life and its bump and read alone, a sharing scenario and one
    computing afresh taking turns on every bump (load that comes and goes falls on both kinds
    alike); returns, for each kind (sharing: True), the median ns per scenario, the median ns of
    the bump and read, the getter runs per scenario and the totals read."""
    kinds = (True, False)
    totals: dict[bool, list[float]] = {k: [] for k in kinds}
    lives: dict[bool, list[int]] = {k: [] for k in kinds}
    reads: dict[bool, list[int]] = {k: [] for k in kinds}
    runs: dict[bool, list[int]] = {k: [] for k in kinds}
    for s in range(SCENARIOS):
        bumped = equities[s % EQUITIES]
        for share in kinds if s % 2 == 0 else kinds[::-1]:
            RUNS[0] = 0
            lives[share].append(once_ns(lambda: one_scenario(graph, bumped, options, share, totals[share])))
            runs[share].append(RUNS[0])
            scen = scenario_in(graph, share)  # made outside the timing
            reads[share].append(once_ns(functools.partial(bump_and_read, scen, bumped, options)))
            del scen  # dropped outside the timing
    return {k: (median(lives[k]), median(reads[k]), sum(runs[k]) / len(runs[k]), totals[k]) for k in kinds}


def scenario_in(graph, share: bool) -> vorn.Scenario:
    """A scenario whose child cache is made now, in the base cache."""
    with graph:
        scen = vorn.scenario(share_values=share)
        scen.cache()
    return scen


def median(values: list[int]) -> int:
    return sorted(values)[len(values) // 2]


def memory_per_scenario(share: bool) -> float:
    """Median bytes held by one scenario once read (it and its values), every allocation counted."""
    graph, equities, options = valued_book()
    held = []
    for s in range(SCENARIOS):
        bumped = equities[s % EQUITIES]
        gc.collect()
        before = allocated_bytes()
        scen = scenario_in(graph, share)
        bump_and_read(scen, bumped, options)
        gc.collect()
        held.append(allocated_bytes() - before)
        del scen
    return median(held)


def measured_memory() -> dict[str, float]:
    """Memory per scenario of both kinds, measured in a child process whose Python objects are
    allocated by malloc (so that one count covers the kernel's allocations and Python's)."""
    env = dict(os.environ, PYTHONMALLOC="malloc")
    out = subprocess.run([sys.executable, __file__, "--memory"], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def valued_book():
    graph = vorn.graph(new_cache=True)
    with graph:
        equities, options = build_book()
        sum(o.value for o in options)
    return graph, equities, options


def main() -> None:
    graph = vorn.graph(new_cache=True)
    with graph:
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

    progress("20 sharing scenarios and 20 computing afresh, taking turns")
    measured = run_scenarios(graph, equities, options)
    share_ns, share_read_ns, share_runs, share_totals = measured[True]
    full_ns, full_read_ns, full_runs, full_totals = measured[False]
    assert share_totals == full_totals, "sharing changed a result"
    with graph:
        assert sum(o.value for o in options) == base_total
    progress("memory per scenario (child process)")
    memory = measured_memory()

    print(f"\nscenarios over a book of {INSTRUMENTS:,} instruments, {EQUITIES} equities "
          f"({downstream} values downstream of each bump), median of {SCENARIOS} scenarios")
    rows = [
        ("sharing scenario", share_ns, share_read_ns, share_runs, memory["share"]),
        ("full recomputation (plain child cache)", full_ns, full_read_ns, full_runs, memory["full"]),
        ("same bump in the base cache", float("nan"), base_ns, base_bump_runs, float("nan")),
    ]
    width = max(len(r[0]) for r in rows)
    print(f"  {'':<{width}}  {'ms/scenario':>11}  {'bump+read ms':>12}  {'getter runs':>11}  {'KiB held':>9}"
          f"  {'B/run':>6}")
    for name, ns, read_ns, runs, held in rows:
        life = "" if math.isnan(ns) else f"{ns / 1e6:11.2f}"
        kib = "" if math.isnan(held) else f"{held / 1024:9.1f}"
        per_run = "" if math.isnan(held) else f"{held / max(runs, 1):6.0f}"
        print(f"  {name:<{width}}  {life:>11}  {read_ns / 1e6:12.2f}  {runs:11.0f}  {kib:>9}  {per_run:>6}")
    print(f"  base valuation: {base_runs} getter runs")
    print(f"  getter runs per sharing scenario: {share_runs:.0f} against {downstream} values downstream "
          f"of the bump (target: equal)")
    print(f"  sharing is {full_ns / share_ns:.1f} x faster than full recomputation over a scenario's life "
          f"({full_read_ns / share_read_ns:.1f} x for the bump and read alone; target >= 10)")
    print(f"  memory per sharing scenario: {memory['share'] / 1024:.1f} KiB, {memory['share'] / max(share_runs, 1):.0f} B "
          f"per recomputed value, against {memory['full'] / max(full_runs, 1):.0f} B per value computed afresh")


PHASES = ("made", "bumped", "read")


def profiled_run(kind: str, count: int, upto: str) -> None:
    """Values the book, then runs `count` scenarios of one kind up to a phase of their life and
    drops them: made (and dropped), bumped, or read (the whole life). Meant for an instruction
    counter (valgrind --tool=callgrind): the difference of two counts cancels the start and
    the base valuation. Garbage collection is paused, as while the benchmark times a scenario."""
    share = {"share": True, "full": False}[kind]
    graph, equities, options = valued_book()
    gc.collect()
    gc.disable()
    for s in range(count):
        bumped = equities[s % EQUITIES]
        with graph, vorn.scenario(share_values=share):
            if upto != "made":
                bumped.spot = bumped.spot * 1.01
            if upto == "read":
                sum(o.value for o in options)


def profile_args(argv: list[str]) -> tuple[str, int, str]:
    """`--profile share|full N [made|bumped|read]` (the last defaults to read)."""
    kind, count, upto = argv[0], int(argv[1]), argv[2] if len(argv) > 2 else "read"
    if kind not in ("share", "full") or upto not in PHASES:
        raise SystemExit(f"usage: bench_scenarios.py --profile share|full N [{'|'.join(PHASES)}]")
    return kind, count, upto


if __name__ == "__main__":
    if sys.argv[1:] == ["--memory"]:
        print(json.dumps({"share": memory_per_scenario(True), "full": memory_per_scenario(False)}))
    elif sys.argv[1:2] == ["--profile"]:
        profiled_run(*profile_args(sys.argv[2:]))
    else:
        main()
