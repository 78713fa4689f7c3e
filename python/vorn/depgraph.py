"""A picture of what a value was computed from.

``dependency_graph(obj, "x")`` computes ``obj.x`` under the current (on-graph) processor and
returns Graphviz DOT text: one box per value, grouped by object, with an arrow from every input to
the value that read it. ``render_graph(obj, "x", "out/x.png")`` writes the DOT file next to the
picture and runs Graphviz's ``dot`` program when it is installed::

    with vorn.graph():
        print(book.value)
        files = render_graph(book, "value", "book.png")   # book.dot, and book.png with Graphviz

What is drawn comes from the kernel's record of reads (``find_dependencies``) in the current
processor's cache: values read as not-a-dependency (``NOT_A_DEPENDENCY``, ``EVAL_ONCE``, reads in
an ``UpwardDepsOff`` block) and values with getter arguments do not appear. The kernel answers
which values a value depends on, directly or through others; the picture keeps the arrows that
are not implied by a longer path, so an input read directly *and* through another value shows
only its longer path.

The kernel is asked once for every value drawn, and each answer looks at every object in the
cache: drawing takes about a second for a thousand values. It is meant for pictures.
"""

from __future__ import annotations

import datetime as _dt
import shutil
import subprocess
from pathlib import Path
from typing import Any, NamedTuple

import pyvorn_kernel as _k

_MAX_VALUE_TEXT = 48
FORMATS = ("png", "svg")

# A value in the graph: (Python class, identity value, trait name).
_Key = tuple[type, str, str]


class GraphFiles(NamedTuple):
    """What :func:`render_graph` wrote: the DOT file, and the picture (None without Graphviz)."""

    dot: Path
    image: Path | None


# ---- DOT text ---------------------------------------------------------------------------------


def dot_escape(text: str) -> str:
    """``text`` as the inside of a DOT double-quoted string, shown literally in a label."""
    text = text.replace("\\", "\\\\").replace('"', '\\"')
    return text.replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\\n")


def _short(value: Any) -> str:
    """A compact text of a value: floats to 6 digits, dates in ISO form, no memory addresses."""
    if type(value) is float:
        text = format(value, ".6g")
        return text + ".0" if text.lstrip("-").isdigit() else text
    if isinstance(value, (_dt.date, _dt.datetime)):
        return value.isoformat()
    if type(value) in (list, tuple):
        inner = ", ".join(_short(v) for v in value[:4]) + (", ..." if len(value) > 4 else "")
        return f"[{inner}]" if type(value) is list else f"({inner})"
    try:
        text = repr(value)
    except Exception as e:  # a broken __repr__ must not stop the picture
        return f"<{type(value).__qualname__}: repr failed: {type(e).__name__}>"
    return f"<{type(value).__qualname__}>" if text.startswith("<") and " at 0x" in text else text


def _value_text(value: Any) -> str:
    text = _short(value)
    return text if len(text) <= _MAX_VALUE_TEXT else text[: _MAX_VALUE_TEXT - 3] + "..."


def _label(*lines: str) -> str:
    return '"' + "\\n".join(dot_escape(line) for line in lines) + '"'


# ---- reading the graph from the kernel --------------------------------------------------------


def _trait_of(obj: Any, trait_name: str) -> Any:
    if not isinstance(obj, _k.BTraitable):
        raise TypeError(f"dependency_graph needs a traitable object, not {type(obj).__name__}")
    bclass = getattr(type(obj), "s_bclass", None)
    bt = bclass.find_trait(trait_name) if bclass is not None and isinstance(trait_name, str) else None
    if bt is None:
        raise TypeError(f"{type(obj).__qualname__}.{trait_name} - no such trait")
    if bt.getter_params:
        raise TypeError(f"{type(obj).__qualname__}.{trait_name} - a value with getter arguments cannot be drawn")
    return bt


def _on_graph_processor() -> Any:
    proc = _k.BTraitableProcessor.current()
    if not proc.flags() & _k.BTraitableProcessor.ON_GRAPH:
        raise ValueError("dependency_graph needs an on-graph processor: reads made off graph record no dependencies")
    return proc


def _all_traits() -> dict[type, list[str]]:
    """The query naming every trait of every traitable class (the kernel keeps those it holds)."""
    from .traitable import _CLASSES

    names: dict[str, None] = {}
    for cls in _CLASSES:
        names.update(dict.fromkeys(getattr(cls, "s_dir", ())))
    return {_k.BTraitable: list(names)}


class _Reader:
    """Asks the processor, value by value, for everything each value was computed from."""

    def __init__(self, proc: Any) -> None:
        self.proc = proc
        self.query = _all_traits()
        self.values: dict[_Key, Any] = {}

    def inputs(self, obj: Any, bt: Any) -> dict[_Key, tuple[Any, Any]]:
        """Every value (direct or not) that obj.<bt> was computed from: key -> (object, trait)."""
        found: dict[_Key, tuple[Any, Any]] = {}
        for cls, by_id in self.proc.find_dependencies(obj, bt, self.query).items():
            for identity, pairs in by_id.items():
                source = None
                for trait, value in pairs:
                    key = (cls, str(identity.value), trait.name)
                    self.values[key] = value
                    if key not in found:
                        source = source if source is not None else cls.from_id(identity)
                        found[key] = (source, trait)
        return found


def _reduce(closure: dict[_Key, set[_Key]]) -> dict[_Key, set[_Key]]:
    """The direct inputs: those not reached through another input."""
    return {
        key: {i for i in ins if not any(i in closure.get(j, ()) for j in ins if j != i)} for key, ins in closure.items()
    }


def _within(edges: dict[_Key, set[_Key]], root: _Key, max_depth: int | None) -> dict[_Key, set[_Key]]:
    """The part of the graph at most max_depth arrows away from the root."""
    kept: dict[_Key, set[_Key]] = {}
    level, depth = [root], 0
    while level:
        expand = max_depth is None or depth < max_depth
        following: list[_Key] = []
        for key in level:
            if key in kept:
                continue
            kept[key] = set(edges.get(key, ())) if expand else set()
            following.extend(kept[key])
        level, depth = following, depth + 1
    return kept


def _collect(obj: Any, bt: Any, max_depth: int | None) -> tuple[_Key, dict[_Key, set[_Key]], dict[_Key, Any]]:
    reader = _Reader(_on_graph_processor())
    root: _Key = (type(obj), str(obj.id_value()), bt.name)
    reader.values[root] = obj.get_trait_value(bt)  # computes it, recording what it reads
    found = reader.inputs(obj, bt)
    closure = {root: set(found)}
    for key, (source, trait) in found.items():
        closure[key] = set(reader.inputs(source, trait)) & set(found)
    return root, _within(_reduce(closure), root, max_depth), reader.values


# ---- the public functions ---------------------------------------------------------------------


def dependency_graph(obj: Any, trait_name: str, *, max_depth: int | None = None) -> str:
    """Graphviz DOT text of the values ``obj.<trait_name>`` was computed from.

    The value is computed first under the current processor, which must work on graph
    (ValueError otherwise). Values are grouped by object; an arrow goes from an input to the value
    that read it; values without inputs of their own are drawn as boxes, the asked value with a
    double border. ``max_depth`` limits how many arrows away from it the picture goes.
    TypeError for an object that is not traitable, a name that is no trait of its class, or a
    trait whose getter takes arguments.
    """
    if max_depth is not None and (not isinstance(max_depth, int) or max_depth < 0):
        raise ValueError(f"max_depth must be None or an int >= 0, not {max_depth!r}")
    bt = _trait_of(obj, trait_name)
    root, edges, values = _collect(obj, bt, max_depth)
    names = {key: f"n{i}" for i, key in enumerate(edges)}
    objects: dict[tuple[type, str], list[_Key]] = {}
    for key in edges:
        objects.setdefault(key[:2], []).append(key)
    lines = [
        "digraph vorn {",
        "  rankdir=LR;",
        '  node [shape=ellipse, style=filled, fillcolor="#eef3fb", fontname="Helvetica"];',
        '  edge [color="#555555"];',
    ]
    for i, ((cls, identity), keys) in enumerate(objects.items()):
        lines.append(f"  subgraph cluster_{i} {{")
        lines.append(f'    label={_label(f"{cls.__qualname__}/{identity}")}; style=rounded; color="#999999";')
        for key in keys:
            shape = "" if edges[key] else ', shape=box, fillcolor="#fdf3d8"'
            border = ", peripheries=2" if key == root else ""
            lines.append(
                f"    {names[key]} [label={_label(f'{key[2]} = {_value_text(values.get(key))}')}{shape}{border}];"
            )
        lines.append("  }")
    for key, ins in edges.items():
        for source in sorted(ins, key=lambda k: names[k]):
            lines.append(f"  {names[source]} -> {names[key]};")
    lines.append("}")
    return "\n".join(lines) + "\n"


def render_graph(
    obj: Any, trait_name: str, path: str | Path, format: str = "png", *, max_depth: int | None = None
) -> GraphFiles:
    """Writes the DOT text of :func:`dependency_graph` to ``path`` with suffix ``.dot``, then the
    picture (``format`` "png" or "svg") to ``path`` with that suffix when Graphviz's ``dot``
    program is installed. Without it, only the DOT file is written and ``image`` is None.
    RuntimeError when ``dot`` fails."""
    if format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
    base = Path(path).resolve()  # absolute: no file name can pass for an option of dot
    dot_path = base.with_suffix(".dot")
    dot_path.write_text(dependency_graph(obj, trait_name, max_depth=max_depth), encoding="utf-8")
    program = shutil.which("dot")
    if program is None:
        return GraphFiles(dot_path, None)
    image = base.with_suffix("." + format)
    try:
        subprocess.run(
            [program, f"-T{format}", "-o", str(image), str(dot_path)],
            check=True,
            capture_output=True,
            text=True,
            timeout=120,
        )
    except subprocess.CalledProcessError as e:
        raise RuntimeError(f"dot failed on {dot_path} (exit {e.returncode}): {e.stderr.strip()}") from e
    except subprocess.TimeoutExpired as e:
        raise RuntimeError(f"dot did not finish on {dot_path} within {e.timeout} s") from e
    return GraphFiles(dot_path, image)


__all__ = ["GraphFiles", "dependency_graph", "dot_escape", "render_graph"]
