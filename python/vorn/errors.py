"""Errors raised by trait functions, as the kernel reports them."""

from __future__ import annotations

from typing import Any


class TraitMethodError(Exception):
    """A Python exception raised inside a trait function (getter, setter, verifier, converter...).

    Carries the object, its class, the trait and function names, the value and arguments involved
    and the original exception (also chained as ``__cause__``).
    """

    def __init__(self, message: str, obj: Any = None, cls: Any = None, trait_name: str = "",
                 function_name: Any = "", value: Any = None, exception: BaseException | None = None,
                 args: tuple = ()) -> None:
        super().__init__(message)
        self.obj = obj
        self.cls = cls
        self.trait_name = trait_name
        self.function_name = function_name
        self.value = value
        self.exception = exception
        self.call_args = args
        self.__cause__ = exception

    @classmethod
    def create(cls, obj: Any, klass: Any, trait_name: str, function_name: Any, value: Any,
               exception: BaseException | None, args: tuple) -> "TraitMethodError":
        """The factory the kernel calls with (obj, class, trait, function, value, exception, args)."""
        owner = getattr(klass, "__qualname__", None) or type(obj).__qualname__
        message = f"{owner}.{trait_name}: {function_name}() failed"
        if exception is not None:
            message += f": {type(exception).__name__}: {exception}"
        return cls(message, obj, klass, trait_name, function_name, value, exception, args)
