"""Declaring traitable classes.

A traitable class lists its traits in the class body, in order, as annotated attributes::

    class Person(Traitable):
        first: str = trait(ID)        # flags (and optionally default=, data_type=) through trait()
        last: str = trait(ID)
        age: int = 0                  # a plain default
        greeting: str = trait()       # computed by greeting_get (so not stored)

        def greeting_get(self):       # the getter: the value is computed, and cached on the graph
            return f"Hello, {self.first} {self.last}"

Rules of the class body:

* Every annotated public attribute is a trait, and so is an attribute assigned ``trait(...)``
  without an annotation (those come after the annotated ones). Not traits: names starting with
  ``_`` or ``s_`` (class settings such as ``s_custom_collection``), ``ClassVar`` annotations, and
  annotated attributes whose value is a function.
* The annotation gives the trait's data type: ``int``, ``str``, ``datetime.date``... ``Optional[X]``
  and ``X | None`` mean ``X`` (None is always accepted as "empty"); ``list[int]`` means ``list``;
  no annotation, ``Any`` and other unions accept any value. ``trait(data_type=...)`` overrides it.
* The default is the assigned value (or ``trait(default=...)``); a list, dict, set or bytearray
  default is copied for each object.
* A subclass inherits its bases' traits in their order and may re-declare them; each class gets
  descriptors of its own, so overriding ``x_get`` in a subclass changes only the subclass.
* A trait may not take the name of a method of :class:`Traitable` (``get_value``, ``save``,
  ``from_id``...): the class definition raises TypeError.
* Traitable classes are never freed: the kernel's caches keep values of their objects.

Behaviour is attached by naming convention: for a trait ``x`` the class may define

============================  ==========================================================
``x_get(self, *args)``         the getter; without one the value is the default. Extra
                               parameters make values per argument tuple
                               (``obj.get_value_with_args("x", a, b)``)
``x_set(self, t, v, *args)``   a custom setter; it stores the value itself, normally
                               through ``self.raw_set_trait_value(t, v)``, and returns
                               a return code
``x_verify(self, t, v)``       a verifier returning a return code (or a bool)
``x_choices(self, t)``         the choices offered for the value
``x_style_sheet(self)``        a style sheet for user interfaces
``x_from_str(self, t, s)``     conversion from text (return ``XNone`` when impossible)
``x_from_any(self, t, v)``     conversion from any other value (``XNone`` when impossible)
``x_to_str(self, t, v)``       text form of a value
``x_to_id(self, t, v)``        identity text of a value (for ID traits)
``x_serialize(t, v)``          the stored form of a value, and ``x_deserialize(t, v)`` the
                               value back; both get no object (declare them
                               ``@staticmethod``)
============================  ==========================================================

``t`` is the trait's :class:`pyvorn_kernel.BTrait` (``Person.trait("age")``). An exception raised
inside any of them reaches the caller as :class:`vorn.TraitMethodError`, which names the object,
trait and function and keeps the original exception as ``__cause__``.

Values are never stored in Python: reading ``obj.x`` asks the kernel for the value, ``obj.x = v``
sets it (ValueError when the setter returns a false return code), ``del obj.x`` invalidates it.

Safe defaults:

* a trait with a getter is computed, not stored (``RUNTIME``), unless declared
  ``trait(stored=True)`` or an identity trait; a value for it in an older record is ignored;
* ``obj.x = v`` checks ``v`` against the annotation (TypeError naming ``Class.x``; off with
  ``s_check_types = False`` or a scope's ``check_types=False``), refuses ``READONLY`` traits once
  the object has its identity, and refuses public names that are no traits (AttributeError);
* ``Class(**values)`` takes every trait, sets the non-ID ones after the identity is settled (on
  the existing instance of that identity, when there is one) and refuses unknown names.
"""

from __future__ import annotations

import copy
import datetime as _dt
import enum
import functools
import inspect
import numbers
import types
import typing
from collections.abc import Callable
from typing import Any, Self

import pyvorn_kernel as _k

from .persistence import Persistent
from .rc import RC
from .scopes import _CHECK_TYPES
from .traitable_id import TraitableId
from .xnone import XNone, _XNoneType

BTraitFlags = _k.BTraitFlags


class TraitFlags(enum.IntFlag):
    """Trait flags, combined with ``|``: ``trait(TraitFlags.ID | TraitFlags.HASH)``. The same
    names are module attributes of :mod:`vorn` (``vorn.ID``...)."""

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


RESERVED = TraitFlags.RESERVED
ID = TraitFlags.ID
HASH = TraitFlags.HASH
READONLY = TraitFlags.READONLY
NOT_EMPTY = TraitFlags.NOT_EMPTY
RUNTIME = TraitFlags.RUNTIME
EMBEDDED = TraitFlags.EMBEDDED
EVAL_ONCE = TraitFlags.EVAL_ONCE
EXPENSIVE = TraitFlags.EXPENSIVE
HIDDEN = TraitFlags.HIDDEN
ID_LIKE = TraitFlags.ID_LIKE
OFFGRAPH_SET = TraitFlags.OFFGRAPH_SET
TS_TIME = TraitFlags.TS_TIME
TS_USER = TraitFlags.TS_USER
NOT_EMBEDDABLE = TraitFlags.NOT_EMBEDDABLE
NOT_A_DEPENDENCY = TraitFlags.NOT_A_DEPENDENCY

_NO_DEFAULT = object()
# Caches keep the values of objects after the objects are gone, keyed by their class and trait
# descriptors: traitable classes therefore live as long as the process.
_CLASSES: list[type] = []
_EMPTY_TYPES = (type(None), _XNoneType)
_MUTABLE_DEFAULTS = (list, dict, set, bytearray)
_COLLECTIONS = (list, tuple, set, frozenset, dict)


class TraitDeclaration:
    """Declares a trait: ``x: int = trait(ID | HASH, default=0)``.

    ``flags`` is an int or :class:`TraitFlags`; ``default`` the value before any is computed or
    set; ``data_type`` overrides the type taken from the annotation; ``stored=True`` stores the
    value of a trait that has a getter (by default such a trait is computed again after a load:
    only its inputs are stored).
    """

    __slots__ = ("data_type", "default", "flags", "stored")

    def __init__(
        self, flags: int = 0, default: Any = _NO_DEFAULT, data_type: Any = None, stored: bool | None = None
    ) -> None:
        self.flags = int(flags)
        self.default = default
        self.data_type = data_type
        self.stored = stored

    def __repr__(self) -> str:
        default = "<none>" if self.default is _NO_DEFAULT else repr(self.default)
        return f"trait(flags={self.flags:#x}, default={default}, data_type={self.data_type!r}, stored={self.stored!r})"


if typing.TYPE_CHECKING:
    # Type checkers see the attribute with its annotated type, as they do for dataclasses.field().
    def trait(flags: int = 0, default: Any = _NO_DEFAULT, data_type: Any = None, stored: bool | None = None) -> Any: ...
else:
    trait = TraitDeclaration


# ---- data types ------------------------------------------------------------------------------------


def _data_type(annotation: Any) -> Any:
    """The class that values of a trait so annotated must have (``object``: any value)."""
    if annotation is Any:
        return object
    origin = typing.get_origin(annotation)
    if origin is typing.Annotated:
        return _data_type(typing.get_args(annotation)[0])
    if origin is typing.Union or origin is types.UnionType:
        members = [a for a in typing.get_args(annotation) if a is not type(None)]
        return _data_type(members[0]) if len(members) == 1 else object
    if origin is not None:
        return origin if isinstance(origin, type) else object
    return annotation if isinstance(annotation, type) else object


def _resolve_annotation(cls: type, annotation: Any) -> Any:
    """An annotation given as text (``from __future__ import annotations``) evaluated where the
    class was defined; text that cannot be evaluated there means "any value"."""
    if not isinstance(annotation, str):
        return annotation
    module = inspect.getmodule(cls)
    namespace = dict(vars(module)) if module else {}
    namespace.update(vars(cls))
    try:
        return eval(annotation, namespace)
    except Exception:
        return object


def _is_class_var(annotation: Any) -> bool:
    if isinstance(annotation, str):
        return annotation.startswith(("ClassVar", "typing.ClassVar"))
    return annotation is typing.ClassVar or typing.get_origin(annotation) is typing.ClassVar


# ---- default trait functions -------------------------------------------------------------------------


def _from_str_for(data_type: Any) -> Callable[[Any, Any, str], Any]:
    if data_type is bool:
        words = {"true": True, "1": True, "yes": True, "false": False, "0": False, "no": False}

        def from_bool_text(obj, t, s):
            return words.get(s.strip().lower(), XNone)

        return from_bool_text
    if data_type in (_dt.date, _dt.datetime):

        def from_iso(obj, t, s):
            try:
                return data_type.fromisoformat(s.strip())
            except ValueError:
                return XNone

        return from_iso
    if not isinstance(data_type, type) or data_type is object or issubclass(data_type, _COLLECTIONS):
        return lambda obj, t, s: XNone  # text is not taken apart into a collection

    def from_text(obj, t, s):
        try:
            return data_type(s)
        except (TypeError, ValueError, ArithmeticError):
            return XNone

    return from_text


def _lossless(result: Any, value: Any) -> bool:
    """A number converted from another value must still equal it (3.5 never becomes 3)."""
    if not isinstance(result, (int, float, complex)):
        return True
    try:
        return bool(result == value)
    except Exception:
        return False


def _from_any_for(data_type: Any) -> Callable[[Any, Any, Any], Any]:
    def from_any(obj, t, v):
        try:
            result = data_type(v)
        except (TypeError, ValueError, ArithmeticError):
            return XNone
        return result if _lossless(result, v) else XNone

    return from_any


def _acceptable_for(data_type: Any) -> Callable[[Any, Any, type], bool]:
    if data_type is object:
        return lambda obj, t, value_type: True
    # numbers are promoted as in arithmetic: an int where a float is expected, a float for a complex
    promoted = (int, float) if data_type is complex else int if data_type is float else ()

    def acceptable(obj, t, value_type):
        return value_type in _EMPTY_TYPES or issubclass(value_type, data_type) or issubclass(value_type, promoted)

    return acceptable


def _to_str(obj, t, v):
    return str(v)


def _to_id(obj, t, v):
    if isinstance(v, _k.BTraitable):
        return v.id_value()
    return str(v)


def _serialize(t, v):
    nucleus = getattr(_k, "BNucleus", None)
    return v if nucleus is None else nucleus.serialize_any(value=v, embed=False)


def _deserialize(t, v):
    nucleus = getattr(_k, "BNucleus", None)
    return v if nucleus is None else nucleus.deserialize_any(v)


def _no_choices(obj, t):
    return XNone


def _default_getter(default: Any) -> Callable[[Any], Any]:
    if isinstance(default, _MUTABLE_DEFAULTS):

        def get_copy(obj):
            return copy.copy(default)

        return get_copy

    def get(obj):
        return default

    return get


# ---- building the descriptors -------------------------------------------------------------------------


class _TraitSpec:
    __slots__ = ("data_type", "default", "flags", "name", "stored")

    def __init__(self, name: str, flags: int, default: Any, data_type: Any, stored: bool | None = None) -> None:
        self.name = name
        self.flags = flags
        self.default = default
        self.data_type = data_type
        self.stored = stored


def _own_specs(cls: type) -> list[_TraitSpec]:
    specs: list[_TraitSpec] = []
    annotations = inspect.get_annotations(cls)
    names = list(annotations)
    names += [n for n, v in cls.__dict__.items() if isinstance(v, TraitDeclaration) and n not in annotations]
    for name in names:
        if (name.startswith("_") and name != "_rev") or name.startswith("s_"):
            continue
        declared = cls.__dict__.get(name, _NO_DEFAULT)
        annotation = _resolve_annotation(cls, annotations.get(name, object))
        if _is_class_var(annotation):
            continue
        if isinstance(declared, TraitDeclaration):
            data_type = declared.data_type if declared.data_type is not None else annotation
            specs.append(_TraitSpec(name, declared.flags, declared.default, _data_type(data_type), declared.stored))
        elif declared is _NO_DEFAULT or isinstance(declared, type) or not callable(declared):
            specs.append(_TraitSpec(name, 0, declared, _data_type(annotation)))
    return specs


def _getter_params(fn: Callable) -> tuple:
    """Names of the getter's parameters after the object."""
    try:
        params = list(inspect.signature(fn).parameters.values())[1:]
    except (TypeError, ValueError):  # no signature to read: a getter of the object alone
        return ()
    return tuple(p.name for p in params)


@functools.cache
def _reserved_names() -> frozenset:
    """Names a trait may not take: the methods and hooks of Traitable and of the kernel."""
    return frozenset(n for n in dir(Traitable) if not n.startswith("_"))


def _stored_flags(cls: type, spec: _TraitSpec) -> int:
    """A trait computed by a getter is not stored (RUNTIME) unless declared ``stored=True`` or an
    identity trait: a stored computed value would come back from a load as a set value, frozen
    against later changes of what it was computed from."""
    flags = int(spec.flags)
    if spec.stored is False:
        return flags | RUNTIME
    if spec.stored or flags & (ID | RESERVED):
        return flags
    return flags | RUNTIME if callable(getattr(cls, f"{spec.name}_get", None)) else flags


def _make_trait(cls: type, spec: _TraitSpec) -> Any:
    if spec.name in _reserved_names():
        raise TypeError(f"{cls.__qualname__}.{spec.name} - a trait may not hide Traitable.{spec.name}")
    bt = _k.BTrait()
    bt.set_name(spec.name)
    bt.data_type = spec.data_type
    bt.default = XNone if spec.default is _NO_DEFAULT else spec.default
    bt.set_flags(_stored_flags(cls, spec))

    def hook(suffix: str) -> Callable | None:
        fn = getattr(cls, f"{spec.name}_{suffix}", None)
        return fn if callable(fn) else None

    def install(setter: Callable, suffix: str, fallback: Callable | None) -> None:
        fn = hook(suffix)
        if fn is not None or fallback is not None:
            setter(fn or fallback, fn is not None)

    getter = hook("get")
    bt.getter_params = _getter_params(getter) if getter is not None else ()
    install(bt.set_f_get, "get", _default_getter(bt.default))
    install(bt.set_f_set, "set", None)
    install(bt.set_f_verify, "verify", None)
    install(bt.set_f_from_str, "from_str", _from_str_for(spec.data_type))
    install(bt.set_f_from_any_xstr, "from_any", _from_any_for(spec.data_type))
    bt.set_f_is_acceptable_type(_acceptable_for(spec.data_type), False)
    install(bt.set_f_to_str, "to_str", _to_str)
    install(bt.set_f_to_id, "to_id", _to_id)
    install(bt.set_f_serialize, "serialize", _serialize)
    install(bt.set_f_deserialize, "deserialize", _deserialize)
    install(bt.set_f_choices, "choices", _no_choices)
    install(bt.set_f_style_sheet, "style_sheet", None)
    if bt.getter_params:
        bt.set_getter_has_args()
    bt.create_proc()
    return bt


def _configure_assignment(cls: type[Traitable], spec: _TraitSpec, descriptor: Any) -> None:
    """What ``obj.x = v`` checks, kept on the trait's descriptor: the kernel checks it there."""
    custom_setter = callable(getattr(cls, f"{spec.name}_set", None))
    data_type = spec.data_type
    # no type check: no type, a custom setter that takes its own forms, or checks off for the class
    typed = bool(cls.s_check_types) and not custom_setter and data_type is not object and isinstance(data_type, type)
    descriptor.configure_assignment(
        data_type=data_type if typed else None,
        # numbers as in arithmetic: an int where a float is expected, and numbers of other
        # libraries (numpy.int64, numpy.float32) by their abstract kind; None and XNone mean empty
        accepted=(data_type, *_PROMOTED.get(data_type, ()), *_EMPTY_TYPES) if typed else (),
        readonly=bool(spec.flags & READONLY),
        check_switch=_CHECK_TYPES,
        label=f"{cls.__qualname__}.{spec.name}",
    )


_PROMOTED: dict[type, tuple[type, ...]] = {
    int: (numbers.Integral,),
    float: (numbers.Real,),
    complex: (numbers.Complex,),
}


@typing.dataclass_transform(kw_only_default=True)
class Traitable(Persistent, _k.BTraitable):
    """Base class of traitable objects: declare traits in the class body (see the module doc).

    ``Traitable(**values)`` makes an object. With ID traits the identity comes from their values;
    when an object of that identity exists already (in a reachable cache, or in the store) this
    object becomes that one, and the other values given are then set on it, as assignments would.
    Without ID traits the object gets a fresh UUID and the values are set. A keyword that names no
    trait raises TypeError. ``_collection_name`` is required by classes that set
    ``s_custom_collection = True`` and refused by the others.

    Attribute assignment is checked: a value of another type than the annotated one raises
    TypeError (``s_check_types = False`` in the class body, or ``check_types=False`` on a scope,
    turns this off), a ``READONLY`` trait refuses assignment once the object has its identity, and
    a public name that is no trait raises AttributeError. Names starting with ``_`` are ordinary
    attributes. The checks run in the kernel, at the cost of an unchecked assignment: the type and
    READONLY by the trait's descriptor (so ``setattr``, ``super().__setattr__`` in a subclass and
    ``object.__setattr__`` all check them), unknown names by the class's ``__setattr__``.
    """

    s_dir: typing.ClassVar[dict] = {}
    s_custom_collection: typing.ClassVar[bool] = False
    s_embeddable: typing.ClassVar[bool] = False
    s_default_cache: typing.ClassVar[bool] = False
    s_check_types: typing.ClassVar[bool] = True
    s_bclass: typing.ClassVar[Any] = None
    _s_specs: typing.ClassVar[tuple[_TraitSpec, ...]]
    _s_assign: typing.ClassVar[dict[str, Any]] = {}  # trait name -> descriptor, for assignable traits

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        specs: dict[str, _TraitSpec] = {}
        for base in reversed(cls.__mro__[1:]):
            for spec in base.__dict__.get("_s_specs", ()):
                specs[spec.name] = spec
        for spec in _own_specs(cls):
            specs[spec.name] = spec
        trait_dir = {name: _make_trait(cls, spec) for name, spec in specs.items()}
        cls._s_specs = tuple(specs.values())
        cls.s_dir = trait_dir
        for name, bt in trait_dir.items():
            setattr(cls, name, _k.TraitDescriptor(bt, cls))
        assign = {}
        for spec in specs.values():
            if not spec.flags & RESERVED:
                assign[spec.name] = descriptor = cls.__dict__[spec.name]
                _configure_assignment(cls, spec, descriptor)
        cls._s_assign = assign
        cls.s_bclass = _k.BTraitableClass(cls)
        _CLASSES.append(cls)

    def __init__(self, _collection_name: str | None = None, **trait_values: Any) -> None:
        cls = type(self)
        assign = cls._s_assign
        for name, value in trait_values.items():
            descriptor = assign.get(name)
            if descriptor is None:
                raise TypeError(
                    f"{cls.__qualname__}() got an unexpected keyword argument {name!r}: "
                    f"{cls.__qualname__} has no trait of that name"
                )
            descriptor.check_type(value)
        _k.BTraitable.__init__(self, cls.s_bclass, TraitableId(None, _collection_name))
        self.initialize(trait_values, _update=True)

    if typing.TYPE_CHECKING:
        # checked in the kernel: see TraitDescriptor.install_checked_setattr below
        def __setattr__(self, name: str, value: Any) -> None: ...

    if typing.TYPE_CHECKING:

        @classmethod
        def load(cls, id_value: str, collection: str | None = None, reload: bool = True) -> Self | None:
            """The stored object with this identity value, or None when the store has none."""

        @classmethod
        def ref(cls, id_value: str, collection: str | None = None) -> Self:
            """A reference to the object with this identity value, loaded on first use."""

        def verify(self) -> RC:
            """Checks every value (verifiers, types, NOT_EMPTY) and returns a return code."""

    # ---- class hooks called by the kernel ----
    @classmethod
    def from_id(cls, identity: Any) -> Self:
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
        """The BTrait descriptor of a trait of this class (KeyError for another name)."""
        return cls.s_dir[name]

    def __repr__(self) -> str:
        return f"{type(self).__qualname__}({self.id_value()!r})"


# Attribute assignment of every traitable class, in the kernel: a trait's descriptor checks the
# value (type, READONLY), names starting with `_` and other data descriptors (a property with a
# setter) work as usual, and any other public name raises AttributeError.
_k.TraitDescriptor.install_checked_setattr(Traitable)

# Every traitable class has a revision, incremented by each save (not stored as a trait value).
Traitable._s_specs = (_TraitSpec("_rev", RESERVED | HIDDEN, 0, int),)
