"""Saving and loading objects through SQLiteStore, and the share of it spent in the kernel's
object serialization.

10,000 Row objects, each with five stored traits (int, float, str, date, list) and one reference to
a Tag object of its own, in an SQLite file in a temporary directory.

- save, a transaction per row: row.save() for every row; the store commits each record, so the
  disk's commit time dominates (one round only). The tags are saved beforehand.
- save, one transaction: serialize_object() of every row, SQLiteStore.save_many, revisions set.
- load: in a fresh root cache, Row.load(id) for every row, then row.tag.name on each, which loads
  the tag lazily (two records per row: the row by id, its tag on first use).

Baselines measured in the same run over the same objects:

- kernel serialization: serialize_object() of every row alone (values cached, nothing written), and
  deserialize_object() of the row and tag records alone (records fetched and decoded beforehand),
  in a fresh root cache; printed as a share of the whole save and load.
- store: SQLiteStore.save_many / SQLiteStore.load of the same records alone (no objects), as a share.

Each figure is the minimum over REPEAT rounds (but one, see above), measured with
time.perf_counter_ns.
"""

from __future__ import annotations

import datetime as dt
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vorn
from harness import once_ns, progress
from pyvorn_kernel import BTraitable
from vorn import SQLiteStore
from vorn.traitable import ID, Traitable, trait

N = 10_000
REPEAT = 5


class Tag(Traitable):
    name: str = trait(ID)
    weight: int = 0


class Row(Traitable):
    key: str = trait(ID)
    count: int = 0
    price: float = 0.0
    text: str = ""
    day: dt.date
    marks: list = trait()
    tag: Tag = trait()


def make_objects() -> tuple[list[Row], list[Tag]]:
    tags = [Tag(name=f"t{i}") for i in range(N)]
    rows = [Row(key=f"r{i}") for i in range(N)]
    start = dt.date(2024, 1, 1)
    for i, (row, tag) in enumerate(zip(rows, tags)):
        tag.weight = i
        row.count, row.price, row.text = i, i * 0.25, f"row number {i}"
        row.day, row.marks, row.tag = start + dt.timedelta(days=i % 365), [i, i + 1, i + 2], tag
    return rows, tags


def saved_objects(path: str) -> tuple[SQLiteStore, list[Row]]:
    """A store at path holding the tags; rows made, their values computed and cached (as they are
    when an application saves) but not saved."""
    store = SQLiteStore(path)
    vorn.set_default_store(store)
    rows, tags = make_objects()
    store.save_many("Tag", [tag.serialize_object() for tag in tags])
    store.save_many("Row", [])  # the table exists before the timing starts
    for tag in tags:
        tag.set_revision(1)
    for row in rows:
        row.serialize_object()
    return store, rows


def bench_save_each(directory: str) -> tuple[float, float]:
    """row.save() of every row, each record its own transaction: (whole, serialize_object alone) in
    ns. One round: the disk's commits dominate and take about as long every time."""
    with vorn.root():
        store, rows = saved_objects(os.path.join(directory, "each.db"))
        progress(f"save, one transaction per row: {N:,} rows (one round, bound by the disk's commits)")
        whole = once_ns(lambda: [row.save() for row in rows])
        kernel = min(once_ns(lambda: [row.serialize_object() for row in rows]) for _ in range(REPEAT))
    store.close()
    return whole, kernel


def bench_save_batch(directory: str) -> tuple[float, float, float, str]:
    """serialize_object() of every row, SQLiteStore.save_many in one transaction, revisions set:
    best (whole, serialize_object alone, save_many alone) in ns; the file of the last round."""
    best = [float("inf")] * 3
    path = ""
    for round_no in range(REPEAT):
        path = os.path.join(directory, f"batch{round_no}.db")
        with vorn.root():
            store, rows = saved_objects(path)

            def save_all():
                records = [row.serialize_object() for row in rows]
                store.save_many("Row", records)
                for row, record in zip(rows, records):
                    row.set_revision(record["_rev"] + 1)

            progress(f"save, one transaction for all, round {round_no + 1}/{REPEAT}: {N:,} rows")
            whole = once_ns(save_all)
            kernel = once_ns(lambda: [row.serialize_object() for row in rows])
            records = [{**row.serialize_object(), "_rev": 0} for row in rows]  # as never stored
        copy = SQLiteStore(os.path.join(directory, f"copy{round_no}.db"))
        copy.save_many("Row", [])
        alone = once_ns(lambda: copy.save_many("Row", records))
        copy.close()
        store.close()
        best = [min(b, t) for b, t in zip(best, (whole, kernel, alone))]
    return best[0], best[1], best[2], path


def bench_load(path: str) -> tuple[float, float, float]:
    """Best (whole load, kernel deserialization alone, store alone) in ns."""
    store = SQLiteStore(path)
    vorn.set_default_store(store)
    ids = [f"r{i}" for i in range(N)]
    tag_ids = [f"t{i}" for i in range(N)]
    best = [float("inf")] * 3

    def load_all():
        for id_value in ids:
            Row.load(id_value).tag.name

    def store_alone():
        for id_value, tag_id in zip(ids, tag_ids):
            store.load("Row", id_value)
            store.load("Tag", tag_id)

    row_records = [store.load("Row", i) for i in ids]
    tag_records = [store.load("Tag", i) for i in tag_ids]

    def deserialize_all():
        for row_record, tag_record in zip(row_records, tag_records):
            BTraitable.deserialize_object(Row.s_bclass, None, row_record, True)
            BTraitable.deserialize_object(Tag.s_bclass, None, tag_record, True)

    for round_no in range(REPEAT):
        progress(f"load round {round_no + 1}/{REPEAT}: {N:,} rows and their tags")
        with vorn.root():
            whole = once_ns(load_all)
            assert Row.load("r7").tag.weight == 7
        with vorn.root():
            kernel = once_ns(deserialize_all)
        alone = once_ns(store_alone)
        best = [min(b, t) for b, t in zip(best, (whole, kernel, alone))]
    store.close()
    return best[0], best[1], best[2]


def report(what: str, whole: float, parts: list[tuple[str, float]]) -> None:
    print(f"{what:<44}: {N / (whole / 1e9):9,.0f} rows/s ({whole / N / 1000:7.1f} us/row)")
    for label, ns in parts:
        print(f"  {label:<42}: {ns / N / 1000:7.1f} us/row = {100 * ns / whole:5.1f}% of it")


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        previous = vorn.default_store()
        try:
            batch = bench_save_batch(directory)
            load = bench_load(batch[3])
            each = bench_save_each(directory)
        finally:
            vorn.set_default_store(previous)
    print(f"\nSQLiteStore, {N:,} rows with five traits and one reference each")
    report("save, row.save() (a transaction per row)", each[0], [("serialize_object alone", each[1])])
    report("save, one transaction for all rows", batch[0],
           [("serialize_object alone", batch[1]), ("SQLiteStore.save_many alone", batch[2])])
    report("load, Row.load(id) then row.tag (lazy)", load[0],
           [("deserialize_object alone (row and tag)", load[1]), ("SQLiteStore.load alone (row and tag)", load[2])])
    print(f"(best of {REPEAT} rounds, except the save with a transaction per row: one round)")


if __name__ == "__main__":
    main()
