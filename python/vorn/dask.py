"""Computing a trait over many stored objects on a Dask cluster.

:func:`calc_values` splits the identities into batches and runs one task per batch and scenario.
A task, in a worker process, imports the model's module, opens the shared store from its
:class:`vorn.StoreDescription`, makes lazy references to its objects in a fresh root cache, applies
the scenario's values in a child cache, computes, and returns plain values. Nothing but class ids,
identities, scenario values and results travels: never live objects. The worker's processor and
caches are dropped when the task ends.

Needs ``dask`` and ``distributed`` (``pip install 'vorn[dask]'``) only when a client is given.
"""

from __future__ import annotations

import math
import threading
import traceback
import uuid
from collections.abc import Iterable, Mapping
from typing import Any

import pyvorn_kernel as _k

from .refactoring import PackageRefactoring
from .scopes import root
from .scopes import scenario as scenario_scope
from .store import Store, StoreDescription, owner_id, set_default_store

BASE = "base"  #: the scenario name of a run without scenarios

Scenario = Mapping[Any, Mapping[str, Any]]
"""Identity -> {trait name: value}. An identity is the id value of an object of the computed class,
or a (class or class id, id value) pair for an object of another class."""


class CalcError(RuntimeError):
    """A value could not be computed (or a scenario value not set); names the object and scenario.

    ``details`` holds the traceback of the original error as text: the error itself may hold live
    objects that cannot travel back from a worker."""

    def __init__(self, message: str, details: str = "") -> None:
        super().__init__(message)
        self.details = details

    def __reduce__(self) -> tuple:
        return (type(self), (str(self), self.details))


# One task at a time per worker process: the default store and the processor stack are per process.
_task_lock = threading.Lock()


def _class(class_id: str) -> Any:
    return PackageRefactoring.find_class(class_id)


def _scenario_sets(cls: type, name: str, scenario: Scenario) -> list[tuple[str, str, dict]]:
    """A scenario as (class id, id value, values) triples, checked before anything is sent."""
    sets = []
    for key, values in scenario.items():
        if isinstance(key, tuple) and len(key) == 2:
            klass, id_value = key
            class_id = klass if isinstance(klass, str) else _class_id(klass)
        elif isinstance(key, str):
            class_id, id_value = _class_id(cls), key
        else:
            raise TypeError(f"scenario {name!r}: an identity is an id value or a (class, id value) pair, not {key!r}")
        if not isinstance(id_value, str) or not isinstance(values, Mapping):
            raise TypeError(f"scenario {name!r}: {key!r} needs a str id value and a mapping of trait values")
        klass = _class(class_id)
        unknown = [t for t in values if t not in klass.s_dir]  # type: ignore[attr-defined]
        if unknown:
            raise AttributeError(f"scenario {name!r}: {klass.__qualname__} has no trait {unknown[0]!r}")
        sets.append((class_id, id_value, dict(values)))
    return sets


def _class_id(cls: type) -> str:
    class_id = owner_id(cls)
    try:
        found = _class(class_id)
    except Exception as error:
        raise TypeError(f"{class_id} cannot be imported by a worker: {error}") from None
    if found is not cls:
        raise TypeError(f"{class_id} does not name the class given (defined in a function or replaced?)")
    return class_id


def calc_batch(
    class_id: str,
    store: StoreDescription | Store,
    name: str,
    scenario: str,
    sets: list[tuple[str, str, dict]],
    ids: list[str],
) -> dict[str, Any]:
    """One task: the values of trait ``name`` for ``ids`` under one scenario (runs in a worker,
    where ``store`` is a description; in the caller's process it may be the store itself)."""
    cls = _class(class_id)
    with _task_lock:
        previous = set_default_store(store.open() if isinstance(store, StoreDescription) else store)
        try:
            with root():
                objects = [cls.ref(i) for i in ids]
                targets = [(_class(c), i, values) for c, i, values in sets]
                with scenario_scope():  # the scenario's cache
                    for klass, id_value, values in targets:
                        obj = klass.ref(id_value)
                        for trait, value in values.items():
                            _guard(klass, id_value, scenario, f"setting {trait}", setattr, obj, trait, value)
                    return {
                        i: _plain(
                            cls, i, scenario, name, _guard(cls, i, scenario, f"computing {name}", getattr, obj, name)
                        )
                        for i, obj in zip(ids, objects)
                    }
        finally:
            set_default_store(previous)


def _guard(cls: type, id_value: str, scenario: str, doing: str, call: Any, *args: Any) -> Any:
    try:
        return call(*args)
    except Exception as error:
        failure = CalcError(
            f"{cls.__qualname__}/{id_value}, scenario {scenario!r}: {doing} failed: {type(error).__name__}: {error}",
            "".join(traceback.format_exception(error)),
        )
    # Raised outside the handler: no chained error (which may hold live objects) travels with it.
    raise failure


def _holds_object(value: Any) -> bool:
    if isinstance(value, _k.BTraitable):
        return True
    if isinstance(value, (list, tuple, set, frozenset)):
        return any(_holds_object(v) for v in value)
    if isinstance(value, dict):
        return any(_holds_object(k) or _holds_object(v) for k, v in value.items())
    return False


def _plain(cls: type, id_value: str, scenario: str, name: str, value: Any) -> Any:
    if _holds_object(value):
        raise CalcError(
            f"{cls.__qualname__}/{id_value}, scenario {scenario!r}: {name} is a traitable object "
            "or holds one; return plain values (ids, numbers)"
        )
    return value


def _batches(ids: list[str], size: int) -> list[list[str]]:
    return [ids[i : i + size] for i in range(0, len(ids), size)]


def calc_values(
    cls: type,
    ids: Iterable[str],
    name: str,
    client: Any = None,
    scenarios: Mapping[str, Scenario] | None = None,
    store: Any = None,
    batch_size: int | None = None,
) -> dict[str, dict[str, Any]]:
    """The values of trait ``name`` of the stored ``cls`` objects with these id values, under each
    scenario: ``{scenario name: {id value: value}}`` (``{"base": {...}}`` without scenarios).

    ``client`` is a ``distributed.Client`` (None: computed in this process, batch by batch, the
    same way). ``store`` is the shared store (default: the class's store); with a client it must be
    one other processes can open (SQLite, PostgreSQL), and the workers use it as their default
    store. ``batch_size`` defaults to about eight batches per worker thread (small enough that a
    slower worker hands work to the others, large enough that a task's few milliseconds of
    overhead do not count). A failure raises :class:`CalcError` naming the object and scenario.
    """
    class_id = _class_id(cls)
    ids = list(ids)
    if not all(isinstance(i, str) for i in ids):
        raise TypeError("ids must be str id values")
    if not isinstance(name, str) or name not in cls.s_dir:  # type: ignore[attr-defined]
        raise AttributeError(f"{cls.__qualname__} has no trait {name!r}")
    shared = store if store is not None else cls.store()  # type: ignore[attr-defined]
    if not isinstance(shared, Store):
        raise TypeError(f"store must be a vorn.Store, not {type(shared).__qualname__}")
    scenarios = {BASE: {}} if scenarios is None else dict(scenarios)
    plan = {s: _scenario_sets(cls, s, scenario) for s, scenario in scenarios.items()}
    if batch_size is None:
        threads = sum(client.nthreads().values()) if client is not None else 1
        batch_size = max(1, math.ceil(len(ids) / (8 * max(1, threads))))
    elif batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    batches = _batches(ids, batch_size)
    if client is None:
        return {
            s: {k: v for b in batches for k, v in calc_batch(class_id, shared, name, s, sets, b).items()}
            for s, sets in plan.items()
        }
    description = shared.description()
    run = uuid.uuid4().hex[:12]
    futures = {
        s: [
            client.submit(
                calc_batch, class_id, description, name, s, sets, b, pure=False, key=f"vorn-calc-{run}-{n}-{i}"
            )
            for i, b in enumerate(batches)
        ]
        for n, (s, sets) in enumerate(plan.items())
    }
    try:
        done = client.gather(futures)
    except BaseException:
        client.cancel([f for fs in futures.values() for f in fs])
        raise
    return {s: {k: v for part in parts for k, v in part.items()} for s, parts in done.items()}
