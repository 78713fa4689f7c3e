"""vorn: traitable Python objects on a native kernel of lazily evaluated, dependency-tracked values."""

from __future__ import annotations

import pyvorn_kernel as _k

from .errors import TraitMethodError
from .nucleus import Nucleus
from .rc import RC, RC_TRUE
from .refactoring import PackageRefactoring
from .traitable_id import TraitableId
from .xnone import XNone

__version__ = _k.__version__

#: Raised when a value is read while it is being computed (its getter reads it, directly or through
#: other values); a RuntimeError whose message names the path, "cycle: Node/a.x -> Node/a.x".
CycleError = _k.CycleError

CONFIG = {
    _k.PACKAGE_NAME: __name__,
    _k.XNONE_MODULE_NAME: "xnone",
    _k.XNONE_CLASS_NAME: "XNone",
    _k.RC_MODULE_NAME: "rc",
    _k.RC_TRUE_NAME: "RC_TRUE",
    _k.NUCLEUS_MODULE_NAME: "nucleus",
    _k.NUCLEUS_CLASS_NAME: "Nucleus",
    _k.TRAITABLE_ID_MODULE_NAME: "traitable_id",
    _k.TRAITABLE_ID_CLASS_NAME: "TraitableId",
    _k.TRAIT_METHOD_ERROR_MODULE_NAME: "errors",
    _k.TRAIT_METHOD_ERROR_CLASS_NAME: "TraitMethodError",
    _k.PACKAGE_REFACTORING_MODULE_NAME: "refactoring",
    _k.PACKAGE_REFACTORING_CLASS_NAME: "PackageRefactoring",
    _k.PACKAGE_REFACTORING_FIND_CLASS: "find_class",
    _k.PACKAGE_REFACTORING_FIND_CLASS_ID: "find_class_id",
}


def init() -> None:
    """Configures the kernel's linkage with the framework's Python objects (idempotent)."""
    _k.PyLinkage.init(CONFIG)


init()

__all__ = [
    "CONFIG", "init", "XNone", "RC", "RC_TRUE", "Nucleus", "TraitableId", "TraitMethodError",
    "CycleError", "PackageRefactoring",
]

from .store import MemoryStore, SQLiteStore, Store, default_store, set_default_store  # noqa: E402
from .traitable import (  # noqa: E402
    EVAL_ONCE, EXPENSIVE, HASH, HIDDEN, ID, ID_LIKE, NOT_A_DEPENDENCY, NOT_EMBEDDABLE, NOT_EMPTY,
    OFFGRAPH_SET, READONLY, RESERVED, RUNTIME, TS_TIME, TS_USER, Traitable, trait,
)
from .ui import Watch, watch  # noqa: E402
from .graph import GraphFiles, dependency_graph, render_graph  # noqa: E402

__all__ += [
    "Traitable", "trait", "RESERVED", "ID", "HASH", "READONLY", "NOT_EMPTY", "RUNTIME", "EVAL_ONCE",
    "EXPENSIVE", "HIDDEN", "ID_LIKE", "OFFGRAPH_SET", "TS_TIME", "TS_USER", "NOT_EMBEDDABLE",
    "NOT_A_DEPENDENCY", "Store", "MemoryStore", "SQLiteStore", "default_store", "set_default_store",
    "watch", "Watch", "dependency_graph", "render_graph", "GraphFiles",
]
