"""Where the memory of one object goes: the pair shape (a = 1, b = 2 * a) with b cached.

Makes N objects in steps and measures each step's growth two ways, in two passes:
  native  bytes in use in the C allocator (glibc's mallinfo2 `uordblks` + `hblkhd`: what the
          kernel's `new` asked for, rounded up to malloc chunks with their 8-byte headers), with
          tracemalloc off (its own tables live in the C allocator)
  Python  bytes traced by tracemalloc (objects allocated in Python's allocators, pybind11's
          instances among them; pymalloc's arenas are mapped directly and do not count as native)
and prints them per object. Steps: make the objects; read b (the object cache, the nodes of a
and b, their map entries and the link between them). A last line gives the resident-set growth
per object of the untraced pass, the figure of the attribute table.
"""

from __future__ import annotations

import ctypes
import gc
import os
import sys
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

N = 100_000


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _MallInfo2


def native_in_use() -> int:
    """Bytes in use in the C allocator (small chunks and mmapped blocks)."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def one_pass(kit, traced: bool) -> list[tuple[str, float]]:
    """Bytes per object of each step: traced Python bytes, or native bytes (tracemalloc off)."""
    objs: list = [None] * N
    measure = (lambda: tracemalloc.get_traced_memory()[0]) if traced else native_in_use
    if traced:
        tracemalloc.start()
    rows = []
    gc.collect()
    mark = measure()

    def step(label: str) -> None:
        nonlocal mark
        gc.collect()
        now = measure()
        rows.append((label, (now - mark) / N))
        mark = now

    for i in range(N):
        objs[i] = kit.pair()
    step("make the object")
    for o in objs:
        o.b
    step("read b: object cache, nodes, entries, link")
    if traced:
        tracemalloc.stop()
    return rows


def main() -> None:
    from bench_attributes import make_vorn

    kit = make_vorn()
    warm = [kit.pair() for _ in range(1000)]
    for o in warm:
        o.b
    before = rss()
    native = one_pass(kit, traced=False)
    grown = (rss() - before) / N
    python = one_pass(kit, traced=True)
    print(f"\nmemory of one pair object with b cached ({N:,} objects; bytes per object)")
    print(f"  {'step':<44}{'Python':>10}{'native':>10}")
    for (label, py), (_, nat) in zip(python, native):
        print(f"  {label:<44}{py:>10.1f}{nat:>10.1f}")
    print(f"  {'total':<44}{sum(r[1] for r in python):>10.1f}{sum(r[1] for r in native):>10.1f}")
    print(f"  resident growth of the untraced pass: {grown:.1f}")


if __name__ == "__main__":
    main()
