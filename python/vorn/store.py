"""Stores of object records: an in-memory store and an SQLite store.

A record is the dict made by ``serialize_object``: "_id", "_rev", optionally "_cls", and one key
per storable trait, holding plain values (dicts, lists, str, int, float, bool, None, bytes,
datetimes, numpy scalars). Stores keep records per collection (by default the class's qualified
name) and increment the revision on every save.

Records may name classes that are imported when they are read, and may hold pickled values:
treat a store like code and open only stores you trust.
"""

from __future__ import annotations

import base64
import datetime as _dt
import json
import sqlite3
import threading
from typing import Any, Iterator

try:  # numpy scalars are plain record values
    import numpy as _np
except ImportError:  # pragma: no cover
    _np = None  # type: ignore[assignment]


# ---- lossless encoding of plain record values ---------------------------------------------------

def _encode(value: Any) -> Any:
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int) and type(value) is int:
        return value
    if type(value) is float:
        if value != value or value in (float("inf"), float("-inf")):
            return {"$f": repr(value)}
        return value
    if isinstance(value, dict) and type(value) is dict:
        if all(type(k) is str and not k.startswith("$") for k in value):
            return {k: _encode(v) for k, v in value.items()}
        return {"$d": [[_encode(k), _encode(v)] for k, v in value.items()]}
    if type(value) is list:
        return [_encode(v) for v in value]
    if type(value) is tuple:
        return {"$t": [_encode(v) for v in value]}
    if type(value) is bytes:
        return {"$b": base64.b64encode(value).decode("ascii")}
    if type(value) is _dt.datetime:
        return {"$dt": value.isoformat()}
    if type(value) is _dt.date:
        return {"$date": value.isoformat()}
    if _np is not None and isinstance(value, _np.generic):
        return {"$np": [value.dtype.str, base64.b64encode(value.tobytes()).decode("ascii")]}
    raise TypeError(f"a store cannot keep a value of type {type(value).__qualname__}: {value!r}")


def _decode(value: Any) -> Any:
    if isinstance(value, list):
        return [_decode(v) for v in value]
    if not isinstance(value, dict):
        return value
    if len(value) == 1:
        (tag, payload), = value.items()
        if tag == "$f":
            return float(payload)
        if tag == "$d":
            return {_decode(k): _decode(v) for k, v in payload}
        if tag == "$t":
            return tuple(_decode(v) for v in payload)
        if tag == "$b":
            return base64.b64decode(payload)
        if tag == "$dt":
            return _dt.datetime.fromisoformat(payload)
        if tag == "$date":
            return _dt.date.fromisoformat(payload)
        if tag == "$np":
            if _np is None:  # pragma: no cover
                raise TypeError("numpy is needed to read this record")
            return _np.frombuffer(base64.b64decode(payload[1]), dtype=_np.dtype(payload[0]))[0]
    return {k: _decode(v) for k, v in value.items()}


def encode_record(record: dict) -> str:
    """The text form of a record; every plain value round-trips with its exact type."""
    return json.dumps(_encode(record), separators=(",", ":"), allow_nan=False)


def decode_record(text: str | bytes) -> dict:
    record = _decode(json.loads(text))
    if not isinstance(record, dict):
        raise TypeError("a stored record must be a dict")
    return record


# ---- stores ----------------------------------------------------------------------------

class Store:
    """Interface of a store: records by collection and identity value."""

    def load(self, collection: str, id_value: str) -> dict | None:
        raise NotImplementedError

    def exists(self, collection: str, id_value: str) -> bool:
        return self.load(collection, id_value) is not None

    def save(self, collection: str, record: dict) -> int:
        """Stores the record with its revision incremented; returns the new revision."""
        raise NotImplementedError

    def delete(self, collection: str, id_value: str) -> bool:
        raise NotImplementedError

    def ids(self, collection: str) -> Iterator[str]:
        raise NotImplementedError


def _next_revision(record: dict) -> int:
    rev = record.get("_rev", 0)
    if type(rev) is not int:
        raise TypeError(f"record revision must be an int, not {type(rev).__qualname__}")
    return rev + 1


def _check_id(record: dict) -> str:
    id_value = record.get("_id")
    if type(id_value) is not str:
        raise TypeError("a record needs a str '_id'")
    return id_value


class MemoryStore(Store):
    """Records kept in this process (encoded, so nothing is shared with callers)."""

    def __init__(self) -> None:
        self._data: dict[str, dict[str, str]] = {}

    def load(self, collection: str, id_value: str) -> dict | None:
        text = self._data.get(collection, {}).get(id_value)
        return None if text is None else decode_record(text)

    def exists(self, collection: str, id_value: str) -> bool:
        return id_value in self._data.get(collection, {})

    def save(self, collection: str, record: dict) -> int:
        id_value = _check_id(record)
        rev = _next_revision(record)
        self._data.setdefault(collection, {})[id_value] = encode_record({**record, "_rev": rev})
        return rev

    def delete(self, collection: str, id_value: str) -> bool:
        return self._data.get(collection, {}).pop(id_value, None) is not None

    def ids(self, collection: str) -> Iterator[str]:
        return iter(list(self._data.get(collection, {})))


def _table(collection: str) -> str:
    """The quoted table name of a collection."""
    if not collection or "\x00" in collection:
        raise ValueError(f"invalid collection name {collection!r}")
    return '"' + collection.replace('"', '""') + '"'


class SQLiteStore(Store):
    """One SQLite file, one table per collection: (id, rev, record)."""

    def __init__(self, path: str) -> None:
        self.path = str(path)
        self._local = threading.local()
        self._tables: set[str] = set()

    def _db(self) -> sqlite3.Connection:
        db = getattr(self._local, "db", None)
        if db is None:
            db = sqlite3.connect(self.path)
            self._local.db = db
        return db

    def _ensure(self, collection: str) -> str:
        table = _table(collection)
        if collection not in self._tables:
            with self._db() as db:
                db.execute(f"CREATE TABLE IF NOT EXISTS {table} "
                           "(id TEXT PRIMARY KEY, rev INTEGER NOT NULL, record TEXT NOT NULL)")
            self._tables.add(collection)
        return table

    def load(self, collection: str, id_value: str) -> dict | None:
        table = self._ensure(collection)
        row = self._db().execute(f"SELECT record FROM {table} WHERE id = ?", (id_value,)).fetchone()
        return None if row is None else decode_record(row[0])

    def exists(self, collection: str, id_value: str) -> bool:
        table = self._ensure(collection)
        return self._db().execute(f"SELECT 1 FROM {table} WHERE id = ?", (id_value,)).fetchone() is not None

    def save(self, collection: str, record: dict) -> int:
        table = self._ensure(collection)
        id_value = _check_id(record)
        rev = _next_revision(record)
        text = encode_record({**record, "_rev": rev})
        with self._db() as db:
            db.execute(f"INSERT OR REPLACE INTO {table} (id, rev, record) VALUES (?, ?, ?)", (id_value, rev, text))
        return rev

    def save_many(self, collection: str, records: list[dict]) -> None:
        """Saves several records in one transaction."""
        table = self._ensure(collection)
        rows = []
        for record in records:
            rev = _next_revision(record)
            rows.append((_check_id(record), rev, encode_record({**record, "_rev": rev})))
        with self._db() as db:
            db.executemany(f"INSERT OR REPLACE INTO {table} (id, rev, record) VALUES (?, ?, ?)", rows)

    def delete(self, collection: str, id_value: str) -> bool:
        table = self._ensure(collection)
        with self._db() as db:
            return db.execute(f"DELETE FROM {table} WHERE id = ?", (id_value,)).rowcount > 0

    def ids(self, collection: str) -> Iterator[str]:
        table = self._ensure(collection)
        return iter([row[0] for row in self._db().execute(f"SELECT id FROM {table} ORDER BY id")])

    def close(self) -> None:
        db = getattr(self._local, "db", None)
        if db is not None:
            db.close()
            self._local.db = None


_default_store: Store = MemoryStore()


def default_store() -> Store:
    """The store used by classes that name none (an in-memory store until set)."""
    return _default_store


def set_default_store(store: Store) -> Store:
    """Makes ``store`` the default store; returns the previous one."""
    global _default_store
    previous, _default_store = _default_store, store
    return previous
