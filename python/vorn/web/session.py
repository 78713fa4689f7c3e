"""What the page shows and what a browser session may do: served objects, fields, edits, scenarios.

Everything here runs on one thread: the thread of the server's event loop (see ``vorn.web``).
"""

from __future__ import annotations

import datetime as _dt
import json
import math
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

import pyvorn_kernel as _k

from ..scopes import Graph, Scenario, graph, scenario
from ..traitable import HIDDEN, ID
from ..ui import Watch, batch, watch
from ..xnone import XNone

# Data types the page offers a typed input for, and the input type it uses.
INPUT_TYPES: dict[type, str] = {
    bool: "checkbox",
    int: "number",
    float: "number",
    str: "text",
    _dt.date: "date",
}
MAX_TEXT = 200  # a shown text longer than this is cut


def render(value: Any, cut: bool = True) -> str:
    """The text the page shows for a value; a long one is cut unless ``cut`` is false (the text
    of an input, which is set back as it stands when edited)."""
    if value is None or value is XNone:
        return ""
    if isinstance(value, _k.BTraitable):
        return f"{type(value).__name__}/{value.id_value()}"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):  # an input's text must give the same value back
        return repr(value) if not cut or not math.isfinite(value) else f"{value:.10g}"
    if isinstance(value, (_dt.date, _dt.datetime)):
        return value.isoformat()
    if isinstance(value, (list, tuple)):
        text = "[" + ", ".join(render(v) for v in value) + "]"
    elif isinstance(value, _k.BDateCurve):
        text = ", ".join(f"{render(d)}: {render(v)}" for d, v in value.dates_values())
    else:
        text = str(value)
        if " object at 0x" in text:  # no text form of its own: the address would say nothing
            text = f"<{type(value).__name__}>"
    return text if not cut or len(text) <= MAX_TEXT else text[: MAX_TEXT - 1] + "…"


@dataclass(frozen=True)
class Field:
    """One shown trait of a class: its name and, for a given value, the input it is edited in."""

    name: str
    trait: Any  # BTrait
    input: str | None  # None: shown read-only


def fields_of(cls: type) -> list[Field]:
    """The fields shown for a class: every trait that is not HIDDEN and whose getter takes no
    parameters, in declaration order. Given values of a simple type get an input; ID traits and
    computed values are read-only."""
    fields = []
    directory: dict[str, Any] = getattr(cls, "s_dir", {})
    for name, bt in directory.items():
        if bt.flags_on(HIDDEN) or bt.getter_has_args():
            continue
        editable = not bt.has_custom_getter() and not bt.flags_on(ID) and bt.f_set is None
        fields.append(Field(name, bt, INPUT_TYPES.get(bt.data_type) if editable else None))
    return fields


def referenced(value: Any) -> list[Any]:
    """The traitable objects a value names directly (itself, or the items of a list or tuple)."""
    if isinstance(value, _k.BTraitable):
        return [value]
    if isinstance(value, (list, tuple)):
        return [v for v in value if isinstance(v, _k.BTraitable)]
    return []


class Model:
    """The served objects: the roots given and every object reachable through shown values.

    Built, and read, under ``base``: an on-graph scope with a cache of its own. Each session
    works in a scenario (child cache) of it.
    """

    def __init__(self, build: Callable[[], Iterable[Any]]) -> None:
        self.base: Graph = graph(new_cache=True)
        self.objects: dict[str, Any] = {}
        self.fields: dict[type, list[Field]] = {}
        with self.base:
            roots = list(build())
            for obj in roots:
                if not isinstance(obj, _k.BTraitable):
                    raise TypeError(f"vorn.web serves traitable objects, not {type(obj).__name__}")
            self._collect(roots)

    def _collect(self, roots: list[Any]) -> None:
        todo = list(roots)
        while todo:
            obj = todo.pop(0)
            key = render(obj)
            if key in self.objects:
                continue
            self.objects[key] = obj
            fields = self.fields.setdefault(type(obj), fields_of(type(obj)))
            for f in fields:
                todo.extend(referenced(obj.get_trait_value(f.trait)))

    def field(self, key: Any, name: Any) -> tuple[Any, Field]:
        """The object and field a client names; ValueError for anything not served."""
        obj = self.objects.get(key) if isinstance(key, str) else None
        if obj is None:
            raise ValueError(f"no object {str(key)[:80]!r} is served")
        for f in self.fields[type(obj)]:
            if f.name == name:
                return obj, f
        raise ValueError(f"{key} shows no field {str(name)[:80]!r}")


class _Refused(Exception):
    """An edit that was not set: the text did not convert, the verifier or the setter refused it."""


FAILED_MARK = "⚠ "  # starts the text shown in place of a value whose computation failed


class Session:
    """One browser session: a scenario (child cache) of the model, watches on every shown field.

    ``open()`` gives the page; ``edit()`` applies one edit and gives the one message that
    reports it together with every shown value it changed. A shown value whose getter raises is
    shown as its error, and watched again after every edit until it computes.
    """

    def __init__(self, model: Model) -> None:
        self.model = model
        self.proc: Scenario | None = None
        self.watches: dict[tuple[str, str], Watch] = {}
        self.broken: dict[tuple[str, str], str] = {}  # fields whose value failed: the text shown
        self.changed: dict[tuple[str, str], list[str]] = {}

    def open(self) -> dict[str, Any]:
        """Starts a fresh scenario and returns the whole page."""
        self.close()
        self.proc = scenario(convert=True, debug=True)  # converting and checking every value set
        objects = []
        with self.model.base, self.proc:  # first entered here: a child cache of the model's
            for key, obj in self.model.objects.items():
                rows = []
                for f in self.model.fields[type(obj)]:
                    text, style = self._watch(key, obj, f)
                    rows.append({"name": f.name, "text": text, "input": f.input, "style": style})
                objects.append({"key": key, "cls": type(obj).__name__, "doc": _doc(type(obj)), "fields": rows})
        self.changed.clear()
        return {"type": "page", "objects": objects}

    def _watch(self, key: str, obj: Any, f: Field) -> tuple[str, str]:
        """Watches one field; its text and style now (its error when the value does not compute)."""
        try:
            self.watches[(key, f.name)] = watch(obj, f.name, self._shown(key, f))
            text, style = render(obj.get_trait_value(f.trait), f.input is None), self._style(obj, f)
        except Exception as e:
            self.broken[(key, f.name)] = text = FAILED_MARK + _message(e)
            return text, ""
        self.broken.pop((key, f.name), None)
        return text, style

    def _shown(self, key: str, f: Field) -> Callable[[Any, str, Any], None]:
        def changed(obj: Any, name: str, value: Any) -> None:
            self.changed[(key, name)] = [key, name, render(value, f.input is None), self._style(obj, f)]

        return changed

    @staticmethod
    def _style(obj: Any, f: Field) -> str:
        sheet = obj.get_style_sheet(f.trait)
        return "" if sheet is None or sheet is XNone else render(sheet)

    def edit(self, key: Any, name: Any, text: Any) -> dict[str, Any]:
        """Sets one value from the text typed in the page: converted and verified first; a value
        refused by either changes nothing. Returns the one message of the edit."""
        reply: dict[str, Any] = {"type": "edit", "key": key, "name": name, "error": None, "values": []}
        try:
            obj, f = self.model.field(key, name)
            if f.input is None:
                raise _Refused(f"{key}.{f.name} is computed or fixed: it cannot be edited")
            if not isinstance(text, str):
                raise _Refused(f"{key}.{f.name}: the value must be sent as text")
            if self.proc is None:
                raise _Refused("the session is closed: open the page again")
            with self.proc:
                value = self._convert(obj, f, text)
                try:
                    with batch():
                        try:
                            obj.set_trait_value(f.trait, value)
                        except Exception as e:
                            raise _Refused(_message(e)) from e
                except _Refused:
                    raise
                except Exception:  # set; a shown value failed to compute: shown in its place
                    pass
                self._recheck()
        except (_Refused, ValueError) as e:
            reply["error"] = _message(e)
        reply["values"] = list(self.changed.values())
        self.changed.clear()
        return reply

    def _recheck(self) -> None:
        """Watches again the fields whose value failed; reports those that compute now, and
        those that fail now, with their error."""
        for (key, name), w in list(self.watches.items()):
            if w.state == "failed":
                w.stop()
                del self.watches[(key, name)]
                self.broken.setdefault((key, name), "")
        for key, name in list(self.broken):
            before = self.broken[(key, name)]
            obj, f = self.model.field(key, name)
            text, style = self._watch(key, obj, f)
            if text != before:
                self.changed[(key, name)] = [key, name, text, style]

    @staticmethod
    def _convert(obj: Any, f: Field, text: str) -> Any:
        convert = f.trait.f_from_str
        try:
            value = convert(obj, f.trait, text) if convert is not None else text
        except Exception as e:
            raise _Refused(_message(e)) from e
        if value is XNone or value is None:
            raise _Refused(f"{text[:80]!r} is not a {getattr(f.trait.data_type, '__name__', 'value')}")
        try:
            rc = obj.verify_trait_value(f.trait, value)
        except Exception as e:
            raise _Refused(_message(e)) from e
        if not rc:
            raise _Refused(rc.error() if hasattr(rc, "error") else f"{text[:80]!r} is refused")
        return value

    def close(self) -> None:
        """Ends the scenario: its watches and cache go."""
        for w in self.watches.values():
            w.stop()
        self.watches.clear()
        self.broken.clear()
        self.changed.clear()
        self.proc = None


def _doc(cls: type) -> str:
    return (cls.__doc__ or "").strip().split("\n")[0].replace("``", "")


def _message(e: BaseException) -> str:
    cause = e.__cause__
    text = str(cause) if cause is not None and type(e).__name__ == "TraitMethodError" else str(e)
    return text.strip() or type(e).__name__


def dumps(message: dict[str, Any]) -> str:
    return json.dumps(message, separators=(",", ":"))
