"""A tour of vorn on a small bond-pricing model (examples/pricing). Run with `make demo`.

    python examples/demo.py [--out DIR]

Without --out, the files it writes (an SQLite store, the graph picture) go to a temporary
directory that is removed at the end.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))  # the pricing package lives next to this file

import vorn  # noqa: E402  (importing vorn configures the kernel)
from pricing.model import Bond, Book, Market, take_calls  # noqa: E402

D = dt.date
COMPUTED = {Market: ["curve"], Bond: ["schedule", "cashflows", "price"], Book: ["value"]}


def step(number: int, title: str) -> None:
    print(f"\n{number}. {title}")
    print("   " + "-" * len(title))


def say(text: str = "") -> None:
    print("   " + text if text else "")


def ran() -> None:
    calls = take_calls()
    say(f"getters that ran ({len(calls)}): {', '.join(calls) if calls else 'none'}")


def make(cls: Any, ids: dict[str, Any], **values: Any) -> Any:
    """An object with the given identity traits and other values."""
    return cls(**ids, **values)


def invalid_values(objects: list[Any]) -> list[str]:
    return [
        f"{type(o).__name__}/{o.id_value()}.{name}"
        for o in objects
        for name in COMPUTED[type(o)]
        if not o.is_valid(name)
    ]


def build() -> tuple[Market, list[Bond], Book]:
    step(1, "A model: one market, three bonds, one book")
    market = make(
        Market,
        {"name": "EUR"},
        pillars=[D(2025, 1, 2), D(2026, 1, 2), D(2028, 1, 2), D(2030, 1, 2), D(2035, 1, 2)],
        rates=[0.025, 0.027, 0.029, 0.031, 0.034],
    )
    bonds = [
        make(Bond, {"isin": "XS0001"}, market=market, issued=D(2020, 6, 15), maturity=D(2027, 6, 15), coupon=0.04),
        make(Bond, {"isin": "XS0002"}, market=market, issued=D(2023, 3, 1), maturity=D(2033, 3, 1), coupon=0.03),
        make(Bond, {"isin": "XS0003"}, market=market, issued=D(2024, 9, 30), maturity=D(2029, 9, 30), coupon=0.025),
    ]
    book = make(Book, {"name": "rates"}, bonds=bonds, quantities=[1000.0, 500.0, 2000.0])
    say(f"objects and their identities: {market!r}, {', '.join(map(repr, bonds))}, {book!r}")
    say("identity traits (ID) make the identity: Bond(isin='XS0001') is Bond/XS0001 wherever it is made")
    return market, bonds, book


def lazy_and_cached(book: Book) -> None:
    step(2, "Values are computed when first read, then cached")
    say(f"before any read, book.value is valid: {book.is_valid('value')}")
    say(f"book.value = {book.value:,.2f}")
    ran()
    say(f"book.value = {book.value:,.2f}   (read again)")
    ran()


def exact_recompute(market: Market, bonds: list[Bond], book: Book) -> None:
    step(3, "A set invalidates exactly what was computed from it")
    bonds[1].coupon = 0.035
    say("bonds[1].coupon = 0.035")
    say(f"now invalid: {', '.join(invalid_values([market, *bonds, book]))}")
    say(f"book.value = {book.value:,.2f}")
    ran()
    say("the other bonds, the market curve and XS0002's schedule were not recomputed")


def what_if(market: Market, book: Book) -> None:
    step(4, "A what-if scenario in a child cache leaves the base untouched")
    base_rates = list(market.rates)
    with vorn.scenario():  # on graph, in a new child cache
        market.rates = [r + 0.01 for r in base_rates]
        say(f"in the scenario: rates +1%  ->  book.value = {book.value:,.2f}")
        ran()
        say("(a scenario computes values afresh in its own cache, the schedules too; it sees the")
        say(" values set in the base, and its own sets stay in it)")
    say(f"back in the base: rates {market.rates[:2]}...  book.value = {book.value:,.2f}")
    ran()


def verification(book: Book) -> None:
    step(5, "Verification reports every problem at once")
    bad = make(Bond, {"isin": "XS9999"}, issued=D(2025, 5, 1), maturity=D(2024, 5, 1), coupon=0.4, notional=-5.0)
    say(f"book.verify() -> {book.verify()!r}")
    rc = bad.verify()
    say(f"bad bond: bool(bad.verify()) is {bool(rc)}:")
    for line in rc.error().splitlines():
        say("  " + line)


def store_and_reload(market: Market, book: Book, workdir: Path) -> None:
    step(6, "Saving to SQLite, then loading lazily in a second process")
    db = workdir / "book.db"
    store = vorn.SQLiteStore(str(db))
    vorn.set_default_store(store)
    market.save()
    book.save(1)  # 1: save the objects the book refers to (its bonds) as well
    say(f"saved the market, the book and its bonds to {db.name}")
    record = store.load("Bond", "XS0002") or {}
    say(f"stored Bond/XS0002 keys: {sorted(record)}   (computed traits are not stored)")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")])}
    say(f"running: {Path(sys.executable).name} -m pricing.reader {db.name} rates")
    done = subprocess.run(
        [sys.executable, "-m", "pricing.reader", str(db), "rates"], env=env, capture_output=True, text=True, timeout=120
    )
    for line in (done.stdout + done.stderr).splitlines():
        say(line)
    if done.returncode != 0:
        raise SystemExit(f"the second process failed (exit {done.returncode})")
    say(f"same value in this process: {book.value:,.4f}")
    store.close()
    vorn.set_default_store(vorn.MemoryStore())


def watching(market: Market, book: Book) -> None:
    step(7, "A UI-style watcher is called back when a shown value changes")
    seen: list[float] = []

    def redraw(obj: Any, name: str, value: float) -> None:
        seen.append(value)

    w = vorn.watch(book, "value", redraw)

    def lower_rates() -> None:
        market.rates = [r - 0.005 for r in market.rates]

    def more_of_the_first_bond() -> None:
        book.quantities = [1500.0, 500.0, 2000.0]

    for what, change in [("market.rates -0.5%", lower_rates), ("book.quantities[0] = 1500", more_of_the_first_bond)]:
        change()
        say(f"{what:26} -> redraw called {len(seen)}x, last with value {seen[-1]:,.2f}")
        seen.clear()
    w.stop()
    say("(each change is reported once, after it has spread through the graph, with the final value)")
    take_calls()


def picture(bond: Bond, book: Book, workdir: Path) -> None:
    step(8, "A picture of the graph")
    for obj, name, file in [(bond, "price", "bond_price.png"), (book, "value", "book_value.png")]:
        files = vorn.render_graph(obj, name, workdir / file)
        dot = files.dot.read_text()
        drawn = f"{files.image.name}" if files.image else "(Graphviz `dot` not installed: DOT only)"
        say(f"{obj!r}.{name}: {dot.count('[label=')} values, {dot.count(' -> ')} arrows -> {files.dot.name} {drawn}")
    say(f"in {workdir}; the DOT text of the bond's price starts:")
    for line in (workdir / "bond_price.dot").read_text().splitlines()[4:9]:
        say("  " + line)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, help="keep the files written here (default: a temporary directory)")
    args = parser.parse_args()
    start = time.perf_counter()
    print(f"vorn {vorn.__version__}: a tour on a bond-pricing model (examples/pricing/model.py)")
    with tempfile.TemporaryDirectory() as tmp:
        workdir = args.out or Path(tmp)
        workdir.mkdir(parents=True, exist_ok=True)
        with vorn.graph():  # on the dependency graph
            market, bonds, book = build()
            lazy_and_cached(book)
            exact_recompute(market, bonds, book)
            what_if(market, book)
            verification(book)
            store_and_reload(market, book, workdir)
            watching(market, book)
            picture(bonds[0], book, workdir)
    print(f"\nDone in {time.perf_counter() - start:.1f} s.")


if __name__ == "__main__":
    main()
