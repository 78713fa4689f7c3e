"""Evaluation-engine costs: cached reads, set-then-read, a long chain, against the cheapest call.

Every figure is measured in this process; the ratio compares a cached `get_value` by name with a
no-op pybind11 function taking one str (from the test-only extension module).
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
ext_dir = os.environ.get("VORN_TEST_EXT_DIR")
if ext_dir:
    sys.path.insert(0, ext_dir)

import vorn  # noqa: E402
from harness import ns_per_op, progress, table  # noqa: E402
from vorn import ID, Traitable, trait  # noqa: E402

N = 200_000


class Pair(Traitable):
    name: str = trait(ID)
    a: int = 1
    b: int = trait()

    def b_get(self):
        return 2 * self.a


class Link(Traitable):
    index: int = trait(ID)
    v: int = trait()

    def v_get(self):
        return 0 if self.index == 0 else CHAIN[self.index - 1].v + 1


CHAIN: list = []


def main() -> None:
    try:
        import vorn_test_ext
    except ImportError:
        vorn_test_ext = None
    with vorn.graph(new_cache=True):
        p = Pair(name="p")
        p.b
        bt = Pair.s_dir["b"]
        name = "b"
        get_value = p.get_value
        get_trait_value = p.get_trait_value

        def by_name():
            for _ in range(N):
                get_value(name)

        def by_trait():
            for _ in range(N):
                get_trait_value(bt)

        def by_attribute():
            for _ in range(N):
                p.b

        def set_then_read():
            for i in range(N // 10):
                p.a = i
                p.b

        progress("cached reads")
        rows = [
            ("cached get_value(name)", ns_per_op(by_name, N), ""),
            ("cached get_trait_value(trait)", ns_per_op(by_trait, N), ""),
            ("cached attribute read", ns_per_op(by_attribute, N), ""),
            ("set a, then read b", ns_per_op(set_then_read, N // 10), ""),
        ]
        progress("10,000-link chain")
        CHAIN.clear()
        CHAIN.extend(Link(index=i) for i in range(10_000))
        for link in CHAIN:  # head first: each getter finds its predecessor already valid
            link.v

        def chain():
            CHAIN[0].v = -1
            for link in CHAIN:
                link.v

        rows.append(("chain of 10,000: set root, recompute all, per link", ns_per_op(chain, 10_000, repeat=3), ""))
        if vorn_test_ext is not None:
            noop = vorn_test_ext.noop_str

            def baseline():
                for _ in range(N):
                    noop(name)

            base = ns_per_op(baseline, N)
            rows.append(("no-op pybind11 call with one str", base, "(baseline)"))
            rows[0] = (rows[0][0], rows[0][1], f"= {rows[0][1] / base:.2f} x the no-op call (target <= 2.0)")
    table("engine (on graph)", rows)


if __name__ == "__main__":
    main()
