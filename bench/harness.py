"""Timing helpers shared by the benchmarks: best-of-N timing and table printing."""

from __future__ import annotations

import gc
import sys
import time
from collections.abc import Callable


def ns_per_op(fn: Callable[[], object], ops: int, repeat: int = 5) -> float:
    """Best time of `repeat` runs of `fn` (which performs `ops` operations), in ns per operation."""
    best = float("inf")
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            t0 = time.perf_counter_ns()
            fn()
            best = min(best, time.perf_counter_ns() - t0)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best / ops


_START = time.perf_counter()


def once_ns(fn: Callable[[], object]) -> int:
    """One run of fn(), in nanoseconds (garbage collected first, collection paused meanwhile)."""
    gc.collect()
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        fn()
        return time.perf_counter_ns() - start
    finally:
        if gc_was_enabled:
            gc.enable()


def progress(message: str) -> None:
    """A line on stderr saying which phase starts, with the seconds since this benchmark began."""
    print(f"  .. [{time.perf_counter() - _START:6.1f} s] {message}", file=sys.stderr, flush=True)


def table(title: str, rows: list[tuple[str, float, str]]) -> None:
    """Prints rows of (name, ns per op, note)."""
    print(f"\n{title}")
    width = max(len(r[0]) for r in rows)
    for name, value, note in rows:
        print(f"  {name:<{width}}  {value:>10.1f} ns/op  {note}")
