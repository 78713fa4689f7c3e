"""Deep graphs after a change: a 100,000-link chain evaluated once, its bottom set, its top read.

vorn reads the top directly (the stale links are brought up to date bottom-up before the getters
that read them run). The baseline is the lean plain-Python lazy graph a user would write (cells
with __slots__ read through a direct method call, consumers recorded from a stack, invalidation
by walking consumers); it cannot read the top of a stale 100,000-link chain (each level is a
Python call), so it re-evaluates bottom-up, which is its fastest correct way. vorn's own
bottom-up loop is shown too. Figures are ns per link, measured in this process.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import vorn
from harness import ns_per_op, progress, table
from lazy_baseline import Cell
from vorn import ID, Traitable, trait

N = 100_000


class Link(Traitable):
    index: int = trait(ID)
    prev: object = None
    weight: int = 1
    total: int = trait()

    def total_get(self):
        return self.weight if self.prev is None else self.prev.total + self.weight


def plain_chain(n: int) -> tuple[list, list]:
    weights = [Cell(value=1) for _ in range(n)]
    totals: list = []
    for i in range(n):
        w = weights[i]
        if i == 0:
            totals.append(Cell(w.get))
        else:
            below = totals[i - 1]
            totals.append(Cell(lambda below=below, w=w: below.get() + w.get()))
    for t in totals:
        t.get()
    return weights, totals


def main() -> None:
    progress(f"vorn: a {N:,}-link chain")
    with vorn.graph(new_cache=True):
        links, prev = [], None
        for i in range(N):
            link = Link(index=i)
            link.prev, prev = prev, link
            links.append(link)
        for link in links:
            link.total
        top = links[-1]
        bottom = links[0]
        flip = iter(range(1, 10**9))

        def vorn_top():
            bottom.weight = next(flip)
            top.total

        def vorn_bottom_up():
            bottom.weight = next(flip)
            for link in links:
                link.total

        progress("vorn: set the bottom, read the top")
        top_ns = ns_per_op(vorn_top, N, repeat=3)
        progress("vorn: set the bottom, read bottom-up")
        loop_ns = ns_per_op(vorn_bottom_up, N, repeat=3)
        assert top.total == next(flip) - 1 + N - 1
    progress(f"plain Python: a {N:,}-link chain")
    weights, totals = plain_chain(N)
    counter = iter(range(1, 10**9))

    def plain_bottom_up():
        weights[0].set(next(counter))
        for t in totals:
            t.get()

    base = ns_per_op(plain_bottom_up, N, repeat=3)
    table(
        f"deep graphs after a change ({N:,}-link chain, ns per link)",
        [
            ("vorn: set the bottom, read the top", top_ns, f"= {top_ns / base:.2f} x the baseline"),
            ("vorn: set the bottom, read every link bottom-up", loop_ns, f"= {loop_ns / base:.2f} x the baseline"),
            ("plain-Python lazy cells: set, read bottom-up", base, "(baseline)"),
        ],
    )


if __name__ == "__main__":
    main()
