"""Trait values as attributes: vorn against a plain-Python lazy graph, reaktiv, Traits and atom.

Workloads, the same shapes for every contender:
  cached read     read a cached derived value b = 2 * a
  set + read      set the input a, then read the dependent b
  chain           1,000 links v = prev.v + 1: set the head, read the tail (per link)
  fan-out         10,000 items depending on one input: set it, read all (per item)
  layers 100/1000 layers of 4 cells; layer 0 holds the inputs a, b, c, d and each next layer
                  computes a' = b, b' = a - c, c' = b + d, d' = c: set the 4 inputs, read the
                  last layer (per cell per update; contenders that keep a graph)
  memory          resident-set growth per pair object with b cached (each contender in its own
                  process)

Each contender reads and sets in its own idiom (an attribute, `cell.get()`, `signal()`); the
loops around the reads and sets are the same code for all of them, and the values read are
checked after the timing. Each figure is the best of 25 short runs, the contenders taking turns.

Prints a table of ns per operation with ratios, and writes its section of docs/benchmarks.md
with a bar chart.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.setrecursionlimit(100_000)

from harness import ns_per_op, progress  # noqa: E402

N_READ = 20_000
N_SET = 5_000
CHAIN = 1_000
FAN = 10_000
LAYERS = (100, 1_000)
N_MEM = 100_000


@dataclass
class Kit:
    """One contender: constructors of the workload shapes and its idiom for reads and sets.

    `read` and `write` are code templates over the names {o} (object), {t} (trait) and {v}
    (value). `link(None)` is the head of a chain (v settable, 0), `layer(None)` the input layer.
    """

    pair: Callable[[], object]
    link: Callable[[object], object]
    item: Callable[[object], object]
    layer: Callable[[object], object] | None
    read: str = "{o}.{t}"
    write: str = "{o}.{t} = {v}"
    keep: object = None


# ---- contenders -----------------------------------------------------------------------------


def make_baseline() -> Kit:
    from lazy_baseline import Cell

    class Pair:
        __slots__ = ("a", "b")

        def __init__(self):
            self.a = Cell(value=1)
            self.b = Cell(self._b)

        def _b(self):
            return 2 * self.a.get()

    class Link:
        __slots__ = ("prev", "v")

        def __init__(self, prev):
            self.prev = prev
            self.v = Cell(value=0) if prev is None else Cell(self._v)

        def _v(self):
            return self.prev.v.get() + 1

    class Item:
        __slots__ = ("src", "w")

        def __init__(self, src):
            self.src = src
            self.w = Cell(self._w)

        def _w(self):
            return self.src.a.get() + 1

    class Layer:
        __slots__ = ("a", "b", "c", "d", "prev")

        def __init__(self, prev):
            self.prev = prev
            if prev is None:
                self.a, self.b, self.c, self.d = (Cell(value=v) for v in (1, 2, 3, 4))
            else:
                self.a, self.b = Cell(self._a), Cell(self._b)
                self.c, self.d = Cell(self._c), Cell(self._d)

        def _a(self):
            return self.prev.b.get()

        def _b(self):
            return self.prev.a.get() - self.prev.c.get()

        def _c(self):
            return self.prev.b.get() + self.prev.d.get()

        def _d(self):
            return self.prev.c.get()

    return Kit(Pair, Link, Item, Layer, read="{o}.{t}.get()", write="{o}.{t}.set({v})")


def make_reaktiv() -> Kit:
    from reaktiv import Computed, Signal

    class Pair:
        __slots__ = ("a", "b")

        def __init__(self):
            self.a = Signal(1)
            self.b = Computed(lambda: 2 * self.a())

    class Link:
        __slots__ = ("prev", "v")

        def __init__(self, prev):
            self.prev = prev
            self.v = Signal(0) if prev is None else Computed(lambda: prev.v() + 1)

    class Item:
        __slots__ = ("src", "w")

        def __init__(self, src):
            self.src = src
            self.w = Computed(lambda: src.a() + 1)

    class Layer:
        __slots__ = ("a", "b", "c", "d", "prev")

        def __init__(self, p):
            self.prev = p
            if p is None:
                self.a, self.b, self.c, self.d = (Signal(v) for v in (1, 2, 3, 4))
            else:
                self.a = Computed(lambda: p.b())
                self.b = Computed(lambda: p.a() - p.c())
                self.c = Computed(lambda: p.b() + p.d())
                self.d = Computed(lambda: p.c())

    return Kit(Pair, Link, Item, Layer, read="{o}.{t}()", write="{o}.{t}.set({v})")


def make_traits() -> Kit:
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

    return Kit(Pair, lambda prev: Head() if prev is None else Link(prev=prev), lambda src: Item(src=src), None)


def make_atom() -> Kit:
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

    def link(prev):
        if prev is None:
            return Head()
        new = Link(prev=prev)
        prev.listeners.append(new)
        return new

    class Item(Atom):
        src = Value()
        w = Property(cached=True)

        def _get_w(self):
            return self.src.a + 1

    fans: dict[int, list] = {}

    def item(src):
        # atom keeps no graph: the source resets its dependents from an observer.
        if id(src) not in fans:
            fans[id(src)] = dependents = []

            def reset(change):
                for it in dependents:
                    type(it).w.reset(it)

            src.observe("a", reset)
        new = Item(src=src)
        fans[id(src)].append(new)
        return new

    return Kit(Pair, link, item, None)


def make_vorn() -> Kit:
    import vorn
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

    class Layer(Traitable):
        prev: object = trait()
        a: int = trait()
        b: int = trait()
        c: int = trait()
        d: int = trait()

        def a_get(self):
            return self.prev.b

        def b_get(self):
            return self.prev.a - self.prev.c

        def c_get(self):
            return self.prev.b + self.prev.d

        def d_get(self):
            return self.prev.c

    def link(prev):
        new = Link()
        if prev is None:
            new.v = 0
        else:
            new.prev = prev
        return new

    def item(src):
        new = Item()
        new.src = src
        return new

    def layer(prev):
        new = Layer()
        if prev is None:
            new.a, new.b, new.c, new.d = 1, 2, 3, 4
        else:
            new.prev = prev
        return new

    scope = vorn.graph()
    scope.__enter__()
    return Kit(Pair, link, item, layer, keep=scope)


CONTENDERS = {
    "plain Python": make_baseline,
    "reaktiv": make_reaktiv,
    "Traits": make_traits,
    "atom": make_atom,
    "vorn": make_vorn,
}


# ---- workloads ----------------------------------------------------------------------------

WORKLOADS = """
def cached_read(p):
    for _ in range({N_READ}):
        {R_p_b}

def set_read(p):
    for i in range({N_SET}):
        {W_p_a_i}
        {R_p_b}

def chain(head, tail):
    {W_head_v_next}
    {R_tail_v}

def fan_out(src, items):
    {W_src_a_next}
    for item in items:
        {R_item_w}

def layers(first, last, updates, k):
    for i in range(k, k + updates):
        {W_first_a_i}
        {W_first_b_i1}
        {W_first_c_i2}
        {W_first_d_i3}
        {R_last_a}
        {R_last_b}
        {R_last_c}
        {R_last_d}
"""


def compile_workloads(kit: Kit) -> dict:
    """The workload functions in the contender's idiom (the same loops for every contender)."""

    def r(o, t):
        return kit.read.format(o=o, t=t)

    def w(o, t, v):
        return kit.write.format(o=o, t=t, v=v)

    source = WORKLOADS.format(
        N_READ=N_READ,
        N_SET=N_SET,
        R_p_b=r("p", "b"),
        W_p_a_i=w("p", "a", "i"),
        W_head_v_next=w("head", "v", r("head", "v") + " + 1"),
        R_tail_v=r("tail", "v"),
        W_src_a_next=w("src", "a", r("src", "a") + " + 1"),
        R_item_w=r("item", "w"),
        **{f"W_first_{t}_i{'' if n == 0 else n}": w("first", t, f"i + {n}") for n, t in enumerate("abcd")},
        **{f"R_last_{t}": r("last", t) for t in "abcd"},
    )
    namespace: dict = {}
    exec(compile(source, f"<workloads {kit.read}>", "exec"), namespace)
    return namespace


def reader(kit: Kit, trait: str) -> Callable[[object], object]:
    """A function reading `trait` of an object in the contender's idiom (for setting up)."""
    return eval(f"lambda o: {kit.read.format(o='o', t=trait)}")


# A workload of one contender: a run of it, the operations one run performs, and a check of the
# values read, called once the timing is over.
Workload = tuple[Callable[[], object], int, Callable[[], None]]


def prepare(name: str) -> dict[str, Workload | None]:
    """The contender's objects in every shape, evaluated once, and its workloads over them."""
    kit = CONTENDERS[name]()
    fns = compile_workloads(kit)
    p = kit.pair()
    fns["cached_read"](p)
    workloads: dict[str, Workload | None] = {
        "cached read": (lambda: fns["cached_read"](p), N_READ, lambda: None),
        "set + read": (lambda: fns["set_read"](p), N_SET, lambda: None),
    }

    links = [kit.link(None)]
    for _ in range(CHAIN - 1):
        links.append(kit.link(links[-1]))
    read_v = reader(kit, "v")
    for link in links:  # bottom-up: the first evaluation recurses one level at a time
        read_v(link)
    workloads["chain (per link)"] = (
        lambda: fns["chain"](links[0], links[-1]),
        CHAIN,
        lambda: check(name, "chain", read_v(links[-1]), read_v(links[0]) + CHAIN - 1),
    )

    src = kit.pair()
    items = [kit.item(src) for _ in range(FAN)]
    fns["fan_out"](src, items)
    read_a, read_w = reader(kit, "a"), reader(kit, "w")
    workloads["fan-out (per item)"] = (
        lambda: fns["fan_out"](src, items),
        FAN,
        lambda: check(name, "fan-out", {read_w(item) for item in items}, {read_a(src) + 1}),
    )
    for n in LAYERS:
        workloads[f"layers {n:,} (per cell)"] = None if kit.layer is None else layered(name, kit, fns, n)
    return workloads


def layered(name: str, kit: Kit, fns: dict, n: int) -> Workload:
    """n layers over an input layer, evaluated bottom-up; a run sets the inputs, reads the last."""
    layers = [kit.layer(None)]
    for _ in range(n):
        layers.append(kit.layer(layers[-1]))
    reads = [reader(kit, t) for t in "abcd"]
    for layer in layers:  # bottom-up first evaluation, as for the chain
        for read in reads:
            read(layer)
    updates = max(1, 200 // n)
    counter = [10]

    def update() -> None:
        fns["layers"](layers[0], layers[-1], updates, counter[0])
        counter[0] += updates

    def verify() -> None:
        last_inputs = range(counter[0] - 1, counter[0] + 3)
        got = [read(layers[-1]) for read in reads]
        check(name, f"{n:,} layers", got, expected_last_layer(last_inputs, n))

    return update, updates * 4 * n, verify


def measure(prepared: dict[str, dict[str, Workload | None]], rounds: int) -> dict[str, dict]:
    """Best ns per operation of every workload of every contender, taking turns round by round.

    Short runs, many of them, each contender in turn: on a shared machine a long run is likely to
    be preempted, and load that comes and goes then falls on every contender alike.
    """
    best = {name: dict.fromkeys(workloads, float("inf")) for name, workloads in prepared.items()}
    for i in range(rounds):
        if i % 5 == 0:
            progress(f"round {i + 1} of {rounds}")
        for name, workloads in prepared.items():
            for metric, workload in list(workloads.items()):
                if workload is None:
                    continue
                run, ops, _ = workload
                try:
                    best[name][metric] = min(best[name][metric], ns_per_op(run, ops, repeat=1))
                except RecursionError:
                    print(f"  {name}: {metric} fails with RecursionError")
                    workloads[metric] = None
    results: dict[str, dict] = {}
    for name, workloads in prepared.items():
        for workload in workloads.values():
            if workload is not None:
                workload[2]()
        results[name] = {m: (None if workloads[m] is None else best[name][m]) for m in workloads}
    return results


def expected_last_layer(inputs, layers: int) -> list:
    """The last layer's a, b, c, d computed directly from the input layer's."""
    a, b, c, d = inputs
    for _ in range(layers):
        a, b, c, d = b, a - c, b + d, c
    return [a, b, c, d]


def check(name: str, workload: str, got, expected) -> None:
    """A contender whose reads come out wrong is not measured: it would be faster for nothing."""
    if got != expected:
        raise RuntimeError(f"{name}: {workload} read {got!r}, expected {expected!r}")


def memory_per_object(name: str) -> float:
    """Resident-set growth per pair object with b cached, in a fresh process of its own."""
    code = f"""
import gc, os, sys
sys.path.insert(0, {HERE!r})
sys.setrecursionlimit(100000)
import bench_attributes as b
kit = b.CONTENDERS[{name!r}]()
read = b.reader(kit, "b")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
warm = [kit.pair() for _ in range(1000)]
for o in warm: read(o)
gc.collect()
before = rss()
objs = [kit.pair() for _ in range({N_MEM})]
for o in objs: read(o)
gc.collect()
print((rss() - before) / {N_MEM})
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def fmt(value: float | None) -> str:
    return "n/a" if value is None else f"{value:.1f}"


ROUNDS = 25


def main() -> None:
    prepared: dict[str, dict[str, Workload | None]] = {}
    for name in CONTENDERS:
        progress(f"preparing {name}")
        try:
            prepared[name] = prepare(name)
        except ImportError as e:
            print(f"  {name}: not installed ({e})")
    results = measure(prepared, ROUNDS)
    for name in results:
        progress(f"memory {name}")
        results[name]["memory (bytes/object)"] = memory_per_object(name)
    metrics = list(results["vorn"])
    header = f"{'workload':<24}" + "".join(f"{n:>14}" for n in results)
    print("\n" + header)
    for m in metrics:
        print(f"{m:<24}" + "".join(f"{fmt(results[n][m]):>14}" for n in results))
    print("\nvorn relative to each contender (< 1 means vorn is faster / smaller):")
    for m in metrics:
        ratios = "  ".join(
            f"{n}: {results['vorn'][m] / results[n][m]:.2f}"
            for n in results
            if n != "vorn" and results[n][m] and results["vorn"][m]
        )
        print(f"  {m:<24} {ratios}")
    os.makedirs(os.path.join(HERE, "..", "build"), exist_ok=True)
    with open(os.path.join(HERE, "..", "build", "bench_attributes.json"), "w") as f:
        json.dump(results, f, indent=1)
    write_report(results)


# The notes written under the table: their sections and the table's are this benchmark's own in
# docs/benchmarks.md; the sections after them are kept.
NOTES_FILE = os.path.join(HERE, "bench_attributes_notes.md")
TITLE = "# Benchmarks: trait values as attributes"
COLORS = {"plain Python": "#999999", "reaktiv": "#f28e2b", "Traits": "#4e79a7", "atom": "#59a14f", "vorn": "#e15759"}


def write_chart(results: dict[str, dict], path: str) -> str:
    """A bar chart per workload (contenders that do not run a workload are left out of it)."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "(matplotlib is not installed: no chart)\n"
    metrics = list(results["vorn"])
    cols = 4
    rows = (len(metrics) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(4 * cols, 3.6 * rows), squeeze=False)
    for ax in axes.flat[len(metrics) :]:
        ax.set_visible(False)
    for ax, m in zip(axes.flat, metrics):
        names = [n for n in results if results[n][m] is not None]
        ax.bar(names, [results[n][m] for n in names], color=[COLORS.get(n, "#bab0ac") for n in names])
        ax.set_title(m, fontsize=10)
        ax.tick_params(axis="x", labelrotation=30, labelsize=8)
        if "memory" in m:
            ax.set_ylabel("bytes", fontsize=8)
        else:  # the slowest contenders take 10 to 100 times the others' time
            ax.set_yscale("log")
            ax.set_ylabel("ns / op (log scale)", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return "![benchmark chart](benchmarks.png)\n"


def kept_sections(path: str, notes: str) -> str:
    """What docs/benchmarks.md holds after this benchmark's own sections (written by others)."""
    if not os.path.exists(path):
        return ""
    own = {TITLE, *(line.strip() for line in notes.split("\n") if line.startswith("#"))}
    with open(path) as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        if line.startswith("#") and line.strip() not in own:
            return "\n".join(lines[i:])
    return ""


def write_report(results: dict[str, dict]) -> None:
    """Rewrites this benchmark's sections at the top of docs/benchmarks.md; keeps the others."""
    docs = os.path.join(HERE, "..", "docs")
    os.makedirs(docs, exist_ok=True)
    path = os.path.join(docs, "benchmarks.md")
    with open(NOTES_FILE) as f:
        notes = f.read().rstrip("\n")
    rest = kept_sections(path, notes)
    chart = write_chart(results, os.path.join(docs, "benchmarks.png"))
    metrics = list(results["vorn"])
    lines = [
        TITLE,
        "",
        "Written by `make bench` (bench/bench_attributes.py). Lower is better. Times in ns per",
        "operation, memory in bytes per object; every contender measured on the same machine in",
        "the same run, best of 25 short runs with the contenders taking turns (memory: each",
        "contender in its own process). The plain-Python contender is",
        "the lean lazy graph of bench/lazy_baseline.py (cells in `__slots__` read by `cell.get()`,",
        "consumers recorded from a stack, invalidation by walking consumers); reaktiv's are",
        "`Signal` and `Computed`. n/a: the contender keeps no graph to propagate through.",
        "",
        "| workload | " + " | ".join(results) + " |",
        "|---|" + "---|" * len(results),
    ]
    for m in metrics:
        lines.append(f"| {m} | " + " | ".join(fmt(results[n][m]) for n in results) + " |")
    lines += ["", chart]
    lines.append(notes)
    text = "\n".join(lines) + "\n"
    if rest:
        text += "\n" + rest
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
