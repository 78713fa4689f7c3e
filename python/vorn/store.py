"""Stores of object records: the store contract, an in-memory store and an SQLite store.

A record is the dict made by ``serialize_object``: "_id", "_rev", optionally "_cls", and one key
per storable trait, holding plain values (dicts, lists, str, int, float, bool, None, bytes,
datetimes, numpy scalars). Stores keep records per collection (by default the class's qualified
name) and increment the revision on every save.

The revision contract: a record is saved with the revision its object had when it was loaded or
last saved (``"_rev"``, 0 for a record never stored). The store writes it only when its stored
revision is still that one, and then stores ``"_rev" + 1``; otherwise it raises
:class:`ConflictError` and writes nothing. :meth:`Store.save_records` saves many records (of any
collections) all or nothing.

Records may name classes that are imported when they are read, and may hold pickled values:
treat a store like code and open only stores you trust.
"""

from __future__ import annotations

import abc
import base64
import contextlib
import dataclasses
import datetime as _dt
import json
import os
import sqlite3
import threading
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, NamedTuple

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
        ((tag, payload),) = value.items()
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


# ---- the store contract ---------------------------------------------------------------------


class Conflict(NamedTuple):
    """One record a save refused: its stored revision moved away from the one it was saved from."""

    collection: str
    id_value: str
    expected: int  # the revision the object had (0: never stored)
    stored: int | None  # the revision in the store now (None: the record is not there)


class ConflictError(Exception):
    """A save found a stored revision other than the one its object was loaded or last saved with:
    another process or object saved the record in between. Nothing of the save was written; reload
    the object (``obj.reload()``), apply the change again and save."""

    def __init__(self, conflicts: Sequence[Conflict]) -> None:
        self.conflicts = [Conflict(*c) for c in conflicts]
        parts = [
            f"{c.collection}/{c.id_value}: saved from revision {c.expected}, "
            + ("the store has none" if c.stored is None else f"the store has revision {c.stored}")
            for c in self.conflicts[:5]
        ]
        more = len(self.conflicts) - len(parts)
        super().__init__(
            "revision conflict, nothing saved - " + "; ".join(parts) + (f" (and {more} more)" if more > 0 else "")
        )

    def __reduce__(self) -> tuple:
        return (type(self), (self.conflicts,))


@dataclasses.dataclass(frozen=True)
class StoreDescription:
    """What another process needs to open the same store: the store's class id and its arguments.

    Picklable and hashable; carries no live connection. :meth:`open` imports the class, so a
    description must come from a trusted caller like any other code."""

    class_id: str
    args: tuple = ()

    def open(self) -> Store:
        """A store of this description, one per process (opened on first use, then reused)."""
        with _opened_lock:
            store = _opened.get(self)
            if store is None:
                from .refactoring import PackageRefactoring

                klass = PackageRefactoring.find_class(self.class_id)
                if not (isinstance(klass, type) and issubclass(klass, Store)):
                    raise TypeError(f"{self.class_id} is not a vorn store class")
                store = _opened[self] = klass(*self.args)
            return store


_opened: dict[StoreDescription, Store] = {}
_opened_lock = threading.Lock()

_RESERVED_PREFIX = "vorn:"


def _check_collection(collection: str) -> str:
    if type(collection) is not str or not collection or "\x00" in collection:
        raise ValueError(f"invalid collection name {collection!r}")
    if collection.startswith(_RESERVED_PREFIX):
        raise ValueError(f"collection names starting with {_RESERVED_PREFIX!r} are reserved: {collection!r}")
    return collection


def owner_id(klass: type) -> str:
    """The class id kept as the owner of a collection ("module:qualname")."""
    return f"{klass.__module__}:{klass.__qualname__}"


def _same_class(stored_owner: str, klass: type) -> bool:
    """Whether a stored owner id names ``klass`` (also after a rename recorded by
    ``PackageRefactoring.rename``)."""
    from .refactoring import PackageRefactoring

    try:
        return PackageRefactoring.find_class(stored_owner) is klass
    except Exception:
        return False


class Store(abc.ABC):
    """What a store provides: records by collection and identity value, saved under the revision
    contract of this module.

    Subclasses implement :meth:`load`, :meth:`save`, :meth:`delete` and :meth:`ids`. Stores with
    transactions also override :meth:`save_records` (all or nothing); the default saves the
    records one by one. A store that other processes can open gives a :meth:`description`.
    """

    @abc.abstractmethod
    def load(self, collection: str, id_value: str) -> dict | None:
        """The stored record, or None."""

    def exists(self, collection: str, id_value: str) -> bool:
        return self.load(collection, id_value) is not None

    @abc.abstractmethod
    def save(self, collection: str, record: dict) -> int:
        """Stores the record with its revision incremented; returns the new revision. Raises
        :class:`ConflictError` when the stored revision is not the record's ``"_rev"``."""

    @abc.abstractmethod
    def delete(self, collection: str, id_value: str) -> bool:
        """Removes the record; whether there was one."""

    @abc.abstractmethod
    def ids(self, collection: str) -> Iterator[str]:
        """The identity values of the collection's records."""

    def save_records(self, items: Sequence[tuple[str, dict]]) -> list[int]:
        """Saves (collection, record) pairs; returns their new revisions in order.

        Stores with transactions save them all or none. This default, for stores without them,
        saves one record after the other: a failure leaves the ones before it saved."""
        return [self.save(collection, record) for collection, record in items]

    def save_many(self, collection: str, records: Iterable[dict]) -> list[int]:
        """Saves many records of one collection (as :meth:`save_records`)."""
        return self.save_records([(collection, record) for record in records])

    def description(self) -> StoreDescription:
        """What another process needs to open this store."""
        raise TypeError(f"a {type(self).__name__} cannot be opened by another process")

    # ---- which class a collection belongs to ----
    def claim(self, collection: str, klass: type, register: bool = True) -> bool:
        """Checks that ``collection`` holds records of ``klass``: raises TypeError when it belongs
        to another class (two classes of one qualified name in different modules, say). A
        collection without an owner gets ``klass`` as its owner when ``register`` is true (saving);
        returns whether ``klass`` owns it now."""
        claims = self.__dict__.setdefault("_vorn_claims", {})
        if claims.get(collection) is klass:
            return True
        owner = owner_id(klass)
        _check_collection(collection)
        stored = self._register_owner(collection, owner) if register else self._owner(collection)
        if stored is None:
            return False
        if stored != owner and not _same_class(stored, klass):
            raise TypeError(
                f"collection {collection!r} of this store holds records of class {stored}, not of {owner}; "
                f"give one of the classes a collection of its own (s_collection = '...')"
            )
        claims[collection] = klass
        return True

    def _owner(self, collection: str) -> str | None:
        """The class id owning a collection, None when it has none."""
        return self.__dict__.setdefault("_vorn_owners", {}).get(collection)

    def _register_owner(self, collection: str, owner: str) -> str:
        """Records ``owner`` for a collection that has none; returns the collection's owner.
        This default keeps owners in this store object; persistent stores keep them with the data."""
        owners = self.__dict__.setdefault("_vorn_owners", {})
        return owners.setdefault(collection, owner)


class _Prepared(NamedTuple):
    collection: str
    id_value: str
    expected: int
    revision: int
    text: str


def _prepare(items: Sequence[tuple[str, dict]]) -> list[_Prepared]:
    """Checks and encodes records before anything is written; the same record twice is refused."""
    prepared = []
    seen: set[tuple[str, str]] = set()
    for collection, record in items:
        _check_collection(collection)
        if not isinstance(record, dict):
            raise TypeError(f"a record must be a dict, not {type(record).__qualname__}")
        id_value = _check_id(record)
        expected = record.get("_rev", 0)
        rev = _next_revision(record)
        if (collection, id_value) in seen:
            raise ValueError(f"{collection}/{id_value} appears twice in one save")
        seen.add((collection, id_value))
        prepared.append(_Prepared(collection, id_value, expected, rev, encode_record({**record, "_rev": rev})))
    return prepared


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
        self._data: dict[str, dict[str, tuple[int, str]]] = {}
        self._lock = threading.Lock()

    def load(self, collection: str, id_value: str) -> dict | None:
        entry = self._data.get(collection, {}).get(id_value)
        return None if entry is None else decode_record(entry[1])

    def exists(self, collection: str, id_value: str) -> bool:
        return id_value in self._data.get(collection, {})

    def save(self, collection: str, record: dict) -> int:
        return self.save_records([(collection, record)])[0]

    def save_records(self, items: Sequence[tuple[str, dict]]) -> list[int]:
        prepared = _prepare(items)
        with self._lock:
            conflicts = []
            for p in prepared:
                entry = self._data.get(p.collection, {}).get(p.id_value)
                stored = None if entry is None else entry[0]
                if (stored or 0) != p.expected:
                    conflicts.append(Conflict(p.collection, p.id_value, p.expected, stored))
            if conflicts:
                raise ConflictError(conflicts)
            for p in prepared:
                self._data.setdefault(p.collection, {})[p.id_value] = (p.revision, p.text)
        return [p.revision for p in prepared]

    def delete(self, collection: str, id_value: str) -> bool:
        with self._lock:
            return self._data.get(collection, {}).pop(id_value, None) is not None

    def ids(self, collection: str) -> Iterator[str]:
        return iter(list(self._data.get(collection, {})))


# ---- stores on a database ---------------------------------------------------------------------

OWNERS_TABLE = "vorn:collections"

# Statements shared by the databases: {table} is the quoted table of a collection, %s a parameter.
_SELECT = "SELECT record FROM {table} WHERE id = %s"
_EXISTS = "SELECT 1 FROM {table} WHERE id = %s"
_DELETE = "DELETE FROM {table} WHERE id = %s"
_IDS = "SELECT id FROM {table} ORDER BY id"
_OWNER_INSERT = "INSERT INTO {table} (collection, owner) VALUES (%s, %s) ON CONFLICT (collection) DO NOTHING"
_OWNER_SELECT = "SELECT owner FROM {table} WHERE collection = %s"
_OWNER_COLUMNS = "(collection TEXT PRIMARY KEY, owner TEXT NOT NULL)"


class DatabaseStore(Store):
    """A store on a database with transactions, one table (id, rev, record) per collection.

    The revision contract and the all-or-nothing save are written here once; a database adds its
    connection, its quoting of table names and its conditional write (:meth:`_write`)."""

    def __init__(self) -> None:
        self._tables: set[str] = set()
        self._tables_lock = threading.Lock()

    # ---- what a database provides ----
    @abc.abstractmethod
    def _execute(self, cursor: Any, template: str, collection: str | None, params: Sequence = ()) -> Any:
        """Runs a shared statement on ``cursor`` (None: the thread's connection, autocommit);
        ``{table}`` becomes the quoted table of ``collection``. Returns the cursor."""

    @abc.abstractmethod
    def _transaction(self) -> contextlib.AbstractContextManager[Any]:
        """A write transaction on the thread's connection: yields a cursor, commits when the block
        ends, rolls back when it raises."""

    @abc.abstractmethod
    def _create_table(self, collection: str) -> None:
        """Creates the collection's table when it does not exist (its own transaction)."""

    @abc.abstractmethod
    def _write(self, cursor: Any, collection: str, rows: list[_Prepared]) -> set[str]:
        """Writes each row whose stored revision is its ``expected`` one (no record for 0); returns
        the ids written."""

    @abc.abstractmethod
    def _revisions(self, cursor: Any, collection: str, ids: list[str]) -> dict[str, int]:
        """The stored revisions of these ids."""

    # ---- shared ----
    def _ensure(self, collection: str) -> None:
        if collection not in self._tables:
            if collection != OWNERS_TABLE:
                _check_collection(collection)
            with self._tables_lock:
                if collection not in self._tables:
                    self._create_table(collection)
                    self._tables.add(collection)

    def load(self, collection: str, id_value: str) -> dict | None:
        self._ensure(collection)
        row = self._execute(None, _SELECT, collection, (id_value,)).fetchone()
        return None if row is None else decode_record(row[0])

    def exists(self, collection: str, id_value: str) -> bool:
        self._ensure(collection)
        return self._execute(None, _EXISTS, collection, (id_value,)).fetchone() is not None

    def save(self, collection: str, record: dict) -> int:
        return self.save_records([(collection, record)])[0]

    def save_records(self, items: Sequence[tuple[str, dict]]) -> list[int]:
        prepared = _prepare(items)
        by_collection: dict[str, list[_Prepared]] = {}
        for p in prepared:
            by_collection.setdefault(p.collection, []).append(p)
        for collection in by_collection:
            self._ensure(collection)
        with self._transaction() as cursor:
            for collection, rows in by_collection.items():
                written = self._write(cursor, collection, rows)
                if len(written) != len(rows):
                    missed = [p for p in rows if p.id_value not in written]
                    stored = self._revisions(cursor, collection, [p.id_value for p in missed])
                    raise ConflictError(
                        [Conflict(collection, p.id_value, p.expected, stored.get(p.id_value)) for p in missed]
                    )
        return [p.revision for p in prepared]

    def save_many(self, collection: str, records: Iterable[dict]) -> list[int]:
        self._ensure(collection)  # the table exists afterwards, even when no record was given
        return super().save_many(collection, records)

    def delete(self, collection: str, id_value: str) -> bool:
        self._ensure(collection)
        with self._transaction() as cursor:
            return self._execute(cursor, _DELETE, collection, (id_value,)).rowcount > 0

    def ids(self, collection: str) -> Iterator[str]:
        self._ensure(collection)
        return iter([row[0] for row in self._execute(None, _IDS, collection).fetchall()])

    def _owner(self, collection: str) -> str | None:
        self._ensure(OWNERS_TABLE)
        row = self._execute(None, _OWNER_SELECT, OWNERS_TABLE, (collection,)).fetchone()
        return None if row is None else row[0]

    def _register_owner(self, collection: str, owner: str) -> str:
        self._ensure(OWNERS_TABLE)
        with self._transaction() as cursor:
            self._execute(cursor, _OWNER_INSERT, OWNERS_TABLE, (collection, owner))
            return self._execute(cursor, _OWNER_SELECT, OWNERS_TABLE, (collection,)).fetchone()[0]


def _table(collection: str) -> str:
    """The quoted SQLite table name of a collection."""
    if not collection or "\x00" in collection:
        raise ValueError(f"invalid collection name {collection!r}")
    return '"' + collection.replace('"', '""') + '"'


class SQLiteStore(DatabaseStore):
    """One SQLite file, one table per collection: (id, rev, record as JSON text).

    The file is in WAL mode: readers never wait for a writer, and writers (threads or processes)
    wait up to ``timeout`` seconds for each other instead of failing with "database is locked"."""

    def __init__(self, path: str, timeout: float = 60.0) -> None:
        super().__init__()
        self.path = str(path)
        self.timeout = float(timeout)
        self._local = threading.local()

    def __repr__(self) -> str:
        return f"SQLiteStore({self.path!r})"

    def description(self) -> StoreDescription:
        return StoreDescription(owner_id(type(self)), (self.path, self.timeout))

    def _db(self) -> sqlite3.Connection:
        db = getattr(self._local, "db", None)
        if db is None or self._local.pid != os.getpid():  # a connection never crosses a fork
            # Autocommit mode: transactions are begun explicitly, taking the write lock up front.
            db = sqlite3.connect(self.path, timeout=self.timeout, isolation_level=None)
            try:
                db.execute("PRAGMA journal_mode=WAL")
            except sqlite3.OperationalError:  # a read-only file keeps its mode, and can be read
                pass
            self._local.db, self._local.pid = db, os.getpid()
        return db

    def _execute(self, cursor: Any, template: str, collection: str | None, params: Sequence = ()) -> Any:
        sql = template.replace("%s", "?")
        if collection is not None:
            sql = sql.replace("{table}", _table(collection))
        return (cursor or self._db()).execute(sql, tuple(params))

    @contextlib.contextmanager
    def _transaction(self) -> Iterator[sqlite3.Cursor]:
        db = self._db()
        cursor = db.cursor()
        cursor.execute("BEGIN IMMEDIATE")
        try:
            yield cursor
        except BaseException:
            if db.in_transaction:
                db.execute("ROLLBACK")
            raise
        db.execute("COMMIT")

    def _create_table(self, collection: str) -> None:
        columns = (
            _OWNER_COLUMNS
            if collection == OWNERS_TABLE
            else "(id TEXT PRIMARY KEY, rev INTEGER NOT NULL, record TEXT NOT NULL)"
        )
        with self._transaction() as cursor:
            cursor.execute(f"CREATE TABLE IF NOT EXISTS {_table(collection)} {columns}")

    def _write(self, cursor: Any, collection: str, rows: list[_Prepared]) -> set[str]:
        table = _table(collection)
        insert = f"INSERT INTO {table} (id, rev, record) VALUES (?, ?, ?) ON CONFLICT (id) DO NOTHING"
        update = f"UPDATE {table} SET rev = ?, record = ? WHERE id = ? AND rev = ?"
        written = set()
        for p in rows:
            if p.expected == 0:
                done = cursor.execute(insert, (p.id_value, p.revision, p.text)).rowcount
            else:
                done = cursor.execute(update, (p.revision, p.text, p.id_value, p.expected)).rowcount
            if done == 1:
                written.add(p.id_value)
        return written

    def _revisions(self, cursor: Any, collection: str, ids: list[str]) -> dict[str, int]:
        sql = f"SELECT id, rev FROM {_table(collection)} WHERE id = ?"
        found = {}
        for id_value in ids:
            row = cursor.execute(sql, (id_value,)).fetchone()
            if row is not None:
                found[row[0]] = row[1]
        return found

    def integrity_check(self) -> str:
        """SQLite's own check of the file ("ok" when sound)."""
        return "; ".join(row[0] for row in self._db().execute("PRAGMA integrity_check"))

    def close(self) -> None:
        """Closes this thread's connection (another is opened on next use)."""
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
