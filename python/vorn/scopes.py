"""Named processor scopes: how the code inside a ``with`` block reads and sets values.

Every value is read and set through the thread's current processor, and every processor works on
one cache. The scopes below make a processor the first time they are entered and enter that same
processor again on every later ``with``::

    import vorn

    with vorn.graph():                # on the graph: values are computed once and cached,
        book = Book(name="rates")     # and reset when something they read is set
        print(book.value)

    what_if = vorn.scenario()         # a child cache of the current one
    with what_if:
        book.rate = 0.05              # visible here only
        print(book.value)
    with what_if:                     # the same scenario again, with its values
        what_if.export()              # copy its set values to the parent cache

**Where objects live.** An object lives in the cache it was made in, and it can be used only
where that cache is visible: in the scope that made it and in the scopes entered inside that
one (a child cache sees its ancestors). So:

* objects made outside any scope live in the process's default cache and can be used everywhere;
* ``vorn.graph()`` entered at top level makes a cache of its own: keep the scope object
  (``g = vorn.graph()``) and enter it again (``with g:``) to use its objects later, or make the
  objects outside it. Nested inside another graph scope it shares that scope's cache;
* ``vorn.scenario()`` always makes a new child cache: objects made inside it are gone with it,
  objects made outside it can be used (and their values changed privately) inside it;
* a scope's cache lives as long as the scope object (and every processor made inside it).

Using an object where its cache is not visible raises RuntimeError naming the object.

Several threads may enter the same scope at once (a web server handling requests on a thread
pool over one model): each thread keeps its own evaluation stack in the processor, and a thread
that reads a value another thread is computing waits for it.

Keyword arguments common to every scope (``None`` keeps what the enclosing processor does):

* ``convert``: convert values on set (text to numbers, dates...) through the trait's converters;
* ``debug``: check in the kernel that every value set has the trait's type;
* ``check_types``: check attribute assignments against the annotated type (on by
  default; off by default in converting scopes, where the converters take the text apart).
"""

from __future__ import annotations

import contextvars
import threading
from types import TracebackType
from typing import Any, Self

import pyvorn_kernel as _k

__all__ = [
    "Graph",
    "Interactive",
    "OffGraph",
    "Root",
    "Scenario",
    "Scope",
    "check_types_enabled",
    "graph",
    "interactive",
    "off_graph",
    "root",
    "scenario",
]

# Whether attribute assignments check the annotated type (None: the classes decide).
_CHECK_TYPES: contextvars.ContextVar[bool | None] = contextvars.ContextVar("vorn_check_types", default=None)


def check_types_enabled() -> bool:
    """Whether the scopes entered on this thread leave type checks on attribute assignment on."""
    return _CHECK_TYPES.get() is not False


def _setting(value: bool | None, name: str) -> int:
    """The kernel's form of a mode setting: -1 keep, 0 off, 1 on."""
    if value is None:
        return -1
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True, False or None (keep the enclosing setting), not {value!r}")
    return int(value)


class Scope:
    """A processor made on first entry and re-entered by every later ``with``.

    Subclasses say how the processor is made (:meth:`_make`). The processor, and with it the
    cache holding the values of the objects made inside, lives as long as this object.
    """

    kind = "scope"

    def __init__(
        self, *, convert: bool | None = None, debug: bool | None = None, check_types: bool | None = None
    ) -> None:
        self._convert = _setting(convert, "convert")
        self._debug = _setting(debug, "debug")
        if check_types is not None and not isinstance(check_types, bool):
            raise TypeError(f"check_types must be True, False or None, not {check_types!r}")
        self._check_types = False if check_types is None and convert else check_types
        self._processor: Any = None
        self._lock = threading.Lock()
        self._local = threading.local()  # this thread's stack of check_types tokens

    def _make(self) -> Any:
        raise NotImplementedError

    @property
    def processor(self) -> Any:
        """The scope's ``pyvorn_kernel.BTraitableProcessor``, made on first use under the processor
        current at that moment."""
        if self._processor is None:
            with self._lock:
                if self._processor is None:
                    self._processor = self._make()
        return self._processor

    def cache(self) -> Any:
        """The cache the scope reads and sets values in."""
        return self.processor.cache()

    def __enter__(self) -> Self:
        self.processor.begin_using()
        check = self._check_types if self._check_types is not None else _CHECK_TYPES.get()
        self._tokens().append(_CHECK_TYPES.set(check))
        return self

    def _tokens(self) -> list[contextvars.Token[bool | None]]:
        tokens: list[contextvars.Token[bool | None]] | None = getattr(self._local, "tokens", None)
        if tokens is None:
            tokens = self._local.tokens = []
        return tokens

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        tokens = self._tokens()
        if tokens:
            _CHECK_TYPES.reset(tokens.pop())
        self._processor.end_using()

    def __repr__(self) -> str:
        state = "not entered yet" if self._processor is None else f"processor {self._processor!r}"
        return f"<vorn.{self.kind}() {state}>"


class Graph(Scope):
    """On the graph: values computed by getters are cached and record what they read; setting a
    value resets the values computed from it. See :func:`graph`."""

    kind = "graph"

    def __init__(
        self,
        *,
        convert: bool | None = None,
        debug: bool | None = None,
        check_types: bool | None = None,
        new_cache: bool = False,
    ) -> None:
        super().__init__(convert=convert, debug=debug, check_types=check_types)
        self._new_cache = bool(new_cache)

    def _make(self) -> Any:
        return _k.BTraitableProcessor.create(
            on_graph=1,
            convert_values=self._convert,
            debug=self._debug,
            use_parent_cache=not self._new_cache,
            use_default_cache=False,
        )


class Scenario(Scope):
    """A what-if: a new child cache of the current processor's cache, on the graph. Values set
    inside are seen only inside; :meth:`export` copies them to the parent. See :func:`scenario`."""

    kind = "scenario"

    def __init__(
        self,
        *,
        convert: bool | None = None,
        debug: bool | None = None,
        check_types: bool | None = None,
        share_values: bool = True,
    ) -> None:
        super().__init__(convert=convert, debug=debug, check_types=check_types)
        self._share_values = bool(share_values)

    def _make(self) -> Any:
        return _k.BTraitableProcessor.create(
            on_graph=1,
            convert_values=self._convert,
            debug=self._debug,
            use_parent_cache=False,
            use_default_cache=False,
            share_values=self._share_values,
        )

    def export(self) -> None:
        """Copies the values set in this scenario to the parent cache (resetting, there, the values
        computed from them). Values set in the parent since stay overwritten; the scenario keeps
        its own values."""
        self.processor.export_nodes()


class OffGraph(Scope):
    """Off the graph: every read runs the getter, nothing is cached. See :func:`off_graph`."""

    kind = "off_graph"

    def __init__(
        self,
        *,
        convert: bool | None = None,
        debug: bool | None = None,
        check_types: bool | None = None,
        default_cache: bool = False,
        new_cache: bool = False,
    ) -> None:
        super().__init__(convert=convert, debug=debug, check_types=check_types)
        self._default_cache = bool(default_cache)
        self._new_cache = bool(new_cache)

    def _make(self) -> Any:
        return _k.BTraitableProcessor.create(
            on_graph=0,
            convert_values=self._convert,
            debug=self._debug,
            use_parent_cache=not self._new_cache,
            use_default_cache=self._default_cache,
        )


class Interactive(Scope):
    """For values typed by a user: on the graph, in a child cache, converting and checking every
    value set, and allowing objects without identity values yet. See :func:`interactive`."""

    kind = "interactive"

    def __init__(self, *, check_types: bool | None = None) -> None:
        super().__init__(check_types=False if check_types is None else check_types)

    def _make(self) -> Any:
        return _k.BTraitableProcessor.create_interactive()


class Root(Scope):
    """A fresh root cache that sees no other cache, with its own default cache. See :func:`root`."""

    kind = "root"

    def __init__(
        self,
        *,
        on_graph: bool | None = None,
        convert: bool | None = None,
        debug: bool | None = None,
        check_types: bool | None = None,
    ) -> None:
        super().__init__(convert=convert, debug=debug, check_types=check_types)
        self._on_graph = _setting(on_graph, "on_graph")

    def _make(self) -> Any:
        if (self._on_graph, self._convert, self._debug) == (-1, -1, -1):
            return _k.BTraitableProcessor.create_root()
        # the mode is taken from the current processor: enter one of the wanted mode to make it
        with _k.BTraitableProcessor.create(
            on_graph=self._on_graph,
            convert_values=self._convert,
            debug=self._debug,
            use_parent_cache=True,
            use_default_cache=False,
        ):
            return _k.BTraitableProcessor.create_root()


def graph(
    *, convert: bool | None = None, debug: bool | None = None, check_types: bool | None = None, new_cache: bool = False
) -> Graph:
    """Values on the dependency graph: computed once, cached, reset when what they read is set.

    Inside another graph scope it shares that scope's cache, elsewhere it makes a child cache of
    the current one (``new_cache=True``: always a new child cache).
    """
    return Graph(convert=convert, debug=debug, check_types=check_types, new_cache=new_cache)


def scenario(
    *,
    convert: bool | None = None,
    debug: bool | None = None,
    check_types: bool | None = None,
    share_values: bool = True,
) -> Scenario:
    """A what-if on the graph in a new child cache of the current processor's cache; values set
    inside stay inside until :meth:`Scenario.export`.

    ``share_values=True`` (the default): a value the scenario does not hold is taken from the
    nearest enclosing cache that holds it valid, unless something it was computed from is set in
    the scenario; only what depends on the scenario's own sets runs its getter again. With
    ``share_values=False`` every value read in the scenario is computed afresh there (its getter
    runs once in the scenario), which is the plain child cache of
    ``BTraitableProcessor.create``. Both give the same values.
    """
    return Scenario(convert=convert, debug=debug, check_types=check_types, share_values=share_values)


def off_graph(
    *,
    convert: bool | None = None,
    debug: bool | None = None,
    check_types: bool | None = None,
    default_cache: bool = False,
    new_cache: bool = False,
) -> OffGraph:
    """Values off the graph (every read runs the getter). Shares the current cache when the
    current processor is off the graph too, else makes a child cache (``new_cache=True``: always);
    ``default_cache=True`` works on the default cache instead."""
    return OffGraph(
        convert=convert, debug=debug, check_types=check_types, default_cache=default_cache, new_cache=new_cache
    )


def interactive(*, check_types: bool | None = None) -> Interactive:
    """Values typed by a user: converted from text and checked by the kernel, in a child cache."""
    return Interactive(check_types=check_types)


def root(
    *,
    on_graph: bool | None = None,
    convert: bool | None = None,
    debug: bool | None = None,
    check_types: bool | None = None,
) -> Root:
    """A fresh root cache (also the default cache inside it), seeing nothing made elsewhere."""
    return Root(on_graph=on_graph, convert=convert, debug=debug, check_types=check_types)
