"""Curve speed, as ratios against baselines measured in this process.

- BCurve.value on a 1,000-point curve, one scalar per call, against numpy.interp and a scalar call
  of scipy's interp1d on the same points (target: at least 5 times faster than numpy.interp);
- BDateCurve.value with a date, against BCurve.value and against date.toordinal alone;
- BCurve.value over a NumPy array of 1,000,000 times on the 1,000-point curve, against
  numpy.interp on the same array, in random and in ascending order (target: at least as fast),
  and BDateCurve.value over a datetime64[D] array of the same size;
- update_many of 1,000,000 random points (seconds), into an empty curve and into a curve that
  already holds 1,000,000 points, with numpy.sort of the same times as the reference; and
  update_many against one update call per point on 100,000 points.
"""

from __future__ import annotations

import datetime as dt
import time

import numpy as np
from scipy.interpolate import interp1d

import vorn  # noqa: F401  (configures the kernel linkage)
from harness import progress
from pyvorn_kernel import BCurve, BDateCurve

N_POINTS = 1_000
N_QUERIES = 20_000
REPEAT = 7


def per_call_ns(fn, args) -> float:
    """Minimum over REPEAT runs of the mean time of one call fn(a), in nanoseconds."""
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter_ns()
        for a in args:
            fn(a)
        best = min(best, (time.perf_counter_ns() - start) / len(args))
    return best


def seconds(fn, repeat: int = 3) -> float:
    """Minimum over `repeat` runs of fn() (fn prepares its own fresh input), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter_ns()
        fn()
        best = min(best, (time.perf_counter_ns() - start) / 1e9)
    return best


def bench_value(rng) -> None:
    xp = np.sort(rng.uniform(0.0, 1e4, N_POINTS))
    fp = rng.normal(size=N_POINTS)
    queries = rng.uniform(xp[0], xp[-1], N_QUERIES).tolist()
    curve = BCurve(xp.tolist(), fp.tolist())
    scipy_f = interp1d(xp, fp)

    ours = per_call_ns(curve.value, queries)
    numpy_ns = per_call_ns(lambda q: np.interp(q, xp, fp), queries)
    scipy_ns = per_call_ns(scipy_f, queries)
    print(f"BCurve.value (1,000 points, scalar): {ours:8.0f} ns/call")
    print(f"  numpy.interp scalar               : {numpy_ns:8.0f} ns/call  -> BCurve is {numpy_ns / ours:6.1f}x faster (target >= 5x)")
    print(f"  scipy interp1d scalar             : {scipy_ns:8.0f} ns/call  -> BCurve is {scipy_ns / ours:6.1f}x faster")

    start = dt.date(2000, 1, 1).toordinal()
    days = np.unique(rng.integers(start, start + 20 * 365, N_POINTS))
    dcurve = BDateCurve(days.tolist(), rng.normal(size=days.size).tolist())
    dates = [dt.date.fromordinal(int(d)) for d in rng.integers(days[0], days[-1], N_QUERIES)]
    date_ns = per_call_ns(dcurve.value, dates)
    toordinal_ns = per_call_ns(dt.date.toordinal, dates)
    print(f"BDateCurve.value (date)             : {date_ns:8.0f} ns/call  -> {date_ns / ours:4.2f}x BCurve.value, "
          f"{date_ns / toordinal_ns:4.2f}x date.toordinal alone ({toordinal_ns:.0f} ns)")


N_ARRAY = 1_000_000


def array_ms(fn, array) -> float:
    """Minimum over REPEAT runs of fn(array), in milliseconds."""
    return seconds(lambda: fn(array), REPEAT) * 1e3


def bench_arrays(rng) -> None:
    xp = np.sort(rng.uniform(0.0, 1e4, N_POINTS))
    fp = rng.normal(size=N_POINTS)
    curve = BCurve(xp.tolist(), fp.tolist())
    shuffled = rng.uniform(xp[0], xp[-1], N_ARRAY)
    for order, queries in (("random order", shuffled), ("ascending", np.sort(shuffled))):
        ours = array_ms(curve.value, queries)
        numpy_ms = array_ms(lambda q: np.interp(q, xp, fp), queries)
        print(f"BCurve.value(array), {N_ARRAY:,} times, {order:12}: {ours:7.1f} ms vs numpy.interp "
              f"{numpy_ms:7.1f} ms -> {numpy_ms / ours:5.2f}x (target >= 1x)")

    start = np.datetime64("2000-01-01")
    days = np.unique(rng.integers(0, 20 * 365, N_POINTS))
    ordinals = days + dt.date(2000, 1, 1).toordinal()
    dcurve = BDateCurve(ordinals.tolist(), rng.normal(size=days.size).tolist())
    dates = start + rng.integers(days[0], days[-1], N_ARRAY).astype("timedelta64[D]")
    date_ms = array_ms(dcurve.value, dates)
    float_ms = array_ms(curve.value, shuffled)
    print(f"BDateCurve.value(datetime64[D] array), random : {date_ms:7.1f} ms "
          f"({date_ms / float_ms:4.2f}x BCurve on floats)")


def bench_update_many(rng) -> None:
    n = 1_000_000
    times = rng.uniform(0.0, 1e6, n).tolist()
    values = rng.normal(size=n).tolist()
    sort_s = seconds(lambda: np.sort(np.asarray(times)))

    into_empty = seconds(lambda: BCurve().update_many(times, values))
    full = BCurve()
    full.update_many(rng.uniform(0.0, 1e6, n).tolist(), values)

    def into_full():
        c = BCurve(full.times, full.values)
        start = time.perf_counter_ns()
        c.update_many(times, values)
        return (time.perf_counter_ns() - start) / 1e9

    into_full_s = min(into_full() for _ in range(3))
    print(f"update_many 1,000,000 random points : {into_empty:6.3f} s into an empty curve "
          f"({into_empty / sort_s:4.1f}x numpy.sort of the times, {sort_s:.3f} s, list conversion included)")
    print(f"                                      {into_full_s:6.3f} s into a 1,000,000-point curve")

    m = 100_000
    few_t, few_v = times[:m], values[:m]

    def one_by_one():
        c = BCurve()
        for t, v in zip(few_t, few_v):
            c.update(t, v)

    seq_s = seconds(one_by_one)
    batch_s = seconds(lambda: BCurve().update_many(few_t, few_v))
    print(f"update_many vs update per point     : {m:,} points {batch_s * 1e3:.1f} ms vs {seq_s * 1e3:.0f} ms "
          f"-> {seq_s / batch_s:.0f}x faster")


def main() -> None:
    rng = np.random.default_rng(7)
    progress("value: BCurve, numpy, scipy, BDateCurve")
    bench_value(rng)
    progress("value over arrays: BCurve against numpy.interp, BDateCurve")
    bench_arrays(rng)
    progress("update_many: 1,000,000 points, then point by point")
    bench_update_many(rng)


if __name__ == "__main__":
    main()
