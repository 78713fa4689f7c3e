"""The nucleus record format written in plain Python: the baseline of bench_nucleus.py.

It produces and reads the same records as ``BNucleus.serialize_any`` / ``deserialize_any`` and
follows the same algorithms: dispatch tables keyed by exact type, every element of a list through
the serializer of its type, the class hooks of the framework for class ids.

``COPY_PLAIN_LISTS = True`` adds the shortcut the kernel takes for lists of plain values (a whole
list copy instead of one call per element); bench_nucleus.py reports it as a second reference.
"""

from __future__ import annotations

import datetime
import pickle
from collections.abc import Callable
from typing import Any

import numpy

from vorn.nucleus import Nucleus
from vorn.refactoring import PackageRefactoring

find_class = PackageRefactoring.find_class
find_class_id = PackageRefactoring.find_class_id

TYPE, CLS, OBJ, KEYS, VALS = "_type", "_cls", "_obj", "_keys", "_vals"
NX, DT, PKL = "_nx", "_dt", "_pkl"
_MISSING = object()
COPY_PLAIN_LISTS = False


def _as_is(value: Any, embed: bool = False) -> Any:
    return value


def _to_str(value: Any, embed: bool = False) -> Any:
    return value if isinstance(value, str) else str(value)


def _class_id(cls: Any, embed: bool = False) -> Any:
    return find_class_id(cls)


def _class(value: Any) -> Any:
    return find_class(value if isinstance(value, str) else str(value))


def _is_nucleus(cls: type) -> bool:
    return issubclass(cls, Nucleus)


def serialize_list(value: Any, embed: bool) -> list:
    if len(value) == 0:
        return []
    it = iter(value)
    t = type(next(it))
    if not all(type(e) is t for e in it):
        return [None, *(serialize_any(e, embed) for e in value)]
    if deserialization_method(t) is None and not _is_nucleus(t):
        raise TypeError(f"{t} is not deserializable")
    if COPY_PLAIN_LISTS and serialization_method(t) is _as_is:
        return [find_class_id(t), *value]
    return [find_class_id(t), *(serialize_any_typeless(e, embed) for e in value)]


def serialize_dict(value: dict, embed: bool) -> dict:
    return {KEYS: serialize_list(value.keys(), embed), VALS: serialize_list(value.values(), embed)}


def deserialize_list(value: Any) -> list:
    if len(value) == 0:
        return []
    header = value[0]
    if header is None:
        return [deserialize_any(e) for e in value[1:]]
    cls = _class(header)
    f = deserialization_method(cls)
    if f is None:
        f = getattr(cls, "deserialize", None)
        if f is None:
            raise TypeError(f"{cls} is missing method deserialize()")
    if COPY_PLAIN_LISTS and f is _as_is:
        return value[1:]
    return [f(e) for e in value[1:]]


def deserialize_tuple(value: Any) -> tuple:
    return tuple(deserialize_list(value))


def deserialize_dict(value: Any) -> Any:
    d = value if isinstance(value, dict) else dict(value)
    if d.get(TYPE, _MISSING) is not _MISSING:
        return deserialize_record(d)
    k = d.get(KEYS, _MISSING)
    if k is _MISSING:
        raise TypeError(f"Dict record is corrupted; missing '{KEYS}:'\n{d}")
    v = d.get(VALS, _MISSING)
    if v is _MISSING:
        raise TypeError(f"Dict record is corrupted; missing '{VALS}:'\n{d}")
    keys, values = deserialize_list(k), deserialize_list(v)
    if len(keys) != len(values):
        raise ValueError(f"Dict record is corrupted - keys and values don't match\n{d}")
    return dict(zip(keys, values))


def _nx_record(cls: Any, payload: Any) -> Any:
    if not _is_nucleus(cls):
        raise TypeError(f"NX_RECORD - data_type = {cls} is not a subclass of Nucleus\n{payload}")
    return cls.deserialize(payload)


def _dt_record(cls: Any, payload: Any) -> Any:
    f = deserialization_method(cls)
    if f is None:
        raise TypeError(f"{cls} - deserializer is missing")
    return f(payload)


def _pkl_record(cls: Any, payload: Any) -> Any:
    v = pickle.loads(payload)
    if type(v) is not cls:
        raise TypeError(f"PICKLE_RECORD - {cls} is expected, unpickled {type(v)}")
    return v


_SERIALIZERS: dict[type, Callable[[Any, bool], Any]] = {
    type: _class_id, bool: _as_is, int: _as_is, float: _as_is, complex: _to_str, str: _as_is,
    bytes: _as_is, type(None): _as_is, datetime.datetime: _as_is, datetime.date: _to_str,
    list: serialize_list, tuple: serialize_list, dict: serialize_dict,
    numpy.number: _as_is, numpy.float64: _as_is,
}
_DESERIALIZERS: dict[type, Callable[[Any], Any]] = {
    type: _class, bool: _as_is, int: _as_is, float: _as_is, complex: complex, str: _as_is,
    bytes: _as_is, type(None): _as_is, datetime.datetime: _as_is,
    datetime.date: datetime.date.fromisoformat, list: deserialize_list, tuple: deserialize_tuple,
    dict: deserialize_dict, numpy.number: _as_is, numpy.float64: _as_is,
}
_RECORDS = {NX: _nx_record, DT: _dt_record, PKL: _pkl_record}


def serialization_method(t: type) -> Callable[[Any, bool], Any] | None:
    f = _SERIALIZERS.get(t)
    if f is None and issubclass(t, type):
        return _class_id
    return f


def deserialization_method(t: Any) -> Callable[[Any], Any] | None:
    f = _DESERIALIZERS.get(t)
    if f is None and issubclass(t, type):
        return _class
    return f


def serialize_any(value: Any, embed: bool = False) -> Any:
    t = type(value)
    f = _SERIALIZERS.get(t) or serialization_method(t)
    if f is not None:
        p = f(value, embed)
        if type(p) is t:
            return p
        return {TYPE: DT, CLS: find_class_id(t), OBJ: p}
    if _is_nucleus(t):
        p = t.serialize(value, embed)
        return {TYPE: NX, CLS: find_class_id(t), OBJ: p}
    return {TYPE: PKL, CLS: find_class_id(t), OBJ: pickle.dumps(value)}


def serialize_any_typeless(value: Any, embed: bool) -> Any:
    t = type(value)
    f = _SERIALIZERS.get(t) or serialization_method(t)
    if f is not None:
        return f(value, embed)
    if _is_nucleus(t):
        return t.serialize(value, embed)
    raise TypeError(f"Don't know how to serialize '{value}'")


def deserialize_record(d: dict) -> Any:
    t = d.get(TYPE, _MISSING)
    if t is _MISSING:
        return None
    c = d.get(CLS, _MISSING)
    if c is _MISSING:
        raise TypeError(f"Nucleus record is corrupted - '{CLS}' is missing\n{d}")
    cls = _class(c)
    o = d.get(OBJ, _MISSING)
    if o is _MISSING:
        raise TypeError(f"Nucleus record is corrupted - '{OBJ}' is missing\n{d}")
    g = _RECORDS.get(t)
    if g is None:
        raise TypeError(f"Unknown record type '{t}'\n{d}")
    return g(cls, o)


def deserialize_any(value: Any) -> Any:
    f = _DESERIALIZERS.get(type(value)) or deserialization_method(type(value))
    if f is None:
        raise ValueError(f"May not deserialize {type(value)}")
    return f(value)
