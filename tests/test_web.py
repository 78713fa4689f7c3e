"""The live page's server side, without a browser: what is served and sent, what a client may
name, edits converted and verified before they are set, sessions kept apart, one message per edit."""

from __future__ import annotations

import json
import sys
import threading
from pathlib import Path

import pytest
from starlette.testclient import TestClient
from starlette.websockets import WebSocketDisconnect

from vorn import HIDDEN, Traitable, trait
from vorn.web import Model, Session, WebApp, render

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from examples.pricing.web_app import build  # noqa: E402

SERVED = {"Book/rates", "Bond/XS0001", "Bond/XS0002", "Bond/XS0003", "Market/EUR"}


@pytest.fixture(scope="module")
def model():
    return Model(build)


@pytest.fixture
def session(model):
    s = Session(model)
    page = s.open()
    yield s, page
    s.close()


def shown(page):
    return {(o["key"], f["name"]): f for o in page["objects"] for f in o["fields"]}


def test_the_page_shows_the_roots_and_what_they_reference(session):
    _, page = session
    fields = shown(page)
    assert {o["key"] for o in page["objects"]} == SERVED
    assert fields[("Bond/XS0002", "coupon")] == {"name": "coupon", "text": "0.03", "input": "number", "style": ""}
    assert fields[("Bond/XS0002", "maturity")]["input"] == "date"
    for read_only in ["isin", "market", "price", "cashflows", "schedule"]:  # ID, reference, computed
        assert fields[("Bond/XS0002", read_only)]["input"] is None
    assert fields[("Bond/XS0002", "market")]["text"] == "Market/EUR"
    assert float(fields[("Book/rates", "value")]["text"]) > 0


class Account(Traitable):
    owner: str = "ann"
    pin: str = trait(HIDDEN, default="4711")
    balance: float = 10.0
    shown: str = trait()

    def shown_get(self):
        return f"{self.owner}: {self.balance}"


def test_hidden_traits_are_never_sent_nor_editable():
    model = Model(lambda: [Account()])
    s = Session(model)
    page = json.dumps(s.open())
    assert "pin" not in page and "4711" not in page
    (key,) = model.objects
    reply = s.edit(key, "pin", "0000")
    assert reply["error"] == f"{key} shows no field 'pin'" and reply["values"] == []
    with model.base:
        assert model.objects[key].pin == "4711"


def base_value(model, key, name):
    with model.base:
        return getattr(model.objects[key], name)


@pytest.mark.parametrize("key, name, value, error", [
    ("Bond/XS0009", "coupon", "0.05", "no object 'Bond/XS0009' is served"),
    (["Bond/XS0001"], "coupon", "0.05", "no object \"['Bond/XS0001']\" is served"),
    (None, "coupon", "0.05", "no object 'None' is served"),
    ("Bond/XS0001", "__class__", "0.05", "Bond/XS0001 shows no field '__class__'"),
    ("Bond/XS0001", "coupon_verify", "0.05", "Bond/XS0001 shows no field 'coupon_verify'"),
    ("Bond/XS0001", "price", "100", "Bond/XS0001.price is computed or fixed: it cannot be edited"),
    ("Bond/XS0001", "isin", "XS9", "Bond/XS0001.isin is computed or fixed: it cannot be edited"),
    ("Bond/XS0001", "market", "Market/EUR", "Bond/XS0001.market is computed or fixed: it cannot be edited"),
    ("Bond/XS0001", "coupon", 0.05, "Bond/XS0001.coupon: the value must be sent as text"),
    ("Bond/XS0001", "coupon", "0.3", "coupon 30.00% is outside 0% to 25%"),
    ("Bond/XS0001", "coupon", "1e400x", "'1e400x' is not a float"),
    ("Bond/XS0001", "notional", "-1", "notional -1.0 must be positive"),
    ("Bond/XS0001", "issued", "2020-02-30", "'2020-02-30' is not a date"),
])
def test_refused_edits_change_nothing(model, session, key, name, value, error):
    s, page = session
    reply = s.edit(key, name, value)
    assert reply["error"] == error and reply["values"] == []
    assert s.open() == page  # the scenario still shows what it showed
    assert base_value(model, "Bond/XS0001", "coupon") == 0.04


@pytest.mark.parametrize("closed", [lambda s: None, lambda s: (s.open(), s.close())], ids=["never opened", "closed"])
def test_an_edit_without_an_open_scenario_is_refused(model, closed):
    s = Session(model)
    closed(s)
    reply = s.edit("Bond/XS0001", "coupon", "0.05")
    assert reply["error"] == "the session is closed: open the page again" and reply["values"] == []
    assert base_value(model, "Bond/XS0001", "coupon") == 0.04


def test_an_edit_is_one_message_with_every_changed_value_once_and_final(session, model):
    s, page = session
    before = shown(page)
    reply = s.edit("Market/EUR", "as_of", "2026-01-02")
    assert reply["error"] is None
    changed = [(key, name) for key, name, _, _ in reply["values"]]
    assert len(changed) == len(set(changed))
    assert set(changed) == {("Market/EUR", "as_of"), ("Book/rates", "value"),
                            *((f"Bond/XS000{i}", "price") for i in (1, 2, 3))}
    with s.proc:  # what the scenario holds now: the pushed texts are the final values
        for key, name, text, _ in reply["values"]:
            assert text == render(getattr(model.objects[key], name))
            assert text != before[(key, name)]["text"]


def test_sessions_never_see_each_others_edits_and_reset_starts_over(model):
    one, two = Session(model), Session(model)
    first, _ = one.open(), two.open()
    one.edit("Bond/XS0001", "coupon", "0.1")
    reply = two.edit("Bond/XS0002", "notional", "50")
    changed = {(key, name): text for key, name, text, _ in reply["values"]}
    assert ("Bond/XS0001", "price") not in changed and changed[("Bond/XS0002", "notional")] == "50.0"
    with two.proc:
        assert model.objects["Bond/XS0001"].coupon == 0.04
    with one.proc:
        assert model.objects["Bond/XS0002"].notional == 100.0
    assert base_value(model, "Bond/XS0001", "coupon") == 0.04
    assert base_value(model, "Bond/XS0002", "notional") == 100.0
    assert one.open() == first  # reset: a fresh scenario
    one.close()
    two.close()


@pytest.fixture
def web():
    return WebApp(build, max_message=100)


def test_the_app_refuses_pages_of_other_origins_and_serves_its_own(web):
    with TestClient(web.app) as client:
        with pytest.raises(WebSocketDisconnect) as gone:
            with client.websocket_connect("/ws", headers={"origin": "http://evil.example"}) as ws:
                ws.receive_text()
        assert gone.value.code == 1008
        with client.websocket_connect("/ws", headers={"origin": "http://testserver"}) as ws:
            assert json.loads(ws.receive_text())["type"] == "page"
            ws.send_text(json.dumps({"type": "edit", "key": "Bond/XS0001", "name": "coupon", "value": "0.05"}))
            reply = json.loads(ws.receive_text())
            assert reply["error"] is None
            assert sorted(name for _, name, _, _ in reply["values"]) == ["cashflows", "coupon", "price", "value"]
        html = client.get("/").text
        assert "<title>vorn</title>" in html and "Content-Security-Policy" in client.get("/").headers


@pytest.mark.parametrize("message, error", [
    ("x" * 101, "message of 101 characters refused: the limit is 100 bytes"),
    ("é" * 60, "message of 60 characters refused: the limit is 100 bytes"),  # counted in bytes
    ("{not json", "a message must be JSON"),
    ("[1, 2]", "a message must be a JSON object"),
    ('{"type": "drop tables"}', "unknown message type 'drop tables'"),
])
def test_malformed_and_oversized_messages_are_refused(web, message, error):
    with TestClient(web.app) as client, client.websocket_connect("/ws") as ws:
        page = ws.receive_text()
        ws.send_text(message)
        assert json.loads(ws.receive_text()) == {"type": "refused", "error": error}
        ws.send_text('{"type": "reset"}')
        assert ws.receive_text() == page  # the session goes on


def test_kernel_work_stays_on_the_event_loop_thread(web):
    with TestClient(web.app) as client, client.websocket_connect("/ws") as ws:
        ws.receive_text()
    assert web._thread is not None and web._thread != threading.get_ident()
    session = Session(web.model)
    with pytest.raises(RuntimeError, match="left the event-loop thread"):
        web._handle(session, '{"type": "reset"}')


def test_a_value_that_fails_to_compute_shows_its_error_and_comes_back_when_fixed(session):
    s, page = session
    before = shown(page)
    # accepted (it matures after it is issued) but leaves no payment date: cashflows fail
    reply = s.edit("Bond/XS0002", "maturity", "2023-06-01")
    assert reply["error"] is None
    changed = {(key, name): text for key, name, text, _ in reply["values"]}
    assert changed[("Bond/XS0002", "maturity")] == "2023-06-01"
    for failed in [("Bond/XS0002", "cashflows"), ("Bond/XS0002", "price"), ("Book/rates", "value")]:
        assert changed[failed].startswith("⚠ ") and "index out of range" in changed[failed]
    assert changed[("Bond/XS0002", "schedule")] == "[]"
    reply = s.edit("Bond/XS0002", "notional", "200")  # still failing: no news for the failed ones
    assert {name for _, name, _, _ in reply["values"]} == {"notional"}
    reply = s.edit("Bond/XS0002", "maturity", "2033-03-01")
    changed = {(key, name): text for key, name, text, _ in reply["values"]}
    assert changed[("Book/rates", "value")] != before[("Book/rates", "value")]["text"]  # notional 200 now
    assert not any(text.startswith("⚠") for text in changed.values())
    reply = s.edit("Bond/XS0002", "notional", "100")  # watched again: reported like any other
    changed = {(key, name): text for key, name, text, _ in reply["values"]}
    assert changed[("Book/rates", "value")] == before[("Book/rates", "value")]["text"]


def test_reset_and_closed_scenarios_are_released(model):
    import gc
    import weakref

    import vorn.ui

    scenarios = []
    s = Session(model)
    for _ in range(3):
        s.open()  # the first open, then resets
        s.edit("Bond/XS0001", "coupon", "0.05")
        scenarios.append(weakref.ref(s.proc.processor))
    s.close()
    gc.collect()
    assert [ref() for ref in scenarios] == [None, None, None]  # caches, UI nodes and watches gone
    assert not any(hub.obj is model.objects["Bond/XS0001"] for hub in vorn.ui._hubs.values())


def test_an_input_shows_its_value_in_full_so_that_it_sets_back_the_same():
    class Note(Traitable):
        text: str = "x" * 500
        ratio: float = 1 / 3
        echo: str = trait()

        def echo_get(self):
            return self.text

    s = Session(Model(lambda: [Note()]))
    fields = shown(s.open())
    (key,) = {k for k, _ in fields}
    assert fields[(key, "text")]["text"] == "x" * 500  # an input: whole
    assert float(fields[(key, "ratio")]["text"]) == 1 / 3
    assert len(fields[(key, "echo")]["text"]) == 200  # read-only text is cut
    reply = s.edit(key, "ratio", fields[(key, "ratio")]["text"])
    assert reply["error"] is None
    assert reply["values"] == [[key, "ratio", fields[(key, "ratio")]["text"], ""]]  # the same value
    with s.proc:
        assert s.model.objects[key].ratio == 1 / 3
