"""Store access of traitable classes: the hooks the kernel calls, and ``save``/``load``."""

from __future__ import annotations

from typing import Any

import pyvorn_kernel as _k

from .nucleus import Nucleus
from .rc import RC, RC_TRUE
from .store import Store, default_store
from .traitable_id import TraitableId


class Persistent(Nucleus):
    """Mixin of :class:`vorn.Traitable`: records go to ``s_store`` (else the default store).

    A traitable object held as a trait value is stored as a nucleus record of its class: a
    reference by identity, the list of its ID trait values, or (embeddable classes) its traits.
    """

    s_store: Store | None = None

    @classmethod
    def store(cls) -> Store:
        return cls.s_store if cls.s_store is not None else default_store()

    @classmethod
    def collection_for(cls, identity: Any) -> str:
        """The collection of an identity: its collection name, else the class's qualified name."""
        return identity.collection_name or cls.__qualname__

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
        return cls.store().load(cls.collection_for(identity), identity.value)

    @classmethod
    def exists_in_store(cls, identity: Any) -> bool:
        return cls.store().exists(cls.collection_for(identity), identity.value)

    # ---- user API ----
    def save(self, save_references: int = 0) -> RC:
        """Stores this object's record (referenced objects too, as ``save_references`` says:
        0 none, 1 all, 2 only those never saved). Returns ``RC_TRUE``."""
        record = self.serialize_object(int(save_references))  # type: ignore[attr-defined]
        if record is None:  # a reference never loaded, already in the store
            return RC_TRUE
        identity = self.id()  # type: ignore[attr-defined]
        revision = type(self).store().save(type(self).collection_for(identity), record)
        self.set_revision(revision)  # type: ignore[attr-defined]
        return RC_TRUE

    @classmethod
    def load(cls, id_value: str, collection: str | None = None, reload: bool = True) -> Any:
        """The stored object with this identity value, or None when the store has none."""
        return cls.s_bclass.load(TraitableId(id_value, collection), reload)  # type: ignore[attr-defined]

    @classmethod
    def ref(cls, id_value: str, collection: str | None = None) -> Any:
        """A reference to the object with this identity value, loaded on first use."""
        return cls.from_id(TraitableId(id_value, collection))  # type: ignore[attr-defined]
