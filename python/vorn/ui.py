"""Watching trait values from user-interface code.

``watch(obj, name, callback)`` keeps a UI node on ``obj.<name>``: a graph node that depends on the
trait's value and on its style sheet (``<name>_style_sheet``). When either changes, the watch is
called as ``callback(obj, name, value)`` once the change has finished spreading through the graph,
with the final value; then it waits for the next change. No GUI toolkit is needed::

    with vorn.graph():                # on graph: needed for watching
        with watch(person, "greeting", lambda obj, name, value: print(name, "->", value)):
            person.first = "Bob"      # prints: greeting -> Hello, Bob Smith
            with batch():             # one call for the whole block
                person.first = "Ann"
                person.last = "Lee"   # prints, at the end of the block: greeting -> Hello, Ann Lee

Rules worth knowing:

* The watch must be made, and the values changed, under an on-graph processor (values read off
  graph record no dependencies, so ``watch`` refuses to start there). It lives in that
  processor's cache: changes made in another cache are not seen. Values are read back under the
  processor the watch was made under.
* Glitch free: one change is one ``set`` or invalidation, or every change made inside one
  ``with batch():`` block (outermost block; blocks nest). Each watch is called at most once per
  change, after the change has reached every value it spreads to, with the value and style sheet
  as they are then. A value that depends on the changed one along several paths is never seen
  half updated. The kernel tells the end of a change through ``BUiClass.set_change_end_hook``,
  which this module installs on import.
* Several watches on the same object, trait and cache share one UI node; each is called.
* A change made by a callback itself (say, clamping the value) is reported by one more round of
  calls right after the callbacks of this round return, never by a nested call. Callbacks that
  keep changing values are stopped with a RuntimeError after 100 rounds.
* If a callback raises, every other callback of the change still runs, the first error then
  reaches the code that made the change (the ``set``, or the end of the ``batch`` block; the
  change itself has been made), and the watch whose callback raised stays silent until
  :meth:`Watch.rearm`. An error from computing the watched value silences every watch on it.
* The UI node keeps its watches, the object and the callbacks alive as long as its cache lives;
  :meth:`Watch.stop` (or leaving ``with watch(...)``) releases the watch and its callback.
* Threads: the batching state is per thread. A change made on one thread is reported on that
  thread, so watches and the changes they see belong on one thread.
"""

from __future__ import annotations

import contextlib
import enum
import threading
import weakref
from collections.abc import Callable, Iterator
from typing import Any

import pyvorn_kernel as _k

Callback = Callable[[Any, str, Any], Any]

_MAX_ROUNDS = 100


class WatchState(enum.StrEnum):
    """Where a :class:`Watch` stands; compares equal to its lower-case name."""

    ARMED = "armed"  # called on the next change
    FAILED = "failed"  # its callback, or the computation of the value, raised; see Watch.rearm
    STOPPED = "stopped"  # for good


_ARMED, _FAILED, _STOPPED = WatchState.ARMED, WatchState.FAILED, WatchState.STOPPED


def _check_callback(callback: Any) -> None:
    if not callable(callback):
        raise TypeError(f"watch callback must be callable, not {type(callback).__name__}")


class _Changes(threading.local):
    """This thread's change in progress: the UI nodes that called back, and the batch depth."""

    def __init__(self) -> None:
        self.pending: dict[_Hub, None] = {}  # insertion-ordered set
        self.batch_depth = 0
        self.flushing = False


_changes = _Changes()


class _Hub:
    """The callback of one UI node: notes the change; the end of the change calls the watches."""

    __slots__ = ("__weakref__", "name", "obj", "proc", "trait", "ui", "watches")

    def __init__(self, obj: Any, name: str, trait: Any, ui: Any) -> None:
        self.obj, self.name, self.trait, self.ui = obj, name, trait, ui
        self.proc = weakref.ref(_k.BTraitableProcessor.current())
        self.watches: list[Watch] = []

    def attach(self) -> None:
        """Makes the UI node, or installs this hub on it again; a disarmed node is re-armed."""
        self.ui.create_ui_node(self.obj, self.trait, self.refresh)

    def rearm(self) -> None:
        self.ui.update_ui_node(self.obj, self.trait)

    def refresh(self) -> None:
        """Called by the UI node in the middle of a change: only noted (the node is disarmed now)."""
        _changes.pending[self] = None

    def live(self) -> list[Watch]:
        return [w for w in self.watches if w._state == _ARMED]

    def read(self) -> Any:
        """The final value; reads the style sheet too and re-arms the node, in the hub's processor."""
        proc = self.proc()
        if proc is None or proc is _k.BTraitableProcessor.current():
            return self._read()
        with proc:
            return self._read()

    def _read(self) -> Any:
        value = self.obj.get_trait_value(self.trait)
        self.obj.get_style_sheet(self.trait)  # valid again, so its changes report too
        self.rearm()  # before the callbacks, so that changes they make are seen
        return value

    def call(self, live: list[Watch], value: Any) -> BaseException | None:
        """Calls every watch still armed; returns the first error."""
        error: BaseException | None = None
        for w in live:
            callback = w.callback
            if w._state != _ARMED or callback is None:  # stopped by an earlier callback
                continue
            try:
                callback(self.obj, self.name, value)
            except Exception as e:
                w._state = _FAILED
                if error is None:
                    error = e
        return error

    def label(self) -> str:
        return f"{type(self.obj).__qualname__}.{self.name}"


def _round(hubs: list[_Hub]) -> BaseException | None:
    """Reads every noted value first, then calls the watches: returns the first error."""
    error: BaseException | None = None
    ready = []
    for hub in hubs:
        live = hub.live()
        if not live:
            continue  # the node stays disarmed until a watch re-arms it
        try:
            ready.append((hub, live, hub.read()))
        except Exception as e:
            for w in live:
                w._state = _FAILED
            error = error or e
    for hub, live, value in ready:
        failure = hub.call(live, value)
        error = error or failure
    return error


def _flush() -> None:
    """Calls the watches of every UI node that called back during the change that just ended."""
    state = _changes
    if state.flushing or state.batch_depth or not state.pending:
        return  # a change made by a callback is taken by the next round of the running flush
    state.flushing = True
    error: BaseException | None = None
    try:
        for _ in range(_MAX_ROUNDS):
            if not state.pending:
                break
            hubs = list(state.pending)
            state.pending.clear()
            failure = _round(hubs)
            error = error or failure
        if state.pending:
            hubs = list(state.pending)
            state.pending.clear()
            error = error or RuntimeError(
                f"{hubs[0].label()}: watch callbacks kept changing the watched value; gave up "
                f"after {_MAX_ROUNDS} rounds"
            )
            for hub in hubs:
                for w in hub.watches:
                    w._state = _FAILED
    finally:
        state.flushing = False
    if error is not None:
        raise error


_k.BUiClass.set_change_end_hook(_flush)


@contextlib.contextmanager
def batch() -> Iterator[None]:
    """Makes every change inside the block one change for watches.

    Each watch is called at most once, when the outermost block ends (also when it ends with an
    exception: the changes made so far stand), with the final value. The first error a callback
    raises then comes out of the ``with`` statement, unless the block itself raised.
    """
    state = _changes
    state.batch_depth += 1
    try:
        yield
    except BaseException:
        state.batch_depth -= 1
        if not state.batch_depth:
            with contextlib.suppress(Exception):  # the block's own error wins
                _flush()
        raise
    state.batch_depth -= 1
    _flush()


# One hub per UI node: (object id, trait name, cache). A hub lives as long as its node calls it
# (or a watch holds it), and so do its object and cache, which keeps the key unique.
_hubs: weakref.WeakValueDictionary = weakref.WeakValueDictionary()


class Watch:
    """Calls ``callback(obj, name, value)`` once after every change of ``obj.<name>`` or its style sheet.

    Made by :func:`watch`. ``state`` is a :class:`WatchState`. A context manager: leaving the
    ``with`` block stops the watch.
    """

    __slots__ = ("__weakref__", "_hub", "_state", "callback", "name", "obj")

    def __init__(self, obj: Any, name: str, callback: Callback) -> None:
        if not isinstance(obj, _k.BTraitable):
            raise TypeError(f"watch needs a traitable object, not {type(obj).__name__}")
        _check_callback(callback)
        bclass = getattr(type(obj), "s_bclass", None)
        trait = bclass.find_trait(name) if bclass is not None else None
        if trait is None:
            raise TypeError(f"{type(obj).__qualname__}.{name} - no such trait")
        key = (id(obj), name, repr(_k.BTraitableProcessor.current().cache()))
        hub = _hubs.get(key)
        if hub is None:
            hub = _Hub(obj, name, trait, obj.bui_class())
        hub.attach()  # raises for a trait without a UI trait or off graph; nothing is kept then
        _hubs[key] = hub
        self.obj = obj
        self.name = name
        self.callback: Callback | None = callback
        self._state = _ARMED
        self._hub = hub
        hub.watches.append(self)

    def __enter__(self) -> Watch:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def state(self) -> WatchState:
        return self._state

    def rearm(self) -> None:
        """Arms the watch again after its callback raised; nothing once stopped."""
        if self._state == _STOPPED:
            return
        self._hub.rearm()
        self._state = _ARMED

    def replace(self, callback: Callback) -> None:
        """Calls ``callback`` from now on instead of the current one (nothing once stopped)."""
        _check_callback(callback)
        if self._state != _STOPPED:
            self.callback = callback

    def stop(self) -> None:
        """Stops calling back for good and releases the callback; the UI node stays, silent."""
        self._state = _STOPPED
        self.callback = None
        if self in self._hub.watches:
            self._hub.watches.remove(self)


def watch(obj: Any, name: str, callback: Callback) -> Watch:
    """Watches ``obj.<name>``: ``callback(obj, name, value)`` runs once after every change.

    Needs an on-graph processor (ValueError otherwise); TypeError for an object that is not
    traitable, a name that is no trait of its class, a trait without a UI trait (its getter
    takes parameters, or it is HIDDEN) or a callback that is not callable.
    """
    return Watch(obj, name, callback)
