"""Errors raised by trait functions, as the kernel reports them, and the kernel's runtime errors as
vorn shows them."""

from __future__ import annotations

import os
import re
from typing import Any


class TraitMethodError(Exception):
    """A Python exception raised inside a trait function (getter, setter, verifier, converter...).

    Carries the object, its class, the trait and function names, the value and arguments involved
    and the original exception (also chained as ``__cause__``).
    """

    def __init__(
        self,
        message: str,
        obj: Any = None,
        cls: Any = None,
        trait_name: str = "",
        function_name: Any = "",
        value: Any = None,
        exception: BaseException | None = None,
        args: tuple = (),
    ) -> None:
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
    def create(
        cls,
        obj: Any,
        klass: Any,
        trait_name: str,
        function_name: Any,
        value: Any,
        exception: BaseException | None,
        args: tuple,
    ) -> TraitMethodError:
        """The factory the kernel calls with (obj, class, trait, function, value, exception, args)."""
        owner = getattr(klass, "__qualname__", None) or type(obj).__qualname__
        message = f"{owner}.{trait_name}: {function_name}() failed"
        if exception is not None:
            message += f": {type(exception).__name__}: {exception}"
        return cls(message, obj, klass, trait_name, function_name, value, exception, args)


# ---- kernel runtime errors, as vorn shows them -------------------------------------------------

#: Set this environment variable to a non-empty value other than "0" to keep the kernel's native
#: stack trace in the messages of runtime errors (or call :func:`show_stack_traces`).
STACK_TRACES_ENV = "VORN_STACK_TRACES"

_show_traces: bool | None = None  # None: the environment variable decides

_FRAME = re.compile(r"(?s)\A(?P<head>(?P<cls>[^\n/]*)/(?P<id>[^\n]*?): object (?P<msg>[^\n]*?)):\n(?P<trace>.*)\Z")

_HINTS = {
    "not usable - origin cache is not reachable": (
        "{cls} {id!r} lives in a cache that is not visible here: the cache of the scope it was made "
        "in (keep that scope, e.g. `s = vorn.scenario()`, and use the object inside `with s:`; make "
        "objects you use in several scopes outside any scope), or a cache cleared or dropped since."
    ),
    "reference not found in store": (
        "{cls} {id!r} was made as a reference to a stored object, and its store has no record of "
        "that identity: save the object first, or check the store and the identity values."
    ),
}


def show_stack_traces(show: bool | None = True) -> None:
    """Keep (True) or leave out (False) the native stack trace in kernel runtime errors raised
    while using vorn; None goes back to the ``VORN_STACK_TRACES`` environment variable."""
    global _show_traces
    _show_traces = show


def stack_traces_shown() -> bool:
    """Whether kernel runtime errors keep their native stack trace."""
    if _show_traces is not None:
        return _show_traces
    return os.environ.get(STACK_TRACES_ENV, "") not in ("", "0")


def kernel_error_text(text: str) -> str:
    """The message of a kernel runtime error as vorn shows it: what to do, and the native stack
    trace only when asked for. Texts of other errors come back unchanged."""
    match = _FRAME.match(text)
    if match is None:
        return text
    hint = _HINTS.get(match["msg"])
    message = match["head"]
    if hint is not None:
        message += ". " + hint.format(cls=match["cls"], id=match["id"])
    if stack_traces_shown():
        message += "\n" + match["trace"]
    else:
        message += f"\n(native stack trace left out: set {STACK_TRACES_ENV}=1 to see it)"
    return message
