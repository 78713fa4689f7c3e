"""The pricing model's book valued over a grid of rate scenarios on a local Dask cluster.

Builds a market, 200 bonds and a book in a shared store (an SQLite file, or with --postgres a
throwaway PostgreSQL server), starts a LocalCluster of two worker processes and prices every bond
under parallel shifts of the market's zero rates with ``vorn.dask.calc_values``. Each worker loads
the bonds and the market from the store itself; only ids, scenario values and prices travel.

    python examples/scale_out.py [--postgres] [--scheduler tcp://host:8786]

With --scheduler, the run goes to that cluster instead (its workers must import ``pricing`` and
reach the store).
"""

from __future__ import annotations

import argparse
import datetime as dt
import logging
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vorn
from pricing.model import Bond, Book, Market
from vorn.dask import calc_values

SHIFTS_BP = [-100, -50, 0, 50, 100]
PILLARS = [dt.date(2025, 1, 2), dt.date(2027, 1, 2), dt.date(2030, 1, 2), dt.date(2035, 1, 2)]
RATES = [0.025, 0.027, 0.03, 0.032]


def build(store: vorn.Store, count: int = 200) -> tuple[list[str], list[float]]:
    """Stores the market, the bonds and the book; returns the bonds' ids and quantities."""
    with vorn.root():
        vorn.set_default_store(store)
        market = Market(name="EUR", pillars=PILLARS, rates=RATES)
        bonds = []
        for n in range(count):
            issued = dt.date(2020 + n % 5, 1 + n % 12, 15)
            maturity = issued.replace(year=issued.year + 3 + n % 12)
            coupon = 0.01 + (n % 7) / 200
            bonds.append(Bond(isin=f"XS{n:04}", market=market, issued=issued, maturity=maturity, coupon=coupon))
        book = Book(name="rates", bonds=bonds, quantities=[100.0 + 10 * (n % 9) for n in range(count)])
        book.save(vorn.SaveRefs.ALL)  # the book, its bonds and their market: one transaction
        return [b.isin for b in bonds], list(book.quantities)


def scenarios() -> dict[str, dict]:
    return {f"{bp:+d}bp": {(Market, "EUR"): {"rates": [r + bp / 10_000 for r in RATES]}} for bp in SHIFTS_BP}


def run(store: vorn.Store, scheduler: str | None) -> None:
    import distributed

    ids, quantities = build(store)
    if scheduler:
        client = distributed.Client(scheduler)
        cluster = None
    else:
        cluster = distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
        )
        client = distributed.Client(cluster)
    try:
        prices = calc_values(Bond, ids, "price", client=client, scenarios=scenarios(), store=store)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    with vorn.root():
        book = Book.load("rates")
        if book is None:
            raise RuntimeError("the book 'rates' is not in the store")
        in_process = book.value
    where = "the cluster" if scheduler else "2 local workers"
    print(f"{len(ids)} bonds, book 'rates', {len(SHIFTS_BP)} scenarios on {where}")
    for name, by_id in prices.items():
        value = sum(q * by_id[i] for i, q in zip(ids, quantities))
        print(f"  {name:>7}: book value {value:14,.2f}")
    base = sum(q * prices["+0bp"][i] for i, q in zip(ids, quantities))
    agrees = "same" if abs(in_process - base) < 1e-6 else "DIFFERENT"
    print(f"  in this process, Book.value = {in_process:14,.2f} ({agrees})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--postgres", action="store_true", help="a throwaway PostgreSQL server as the store")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    args = parser.parse_args()
    logging.getLogger("distributed").setLevel(logging.ERROR)
    if args.postgres:
        from vorn.postgres import PostgresStore, TemporaryServer

        with TemporaryServer() as server:
            shared = PostgresStore(server.dsn())
            try:
                run(shared, args.scheduler)
            finally:
                shared.close()
    else:
        with tempfile.TemporaryDirectory() as directory:
            store = vorn.SQLiteStore(os.path.join(directory, "book.db"))
            try:
                run(store, args.scheduler)
            finally:
                store.close()


if __name__ == "__main__":
    main()
