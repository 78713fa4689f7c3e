"""Watching trait values from user-interface code.

A watch calls ``callback(obj, name, value)`` whenever the value of ``obj.<name>`` (or its style
sheet) may have changed, then re-arms itself. No GUI toolkit is needed::

    w = watch(person, "greeting", lambda obj, name, value: print(name, "->", value))
    person.first = "Bob"      # prints: greeting -> Hello Bob ...

The callback runs while the change that caused it is being applied. If it raises, the error
reaches the code that made the change and the watch stays disarmed (call :meth:`Watch.rearm`).
Watching needs an on-graph processor: values read off graph record no dependencies.
"""

from __future__ import annotations

from typing import Any, Callable

Callback = Callable[[Any, str, Any], Any]


class Watch:
    """A UI node on (obj, trait) that calls ``callback`` on change and re-arms after it."""

    __slots__ = ("obj", "name", "callback", "_ui", "_trait", "_active", "__weakref__")

    def __init__(self, obj: Any, name: str, callback: Callback) -> None:
        self.obj = obj
        self.name = name
        self.callback = callback
        self._ui = obj.bui_class()
        self._trait = type(obj).s_dir[name]
        self._active = True
        self._ui.create_ui_node(obj, self._trait, self._refresh)

    def _refresh(self) -> None:
        if not self._active:
            return
        value = self.obj.get_trait_value(self._trait)  # recomputes what the node watches
        self.callback(self.obj, self.name, value)
        self._ui.update_ui_node(self.obj, self._trait)

    def rearm(self) -> None:
        """Arms the watch again (after a callback raised)."""
        self._ui.update_ui_node(self.obj, self._trait)

    def replace(self, callback: Callback) -> None:
        """Calls ``callback`` from now on instead of the current one."""
        self.callback = callback

    def stop(self) -> None:
        """Stops calling back (the node stays, silent)."""
        self._active = False


def watch(obj: Any, name: str, callback: Callback) -> Watch:
    """Watches ``obj.<name>``: ``callback(obj, name, value)`` runs after every change."""
    return Watch(obj, name, callback)
