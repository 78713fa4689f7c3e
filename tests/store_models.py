"""Traitable classes and a logging store shared by the store tests, and by the second process that
reads a store written by the first (class ids name this module)."""

from __future__ import annotations

import contextlib
import datetime as dt
import itertools
import os
import sys
from collections.abc import Iterator
from typing import Any, ClassVar

import pytest

import pyvorn_kernel as k
import vorn
from vorn import MemoryStore, PostgresStore, SQLiteStore, Store
from vorn.postgres import TemporaryServer
from vorn.traitable import EVAL_ONCE, ID, RUNTIME, TS_TIME, Traitable, trait

BP = k.BTraitableProcessor


class RecordStore(Store):
    """Records kept exactly as given (never copied), every call logged as (call, collection, id)."""

    def __init__(self) -> None:
        self.records: dict[tuple[str, str], Any] = {}
        self.log: list[tuple[str, str, str]] = []

    def put(self, collection: str, record: Any, id_value: str | None = None) -> None:
        self.records[(collection, id_value if id_value is not None else record["_id"])] = record

    def load(self, collection: str, id_value: str) -> Any:
        self.log.append(("load", collection, id_value))
        return self.records.get((collection, id_value))

    def exists(self, collection: str, id_value: str) -> bool:
        self.log.append(("exists", collection, id_value))
        return (collection, id_value) in self.records

    def save(self, collection: str, record: dict) -> int:
        self.log.append(("save", collection, record["_id"]))
        rev = record["_rev"] + 1
        self.records[(collection, record["_id"])] = {**record, "_rev": rev}
        return rev

    def delete(self, collection: str, id_value: str) -> bool:
        return self.records.pop((collection, id_value), None) is not None

    def ids(self, collection: str):
        return iter([i for c, i in self.records if c == collection])

    def calls(self, call: str) -> list[str]:
        return [id_value for c, _, id_value in self.log if c == call]


class Part(Traitable):
    key: str = trait(ID)
    size: int = 0
    label: str  # XNone until set
    owner = trait()  # any value: another object, a list of them...
    scratch: int = trait(RUNTIME, default=1)
    touched: float = trait(TS_TIME, default=0.0)


class Assembly(Traitable):
    name: str = trait(ID)
    main = trait()
    parts = trait()
    when: dt.date
    data = trait()


class Node(Traitable):
    """References to other nodes; each save is logged with the save mode of the thread."""

    name: str = trait(ID)
    left = trait()
    right = trait()
    saves: ClassVar[list] = []
    fail_on: ClassVar[str | None] = None

    def save(self, save_references: int = 0):
        Node.saves.append(self.id_value())
        if self.id_value() == Node.fail_on:  # the identity only: reading a value would load it
            raise KeyError(f"cannot save {self.id_value()}")
        return super().save(save_references)


class Point(Traitable):
    """Embeddable: stored inside the records of the objects holding it."""

    s_embeddable = True
    x: int = 0
    y: int = 0
    inner = trait()


class Key(Traitable):
    """Not storable, identity from its ID traits: referenced by its ID values."""

    a: str = trait(ID | RUNTIME)
    b: int = trait(ID | RUNTIME)


class Scratch(Traitable):
    """Neither storable nor endogenous."""

    v: int = trait(RUNTIME, default=1)


class Stamped(Traitable):
    """Only time-stamp and runtime traits."""

    t: float = trait(TS_TIME, default=0.0)
    r: int = trait(RUNTIME, default=0)


class Shelf(Traitable):
    """A custom collection per object."""

    s_custom_collection = True
    name: str = trait(ID)
    count: int = 0


class Tracked(Traitable):
    """Overrides deserialize_traits; a computed-once value and a setter that can refuse."""

    key: str = trait(ID)
    size: int = 0
    once: int = trait(EVAL_ONCE)
    applied: ClassVar[list] = []
    refuse: ClassVar[bool] = False

    def once_get(self):
        return self.size * 10

    def size_set(self, t, v):
        if Tracked.refuse:
            return vorn.RC_TRUE.new_rc().add_error(f"size {v} refused")
        return self.raw_set_trait_value(t, v)

    def deserialize_traits(self, data):
        Tracked.applied.append(dict(data))
        super().deserialize_traits(data)


def store_ext():
    """The test-only module reaching native-only record and store operations (built by make test)."""
    return pytest.importorskip("vorn_store_ext")


def engine_ext():
    return pytest.importorskip("vorn_engine_ext")


def root_cause(error: BaseException) -> BaseException:
    """The innermost error of a chain (trait functions wrap what they raise)."""
    while error.__cause__ is not None:
        error = error.__cause__
    return error


@pytest.fixture
def record_store():
    """A fresh logging store as the default store, and a fresh root cache for the test."""
    store = RecordStore()
    previous = vorn.set_default_store(store)
    Node.saves.clear()
    Node.fail_on = None
    Tracked.applied.clear()
    Tracked.refuse = False
    try:
        with vorn.root():
            yield store
    finally:
        vorn.set_default_store(previous)


class Curve(Traitable):
    """Shares its qualified name with store_models_b.Curve."""

    name: str = trait(ID)
    level: float = 0.0


# ---- stores of every kind --------------------------------------------------------------------

_server: list = []  # [server, users]: one server however many test modules import the fixture


@pytest.fixture(scope="session")
def pg_server():
    """A throwaway PostgreSQL server for the session, on a Unix socket in a temporary directory;
    stopped when the last module using it is done."""
    if not _server:
        _server[:] = [TemporaryServer().start(), 0]
    _server[1] += 1
    try:
        yield _server[0]
    finally:
        _server[1] -= 1
        if _server[1] == 0:
            _server.pop(0).stop()
            _server.clear()


_schemas = itertools.count()


def fresh_postgres(server: TemporaryServer) -> PostgresStore:
    """A PostgresStore on an empty schema of its own."""
    return PostgresStore(server.create_schema(f"t{os.getpid()}_{next(_schemas)}"))


STORE_KINDS = ["memory", "sqlite", pytest.param("postgres", marks=pytest.mark.services)]
SHARED_KINDS = ["sqlite", pytest.param("postgres", marks=pytest.mark.services)]


def make_store(kind: str, request: Any, tmp_path: Any) -> Store:
    if kind == "memory":
        return MemoryStore()
    if kind == "sqlite":
        return SQLiteStore(tmp_path / "records.db")
    return fresh_postgres(request.getfixturevalue("pg_server"))


def close_store(store: Store) -> None:
    close = getattr(store, "close", None)
    if close is not None:
        close()


@contextlib.contextmanager
def default_store_of(kind: str, request: Any, tmp_path: Any) -> Iterator[Store]:
    """A new store of this kind as the default store for the block; then the previous default
    comes back and the store is closed."""
    made = make_store(kind, request, tmp_path)
    previous = vorn.set_default_store(made)
    try:
        yield made
    finally:
        vorn.set_default_store(previous)
        close_store(made)


def child_env() -> dict:
    """The environment of a child process that imports what this one does."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
