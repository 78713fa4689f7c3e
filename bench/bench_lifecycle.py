"""Bulk calculation and object creation, as ratios against baselines measured in this process.

1. BTraitable.calc_values over 100,000 objects whose trait value is already cached (a valid node of
   an on-graph processor), against the Python list comprehension [o.get_value(name) for o in objs]
   over the same objects under the same processor.

2. Creating 100,000 objects of a class with two ID traits, Person(first=..., last=...): time per
   object, and the share of it spent forming the identity value (endogenous_id).

   endogenous_id is native and has no Python entry of its own, so it is timed from inside, between
   the Python calls that come right before and right after it. Making an object runs: the ID values
   set in keyword order, then share_object, which starts with endogenous_id and right after it
   builds the identity object by calling the configured TraitableId class with the new value.
   TimedPerson is Person with a custom setter on `last` (the last ID value set) that takes a
   perf_counter_ns timestamp as it returns, and TraitableId.__init__ is wrapped, for the timed run
   only, to take the second timestamp when it is called with a value. The window between them holds
   endogenous_id and, around it, only a few native steps (the return from the setter, a lazy-load
   flag lookup, the start of share_object, entering __init__), so it slightly overstates it. The sum
   of the windows is divided by the creation time of plain Person objects measured in the same run.
   The profile of `perf record --call-graph dwarf` agrees with this figure (see the report of the
   change that added this benchmark).

Each figure is the minimum over REPEAT runs, measured with time.perf_counter_ns.
"""

from __future__ import annotations

import time

import vorn
from harness import once_ns, progress
from pyvorn_kernel import BTraitable
from vorn import TraitableId
from vorn.traitable import ID, Traitable, trait

N = 100_000
REPEAT = 7


class Row(Traitable):
    key: int = trait(ID)
    value: int = trait()

    def value_get(self):
        return self.key * 2


class Person(Traitable):
    first: str = trait(ID)
    last: str = trait(ID)
    age: int = 0


def best_ns(*fns) -> list[float]:
    """Minimum over REPEAT rounds of each fn(), in nanoseconds. The functions take turns within
    each round, so a slow spell of the machine does not fall on one of them only."""
    best = [float("inf")] * len(fns)
    for _ in range(REPEAT):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], once_ns(fn))
    return best


def bench_calc_values() -> None:
    with vorn.root():
        with vorn.graph(new_cache=True):
            rows = [Row(key=i) for i in range(N)]
            expected = BTraitable.calc_values(rows, "value")  # computes and caches every value
            assert expected == [o.get_value("value") for o in rows]
            bulk, loop, attr = best_ns(lambda: BTraitable.calc_values(rows, "value"),
                                       lambda: [o.get_value("value") for o in rows],
                                       lambda: [o.value for o in rows])
    print(f"calc_values, {N:,} cached values      : {bulk / N:7.1f} ns/object")
    print(f"  [o.get_value(name) for o in objs]    : {loop / N:7.1f} ns/object -> calc_values is {loop / bulk:4.1f}x faster")
    print(f"  [o.value for o in objs] (attribute)  : {attr / N:7.1f} ns/object -> calc_values is {attr / bulk:4.1f}x faster")


_clock = time.perf_counter_ns
_window = [0, 0]  # start of the open window (0 when none is open), sum of the closed ones


class TimedPerson(Traitable):
    first: str = trait(ID)
    last: str = trait(ID)
    age: int = 0

    def last_set(self, t, v):
        rc = self.raw_set_trait_value(t, v)
        _window[0] = _clock()  # the window opens: endogenous_id comes next
        return rc


def _timed_traitable_id(original):
    def init(self, value=None, collection_name=None):
        if value is not None and _window[0]:  # the window closes: endogenous_id has returned
            _window[1] += _clock() - _window[0]
            _window[0] = 0
        original(self, value, collection_name)
    return init


def bench_creation() -> None:
    names = [(f"first{i}", f"last{i}") for i in range(N)]

    def creation(cls):
        def create():
            with vorn.root():
                for first, last in names:
                    cls(first=first, last=last)
        return create

    original = TraitableId.__init__
    plain_ns, identity_ns = float("inf"), float("inf")
    for _ in range(REPEAT):
        plain_ns = min(plain_ns, once_ns(creation(Person)))
        TraitableId.__init__ = _timed_traitable_id(original)
        try:
            _window[:] = [0, 0]
            once_ns(creation(TimedPerson))
        finally:
            TraitableId.__init__ = original
        identity_ns = min(identity_ns, _window[1])
    with vorn.root():
        assert TimedPerson(first="a", last="b").id_value() == "a|b"
    print(f"Person(first=..., last=...), {N:,} objects: {plain_ns / N:7.0f} ns/object")
    print(f"  of which endogenous_id               : {identity_ns / N:7.0f} ns/object = "
          f"{100 * identity_ns / plain_ns:4.1f}% of the creation time")


def main() -> None:
    progress("calc_values against loops")
    bench_calc_values()
    progress("object creation")
    bench_creation()


if __name__ == "__main__":
    main()
