"""Watching trait values from user-interface code.

``watch(obj, name, callback)`` keeps a UI node on ``obj.<name>``: a graph node that depends on the
trait's value and on its style sheet (``<name>_style_sheet``). When either changes, the new value
is read and ``callback(obj, name, value)`` is called; then the watch waits for the next change.
No GUI toolkit is needed::

    with BTraitableProcessor.create(1, -1, -1, False, False):   # on graph: needed for watching
        w = watch(person, "greeting", lambda obj, name, value: print(name, "->", value))
        person.first = "Bob"      # prints: greeting -> Hello, Bob Smith
        w.stop()

Rules worth knowing:

* The watch must be made, and the values changed, under an on-graph processor (values read off
  graph record no dependencies, so ``watch`` refuses to start there). It lives in that
  processor's cache: changes made in another cache are not seen.
* Several watches on the same object, trait and cache share one UI node; each is called.
* The callback runs synchronously, inside the change that caused it (a ``set`` or an
  invalidation), before that change has finished spreading through the graph. When the watched
  value depends on the changed one along several paths, the callback may therefore be called more
  than once for one change; the last call always carries the final value.
* A change made by a callback itself (say, clamping the value) is reported by one more round of
  calls right after the callbacks return, never by a nested call. Callbacks that keep changing
  the value are stopped with a RuntimeError after 100 rounds.
* If a callback raises, the remaining callbacks still run, the first error then reaches the code
  that made the change, and the watch whose callback raised stays silent until
  :meth:`Watch.rearm`. An error from computing the watched value silences every watch on it.
* The UI node keeps its watches, the object and the callbacks alive as long as its cache lives;
  :meth:`Watch.stop` releases the watch and its callback.
"""

from __future__ import annotations

import weakref
from typing import Any, Callable

import pyvorn_kernel as _k

Callback = Callable[[Any, str, Any], Any]

_ARMED, _FAILED, _STOPPED = "armed", "failed", "stopped"
_MAX_ROUNDS = 100


def _check_callback(callback: Any) -> None:
    if not callable(callback):
        raise TypeError(f"watch callback must be callable, not {type(callback).__name__}")


class _Hub:
    """The callback of one UI node: reads the value once, re-arms the node, calls every watch."""

    __slots__ = ("obj", "name", "trait", "ui", "watches", "_running", "_pending", "__weakref__")

    def __init__(self, obj: Any, name: str, trait: Any, ui: Any) -> None:
        self.obj, self.name, self.trait, self.ui = obj, name, trait, ui
        self.watches: list[Watch] = []
        self._running = False
        self._pending = False

    def attach(self) -> None:
        """Makes the UI node, or installs this hub on it again; a disarmed node is re-armed."""
        self.ui.create_ui_node(self.obj, self.trait, self.refresh)

    def rearm(self) -> None:
        self.ui.update_ui_node(self.obj, self.trait)

    def refresh(self) -> None:
        if self._running:  # a change made by a callback: reported after the callbacks return
            self._pending = True
            return
        self._running = True
        try:
            self._rounds()
        finally:
            self._running = False

    def _rounds(self) -> None:
        error: BaseException | None = None
        for _ in range(_MAX_ROUNDS):
            self._pending = False
            live = [w for w in self.watches if w._state == _ARMED]
            if not live:
                break  # the node stays disarmed until a watch re-arms it
            try:
                value = self.obj.get_trait_value(self.trait)
                self.obj.get_style_sheet(self.trait)  # valid again, so its changes report too
                self.rearm()  # before the callbacks, so that changes they make are seen
            except Exception:
                for w in live:
                    w._state = _FAILED
                raise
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
            if not self._pending:
                break
        else:
            error = error if error is not None else RuntimeError(
                f"{type(self.obj).__qualname__}.{self.name}: watch callbacks kept changing the "
                f"watched value; gave up after {_MAX_ROUNDS} rounds")
            for w in self.watches:
                w._state = _FAILED
        if error is not None:
            raise error


# One hub per UI node: (object id, trait name, cache). A hub lives as long as its node calls it
# (or a watch holds it), and so do its object and cache, which keeps the key unique.
_hubs: weakref.WeakValueDictionary = weakref.WeakValueDictionary()


class Watch:
    """Calls ``callback(obj, name, value)`` after every change of ``obj.<name>`` or its style sheet.

    Made by :func:`watch`. ``state`` is ``"armed"`` (called on the next change), ``"failed"`` (the
    last callback, or the computation of the value, raised; see :meth:`rearm`) or ``"stopped"``.
    """

    __slots__ = ("obj", "name", "callback", "_hub", "_state", "__weakref__")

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

    @property
    def state(self) -> str:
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
    """Watches ``obj.<name>``: ``callback(obj, name, value)`` runs after every change.

    Needs an on-graph processor (ValueError otherwise); TypeError for an object that is not
    traitable, a name that is no trait of its class, a trait without a UI trait (its getter
    takes parameters, or it is HIDDEN) or a callback that is not callable.
    """
    return Watch(obj, name, callback)
