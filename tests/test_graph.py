"""Pictures of what a value was computed from: DOT text, escaping, rendering with Graphviz."""

from __future__ import annotations

import re
import shutil
import subprocess

import pytest

import vorn
from vorn import ID, Traitable, trait
from vorn.depgraph import dot_escape

HAS_DOT = shutil.which("dot") is not None


class GraphDiamond(Traitable):
    """d reads b and c, which both read a; e reads nothing computed."""

    name: str = trait(ID)
    a: float = 1.0
    b: float = trait()
    c: float = trait()
    d: float = trait()
    note: str = "plain"

    def b_get(self):
        return self.a + 1

    def c_get(self):
        return self.a * 3

    def d_get(self):
        return self.b + self.c


class GraphLink(Traitable):
    """A chain across objects: total of one link reads the total of the next."""

    name: str = trait(ID)
    own: float = 1.0
    nxt: object = None
    total: float = trait()

    def total_get(self):
        return self.own + (self.nxt.total if self.nxt is not None else 0.0)


def parse(dot: str) -> tuple[dict[str, str], set[tuple[str, str]]]:
    """(node name -> label, edges as label pairs) of DOT text written by dependency_graph."""
    labels = {m[1]: m[2] for m in re.finditer(r'^\s+(n\d+) \[label="((?:[^"\\]|\\.)*)"', dot, re.M)}
    edges = {(labels[a], labels[b]) for a, b in re.findall(r"^\s+(n\d+) -> (n\d+);", dot, re.M)}
    return labels, edges


@pytest.fixture
def on_graph():
    with vorn.graph(new_cache=True) as proc:
        yield proc


def test_diamond_draws_each_direct_read_once(on_graph):
    obj = GraphDiamond(name="x")
    dot = vorn.dependency_graph(obj, "d")
    labels, edges = parse(dot)
    assert sorted(labels.values()) == ["a = 1.0", "b = 2.0", "c = 3.0", "d = 5.0"]
    assert edges == {("a = 1.0", "b = 2.0"), ("a = 1.0", "c = 3.0"),
                     ("b = 2.0", "d = 5.0"), ("c = 3.0", "d = 5.0")}
    assert 'label="GraphDiamond/x"' in dot  # values grouped by their object
    assert re.search(r'label="d = 5.0".*peripheries=2', dot)  # the asked value stands out


def test_graph_follows_a_set_and_reads_across_objects(on_graph):
    tail = GraphLink(name="t")
    mid = GraphLink(name="m")
    head = GraphLink(name="h")
    mid.nxt, head.nxt = tail, mid
    _, edges = parse(vorn.dependency_graph(head, "total"))
    assert ("total = 2.0", "total = 3.0") in edges and ("total = 1.0", "total = 2.0") in edges
    tail.own = 5.0  # the picture shows the values as they are now
    labels, _ = parse(vorn.dependency_graph(head, "total"))
    assert "total = 7.0" in labels.values() and "own = 5.0" in labels.values()


@pytest.mark.parametrize("depth, expected", [
    (0, {"total = 3.0"}),
    (1, {"total = 3.0", "total = 2.0", "own = 1.0", "nxt = GraphLink('m')"}),
])
def test_max_depth_stops_the_walk(on_graph, depth, expected):
    tail, mid, head = GraphLink(name="t"), GraphLink(name="m"), GraphLink(name="h")
    mid.nxt, head.nxt = tail, mid
    labels, edges = parse(vorn.dependency_graph(head, "total", max_depth=depth))
    assert set(labels.values()) == expected
    assert all(consumer == "total = 3.0" for _, consumer in edges)


@pytest.mark.parametrize("text, escaped", [
    ('say "hi"', 'say \\"hi\\"'),
    ("C:\\temp\\n", "C:\\\\temp\\\\n"),        # a backslash stays a backslash, never an escape
    ("two\nlines\r\nhere\rend", "two\\nlines\\nhere\\nend"),
    ('\\"', '\\\\\\"'),
])
def test_dot_escape(text, escaped):
    assert dot_escape(text) == escaped


class GraphShow(Traitable):
    """shown is computed from raw, a value of any type."""

    name: str = trait(ID)
    raw: object = None
    shown: str = trait()

    def shown_get(self):
        return type(self.raw).__name__


class Awkward:
    def __repr__(self):
        return 'line "one"\nline \\two\\'


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def test_awkward_values_and_identities_stay_inside_their_labels(on_graph):
    obj = GraphShow(name='q"u\\o\nte')
    obj.raw = Awkward()
    dot = vorn.dependency_graph(obj, "shown")
    labels, edges = parse(dot)
    assert 'label="GraphShow/q\\"u\\\\o\\nte"' in dot
    assert 'raw = line \\"one\\"\\nline \\\\two\\\\' in labels.values()
    assert edges == {('raw = line \\"one\\"\\nline \\\\two\\\\', "shown = 'Awkward'")}
    assert all(line.endswith(("{", "}", ";")) for line in dot.splitlines())  # nothing broke a line
    if HAS_DOT:  # and Graphviz reads the labels back as they were meant
        svg = subprocess.run(["dot", "-Tsvg"], input=dot, text=True, check=True, capture_output=True).stdout
        assert "GraphShow/q&quot;u\\o" in svg and "line &quot;one&quot;" in svg and "line \\two\\" in svg


@pytest.mark.parametrize("raw, label", [
    ("x" * 200, "raw = '" + "x" * 44 + "..."),
    (BadRepr(), "raw = <BadRepr: repr failed: RuntimeError>"),
    (object(), "raw = <object>"),                        # no memory addresses
    (2.0 / 3.0, "raw = 0.666667"),
    (1e300, "raw = 1e+300"),
    ([1.5, 2.0, 3.0, 4.0, 5.0], "raw = [1.5, 2.0, 3.0, 4.0, ...]"),
])
def test_values_are_shown_short(on_graph, raw, label):
    obj = GraphShow(name="v")
    obj.raw = raw
    labels, _ = parse(vorn.dependency_graph(obj, "shown"))
    assert label in labels.values()


def test_errors_are_clear():
    obj = GraphDiamond(name="e")
    with vorn.off_graph(new_cache=True):
        with pytest.raises(ValueError, match="needs an on-graph processor"):
            vorn.dependency_graph(obj, "d")
    with vorn.graph(new_cache=True):
        with pytest.raises(TypeError, match=r"GraphDiamond\.nope - no such trait"):
            vorn.dependency_graph(obj, "nope")
        with pytest.raises(TypeError, match="needs a traitable object, not int"):
            vorn.dependency_graph(3, "d")
        with pytest.raises(ValueError, match="max_depth"):
            vorn.dependency_graph(obj, "d", max_depth=-1)
        with pytest.raises(ValueError, match="format must be one of png, svg"):
            vorn.render_graph(obj, "d", "x.png", format="pdf")


@pytest.mark.skipif(not HAS_DOT, reason="Graphviz `dot` is not installed")
def test_render_to_svg(on_graph, tmp_path):
    files = vorn.render_graph(GraphDiamond(name="s"), "d", tmp_path / "pic", format="svg")
    assert files.dot == tmp_path / "pic.dot" and files.image == tmp_path / "pic.svg"
    svg = files.image.read_text()
    assert svg.lstrip().startswith("<?xml") and "d = 5.0" in svg


@pytest.mark.skipif(not HAS_DOT, reason="Graphviz `dot` is not installed")
def test_a_file_name_like_an_option_is_still_a_file(on_graph, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    files = vorn.render_graph(GraphDiamond(name="o"), "d", "-Tsvg.png")
    assert files.image == tmp_path / "-Tsvg.png" and files.image.read_bytes().startswith(b"\x89PNG")


def test_without_graphviz_only_dot_is_written(on_graph, tmp_path, monkeypatch):
    monkeypatch.setattr(vorn.depgraph.shutil, "which", lambda name: None)
    files = vorn.render_graph(GraphDiamond(name="n"), "d", tmp_path / "pic.png")
    assert files.image is None and not (tmp_path / "pic.png").exists()
    assert files.dot.read_text().startswith("digraph vorn {")


def test_a_failing_dot_program_is_reported(on_graph, tmp_path, monkeypatch):
    fake = tmp_path / "dot"
    fake.write_text("#!/bin/sh\necho 'syntax error in line 1' >&2\nexit 3\n")
    fake.chmod(0o755)
    monkeypatch.setattr(vorn.depgraph.shutil, "which", lambda name: str(fake))
    with pytest.raises(RuntimeError, match=r"dot failed .*exit 3.*syntax error in line 1"):
        vorn.render_graph(GraphDiamond(name="f"), "d", tmp_path / "pic.png")
