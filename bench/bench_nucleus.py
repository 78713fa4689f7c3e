"""Round trips of nucleus records: BNucleus against pickle and against the plain-Python baseline.

Each case times serialize_any followed by deserialize_any of one value, pickle.dumps followed by
pickle.loads of the same value, and the same record format written in Python
(bench/nucleus_baseline.py). Figures are the minimum over repeated runs, measured in this process.
"""

from __future__ import annotations

import datetime
import os
import pickle
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import nucleus_baseline as baseline
from harness import progress
from pyvorn_kernel import BNucleus

REPEATS = 9
MAX_REPEATS = 300
BUDGET_NS = 400_000_000
WARMUP = 3


def nested_record() -> dict:
    start = datetime.date(2024, 1, 1)
    day = datetime.timedelta(days=1)
    return {
        "name": "book",
        "as_of": datetime.date(2024, 1, 31),
        "created": datetime.datetime(2024, 1, 31, 12, 30),
        "positions": [
            {
                "id": i,
                "qty": i * 1.5,
                "quote": complex(i, 1),
                "dates": [start + i * day, start + (i + 30) * day],
                "key": ("desk", i),
                "flags": [True, None, "x", i],
                "limits": {"lo": -1.0, "hi": float(i)},
            }
            for i in range(200)
        ],
        "curve": {start + d * day: d * 0.01 for d in range(100)},
        "grid": [[float(i * j) for j in range(10)] for i in range(10)],
        "meta": {"owner": "desk", "tags": ("p", "q"), "ids": list(range(50))},
    }


CASES = [
    ("list of 1,000,000 ints", lambda: list(range(1_000_000))),
    ("list of 100,000 short strs", lambda: [f"s{i}" for i in range(100_000)]),
    ("dict of 100,000 str -> float", lambda: {f"k{i}": i * 0.5 for i in range(100_000)}),
    ("nested record of mixed types", nested_record),
]


def best_ns(fn) -> int:
    """Minimum over at least REPEATS runs, more while the budget lasts (a busy machine adds noise)."""
    for _ in range(WARMUP):
        fn()
    times = []
    spent = 0
    while len(times) < REPEATS or (spent < BUDGET_NS and len(times) < MAX_REPEATS):
        t0 = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - t0)
        spent += times[-1]
    return min(times)


def main() -> None:
    print(f"{'case':32} {'BNucleus':>11} {'pickle':>11} {'Python':>11} {'vs pickle':>10} {'vs Python':>10}")
    for name, make in CASES:
        progress(name)
        value = make()
        record = BNucleus.serialize_any(value=value, embed=False)
        # Same format both ways, and a true round trip.
        assert record == baseline.serialize_any(value, False), name
        assert BNucleus.deserialize_any(record) == value == baseline.deserialize_any(record), name

        native = best_ns(lambda: BNucleus.deserialize_any(BNucleus.serialize_any(value=value, embed=False)))
        pickled = best_ns(lambda: pickle.loads(pickle.dumps(value)))
        python = best_ns(lambda: baseline.deserialize_any(baseline.serialize_any(value, False)))
        print(f"{name:32} {native / 1e6:9.2f}ms {pickled / 1e6:9.2f}ms {python / 1e6:9.2f}ms "
              f"{pickled / native:9.1f}x {python / native:9.1f}x")
    print("reference: the Python baseline with whole-list copies for lists of plain values")
    baseline.COPY_PLAIN_LISTS = True
    try:
        for name, make in CASES[:3]:
            value = make()
            native = best_ns(lambda: BNucleus.deserialize_any(BNucleus.serialize_any(value=value, embed=False)))
            python = best_ns(lambda: baseline.deserialize_any(baseline.serialize_any(value, False)))
            print(f"{name:32} {native / 1e6:9.2f}ms {'':>11} {python / 1e6:9.2f}ms {'':>10} {python / native:9.1f}x")
    finally:
        baseline.COPY_PLAIN_LISTS = False


if __name__ == "__main__":
    main()
