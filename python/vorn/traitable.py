"""Declaring traitable classes.

A traitable class lists its traits in the class body, as annotations with an optional default or
``trait(...)`` declaration. Behaviour is attached by naming convention: for a trait ``x`` the class
may define

========================  ==========================================================
``x_get(self, *args)``     the getter; without one the trait's value is its default
``x_set(self, t, v)``      a custom setter (it stores the value itself, normally
                           through ``self.raw_set_trait_value(t, v)``)
``x_verify(self, t, v)``   a verifier returning a return code, a bool or a message
``x_choices(self, t)``     the choices offered for the value
``x_style_sheet(self)``    a style sheet for user interfaces
``x_from_str(self, t, s)`` conversion from text (return ``XNone`` when impossible)
``x_from_any(self, t, v)`` conversion from any other value
``x_to_str(self, t, v)``   text form of a value
``x_to_id(self, t, v)``    identity text of a value
========================  ==========================================================

Example::

    class Person(Traitable):
        first: str = trait(ID)
        last: str = trait(ID)
        age: int = 0
        greeting: str = trait()

        def greeting_get(self):
            return f"Hello, {self.first} {self.last}"

Values are never stored in Python: attribute reads and writes go through the kernel.
"""

from __future__ import annotations

import datetime as _dt
import inspect
from typing import Any, Callable

import pyvorn_kernel as _k

from .persistence import Persistent
from .traitable_id import TraitableId
from .xnone import XNone, _XNoneType

BTraitFlags = _k.BTraitFlags
RESERVED = BTraitFlags.RESERVED.value()
ID = BTraitFlags.ID.value()
HASH = BTraitFlags.HASH.value()
READONLY = BTraitFlags.READONLY.value()
NOT_EMPTY = BTraitFlags.NOT_EMPTY.value()
RUNTIME = BTraitFlags.RUNTIME.value()
EMBEDDED = BTraitFlags.EMBEDDED.value()
EVAL_ONCE = BTraitFlags.EVAL_ONCE.value()
EXPENSIVE = BTraitFlags.EXPENSIVE.value()
HIDDEN = BTraitFlags.HIDDEN.value()
ID_LIKE = BTraitFlags.ID_LIKE.value()
OFFGRAPH_SET = BTraitFlags.OFFGRAPH_SET.value()
TS_TIME = BTraitFlags.TS_TIME.value()
TS_USER = BTraitFlags.TS_USER.value()
NOT_EMBEDDABLE = BTraitFlags.NOT_EMBEDDABLE.value()
NOT_A_DEPENDENCY = BTraitFlags.NOT_A_DEPENDENCY.value()

_NO_DEFAULT = object()
_EMPTY_TYPES = (type(None), _XNoneType)


class trait:  # noqa: N801 - used like a field declaration
    """Declares a trait: ``x: int = trait(ID | HASH, default=0, data_type=int)``."""

    __slots__ = ("flags", "default", "data_type")

    def __init__(self, flags: int = 0, default: Any = _NO_DEFAULT, data_type: Any = None) -> None:
        self.flags = int(flags)
        self.default = default
        self.data_type = data_type

    def __repr__(self) -> str:
        return f"trait(flags={self.flags:#x}, default={self.default!r}, data_type={self.data_type!r})"


# ---- default trait functions -------------------------------------------------------------------------

def _from_str_for(data_type: Any) -> Callable[[Any, Any, str], Any]:
    if data_type is bool:
        def from_str(obj, t, s):
            low = s.strip().lower()
            return {"true": True, "1": True, "yes": True, "false": False, "0": False, "no": False}.get(low, XNone)
        return from_str
    if data_type in (_dt.date, _dt.datetime):
        def from_iso(obj, t, s):
            try:
                return data_type.fromisoformat(s.strip())
            except ValueError:
                return XNone
        return from_iso

    def from_str_any(obj, t, s):
        try:
            return data_type(s)
        except (TypeError, ValueError):
            return XNone
    return from_str_any


def _from_any_for(data_type: Any) -> Callable[[Any, Any, Any], Any]:
    def from_any(obj, t, v):
        if data_type is XNone or data_type is object:
            return v
        try:
            return data_type(v)
        except (TypeError, ValueError):
            return XNone
    return from_any


def _acceptable_for(data_type: Any) -> Callable[[Any, Any, type], bool]:
    if data_type is XNone or data_type is object or data_type is Any or not isinstance(data_type, type):
        return lambda obj, t, value_type: True
    numeric = data_type is float or data_type is complex

    def acceptable(obj, t, value_type):
        if value_type in _EMPTY_TYPES or issubclass(value_type, data_type):
            return True
        return numeric and value_type is int
    return acceptable


def _to_str(obj, t, v):
    return str(v)


def _to_id(obj, t, v):
    if isinstance(v, _k.BTraitable):
        return v.id_value()
    return str(v)


def _serialize(t, v):
    return _k.BNucleus.serialize_any(value=v, embed=False) if hasattr(_k.BNucleus, "serialize_any") else v


def _deserialize(t, v):
    return _k.BNucleus.deserialize_any(v) if hasattr(_k.BNucleus, "deserialize_any") else v


def _no_choices(obj, t):
    return XNone


def _default_getter(default: Any) -> Callable[[Any], Any]:
    def get(obj):
        return default
    return get


# ---- building the descriptors -------------------------------------------------------------------------

_KERNEL_NAMES = frozenset(dir(_k.BTraitable))


class _TraitSpec:
    __slots__ = ("name", "flags", "default", "data_type")

    def __init__(self, name: str, flags: int, default: Any, data_type: Any) -> None:
        self.name = name
        self.flags = flags
        self.default = default
        self.data_type = data_type


def _resolve_annotation(cls: type, name: str, annotation: Any) -> Any:
    if isinstance(annotation, str):
        module = inspect.getmodule(cls)
        namespace = dict(vars(module)) if module else {}
        namespace.update(vars(cls))
        try:
            return eval(annotation, namespace)  # noqa: S307 - the class's own annotation text
        except Exception:
            return XNone
    return annotation


def _own_specs(cls: type) -> list[_TraitSpec]:
    specs: list[_TraitSpec] = []
    annotations = cls.__dict__.get("__annotations__", {})
    names = list(annotations)
    names += [n for n, v in cls.__dict__.items() if isinstance(v, trait) and n not in annotations]
    for name in names:
        if name.startswith("_") and name != "_rev":
            continue
        if name.startswith("s_"):
            continue
        declared = cls.__dict__.get(name, _NO_DEFAULT)
        annotation = _resolve_annotation(cls, name, annotations.get(name, XNone))
        if isinstance(declared, trait):
            data_type = declared.data_type if declared.data_type is not None else annotation
            specs.append(_TraitSpec(name, declared.flags, declared.default, data_type))
        elif not callable(declared) or declared is _NO_DEFAULT or isinstance(declared, type):
            specs.append(_TraitSpec(name, 0, declared, annotation))
    return specs


def _getter_params(fn: Callable) -> tuple:
    params = list(inspect.signature(fn).parameters.values())[1:]
    return tuple(p.name for p in params)


def _make_trait(cls: type, spec: _TraitSpec) -> Any:
    if spec.name in _KERNEL_NAMES:
        raise TypeError(f"{cls.__qualname__}.{spec.name}: a trait may not hide the kernel method "
                        f"BTraitable.{spec.name}")
    bt = _k.BTrait()
    bt.set_name(spec.name)
    data_type = spec.data_type if spec.data_type is not None else XNone
    bt.data_type = data_type
    bt.default = XNone if spec.default is _NO_DEFAULT else spec.default
    bt.set_flags(spec.flags)

    def hook(suffix: str) -> Callable | None:
        fn = getattr(cls, f"{spec.name}_{suffix}", None)
        return fn if callable(fn) else None

    getter = hook("get")
    if getter is not None:
        bt.set_f_get(getter, True)
        bt.getter_params = _getter_params(getter)
    else:
        bt.set_f_get(_default_getter(bt.default), False)
        bt.getter_params = ()
    setter = hook("set")
    if setter is not None:
        bt.set_f_set(setter, True)
    verifier = hook("verify")
    if verifier is not None:
        bt.set_f_verify(verifier, True)
    from_str = hook("from_str")
    bt.set_f_from_str(from_str or _from_str_for(data_type), from_str is not None)
    from_any = hook("from_any")
    bt.set_f_from_any_xstr(from_any or _from_any_for(data_type), from_any is not None)
    bt.set_f_is_acceptable_type(_acceptable_for(data_type), False)
    to_str = hook("to_str")
    bt.set_f_to_str(to_str or _to_str, to_str is not None)
    to_id = hook("to_id")
    bt.set_f_to_id(to_id or _to_id, to_id is not None)
    serialize = hook("serialize")
    bt.set_f_serialize(serialize or _serialize, serialize is not None)
    deserialize = hook("deserialize")
    bt.set_f_deserialize(deserialize or _deserialize, deserialize is not None)
    choices = hook("choices")
    bt.set_f_choices(choices or _no_choices, choices is not None)
    style_sheet = hook("style_sheet")
    if style_sheet is not None:
        bt.set_f_style_sheet(style_sheet, True)
    if getter is not None and bt.getter_params:
        bt.set_getter_has_args()
    bt.create_proc()
    return bt


class _TraitAttribute:
    """Reads and writes a trait's value as an attribute, through the kernel."""

    __slots__ = ("trait", "name")

    def __init__(self, bt: Any) -> None:
        self.trait = bt
        self.name = bt.name

    def __get__(self, obj: Any, owner: type | None = None) -> Any:
        if obj is None:
            return self
        return obj.get_trait_value(self.trait)

    def __set__(self, obj: Any, value: Any) -> None:
        rc = obj.set_trait_value(self.trait, value)
        if not rc:
            raise ValueError(f"{type(obj).__qualname__}/{obj.id_value()}.{self.name}: {rc.error()}")

    def __delete__(self, obj: Any) -> None:
        obj.invalidate_trait_value(self.trait)


class Traitable(Persistent, _k.BTraitable):
    """Base class of traitable objects: declare traits in the class body (see the module doc)."""

    s_dir: dict = {}
    s_custom_collection = False
    s_embeddable = False
    s_default_cache = False
    s_bclass: Any = None

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        specs: dict[str, _TraitSpec] = {}
        for base in reversed(cls.__mro__[1:]):
            for spec in base.__dict__.get("_s_specs", ()):
                specs[spec.name] = spec
        for spec in _own_specs(cls):
            specs[spec.name] = spec
        cls._s_specs = tuple(specs.values())
        trait_dir = {}
        for spec in cls._s_specs:
            bt = _make_trait(cls, spec)
            trait_dir[spec.name] = bt
        cls.s_dir = trait_dir
        for name, bt in trait_dir.items():
            setattr(cls, name, _TraitAttribute(bt))
        cls.s_bclass = _k.BTraitableClass(cls)

    def __init__(self, _collection_name: str | None = None, **trait_values: Any) -> None:
        _k.BTraitable.__init__(self, type(self).s_bclass, TraitableId(None, _collection_name))
        self.initialize(trait_values)

    # ---- class hooks called by the kernel ----
    @classmethod
    def from_id(cls, identity: Any) -> "Traitable":
        """The object of this class with the given identity object (a lazy reference if unknown)."""
        obj = cls.__new__(cls)
        _k.BTraitable.__init__(obj, cls.s_bclass, identity)
        return obj

    @classmethod
    def is_bundle(cls) -> bool:
        return False

    @classmethod
    def serialize_class_id(cls) -> Any:
        return None

    @classmethod
    def deserialize_class_id(cls, class_id: Any) -> type:
        from .refactoring import PackageRefactoring
        return PackageRefactoring.find_class(str(class_id))

    @staticmethod
    def post_verify(obj: Any) -> Any:
        from .rc import RC_TRUE
        return RC_TRUE

    @classmethod
    def trait(cls, name: str) -> Any:
        """The BTrait descriptor of a trait of this class."""
        return cls.s_dir[name]

    def __repr__(self) -> str:
        return f"{type(self).__qualname__}({self.id_value()!r})"


# Every traitable class has a revision, incremented by each save (not stored as a trait value).
Traitable._s_specs = (_TraitSpec("_rev", RESERVED | HIDDEN, 0, int),)
