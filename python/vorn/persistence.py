"""Store access of traitable classes: the hooks the kernel calls, and ``save``/``load``.

Saving is transactional: an object saved with the objects it references, and all the objects of
one :func:`save_all`, are written in one transaction per store, all or nothing, and their
in-memory revisions change only after the commit.
"""

from __future__ import annotations

import enum
import threading
from collections.abc import Iterable
from typing import Any

import pyvorn_kernel as _k

from .nucleus import Nucleus
from .rc import RC, RC_TRUE
from .store import Store, default_store
from .traitable_id import TraitableId


class SaveRefs(enum.IntEnum):
    """Which storable objects referenced by a saved object are saved with it."""

    NONE = 0  #: none
    ALL = 1  #: all, each once
    NEW_ONLY = 2  #: those never saved


class _Batch:
    """The records of one save: staged while objects are serialized, written when it ends."""

    def __init__(self) -> None:
        self.items: list[tuple[Any, Store, str, dict]] = []
        self.seen: set[tuple[int, str, str]] = set()

    def stage(self, obj: Any, store: Store, collection: str, record: dict) -> None:
        key = (id(store), collection, record["_id"])
        if key not in self.seen:  # an object reached twice (save_all of overlapping trees)
            self.seen.add(key)
            self.items.append((obj, store, collection, record))

    def commit(self) -> None:
        by_store: dict[int, tuple[Store, list[tuple[Any, str, dict]]]] = {}
        for obj, store, collection, record in self.items:
            by_store.setdefault(id(store), (store, []))[1].append((obj, collection, record))
        revisions: list[tuple[Any, int]] = []
        for store, entries in by_store.values():
            items = [(collection, record) for _, collection, record in entries]
            if isinstance(store, Store):
                revs = store.save_records(items)
            else:  # an object with the methods of a store, saving one record at a time
                revs = [store.save(collection, record) for collection, record in items]
            revisions.extend((obj, rev) for (obj, _, _), rev in zip(entries, revs))
        for obj, rev in revisions:
            obj.set_revision(rev)


_local = threading.local()


class _Saving:
    """Opens the thread's batch (or joins the one open); the outermost commits it."""

    def __enter__(self) -> _Batch:
        self.outer = getattr(_local, "batch", None) is None
        if self.outer:
            _local.batch = _Batch()
        return _local.batch

    def __exit__(self, kind: Any, error: Any, tb: Any) -> None:
        if not self.outer:
            return
        batch, _local.batch = _local.batch, None
        if kind is None:
            batch.commit()


def _claim(store: Any, collection: str, cls: type, register: bool) -> bool:
    """``store.claim``; an object with only the methods of a store keeps no owners."""
    return store.claim(collection, cls, register) if isinstance(store, Store) else True


class Persistent(Nucleus):
    """Mixin of :class:`vorn.Traitable`: records go to ``s_store`` (else the default store), in
    the collection ``s_collection`` (else the class's qualified name).

    A traitable object held as a trait value is stored as a nucleus record of its class: a
    reference by identity, the list of its ID trait values, or (embeddable classes) its traits.
    """

    s_store: Store | None = None
    s_collection: str | None = None

    @classmethod
    def store(cls) -> Store:
        return cls.s_store if cls.s_store is not None else default_store()

    @classmethod
    def collection_for(cls, identity: Any) -> str:
        """The collection of an identity: its collection name, else the class's collection."""
        return identity.collection_name or cls.s_collection or cls.__qualname__

    @classmethod
    def _store_and_collection(cls, identity: Any) -> tuple[Store, str]:
        """The store and collection of an identity, owned by this class from now on."""
        store, collection = cls.store(), cls.collection_for(identity)
        _claim(store, collection, cls, True)
        return store, collection

    @classmethod
    def _read(cls, identity: Any, read: Any) -> Any:
        """``read(store, collection)`` on a collection checked to be of no other class; a collection
        without an owner becomes this class's once a record of it is found."""
        store, collection = cls.store(), cls.collection_for(identity)
        owned = _claim(store, collection, cls, False)
        found = read(store, collection)
        if found and not owned:
            _claim(store, collection, cls, True)
        return found

    # ---- hooks called by the kernel ----
    @classmethod
    def serialize(cls, value: Any, embed: bool) -> Any:
        """The payload of a traitable value inside another object's record."""
        return value.serialize_nx(embed)

    @classmethod
    def deserialize(cls, payload: Any) -> Any:
        """The object a payload made by :meth:`serialize` stands for (a lazy reference when the
        object is not in a reachable cache)."""
        return _k.BTraitable.deserialize_nx(cls.s_bclass, payload)  # type: ignore[attr-defined]

    @classmethod
    def load_data(cls, identity: Any) -> dict | None:
        return cls._read(identity, lambda store, collection: store.load(collection, identity.value))

    @classmethod
    def exists_in_store(cls, identity: Any) -> bool:
        return cls._read(identity, lambda store, collection: store.exists(collection, identity.value))

    # ---- user API ----
    def save(self, save_references: int = SaveRefs.NONE) -> RC:
        """Stores this object's record, with the referenced objects ``save_references`` names
        (:class:`SaveRefs`), in one transaction: all are written or none, and revisions change
        only once it is committed. Returns ``RC_TRUE``; raises :class:`vorn.ConflictError` when
        another save moved a stored revision since this process loaded or saved the object.

        Inside another save (a referenced object), the record joins that save's transaction."""
        mode = SaveRefs(int(save_references))
        with _Saving() as batch:
            self._stage(batch, mode)
        return RC_TRUE

    def _stage(self, batch: _Batch, mode: int) -> None:
        record = self.serialize_object(int(mode))  # type: ignore[attr-defined]
        if record is None:  # a reference never loaded, already in the store
            return
        store, collection = type(self)._store_and_collection(self.id())  # type: ignore[attr-defined]
        batch.stage(self, store, collection, record)

    @classmethod
    def load(cls, id_value: str, collection: str | None = None, reload: bool = True) -> Any:
        """The stored object with this identity value, or None when the store has none."""
        return cls.s_bclass.load(TraitableId(id_value, collection), reload)  # type: ignore[attr-defined]

    @classmethod
    def ref(cls, id_value: str, collection: str | None = None) -> Any:
        """A reference to the object with this identity value, loaded on first use."""
        return cls.from_id(TraitableId(id_value, collection))  # type: ignore[attr-defined]


def save_all(objects: Iterable[Any], save_references: int = SaveRefs.NONE) -> RC:
    """Saves many objects (and the objects they reference, as ``save_references`` says) in one
    transaction per store: all or nothing, revisions set after the commit. An object reached more
    than once is saved once. Raises :class:`vorn.ConflictError` (nothing written) when a stored
    revision moved."""
    mode = SaveRefs(int(save_references))
    with _Saving() as batch:
        for obj in objects:
            if not isinstance(obj, Persistent):
                raise TypeError(f"save_all saves traitable objects, not {type(obj).__qualname__}")
            obj._stage(batch, mode)
    return RC_TRUE
