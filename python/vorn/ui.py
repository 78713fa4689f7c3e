"""Watching trait values from user-interface code.

``watch(obj, name, callback)`` keeps a UI node on ``obj.<name>``: a graph node that depends on the
trait's value and on its style sheet (``<name>_style_sheet``). When either changes, the watch reads
the new value and calls ``callback(obj, name, value)``, then waits for the next change. No GUI
toolkit is needed::

    with BTraitableProcessor.create(1, -1, -1, False, False):   # on graph: needed for watching
        w = watch(person, "greeting", lambda obj, name, value: print(name, "->", value))
        person.first = "Bob"      # prints: greeting -> Hello, Bob Smith
        w.stop()

Rules worth knowing:

* The watch must be made, and the values changed, under an on-graph processor (values read off
  graph record no dependencies, so ``watch`` refuses to start there). It lives in that processor's
  cache: changes made in another cache are not seen.
* The callback runs synchronously, inside the change that caused it (a ``set`` or an
  invalidation), before that change has finished spreading through the graph. When the watched
  value depends on the changed one along several paths, the callback may therefore be called more
  than once for one change; the last call always carries the final value.
* A change made by the callback itself (say, clamping the value) is reported by one more call
  right after the callback returns, never by a nested call.
* If the callback (or the computation of the watched value) raises, the error reaches the code
  that made the change, and the watch stays silent until :meth:`Watch.rearm` is called.
* The UI node keeps the watch, the object and the callback alive as long as its cache lives;
  :meth:`Watch.stop` releases the callback.
"""

from __future__ import annotations

from typing import Any, Callable

import pyvorn_kernel as _k

Callback = Callable[[Any, str, Any], Any]

_ARMED, _RUNNING, _FAILED, _STOPPED = "armed", "running", "failed", "stopped"


def _check_callback(callback: Any) -> None:
    if not callable(callback):
        raise TypeError(f"watch callback must be callable, not {type(callback).__name__}")


class Watch:
    """Calls ``callback(obj, name, value)`` after every change of ``obj.<name>`` or its style sheet.

    Made by :func:`watch`. ``state`` is ``"armed"`` (waiting for a change), ``"running"`` (inside
    the callback), ``"failed"`` (the last callback raised; see :meth:`rearm`) or ``"stopped"``.
    """

    __slots__ = ("obj", "name", "callback", "_ui", "_trait", "_state", "_pending", "__weakref__")

    def __init__(self, obj: Any, name: str, callback: Callback) -> None:
        if not isinstance(obj, _k.BTraitable):
            raise TypeError(f"watch needs a traitable object, not {type(obj).__name__}")
        _check_callback(callback)
        bclass = getattr(type(obj), "s_bclass", None)
        trait = bclass.find_trait(name) if bclass is not None else None
        if trait is None:
            raise TypeError(f"{type(obj).__qualname__}.{name} - no such trait")
        self.obj = obj
        self.name = name
        self.callback: Callback | None = callback
        self._ui = obj.bui_class()
        self._trait = trait
        self._pending = False
        self._state = _ARMED
        self._ui.create_ui_node(obj, trait, self._refresh)

    @property
    def state(self) -> str:
        return self._state

    def _refresh(self) -> None:
        """The UI node's callback: the watched value or style sheet has changed."""
        if self._state != _ARMED:
            self._pending = self._state == _RUNNING  # a change made by the callback itself
            return
        self._state = _RUNNING
        try:
            while True:
                self._pending = False
                value = self.obj.get_trait_value(self._trait)
                # Armed again before the callback runs, so that changes it makes are seen.
                self._ui.update_ui_node(self.obj, self._trait)
                self.callback(self.obj, self.name, value)
                if not self._pending or self._state != _RUNNING:
                    break
        except BaseException:
            if self._state == _RUNNING:
                self._state = _FAILED
            raise
        if self._state == _RUNNING:
            self._state = _ARMED

    def rearm(self) -> None:
        """Arms the watch again after a callback raised; nothing while running or once stopped."""
        if self._state in (_STOPPED, _RUNNING):
            return
        self._ui.update_ui_node(self.obj, self._trait)
        self._state = _ARMED

    def replace(self, callback: Callback) -> None:
        """Calls ``callback`` from now on instead of the current one."""
        _check_callback(callback)
        if self._state != _STOPPED:
            self.callback = callback

    def stop(self) -> None:
        """Stops calling back for good and releases the callback (the UI node stays, silent)."""
        self._state = _STOPPED
        self.callback = None


def watch(obj: Any, name: str, callback: Callback) -> Watch:
    """Watches ``obj.<name>``: ``callback(obj, name, value)`` runs after every change.

    Needs an on-graph processor (ValueError otherwise); TypeError for an object that is not
    traitable, a name that is no trait of its class, a trait without a UI trait (its getter
    takes parameters, or it is HIDDEN) or a callback that is not callable.
    """
    return Watch(obj, name, callback)
