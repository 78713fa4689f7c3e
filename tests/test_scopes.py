"""Named processor scopes: which cache the code in a `with` block uses, what it sees, and the
errors that say where an object lives."""

from __future__ import annotations

import re
import threading

import pytest

import pyvorn_kernel as k
import vorn
from models import Position

BTP = k.BTraitableProcessor


def flags_inside(scope):
    with scope:
        return BTP.current().flags()


GRAPH, CONVERT, DEBUG = BTP.ON_GRAPH, BTP.CONVERT_VALUES, BTP.DEBUG


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: vorn.graph(), GRAPH),
        (lambda: vorn.graph(convert=True, debug=True), GRAPH | CONVERT | DEBUG),
        (lambda: vorn.scenario(), GRAPH),
        (lambda: vorn.off_graph(), 0),
        (lambda: vorn.off_graph(debug=True), DEBUG),
        (lambda: vorn.interactive(), GRAPH | CONVERT | DEBUG),
        (lambda: vorn.root(), 0),
        (lambda: vorn.root(on_graph=True), GRAPH),
    ],
)
def test_each_scope_sets_the_mode_it_names(make, expected):
    assert flags_inside(make()) & (GRAPH | CONVERT | DEBUG) == expected


def test_graph_caches_values_and_resets_what_depends_on_a_set_value():
    with vorn.graph():
        p = Position(book="b", name="x", qty=5, price=2.0)
        Position.calls.clear()
        assert (p.value, p.value) == (10.0, 10.0)
        assert len(Position.calls) == 1
        p.qty = 7
        assert p.value == 14.0


def test_off_graph_runs_the_getter_on_every_read():
    with vorn.off_graph():
        p = Position(book="b", name="off", qty=1, price=1.0)
        Position.calls.clear()
        assert (p.value, p.value) == (1.0, 1.0)
        assert len(Position.calls) == 2


def test_a_scope_entered_again_sees_the_objects_made_in_it_and_another_does_not():
    g = vorn.graph()
    with g:
        p = Position(book="b", name="kept", qty=2, price=3.0)
    with g:
        assert p.value == 6.0
        with vorn.graph():  # nested: the same cache
            assert p.value == 6.0
        with g:  # entered inside itself
            assert p.value == 6.0
        assert p.value == 6.0
    with vorn.graph(), pytest.raises(RuntimeError) as e:
        _ = p.value
    text = str(e.value)
    assert "Position" in text and "b|kept" in text and "origin cache is not reachable" in text
    assert "keep that scope" in text and "with s:" in text


def test_a_scenario_keeps_its_values_to_itself_until_exported():
    base = Position(book="b", name="what-if", qty=1, price=10.0)  # top level: usable everywhere
    s = vorn.scenario()
    with s:
        base.qty = 3
        assert base.value == 30.0
    assert base.value == 10.0
    with s:  # entered again: still its own value
        assert base.value == 30.0
    s.export()
    assert (base.qty, base.value) == (3, 30.0)


def test_scenarios_nest_and_each_sees_its_parent():
    p = Position(book="b", name="nest", qty=1, price=1.0)
    with vorn.scenario():
        p.price = 2.0
        with vorn.scenario():
            p.qty = 5
            assert p.value == 10.0
        assert p.value == 2.0
    assert p.value == 1.0


def test_interactive_converts_text_and_a_root_sees_nothing_made_elsewhere():
    outside = Position(book="b", name="outside", qty=1, price=1.0)
    with vorn.interactive():
        p = Position(book="b", name="typed", qty="4", price="2.5")
        assert (p.qty, p.price) == (4, 2.5)
    with vorn.root():
        with pytest.raises(RuntimeError, match=re.escape("Position 'b|outside'")):
            _ = outside.qty
        inside = Position(book="b", name="inside", qty=2, price=1.0)
        assert inside.value == 2.0


@pytest.mark.parametrize(
    "make",
    [
        lambda: vorn.graph(convert="yes"),
        lambda: vorn.scenario(debug=1),
        lambda: vorn.off_graph(check_types=0),
        lambda: vorn.root(on_graph="on"),
    ],
)
def test_scope_settings_are_booleans(make):
    with pytest.raises(TypeError, match="True, False or None"):
        make()


def test_threads_share_a_scope_and_its_values():
    g = vorn.graph()
    with g:
        items = [Position(book="threads", name=f"i{n}", qty=n, price=2.0) for n in range(20)]
    results: dict[int, list[float]] = {}
    errors: list[BaseException] = []

    def read(worker: int) -> None:
        try:
            with g:
                results[worker] = [item.value for item in items]
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=read, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    with g:
        expected = [item.value for item in items]
    assert all(values == expected for values in results.values()) and len(results) == 4


def test_a_scope_is_left_when_its_block_raises():
    before = BTP.current()
    g = vorn.graph()
    with pytest.raises(KeyError), g:
        raise KeyError("x")
    assert BTP.current() is before or repr(BTP.current()) == repr(before)


def test_export_copies_set_values_only_and_resets_what_the_parent_computed_from_them():
    with vorn.root(on_graph=True) as base:
        p = Position(book="b", name="export", qty=2, price=1.0)
        assert p.value == 2.0
        s = vorn.scenario()
        with s:
            p.qty = 7  # set here: exported
            assert p.price == 1.0  # imported from the parent: not exported
            assert p.value == 7.0  # computed here: not exported
        s.export()
        assert p.qty == 7
        assert not p.is_valid("value")  # the parent's value was reset
        assert p.value == 7.0
        key = vorn.TraitableId("b|export", None)
        assert base.cache().read_existing_node(Position.s_bclass, key, Position.trait("price")) == 1.0


def test_export_refusals():
    with vorn.root() as base:
        with pytest.raises(ValueError, match=re.escape("Cannot export_nodes from a root cache (no parent)")):
            base.processor.export_nodes()
        p = Position(book="b", name="off")
        with vorn.off_graph(new_cache=True) as off:  # off graph: plain nodes, nothing to export
            p.qty = 9
        off.processor.export_nodes()
        assert p.qty == 0


# ---- BTraitableProcessor.create itself ----------------------------------------------------------


def test_create_takes_its_settings_by_keyword():
    p = BTP.create(on_graph=1, convert_values=0, debug=1, use_parent_cache=False, use_default_cache=False)
    assert p.flags() & (GRAPH | CONVERT | DEBUG) == GRAPH | DEBUG


@pytest.mark.parametrize(
    "args, name",
    [
        ((2, -1, -1), "on_graph"),
        ((1, 5, -1), "convert_values"),
        ((1, -1, -2), "debug"),
    ],
)
def test_create_refuses_a_setting_other_than_keep_off_on(args, name):
    with pytest.raises(ValueError, match=f"{name} must be -1 \\(keep\\), 0 \\(off\\) or 1 \\(on\\)"):
        BTP.create(*args, False, False)


# ---- kernel runtime errors through vorn --------------------------------------------------------


def unreachable_error() -> str:
    with vorn.graph(new_cache=True):
        p = Position(book="b", name="gone", qty=1, price=1.0)
    with vorn.graph(new_cache=True), pytest.raises(RuntimeError) as e:
        _ = p.qty
    return str(e.value)


def test_runtime_errors_leave_out_the_native_stack_trace_unless_asked(monkeypatch):
    monkeypatch.delenv("XX_DISABLE_STACKTRACE", raising=False)
    monkeypatch.delenv(vorn.errors.STACK_TRACES_ENV, raising=False)
    short = unreachable_error()
    assert "Stack trace" not in short and "VORN_STACK_TRACES=1" in short
    monkeypatch.setenv(vorn.errors.STACK_TRACES_ENV, "1")
    assert "Stack trace" in unreachable_error()
    monkeypatch.setenv(vorn.errors.STACK_TRACES_ENV, "0")
    vorn.show_stack_traces(True)
    try:
        assert "Stack trace" in unreachable_error()
    finally:
        vorn.show_stack_traces(None)


def test_the_raw_module_keeps_the_kernel_text(monkeypatch):
    monkeypatch.setattr(k, "_error_hook", None)
    monkeypatch.setenv("XX_DISABLE_STACKTRACE", "")
    text = unreachable_error()
    assert text.startswith("Position/b|gone: object not usable - origin cache is not reachable:\n")
    assert text.endswith("(stacktrace disabled: XX_DISABLE_STACKTRACE)")


def test_a_failing_error_hook_leaves_the_kernel_text(monkeypatch):
    def broken(text):
        raise ZeroDivisionError

    monkeypatch.setattr(k, "_error_hook", broken)
    assert "origin cache is not reachable" in unreachable_error()


@pytest.mark.parametrize(
    "text, expected",
    [
        (
            "Book/b1: object reference not found in store:\nStack trace (most recent call last):\n#0 x.cpp",
            "Book/b1: object reference not found in store. Book 'b1' was made as a reference to a stored object",
        ),
        (
            "Book/b1: object went wrong:\nStack trace (most recent call last):\n#0 x.cpp",
            "Book/b1: object went wrong\n(native stack trace left out",
        ),
        ("Mismanaged UpwardDepsOff block", "Mismanaged UpwardDepsOff block"),
    ],
)
def test_kernel_error_texts_as_vorn_shows_them(text, expected, monkeypatch):
    monkeypatch.delenv(vorn.errors.STACK_TRACES_ENV, raising=False)
    shown = vorn.errors.kernel_error_text(text)
    assert shown.startswith(expected) and "x.cpp" not in shown
