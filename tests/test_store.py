"""The stores of the Python side, one suite over MemoryStore, SQLiteStore and PostgresStore: round
trips of records and objects, revisions, one table per collection, and a second process reading a
store lazily."""

from __future__ import annotations

import datetime as dt
import json
import math
import pickle
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorn
from store_models import (
    SHARED_KINDS,
    STORE_KINDS,
    Assembly,
    Part,
    Point,
    Shelf,
    child_env,
    close_store,
    default_store_of,
    make_store,
    pg_server,  # noqa: F401 - a fixture
)
from vorn import SQLiteStore, XNone

PLAIN = {
    "int": 7, "big": 2**80, "negative": -3, "float": 1.5, "inf": float("inf"), "-inf": float("-inf"),
    "str": "héllo", "empty": "", "true": True, "false": False, "none": None,
    "bytes": b"\x00\xff", "datetime": dt.datetime(2024, 1, 2, 3, 4, 5, 6),
    "aware": dt.datetime(2024, 1, 2, 3, 4, tzinfo=dt.timezone(dt.timedelta(hours=2))),
    "date": dt.date(2024, 1, 31), "tuple": (1, "a", (2,)), "nested": [1, [2, {"x": None, "y": [b"z"]}]],
    "odd_keys": {1: "a", (1, 2): "b", "$b": "not a tag"}, "tag_like": {"$b": "AAAA"},
    "float64": np.float64(1.25), "int32": np.int32(-7), "uint8": np.uint8(255), "bool_": np.bool_(True),
}


def typed(value):
    """A value with the exact type of every part spelled out, for comparisons that see types."""
    if isinstance(value, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [typed(v) for v in value])
    if isinstance(value, np.generic):
        return (value.dtype.str, value.item())
    return (type(value).__name__, value)


@pytest.fixture(params=STORE_KINDS)
def store(request, tmp_path):
    with default_store_of(request.param, request, tmp_path) as made, vorn.root():
        yield made


# ---- records ----------------------------------------------------------------------------------


def test_plain_values_keep_their_exact_types(store):
    store.save("C", {"_id": "r", "_rev": 0, **PLAIN, "nan": float("nan")})
    loaded = store.load("C", "r")
    assert math.isnan(loaded.pop("nan"))
    assert typed(loaded) == typed({"_id": "r", "_rev": 1, **PLAIN})


def test_revisions_and_independent_copies(store):
    assert store.save("C", {"_id": "r", "_rev": 0, "v": [1]}) == 1
    first = store.load("C", "r")
    first["v"].append(2)
    assert store.load("C", "r") == {"_id": "r", "_rev": 1, "v": [1]}
    assert store.save("C", first) == 2 and store.load("C", "r")["v"] == [1, 2]
    store.save("C", {"_id": "s", "_rev": 0})
    assert sorted(store.ids("C")) == ["r", "s"] and store.exists("C", "s") and not store.exists("D", "s")
    assert store.delete("C", "s") and not store.delete("C", "s") and store.load("C", "s") is None


@pytest.mark.parametrize("record, message", [
    ({"_id": "r", "_rev": 0, "v": object()}, "a store cannot keep a value of type object"),
    ({"_id": 1, "_rev": 0}, "a record needs a str '_id'"),
    ({"_id": "r", "_rev": "0"}, "record revision must be an int, not str"),
])
def test_records_a_store_refuses(store, record, message):
    with pytest.raises(TypeError, match=message):
        store.save("C", record)
    assert store.load("C", "r") is None


# ---- objects ------------------------------------------------------------------------------------


def test_objects_round_trip_with_references(store):
    parts = [Part(key=f"p{i}") for i in range(2)]
    for i, part in enumerate(parts):
        part.size = i + 10
    point = Point()
    point.x = 4
    a = Assembly(name="A")
    a.main, a.parts, a.when, a.data = point, parts, dt.date(2024, 5, 6), dict(PLAIN)
    assert a.save(1)
    assert [p.get_revision() for p in (a, *parts)] == [1, 1, 1]
    a.save()
    assert a.get_revision() == 2 and parts[0].get_revision() == 1
    with vorn.root():
        again = Assembly.load("A")
        assert again.get_revision() == 2 and again.when == dt.date(2024, 5, 6)
        assert typed(again.data) == typed(PLAIN)
        assert type(again.main) is Point and again.main.x == 4
        assert [(p.id_value(), p.size, p.label) for p in again.parts] == [("p0", 10, XNone), ("p1", 11, XNone)]


# Names a database could mistake for SQL, and long names that agree on their first 63 bytes (the
# length of a PostgreSQL identifier).
COLLECTIONS = ["left", "right", 'odd "name"', "x'); DROP TABLE \"Part\"; --", "é" * 40 + "/a", "é" * 40 + "/b"]


def test_custom_collections_are_kept_apart(store):
    for count, coll in enumerate(COLLECTIONS):
        s = Shelf(name="s", _collection_name=coll)
        s.count = count
        s.save()
    with vorn.root():
        assert [Shelf.load("s", coll).count for coll in COLLECTIONS] == list(range(len(COLLECTIONS)))
        assert Shelf.load("s", "middle") is None
        assert Part.load("p") is None  # still there to be asked


def tables_and_rows(store):
    """The store's table names and the (id, rev, record's _rev) rows of its "Part" table."""
    if isinstance(store, SQLiteStore):
        with sqlite3.connect(store.path) as db:
            tables = [row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
            rows = db.execute('SELECT id, rev, record FROM "Part"').fetchall()
    else:
        import psycopg
        with psycopg.connect(store.dsn) as db:
            tables = [row[0] for row in db.execute(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")]
            rows = db.execute('SELECT id, rev, record FROM "Part"').fetchall()
    return sorted(tables), [(i, rev, json.loads(text)["_rev"]) for i, rev, text in rows]


@pytest.mark.parametrize("kind", SHARED_KINDS)
def test_one_table_per_collection_named_after_it(kind, request, tmp_path):
    with default_store_of(kind, request, tmp_path) as made:
        with vorn.root():
            Part(key="p").save()
            Shelf(name="s", _collection_name='odd "name"').save()
            Assembly(name="a").save()
        assert tables_and_rows(made) == (["Assembly", "Part", 'odd "name"', "vorn:collections"], [("p", 1, 1)])


SECOND_PROCESS = """
    import json
    import sys

    import vorn
    from store_models import Assembly

    kind = vorn.PostgresStore if sys.argv[1] == "postgres" else vorn.SQLiteStore

    class Counting(kind):
        loads = []

        def load(self, collection, id_value):
            Counting.loads.append(id_value)
            return super().load(collection, id_value)

    vorn.set_default_store(Counting(sys.argv[2]))
    a = Assembly.load("A")
    before = list(Counting.loads)
    parts = a.parts
    after_list = list(Counting.loads)
    sizes = [p.size for p in parts]
    sizes_again = [p.size for p in parts]
    print(json.dumps({"before": before, "after_list": after_list, "sizes": sizes + sizes_again,
                      "loads": Counting.loads, "when": a.when.isoformat(), "main": a.main.x,
                      "rev": a.get_revision()}))
"""


@pytest.mark.parametrize("kind", SHARED_KINDS)
def test_a_second_process_reads_the_objects_loading_references_lazily(kind, request, tmp_path):
    made = make_store(kind, request, tmp_path)
    target = made.path if kind == "sqlite" else made.dsn
    previous = vorn.set_default_store(made)
    try:
        with vorn.root():
            a = Assembly(name="A")
            a.parts = [Part(key="q0"), Part(key="q1")]
            a.parts[1].size = 5
            a.main = Point()
            a.main.x = 3
            a.when = dt.date(2025, 2, 3)
            assert a.save(1)
    finally:
        vorn.set_default_store(previous)
        close_store(made)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(SECOND_PROCESS), kind, target], capture_output=True,
                            text=True, env=child_env(), timeout=120, cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    seen = json.loads(result.stdout)
    assert seen == {"before": ["A"], "after_list": ["A"], "sizes": [0, 5, 0, 5], "loads": ["A", "q0", "q1"],
                    "when": "2025-02-03", "main": 3, "rev": 1}


@pytest.mark.parametrize("kind", SHARED_KINDS)
def test_a_store_description_opens_the_same_store_elsewhere(kind, request, tmp_path):
    made = make_store(kind, request, tmp_path)
    try:
        made.save("C", {"_id": "r", "_rev": 0, "v": 1})
        description = pickle.loads(pickle.dumps(made.description()))
        opened = description.open()
        assert opened is not made and type(opened) is type(made) and opened.load("C", "r")["v"] == 1
        assert description.open() is opened  # one per process
    finally:
        close_store(made)


@pytest.mark.parametrize("class_id, message", [
    ("subprocess:Popen", "subprocess:Popen is not a vorn store class"),
    ("vorn.store:Conflict", "vorn.store:Conflict is not a vorn store class"),
])
def test_a_store_description_opens_only_stores(class_id, message):
    with pytest.raises(TypeError, match=message):
        vorn.StoreDescription(class_id, ("echo",)).open()
