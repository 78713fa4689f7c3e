"""Class identifiers: the stored names of classes, and the hooks that translate them.

A class id is "module:qualname" (for example "builtins:int", "datetime:date",
"numpy:float64", "myapp.model:Outer.Inner"). Renamed or moved classes keep loading from old
records through :meth:`PackageRefactoring.rename`.
"""

from __future__ import annotations

import importlib
import types
from typing import Any

_SPECIAL: dict[str, type] = {
    "builtins:NoneType": types.NoneType,
    "builtins:ellipsis": type(Ellipsis),
    "builtins:NotImplementedType": type(NotImplemented),
}
_SPECIAL_IDS: dict[type, str] = {v: k for k, v in _SPECIAL.items()}


class ClassNotFoundError(AttributeError):
    """A stored class id names a class that cannot be found (an AttributeError, as the failed
    lookup of the class in its module has always been)."""


def _missing_class(class_id: str, module_name: str, qualname: str) -> ClassNotFoundError:
    if module_name == "__main__":
        return ClassNotFoundError(
            f"the record's class {qualname!r} was defined in the __main__ module of the program that "
            f"saved it (class id {class_id!r}), and this program's __main__ has no such class. Define "
            f"classes you save in a module that both programs import, and map old records to it with "
            f"PackageRefactoring.rename({class_id!r}, 'yourmodule:{qualname}')"
        )
    return ClassNotFoundError(
        f"class id {class_id!r}: module {module_name!r} has no class {qualname!r} "
        f"(renamed or moved? PackageRefactoring.rename maps old ids to new ones)"
    )


class PackageRefactoring:
    """Translates between classes and class ids; ``find_class``/``find_class_id`` are the hooks."""

    _renames: dict[str, str] = {}
    _cache: dict[str, Any] = {}

    @classmethod
    def rename(cls, old_id: str, new_id: str) -> None:
        """Records that the class stored as ``old_id`` now lives at ``new_id``."""
        cls._renames[old_id] = new_id
        cls._cache.pop(old_id, None)

    @staticmethod
    def find_class_id(klass: Any) -> str:
        special = _SPECIAL_IDS.get(klass)
        if special is not None:
            return special
        module = getattr(klass, "__module__", None)
        qualname = getattr(klass, "__qualname__", None)
        if not isinstance(klass, type) or not module or not qualname:
            raise TypeError(f"{klass!r} has no class id (it is not a class)")
        if "<locals>" in qualname:
            raise TypeError(f"class {qualname} is defined inside a function and has no class id")
        return f"{module}:{qualname}"

    @classmethod
    def find_class(cls, class_id: str) -> Any:
        found = cls._cache.get(class_id)
        if found is not None:
            return found
        name = cls._renames.get(class_id, class_id)
        special = _SPECIAL.get(name)
        if special is not None:
            return special
        module_name, sep, qualname = name.partition(":")
        if not sep or not module_name or not qualname:
            raise ValueError(f"malformed class id {class_id!r} (expected 'module:qualname')")
        obj: Any = importlib.import_module(module_name)
        for part in qualname.split("."):
            found = getattr(obj, part, None)
            if found is None:
                raise _missing_class(class_id, module_name, qualname)
            obj = found
        if not isinstance(obj, type):
            raise TypeError(f"class id {class_id!r} names {obj!r}, which is not a class")
        cls._cache[class_id] = obj
        return obj
