"""Saving many objects with their references: one call against one commit per object.

2,000 objects: 1,000 Trade objects, each referencing a Party of its own, in a fresh SQLite file
(WAL mode, the store's defaults) per round.

- one call: ``vorn.save_all(trades, SaveRefs.ALL)``: every record in one transaction.
- baseline, one commit per object: ``obj.save()`` for each party, then each trade - what a program
  saving objects one by one writes (and what a save with references wrote before it became one
  transaction).

The one-call figure is the best of REPEAT rounds; the baseline is bound by the disk's commits and
runs BASE_REPEAT rounds.
"""

from __future__ import annotations

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vorn
from harness import once_ns, progress
from vorn import SaveRefs, SQLiteStore
from vorn.traitable import ID, Traitable, trait

PAIRS = 1_000
REPEAT = 5
BASE_REPEAT = 2


class Party(Traitable):
    name: str = trait(ID)
    rating: str = "A"
    limit: float = 0.0


class Trade(Traitable):
    key: str = trait(ID)
    party: Party = trait()
    notional: float = 0.0
    legs: list = trait()


def make() -> tuple[list[Trade], list[Party]]:
    parties = [Party(name=f"p{i}") for i in range(PAIRS)]
    trades = [Trade(key=f"t{i}") for i in range(PAIRS)]
    for i, (trade, party) in enumerate(zip(trades, parties)):
        party.limit = i * 10.0
        trade.party, trade.notional, trade.legs = party, i * 1.5, [i, i + 1]
    return trades, parties


def timed(directory: str, name: str, save) -> float:
    """One round: objects made and their values read, then timed while saved to a fresh file."""
    store = SQLiteStore(os.path.join(directory, f"{name}.db"))
    previous = vorn.set_default_store(store)
    try:
        with vorn.root():
            trades, parties = make()
            for obj in (*trades, *parties):
                obj.serialize_object()  # values computed and cached, as when an application saves
            store.save_many("Trade", [])
            store.save_many("Party", [])
            store.claim("Trade", Trade)
            store.claim("Party", Party)
            ns = once_ns(lambda: save(trades, parties))
            assert len(list(store.ids("Trade"))) == PAIRS and len(list(store.ids("Party"))) == PAIRS
            assert trades[-1].get_revision() == 1 and parties[-1].get_revision() == 1
    finally:
        vorn.set_default_store(previous)
        store.close()
    return ns


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        one_call, each = float("inf"), float("inf")
        for r in range(REPEAT):
            progress(f"save_all, one transaction: round {r + 1}/{REPEAT}")
            one_call = min(one_call, timed(directory, f"batch{r}", lambda t, p: vorn.save_all(t, SaveRefs.ALL)))
        for r in range(BASE_REPEAT):
            progress(f"one commit per object: round {r + 1}/{BASE_REPEAT} (bound by the disk)")
            each = min(each, timed(directory, f"each{r}", lambda t, p: [o.save() for o in (*p, *t)]))
    n = 2 * PAIRS
    print(f"\nSQLiteStore, {n:,} objects ({PAIRS:,} trades, each referencing a party of its own)")
    print(f"  one call, save_all(trades, SaveRefs.ALL) : {one_call / 1e6:8.1f} ms ({one_call / n / 1e3:6.1f} us/object)")
    print(f"  one commit per object, obj.save()         : {each / 1e6:8.1f} ms ({each / n / 1e3:6.1f} us/object)")
    print(f"  ratio: one call is {each / one_call:.1f}x faster (target: at least 20x)")


if __name__ == "__main__":
    main()
