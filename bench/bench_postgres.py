"""Records in PostgreSQL as text or as jsonb: write and read speed, and what each gives back.

A throwaway server (vorn.postgres.TemporaryServer, Unix socket). 2,000 records of the tagged JSON
encoding the stores use (a date, a tuple, a nested dict, a list of floats, a str), written in one
transaction through the statement PostgresStore uses (unnest of arrays), then read back one by one
by id and decoded. Both columns are timed in the same run; the figure is jsonb's time as a ratio of
text's (best of REPEAT rounds). Then one record with what jsonb changes: dict key order, -0.0, and a
str holding NUL.
"""

from __future__ import annotations

import datetime as dt
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import progress
from vorn.postgres import TemporaryServer
from vorn.store import decode_record, encode_record

N = 2_000
REPEAT = 5


def records() -> list[tuple[str, str]]:
    out = []
    for i in range(N):
        record = {"_id": f"r{i:05}", "_rev": 1, "day": dt.date(2024, 1, 1) + dt.timedelta(days=i % 365),
                  "legs": (i, i + 1), "terms": {"zeta": i * 0.5, "alpha": [i, str(i)], "coupon": 0.0325},
                  "fixings": [i * 0.001 + k for k in range(20)], "note": f"position number {i}"}
        out.append((record["_id"], encode_record(record)))
    return out


def main() -> None:
    import psycopg

    rows = records()
    ids = [i for i, _ in rows]
    texts = [t for _, t in rows]
    best = {"text": [float("inf")] * 2, "jsonb": [float("inf")] * 2}
    with TemporaryServer() as server, psycopg.connect(server.dsn(), autocommit=True) as db:
        for kind in best:
            db.execute(f"CREATE TABLE t_{kind} (id TEXT COLLATE \"C\" PRIMARY KEY, rev BIGINT, record {kind})")
        for round_no in range(REPEAT):
            progress(f"round {round_no + 1}/{REPEAT}: {N:,} records written and read, text and jsonb")
            for kind in best:
                db.execute(f"TRUNCATE t_{kind}")
                start = time.perf_counter()
                with db.transaction():
                    db.execute(f"INSERT INTO t_{kind} SELECT * FROM unnest(%s::text[], %s::bigint[], %s::{kind}[])",
                               (ids, [1] * N, texts))
                write = time.perf_counter() - start
                start = time.perf_counter()
                for i in ids:
                    decode_record(db.execute(f"SELECT record::text FROM t_{kind} WHERE id = %s", (i,)).fetchone()[0])
                read = time.perf_counter() - start
                best[kind] = [min(best[kind][0], write), min(best[kind][1], read)]
        odd = [{"_id": "odd1", "_rev": 1, "b": 1, "a": 2, "zero": -0.0}, {"_id": "odd2", "_rev": 1, "nul": "a\x00b"}]
        back: dict[str, list] = {kind: [] for kind in best}
        for kind in best:
            for record in odd:
                try:
                    db.execute(f"INSERT INTO t_{kind} VALUES (%s, 1, %s::{kind})", (record["_id"], encode_record(record)))
                    back[kind].append(decode_record(db.execute(f"SELECT record::text FROM t_{kind} WHERE id = %s",
                                                               (record["_id"],)).fetchone()[0]))
                except psycopg.Error as error:
                    back[kind].append(f"refused: {str(error).splitlines()[0]}")
    print(f"\nPostgreSQL record column, {N:,} records")
    for kind, (write, read) in best.items():
        print(f"  {kind:<5}: write in one transaction {write * 1e3:7.1f} ms, read one by one {read * 1e3:7.1f} ms")
    print(f"  jsonb / text: write {best['jsonb'][0] / best['text'][0]:.2f}x, read {best['jsonb'][1] / best['text'][1]:.2f}x "
          f"the time")
    for n, record in enumerate(odd):
        print(f"  saved {record!r}")
        for kind, got in back.items():
            exact = isinstance(got[n], dict) and repr(list(got[n].items())) == repr(list(record.items()))
            print(f"    {kind:<5} gives back {got[n]!r} -> {'exact' if exact else 'NOT exact'}")

if __name__ == "__main__":
    main()
