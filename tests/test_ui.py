"""UI glue: the UI metadata of a class (BUiClass), UI nodes that call a user interface back when a
shown value or its style sheet changes, and the `vorn.watch` helper built on them."""

from __future__ import annotations

import gc
import weakref

import pytest

import pyvorn_kernel as k
import vorn
from vorn import HIDDEN, Traitable, trait

GUARD_ERROR = ("set/invalidate during get: a getter mutated a graph node it depends on while that "
               "getter is still evaluating; see the Python traceback for the getter and the "
               "mutation site")


class Boom(Exception):
    pass


class Shown(Traitable):
    level: int = 1
    muted: int = trait(HIDDEN, default=0)
    total: int = trait()
    scaled: int = trait()

    def total_get(self):
        return self.level * 10

    def scaled_get(self, n):
        return self.level * n

    def level_style_sheet(self):
        return "grey" if self.muted else "plain"


class Other(Traitable):
    level: int = 1


class Diamond(Traitable):
    """`both` reads `level` along two paths; `low` and `high` each read it once."""

    level: int = 1
    low: int = trait()
    high: int = trait()
    both: int = trait()

    def low_get(self):
        return self.level

    def high_get(self):
        return self.level * 100

    def both_get(self):
        return self.low + self.high


def t(cls, name):
    return cls.trait(name)


@pytest.fixture
def on_graph():
    """On the dependency graph, with a cache of its own."""
    with vorn.graph(new_cache=True) as scope:
        yield scope


class Recorder:
    """A refresh_emit that records each call and reads the watched value, as a redraw would."""

    def __init__(self, obj=None, name=None, fail=False):
        self.obj, self.name, self.fail = obj, name, fail
        self.seen = []

    def __call__(self):
        self.seen.append(getattr(self.obj, self.name) if self.obj is not None else None)
        if self.fail:
            raise Boom(self.name)


# ---- BUiClass: one per class, made on first use -------------------------------------------------------

def test_one_bui_class_per_class(on_graph):
    a, b = Shown(), Shown()
    ui = a.bui_class()
    assert isinstance(ui, k.BUiClass)
    assert b.bui_class() is ui
    assert Other().bui_class() is not ui

    class Sub(Shown):
        pass

    assert Sub().bui_class() is not ui


@pytest.mark.parametrize("bad, error", [(None, AttributeError), (5, TypeError)])
def test_failed_construction_keeps_nothing_and_is_tried_again(on_graph, bad, error):
    class Fragile(Traitable):
        x: int = 1
        y: int = 2

    obj = Fragile()
    y = t(Fragile, "y")
    if bad is None:
        del y.getter_params
    else:
        y.getter_params = bad
    for _ in range(2):  # a stored half-made record would make the second call succeed
        with pytest.raises(error):
            obj.bui_class()
    y.getter_params = []  # any sequence; an empty one means the getter takes no parameters
    ui = obj.bui_class()
    assert obj.bui_class() is ui
    ui.create_ui_node(obj, y, Recorder())
    ui.create_ui_node(obj, t(Fragile, "x"), Recorder())


@pytest.mark.parametrize("name, has_ui", [
    ("level", True),     # a plain value
    ("total", True),     # a getter without parameters
    ("scaled", False),   # a getter with parameters
    ("muted", False),    # HIDDEN
])
def test_ui_traits_only_for_visible_traits_whose_getter_takes_no_parameters(on_graph, name, has_ui):
    obj = Shown()
    ui = obj.bui_class()
    if has_ui:
        ui.create_ui_node(obj, t(Shown, name), Recorder())
        ui.update_ui_node(obj, t(Shown, name))
        return
    for call in (lambda: ui.create_ui_node(obj, t(Shown, name), Recorder()),
                 lambda: ui.update_ui_node(obj, t(Shown, name))):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == f"Shown.{name} - missing ui trait"


def test_traits_and_objects_of_other_classes_have_no_ui_trait(on_graph):
    shown, other = Shown(), Other()
    ui = shown.bui_class()
    with pytest.raises(TypeError, match=r"^Shown\.level - missing ui trait$"):
        ui.create_ui_node(shown, t(Other, "level"), Recorder())
    with pytest.raises(TypeError, match=r"^Other\.level - missing ui trait$"):
        ui.create_ui_node(other, t(Shown, "level"), Recorder())


def test_bad_arguments_raise_type_errors(on_graph):
    obj = Shown()
    ui = obj.bui_class()
    with pytest.raises(TypeError, match="must not be None"):
        ui.create_ui_node(None, t(Shown, "level"), Recorder())
    with pytest.raises(TypeError, match="must not be None"):
        ui.update_ui_node(obj, None)
    with pytest.raises(TypeError, match=r"^create_ui_node: Shown\.level - refresh_emit must be callable or None$"):
        ui.create_ui_node(obj, t(Shown, "level"), 42)
    with pytest.raises(TypeError):
        ui.create_ui_node("not an object", t(Shown, "level"), Recorder())


def test_ui_nodes_need_an_on_graph_processor():
    obj = Shown()  # the default processor works off graph, where nothing would ever call back
    with pytest.raises(ValueError) as err:
        obj.bui_class().create_ui_node(obj, t(Shown, "level"), Recorder())
    assert str(err.value) == "create_ui_node: Shown.level - ui nodes need an on-graph processor"


# ---- UI nodes: call back once, re-arm, replace ---------------------------------------------------------

@pytest.mark.parametrize("name, values", [
    ("level", [2, 2, 4]),      # the set value itself
    ("total", [20, 20, 40]),   # computed from it: must be valid again when re-armed
])
@pytest.mark.parametrize("redraw", [True, False], ids=["redraw", "no-redraw"])
def test_change_calls_back_once_until_update(on_graph, name, values, redraw):
    obj = Shown()
    ui = obj.bui_class()
    rec = Recorder(obj, name) if redraw else Recorder()
    ui.create_ui_node(obj, t(Shown, name), rec)
    assert rec.seen == []  # creating evaluates, it does not call back
    obj.level = 2
    assert len(rec.seen) == 1
    obj.level = 3  # the node is disarmed
    assert len(rec.seen) == 1
    ui.update_ui_node(obj, t(Shown, name))
    ui.update_ui_node(obj, t(Shown, name))  # re-arming an armed node changes nothing
    assert len(rec.seen) == 1
    obj.level = 4
    assert len(rec.seen) == 2
    if redraw:
        assert rec.seen == [values[0], values[2]]


def test_invalidation_calls_back_too(on_graph):
    obj = Shown(level=5)
    rec = Recorder()
    obj.bui_class().create_ui_node(obj, t(Shown, "total"), rec)
    obj.invalidate_trait_value(t(Shown, "level"))
    assert len(rec.seen) == 1
    assert obj.total == 10  # back to the default


def test_second_create_replaces_the_callback(on_graph):
    obj = Shown()
    ui = obj.bui_class()
    first, second = Recorder(), Recorder()
    ui.create_ui_node(obj, t(Shown, "level"), first)
    ui.create_ui_node(obj, t(Shown, "level"), second)
    obj.level = 2
    assert (len(first.seen), len(second.seen)) == (0, 1)
    ui.create_ui_node(obj, t(Shown, "level"), None)  # None: no callback, the node stays armed
    obj.level = 3
    assert len(second.seen) == 1
    ui.create_ui_node(obj, t(Shown, "level"), first)  # a disarmed node is evaluated (armed) again
    obj.level = 4
    assert len(first.seen) == 1


def test_watched_style_sheet_is_a_dependency(on_graph):
    obj = Shown()
    ui = obj.bui_class()
    with_sheet, without_sheet = Recorder(), Recorder()
    ui.create_ui_node(obj, t(Shown, "level"), with_sheet)    # level_style_sheet reads muted
    ui.create_ui_node(obj, t(Shown, "total"), without_sheet)
    obj.muted = 1
    assert (len(with_sheet.seen), len(without_sheet.seen)) == (1, 0)
    assert obj.get_style_sheet(t(Shown, "level")) == "grey"


def test_nodes_live_in_the_cache_of_the_processor(on_graph):
    obj = Shown()
    ui = obj.bui_class()
    rec = Recorder()
    ui.create_ui_node(obj, t(Shown, "level"), rec)
    with vorn.scenario():  # a child cache
        obj.level = 7  # set in the child cache: the parent's node does not see it
        with pytest.raises(ValueError) as err:
            ui.update_ui_node(obj, t(Shown, "level"))
        assert str(err.value) == "update_ui_node: Shown.level - ui node must've been already created"
    assert rec.seen == [] and obj.level == 1


def test_update_before_create_raises(on_graph):
    obj = Shown()
    ui = obj.bui_class()
    ui.create_ui_node(Shown(), t(Shown, "level"), Recorder())  # another object's node
    with pytest.raises(ValueError) as err:
        ui.update_ui_node(obj, t(Shown, "level"))
    assert str(err.value) == "update_ui_node: Shown.level - ui node must've been already created"


# ---- a callback that raises ---------------------------------------------------------------------------

def test_raising_callback_reaches_the_setter_and_leaves_the_node_disarmed(on_graph):
    obj = Shown()
    ui = obj.bui_class()
    rec = Recorder(fail=True)
    ui.create_ui_node(obj, t(Shown, "total"), rec)
    with pytest.raises(Boom):
        obj.level = 2
    assert obj.level == 2 and obj.total == 20  # the set itself took effect
    obj.level = 3
    assert len(rec.seen) == 1
    ui.update_ui_node(obj, t(Shown, "total"))
    with pytest.raises(Boom):
        obj.level = 4
    assert len(rec.seen) == 2


def test_raising_callback_leaves_no_stale_values(on_graph):
    obj = Diamond()
    ui = obj.bui_class()
    low, high = Recorder(fail=True), Recorder(fail=True)
    ui.create_ui_node(obj, t(Diamond, "low"), low)
    ui.create_ui_node(obj, t(Diamond, "high"), high)
    with pytest.raises(Boom):
        obj.level = 2
    assert (obj.low, obj.high) == (2, 200)
    assert (len(low.seen), len(high.seen)) == (1, 1)


def test_create_from_inside_the_watched_getter_raises_the_guard_error(on_graph):
    class Nested(Traitable):
        x: int = trait()

        def x_get(self):
            if calls.append(1) or len(calls) == 1:
                self.bui_class().create_ui_node(self, t(Nested, "x"), Recorder())
            return 1

    calls = []
    obj = Nested()
    with pytest.raises(vorn.TraitMethodError) as err:  # raised inside the getter, so wrapped
        obj.bui_class().create_ui_node(obj, t(Nested, "x"), Recorder())
    assert str(err.value.__cause__) == GUARD_ERROR


# ---- UI traits are runtime-only ---------------------------------------------------------------------

def _keep(trait_obj, value):
    return value


class Stored(Traitable):
    level: int = 1
    total: int = trait(stored=True)  # a computed value kept in the record: its UI node is not
    level_serialize = staticmethod(_keep)
    total_serialize = staticmethod(_keep)

    def total_get(self):
        return self.level * 10

    def level_style_sheet(self):
        return "plain"


def test_ui_traits_are_never_serialized(on_graph):
    obj = Stored(level=3)
    before = obj.serialize_object()
    ui = obj.bui_class()
    rec = Recorder()
    for name in ("level", "total"):
        ui.create_ui_node(obj, t(Stored, name), rec)
    obj.level = 4
    obj.level = 3
    assert len(rec.seen) == 2
    after = obj.serialize_object()
    assert after == before
    assert set(after) == {"_id", "_rev", "level", "total"}


# ---- vorn.watch --------------------------------------------------------------------------------------

def recorder():
    seen = []
    return seen, lambda obj, name, value: seen.append((name, value))


def test_watch_calls_back_with_the_new_value_after_every_change(on_graph):
    obj = Shown()
    seen, cb = recorder()
    w = vorn.watch(obj, "total", cb)
    assert seen == [] and w.state == "armed"
    obj.level = 2
    obj.level = 3
    obj.muted = 1  # no style sheet on total: not a change of it
    del obj.level
    assert seen == [("total", 20), ("total", 30), ("total", 10)]


def test_watch_sees_style_sheet_changes(on_graph):
    obj = Shown()
    seen, cb = recorder()
    vorn.watch(obj, "level", cb)
    obj.muted = 1
    obj.muted = 0
    assert seen == [("level", 1), ("level", 1)]


def test_watch_stop_silences_and_releases_the_callback(on_graph):
    obj = Shown()

    class Callback:
        def __init__(self):
            self.seen = []

        def __call__(self, obj, name, value):
            self.seen.append(value)

    cb = Callback()
    w = vorn.watch(obj, "level", cb)
    obj.level = 2
    w.stop()
    obj.level = 3
    w.rearm()  # a stopped watch stays stopped
    w.replace(cb)
    obj.level = 4
    assert cb.seen == [2] and w.state == "stopped"
    ref = weakref.ref(cb)
    del cb
    gc.collect()
    assert ref() is None


def test_watch_replace(on_graph):
    obj = Shown()
    old, old_cb = recorder()
    new, new_cb = recorder()
    w = vorn.watch(obj, "level", old_cb)
    obj.level = 2
    w.replace(new_cb)
    obj.level = 3
    assert old == [("level", 2)] and new == [("level", 3)]
    with pytest.raises(TypeError, match="callable"):
        w.replace("print")


def test_watch_rearm_after_a_raising_callback(on_graph):
    obj = Shown()
    seen = []

    def cb(obj, name, value):
        seen.append(value)
        if value == 20:
            raise Boom(value)

    w = vorn.watch(obj, "total", cb)
    with pytest.raises(Boom):
        obj.level = 2
    assert w.state == "failed" and obj.level == 2
    obj.level = 3
    assert seen == [20]
    w.rearm()
    assert w.state == "armed"
    obj.level = 4
    assert seen == [20, 40]


def test_watches_on_the_same_field_are_all_called(on_graph):
    obj = Shown()
    first, first_cb = recorder()
    seen = []

    def failing(obj, name, value):
        seen.append(value)
        raise Boom(value)

    w1 = vorn.watch(obj, "level", first_cb)
    w2 = vorn.watch(obj, "level", failing)
    last, last_cb = recorder()
    vorn.watch(obj, "level", last_cb)
    with pytest.raises(Boom):
        obj.level = 2
    obj.level = 3
    assert first == last == [("level", 2), ("level", 3)] and seen == [2]
    assert (w1.state, w2.state) == ("armed", "failed")
    w1.stop()
    w2.rearm()
    with pytest.raises(Boom):
        obj.level = 4
    assert first == [("level", 2), ("level", 3)] and seen == [2, 4] and len(last) == 3


def test_watch_gives_up_on_callbacks_that_keep_changing_the_value(on_graph):
    obj = Shown()
    w = vorn.watch(obj, "level", lambda obj, name, value: setattr(obj, "level", value + 1))
    gave_up = r"^Shown\.level: watch callbacks kept changing the watched value; gave up after 100 rounds$"
    with pytest.raises(RuntimeError, match=gave_up):
        obj.level = 0
    assert obj.level == 100 and w.state == "failed"


def test_watch_reports_a_change_made_by_its_callback_afterwards(on_graph):
    obj = Shown()
    seen, depth = [], []

    def clamp(obj, name, value):
        depth.append(len(depth))
        seen.append(value)
        if value > 100:
            obj.level = 100
        depth.pop()

    vorn.watch(obj, "level", clamp)
    obj.level = 150
    assert seen == [150, 100] and obj.level == 100
    obj.level = 5
    assert seen == [150, 100, 5]


def test_watch_is_called_once_per_change_with_the_final_value(on_graph):
    obj = Diamond()
    seen, cb = recorder()
    vorn.watch(obj, "both", cb)  # `both` reads `level` along two paths
    obj.level = 2
    assert seen == [("both", 202)]
    obj.level = 3
    assert seen == [("both", 202), ("both", 303)]


@pytest.mark.parametrize("obj, name, cb, error, text", [
    ("not traitable", "level", print, TypeError, "watch needs a traitable object, not str"),
    (None, "nope", print, TypeError, "Shown.nope - no such trait"),
    (None, "muted", print, TypeError, "Shown.muted - missing ui trait"),
    (None, "scaled", print, TypeError, "Shown.scaled - missing ui trait"),
    (None, "level", "print", TypeError, "watch callback must be callable, not str"),
])
def test_watch_refuses_bad_input(on_graph, obj, name, cb, error, text):
    with pytest.raises(error) as err:
        vorn.watch(Shown() if obj is None else obj, name, cb)
    assert str(err.value) == text


def test_watch_refuses_an_off_graph_processor():
    with pytest.raises(ValueError, match="ui nodes need an on-graph processor"):
        vorn.watch(Shown(), "level", print)


def test_watch_states_are_an_enum_that_compares_with_text_and_with_stops_the_watch(on_graph):
    obj = Shown()
    seen, cb = recorder()
    with vorn.watch(obj, "level", cb) as w:
        assert w.state is vorn.WatchState.ARMED and w.state == "armed"
        obj.level = 2
    assert w.state is vorn.WatchState.STOPPED
    obj.level = 3
    assert seen == [("level", 2)]


# ---- glitch-free: once per change, after it has spread, final values ----------------------------------

ROOT = __import__("pathlib").Path(__file__).resolve().parent.parent


@pytest.fixture
def pricing():
    """The demo's book of bonds on one market (examples/pricing), on the graph."""
    import sys
    if str(ROOT) not in sys.path:
        sys.path.insert(0, str(ROOT))
    from examples.pricing.web_app import build
    with vorn.graph(new_cache=True):
        (book,) = build(bonds=10)
        yield book


def test_fan_in_is_reported_once_with_the_final_value(pricing):
    book = pricing
    market = book.bonds[0].market
    calls, prices = [], []
    vorn.watch(book, "value", lambda obj, name, value: calls.append(value))
    for bond in book.bonds:
        vorn.watch(bond, "price", lambda obj, name, value: prices.append((obj.isin, value, obj.price)))
    market.rates = [r + 0.01 for r in market.rates]  # reaches the book value along ten paths
    expected = sum(q * b.price for b, q in zip(book.bonds, book.quantities))
    assert calls == [pytest.approx(expected)]
    assert len(prices) == 10 and all(value == now for _, value, now in prices)
    with vorn.batch():  # a book-wide bump: every bond, one report
        for bond in book.bonds:
            bond.coupon += 0.001
        market.as_of = market.as_of.replace(day=3)
        assert len(calls) == 1  # nothing before the block ends
    assert len(calls) == 2 and calls[-1] == pytest.approx(book.value)
    assert len(prices) == 20


def test_a_callback_sees_every_other_value_already_final(on_graph):
    obj = Diamond()
    seen = []
    vorn.watch(obj, "low", lambda o, name, value: seen.append((value, o.high, o.both)))
    vorn.watch(obj, "high", lambda o, name, value: seen.append((o.low, value, o.both)))
    obj.level = 4
    assert seen == [(4, 400, 404), (4, 400, 404)]


def test_batch_reports_each_watch_once_at_the_end_of_the_outermost_block(on_graph):
    obj = Diamond()
    seen, cb = recorder()
    vorn.watch(obj, "both", cb)
    vorn.watch(obj, "low", cb)
    with vorn.batch():
        obj.level = 2
        with vorn.batch():
            obj.level = 3
        assert seen == []  # an inner block ends nothing
        obj.level = 4
    assert sorted(seen) == [("both", 404), ("low", 4)]
    with vorn.batch():
        obj.level = 5
        obj.level = 4  # back where it was: still a change of the watched nodes, reported once
    assert sorted(seen[2:]) == [("both", 404), ("low", 4)]


def test_a_batch_left_by_an_exception_still_reports_and_its_own_error_wins(on_graph):
    obj = Shown()
    seen = []

    def cb(o, name, value):
        seen.append(value)
        raise Boom("from the callback")

    vorn.watch(obj, "total", cb)
    with pytest.raises(KeyError):
        with vorn.batch():
            obj.level = 7
            raise KeyError("the block's own")
    assert seen == [70]


def test_callback_errors_reach_the_changer_after_every_callback_ran(on_graph):
    obj = Diamond()
    order = []

    def failing(tag):
        def cb(o, name, value):
            order.append((tag, value))
            raise Boom(tag)
        return cb

    w_low = vorn.watch(obj, "low", failing("low"))
    w_high = vorn.watch(obj, "high", failing("high"))
    both, cb = recorder()
    vorn.watch(obj, "both", cb)
    with pytest.raises(Boom) as err:
        obj.level = 2
    assert str(err.value) in ("low", "high")  # the first one that ran
    assert sorted(order) == [("high", 200), ("low", 2)] and both == [("both", 202)]
    assert (w_low.state, w_high.state) == ("failed", "failed")
    with pytest.raises(Boom):
        with vorn.batch():
            w_low.rearm()
            obj.level = 3  # raised at the end of the block, after `both` was called
    assert both[-1] == ("both", 303) and order[-1] == ("low", 3)


def test_an_error_computing_the_watched_value_silences_its_watches_only(on_graph):
    class Fragile(Traitable):
        level: int = 1
        ratio: float = trait()
        twice: int = trait()

        def ratio_get(self):
            return 1 / self.level

        def twice_get(self):
            return 2 * self.level

    obj = Fragile()
    ratio, twice = recorder(), recorder()
    w = vorn.watch(obj, "ratio", ratio[1])
    vorn.watch(obj, "twice", twice[1])
    with pytest.raises(vorn.TraitMethodError):
        obj.level = 0
    assert ratio[0] == [] and twice[0] == [("twice", 0)] and w.state == "failed"
    obj.level = 4
    assert twice[0][-1] == ("twice", 8) and ratio[0] == []
    w.rearm()
    obj.level = 5
    assert ratio[0] == [("ratio", 0.2)]


def test_raw_ui_nodes_still_call_back_inside_the_change_next_to_watches(on_graph):
    obj = Diamond()
    raw = Recorder()  # raw node: called as before, while the change spreads
    obj.bui_class().create_ui_node(obj, t(Diamond, "both"), raw)
    seen, cb = recorder()
    vorn.watch(obj, "low", cb)
    obj.level = 2
    assert len(raw.seen) == 1 and seen == [("low", 2)]


def test_watches_are_called_when_a_raw_ui_callback_raises_and_its_error_wins(on_graph):
    obj = Diamond()
    raw = Recorder(fail=True)
    obj.bui_class().create_ui_node(obj, t(Diamond, "both"), raw)
    seen = []

    def failing(o, name, value):
        seen.append(value)
        raise KeyError(value)

    vorn.watch(obj, "low", failing)
    with pytest.raises(Boom):  # the change's own error (the raw callback's) reaches the setter
        obj.level = 2
    assert len(raw.seen) == 1 and seen == [2]  # the watch was still called, once, after the change


def test_watch_reads_values_under_the_processor_it_was_made_under(on_graph):
    obj = Shown()
    seen, cb = recorder()
    vorn.watch(obj, "total", cb)
    with vorn.scenario():  # a scenario where level is 9
        obj.level = 9
        with vorn.batch():
            with on_graph:
                obj.level = 2
        # the batch ends in the scenario; the watch still reads its own cache
        assert obj.total == 90
    assert seen == [("total", 20)]


def test_change_end_hook_interface():
    with pytest.raises(TypeError, match="must be callable or None"):
        k.BUiClass.set_change_end_hook(42)
    ours = k.BUiClass.set_change_end_hook(None)
    try:
        assert callable(ours)
        assert k.BUiClass.set_change_end_hook(ours) is None
    finally:
        k.BUiClass.set_change_end_hook(ours)
