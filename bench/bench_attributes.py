"""Trait values as attributes: vorn against a plain-Python lazy graph, Enthought Traits and atom.

Workloads, the same shapes for every contender:
  cached read   read a cached derived value b = 2 * a
  set + read    set the input a, then read the dependent b
  chain         1,000 links v = prev.v + 1: set the head, read the tail (per link)
  fan-out       10,000 items depending on one input: set it, read all (per item)
  memory        resident-set growth per pair object with b cached (each contender in its own process)

Prints a table of ns per operation with ratios, and writes docs/benchmarks.md with a bar chart.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.setrecursionlimit(100_000)

from harness import ns_per_op, progress  # noqa: E402

N_READ = 200_000
N_SET = 50_000
CHAIN = 1_000
FAN = 10_000
N_MEM = 100_000


# ---- contenders -----------------------------------------------------------------------------

def make_baseline():
    from lazy_baseline import field

    class Pair:
        a = field(default=1)
        b = field(lambda self: 2 * self.a)

    class Link:
        v = field(lambda self: 0 if self.prev is None else self.prev.v + 1)

        def __init__(self, prev):
            self.prev = prev

    class Item:
        w = field(lambda self: self.src.a + 1)

        def __init__(self, src):
            self.src = src

    return Pair, Link, Item, lambda link, value: setattr(link, "v", value), None


def make_traits():
    from traits.api import Any, HasTraits, Int, Property, cached_property

    class Pair(HasTraits):
        a = Int(1)
        b = Property(observe="a")

        @cached_property
        def _get_b(self):
            return 2 * self.a

    class Head(HasTraits):
        v = Int(0)

    class Link(HasTraits):
        prev = Any()
        v = Property(observe="prev.v")

        @cached_property
        def _get_v(self):
            return self.prev.v + 1

    class Item(HasTraits):
        src = Any()
        w = Property(observe="src.a")

        @cached_property
        def _get_w(self):
            return self.src.a + 1

    return Pair, Link, Item, None, Head


def make_atom():
    from atom.api import Atom, Int, Property, Value, observe

    class Pair(Atom):
        a = Int(1)
        b = Property(cached=True)

        def _get_b(self):
            return 2 * self.a

        @observe("a")
        def _reset(self, change):
            type(self).b.reset(self)

    class Head(Atom):
        v = Int(0)
        listeners = Value(factory=list)

        @observe("v")
        def _notify(self, change):
            for link in self.listeners:
                link.reset_v()

    class Link(Atom):
        prev = Value()
        listeners = Value(factory=list)
        v = Property(cached=True)

        def _get_v(self):
            return self.prev.v + 1

        def reset_v(self):
            type(self).v.reset(self)
            for link in self.listeners:
                link.reset_v()

    class Item(Atom):
        src = Value()
        w = Property(cached=True)

        def _get_w(self):
            return self.src.a + 1

    return Pair, Link, Item, None, Head


def make_vorn():
    import pyvorn_kernel as k
    import vorn  # noqa: F401
    from vorn import Traitable, trait

    class Pair(Traitable):
        a: int = 1
        b: int = trait()

        def b_get(self):
            return 2 * self.a

    class Link(Traitable):
        prev: object = trait()
        v: int = trait()

        def v_get(self):
            return self.prev.v + 1

    class Item(Traitable):
        src: object = trait()
        w: int = trait()

        def w_get(self):
            return self.src.a + 1

    processor = k.BTraitableProcessor.create(1, -1, -1, False, False)
    processor.begin_using()
    return Pair, Link, Item, None, None


CONTENDERS = {"plain Python": make_baseline, "Traits": make_traits, "atom": make_atom, "vorn": make_vorn}


# ---- workloads ----------------------------------------------------------------------------

def build_chain(name, Link, Head):
    if name == "plain Python":
        head = Link(None)
        head.v = 0
    elif name == "vorn":
        head = Link()
        head.v = 0
    else:
        head = Head()
    links = [head]
    for _ in range(CHAIN - 1):
        if name == "vorn":
            link = Link()
            link.prev = links[-1]
        else:
            link = Link(prev=links[-1]) if name != "plain Python" else Link(links[-1])
        if name == "atom":
            links[-1].listeners.append(link)
        links.append(link)
    return links


def run_contender(name: str) -> dict:
    Pair, Link, Item, _, Head = CONTENDERS[name]()
    p = Pair()
    p.b

    def cached_read():
        for _ in range(N_READ):
            p.b

    def set_read():
        for i in range(N_SET):
            p.a = i
            p.b

    links = build_chain(name, Link, Head)
    links[-1].v

    def chain():
        head = links[0]
        head.v = head.v + 1
        links[-1].v

    src = Pair()
    if name == "vorn":
        items = []
        for _ in range(FAN):
            item = Item()
            item.src = src
            items.append(item)
    elif name == "plain Python":
        items = [Item(src) for _ in range(FAN)]
    else:
        items = [Item(src=src) for _ in range(FAN)]
    if name == "atom":
        def fan_reset(change):
            for item in items:
                type(item).w.reset(item)
        src.observe("a", fan_reset)
    for item in items:
        item.w

    def fan_out():
        src.a = src.a + 1
        for item in items:
            item.w

    return {
        "cached read": ns_per_op(cached_read, N_READ),
        "set + read": ns_per_op(set_read, N_SET),
        "chain (per link)": ns_per_op(chain, CHAIN, repeat=5),
        "fan-out (per item)": ns_per_op(fan_out, FAN, repeat=5),
    }


def memory_per_object(name: str) -> float:
    code = f"""
import gc, os, sys
sys.path.insert(0, {HERE!r})
sys.setrecursionlimit(100000)
import bench_attributes as b
Pair = b.CONTENDERS[{name!r}]()[0]
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
warm = [Pair() for _ in range(1000)]
for o in warm: o.b
gc.collect()
before = rss()
objs = [Pair() for _ in range({N_MEM})]
for o in objs: o.b
gc.collect()
print((rss() - before) / {N_MEM})
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main() -> None:
    results: dict[str, dict] = {}
    for name in CONTENDERS:
        progress(f"timing {name}")
        try:
            results[name] = run_contender(name)
        except ImportError as e:
            print(f"  {name}: not installed ({e})")
            continue
        progress(f"memory {name}")
        results[name]["memory (bytes/object)"] = memory_per_object(name)
    base = results["plain Python"]
    metrics = list(base)
    header = f"{'workload':<22}" + "".join(f"{n:>16}" for n in results)
    print("\n" + header)
    for m in metrics:
        cells = "".join(f"{results[n][m]:>16.1f}" for n in results)
        print(f"{m:<22}{cells}")
    print("\nvorn relative to each contender (< 1 means vorn is faster / smaller):")
    for m in metrics:
        ratios = "  ".join(f"{n}: {results['vorn'][m] / results[n][m]:.2f}" for n in results if n != "vorn")
        print(f"  {m:<22} {ratios}")
    with open(os.path.join(HERE, "..", "build", "bench_attributes.json"), "w") as f:
        json.dump(results, f, indent=1)
    write_report(results)


WHERE_THE_TIME_GOES = """## Where the time goes

Instruction counts (valgrind's callgrind, which counts the same on a loaded or idle machine)
of one cached `p.b` in a loop: about 725 instructions in all. About 390 are the interpreter's
own: the loop, the generic attribute lookup (a data descriptor found on the type) and the call
of the descriptor. The kernel's share is about 340: the current processor (one thread-local
read and a virtual call), the origin test of the object and its remembered object cache, the
node lookup by trait in the object's table, and the check of the execution stack that would
link a consumer. atom's cached read is a slot read inside its own member descriptor, with no
processor, no cache tree and no dependency recording, which is why it stays ahead on that one
workload. Where a getter runs (set + read, chain, fan-out), the Python call of the getter and
the reads it makes dominate for every contender; vorn's set path recognises the shared success
return code without calling Python and walks consumers without allocating.

The kernel's tables are abseil's `flat_hash_map` rather than `std::unordered_map`:
`bench/bench_hash_maps.py` measures both on the kernel's shapes (small node tables looked up
by trait, large object tables looked up by identity) and the open-addressing map is faster on
all of them and smaller for small tables.
"""


def write_report(results: dict[str, dict]) -> None:
    docs = os.path.join(HERE, "..", "docs")
    os.makedirs(docs, exist_ok=True)
    metrics = list(next(iter(results.values())))
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, axes = plt.subplots(1, len(metrics), figsize=(4 * len(metrics), 3.6))
        for ax, m in zip(axes, metrics):
            names = list(results)
            values = [results[n][m] for n in names]
            ax.bar(names, values, color=["#999999", "#4e79a7", "#59a14f", "#e15759"][: len(names)])
            ax.set_title(m, fontsize=10)
            ax.tick_params(axis="x", labelrotation=30, labelsize=8)
            ax.set_ylabel("bytes" if "memory" in m else "ns / op", fontsize=8)
        fig.tight_layout()
        fig.savefig(os.path.join(docs, "benchmarks.png"), dpi=110)
        chart = "![benchmark chart](benchmarks.png)\n"
    except ImportError:
        chart = "(matplotlib is not installed: no chart)\n"
    lines = ["# Benchmarks: trait values as attributes", "",
             "Written by `make bench` (bench/bench_attributes.py). Lower is better. Times in ns per",
             "operation, memory in bytes per object; every contender measured on the same machine in",
             "the same run (memory: each contender in its own process).", "",
             "| workload | " + " | ".join(results) + " |",
             "|---|" + "---|" * len(results)]
    for m in metrics:
        lines.append(f"| {m} | " + " | ".join(f"{results[n][m]:.1f}" for n in results) + " |")
    lines += ["", chart, WHERE_THE_TIME_GOES]
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
