"""Fan-out of a trait computation on a local Dask cluster against computing it in-process.

2,000 Position objects stored in an SQLite file; their ``value`` getter costs about 1 ms of CPU (a
pure-Python loop, calibrated at start). Timed:

- in-process (the baseline): in a fresh root cache, ``Position.ref(id).value`` for every id;
- ``vorn.dask.calc_values(Position, ids, "value", client=...)`` on a ``distributed.LocalCluster`` of
  1 and of 2 worker processes (one thread each), default batches, after one warm-up run.

The three are timed in turn in each round (the machine's load changes over a run; interleaving
lets it hit all three alike).

The CPU seconds each computing process spent in its best run are printed too: on a machine whose
cores are busy with other work, wall time says little, while equal CPU seconds per process show
what an idle machine would give.

Per-task overhead: 400 objects whose getter costs nothing, one task per object on 1 worker, less the
in-process time of the same 400 values, per task.

Each figure is the best of REPEAT rounds. Cluster start-up is not timed.
"""

from __future__ import annotations

import logging
import os
import sys
import tempfile
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vorn
from fanout_model import Position, burn
from harness import progress
from vorn.dask import calc_values

N = 2_000
CHEAP = 400
REPEAT = 5


def calibrate() -> int:
    """Loop steps taking about 1 ms of CPU here."""
    steps = 100_000
    best = min(_cpu(lambda: burn(steps)) for _ in range(5))
    return max(1, int(steps * 1e-3 / best))


def _cpu(fn) -> float:
    start = time.process_time()
    fn()
    return time.process_time() - start


def best_of(fn, repeat: int = REPEAT) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def in_process(ids: list[str]) -> dict:
    with vorn.root():
        return {i: Position.ref(i).value for i in ids}


def main() -> None:
    import distributed

    logging.getLogger("distributed").setLevel(logging.ERROR)
    warnings.filterwarnings("ignore", message="Port .* is already in use")  # the second cluster's HTTP port
    work = calibrate()
    ids = [f"p{i:05}" for i in range(N)]
    cheap = [f"c{i:05}" for i in range(CHEAP)]
    with tempfile.TemporaryDirectory() as directory:
        store = vorn.SQLiteStore(os.path.join(directory, "book.db"))
        previous = vorn.set_default_store(store)
        try:
            with vorn.root():
                objects = [Position(key=i) for i in ids + cheap]
                for n, obj in enumerate(objects):
                    obj.notional, obj.work = float(n), (work if n < N else 0)
                vorn.save_all(objects)
            expected = in_process(ids)
            cheap_local = best_of(lambda: in_process(cheap))
            options = dict(threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None,
                           worker_dashboard_address=None)
            progress("starting LocalClusters of 1 and of 2 worker processes")
            with distributed.LocalCluster(n_workers=1, **options) as one, distributed.Client(one) as client1, \
                    distributed.LocalCluster(n_workers=2, **options) as two, distributed.Client(two) as client2:
                clients = {1: client1, 2: client2}
                for client in clients.values():  # warm-up: imports, stores opened
                    assert calc_values(Position, ids, "value", client=client)["base"] == expected
                # Rounds interleave the three ways, so that a change in the machine's load hits all.
                base, timings = float("inf"), {1: float("inf"), 2: float("inf")}
                cpu: dict = {0: [], 1: [], 2: []}  # CPU seconds of each worker process (0: in-process)
                for round_no in range(REPEAT):
                    progress(f"round {round_no + 1}/{REPEAT}: {N:,} values of about 1 ms ({work:,} loop steps) "
                             "in-process, on 1 and on 2 workers")
                    start = time.process_time()
                    base = min(base, best_of(lambda: in_process(ids), 1))
                    cpu[0].append([time.process_time() - start])
                    for workers, client in clients.items():
                        before = client.run(time.process_time)
                        timings[workers] = min(timings[workers], best_of(
                            lambda: calc_values(Position, ids, "value", client=client), 1))
                        after = client.run(time.process_time)
                        cpu[workers].append([after[w] - before[w] for w in sorted(after)])
                progress(f"1 worker: {CHEAP} tasks of one cheap value each")
                calc_values(Position, cheap, "value", client=client1, batch_size=1)
                tasks = best_of(lambda: calc_values(Position, cheap, "value", client=client1, batch_size=1))
        finally:
            vorn.set_default_store(previous)
            store.close()
    overhead = (tasks - cheap_local) / CHEAP
    print(f"\nvorn.dask.calc_values: {N:,} stored objects, a getter of about 1 ms CPU each, "
          f"{os.cpu_count()} cores")
    print(f"  in-process (Position.ref(id).value each) : {base:7.3f} s")
    for workers, seconds in timings.items():
        print(f"  LocalCluster, {workers} worker process(es)      : {seconds:7.3f} s = {base / seconds:4.2f}x "
              f"the in-process speed")
    print(f"  per-task overhead (1 worker, {CHEAP} one-object tasks): {overhead * 1e3:6.2f} ms per task")
    for way, rounds in cpu.items():
        spent = min(rounds, key=sum)
        print(f"  CPU seconds of a run, {'in-process' if way == 0 else f'{way} worker(s)':<11}: "
              + " + ".join(f"{c:.3f}" for c in spent))
    in_cpu, two_cpu = min(sum(r) for r in cpu[0]), min(cpu[2], key=sum)
    print(f"  with a core for each worker (in-process CPU / busiest worker's CPU, 2 workers): "
          f"{in_cpu / max(two_cpu):.2f}x")
    print(f"  target: at least 1.7x with 2 workers; got {base / timings[2]:.2f}x of wall time "
          f"(load average of the machine at the end: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
