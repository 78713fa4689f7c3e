"""vorn: traitable Python objects on a native kernel of lazily evaluated, dependency-tracked values."""

from __future__ import annotations

import pyvorn_kernel as _k

from . import errors as _errors
from .errors import TraitMethodError, show_stack_traces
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
# Kernel runtime errors raised while vorn is imported say what to do, without the native stack
# trace unless asked for (VORN_STACK_TRACES=1 or show_stack_traces()).
_k._error_hook = _errors.kernel_error_text

__all__ = [
    "CONFIG",
    "RC",
    "RC_TRUE",
    "CycleError",
    "Nucleus",
    "PackageRefactoring",
    "TraitMethodError",
    "TraitableId",
    "XNone",
    "init",
]

from .depgraph import GraphFiles, dependency_graph, render_graph  # noqa: E402
from .persistence import SaveRefs, save_all  # noqa: E402
from .postgres import PostgresStore  # noqa: E402
from .scopes import (  # noqa: E402
    Graph,
    Interactive,
    OffGraph,
    Root,
    Scenario,
    Scope,
    graph,
    interactive,
    off_graph,
    root,
    scenario,
)
from .store import (  # noqa: E402
    Conflict,
    ConflictError,
    DatabaseStore,
    MemoryStore,
    SQLiteStore,
    Store,
    StoreDescription,
    default_store,
    set_default_store,
)
from .traitable import (  # noqa: E402
    EVAL_ONCE,
    EXPENSIVE,
    HASH,
    HIDDEN,
    ID,
    ID_LIKE,
    NOT_A_DEPENDENCY,
    NOT_EMBEDDABLE,
    NOT_EMPTY,
    OFFGRAPH_SET,
    READONLY,
    RESERVED,
    RUNTIME,
    TS_TIME,
    TS_USER,
    Traitable,
    TraitFlags,
    trait,
)
from .ui import Watch, WatchState, batch, watch  # noqa: E402

__all__ += [
    "EVAL_ONCE",
    "EXPENSIVE",
    "HASH",
    "HIDDEN",
    "ID",
    "ID_LIKE",
    "NOT_A_DEPENDENCY",
    "NOT_EMBEDDABLE",
    "NOT_EMPTY",
    "OFFGRAPH_SET",
    "READONLY",
    "RESERVED",
    "RUNTIME",
    "TS_TIME",
    "TS_USER",
    "Conflict",
    "ConflictError",
    "DatabaseStore",
    "Graph",
    "GraphFiles",
    "Interactive",
    "MemoryStore",
    "OffGraph",
    "PostgresStore",
    "Root",
    "SQLiteStore",
    "SaveRefs",
    "Scenario",
    "Scope",
    "Store",
    "StoreDescription",
    "TraitFlags",
    "Traitable",
    "Watch",
    "WatchState",
    "batch",
    "default_store",
    "dependency_graph",
    "graph",
    "interactive",
    "off_graph",
    "render_graph",
    "root",
    "save_all",
    "scenario",
    "set_default_store",
    "show_stack_traces",
    "trait",
    "watch",
]
