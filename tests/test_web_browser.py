"""The live page in a real headless Chromium (Debian's chromium, driven by Playwright): editing,
sessions kept apart, refused input, a client that leaves in the middle of a change."""

from __future__ import annotations

import json
import shutil

import pytest
from playwright.sync_api import Page, expect, sync_playwright
from websockets.exceptions import ConnectionClosedError
from websockets.sync.client import connect

from web_server import CHROMIUM, web_server

pytestmark = pytest.mark.services


@pytest.fixture(scope="module")
def server():
    with web_server() as url:
        yield url


@pytest.fixture(scope="module")
def browser():
    assert shutil.which(CHROMIUM), "Debian's chromium is missing: run scripts/setup.sh"
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, headless=True, args=["--no-sandbox"])
        yield b
        b.close()


@pytest.fixture
def page(browser, server):
    context = browser.new_context(viewport={"width": 1400, "height": 900})
    pg = context.new_page()
    pg.goto(server)
    expect(pg.locator("#status")).to_have_text("connected")
    yield pg
    context.close()


def value(pg: Page, field: str):
    return pg.locator(f'tr[data-field="{field}"] td.value')


def text_of(pg: Page, field: str) -> str:
    return value(pg, field).inner_text()


def edit(pg: Page, field: str, text: str) -> None:
    box = value(pg, field).locator("input")
    box.fill(text)
    box.press("Enter")  # "change" fires on Enter
    box.blur()


def edits(pg: Page) -> int:
    return pg.evaluate("window.vornStats.edits")


def test_editing_a_coupon_updates_price_and_book_value_in_one_message(page):
    price, book = text_of(page, "Bond/XS0002.price"), text_of(page, "Book/rates.value")
    before = page.evaluate("window.vornStats.messages")
    edit(page, "Bond/XS0002.coupon", "0.05")
    expect(value(page, "Bond/XS0002.price")).not_to_have_text(price)
    expect(value(page, "Book/rates.value")).not_to_have_text(book)
    assert page.evaluate("window.vornStats.messages") == before + 1  # the edit and all its values
    assert float(text_of(page, "Bond/XS0002.price")) > float(price)  # a higher coupon is worth more
    assert text_of(page, "Bond/XS0001.price")  # other bonds untouched and still shown
    assert page.locator('tr[data-field="Bond/XS0002.coupon"] td.error').inner_text() == ""


def test_a_second_session_does_not_see_the_first_ones_edit_and_reset_undoes_it(page, browser, server):
    original = text_of(page, "Book/rates.value")
    edit(page, "Bond/XS0001.coupon", "0.1")
    expect(value(page, "Book/rates.value")).not_to_have_text(original)
    edited = text_of(page, "Book/rates.value")

    other = browser.new_context().new_page()
    other.goto(server)
    expect(other.locator("#status")).to_have_text("connected")
    assert text_of(other, "Book/rates.value") == original
    edit(other, "Bond/XS0003.coupon", "0.2")
    expect(value(other, "Book/rates.value")).not_to_have_text(original)
    assert text_of(page, "Book/rates.value") == edited  # the first session saw nothing of it
    other.context.close()

    page.click("#reset")
    expect(value(page, "Book/rates.value")).to_have_text(original)
    assert value(page, "Bond/XS0001.coupon").locator("input").input_value() == "0.04"


@pytest.mark.parametrize("field, text, error", [
    ("Bond/XS0002.coupon", "0.5", "coupon 50.00% is outside 0% to 25%"),     # verification
    ("Bond/XS0002.coupon", "lots", "'lots' is not a float"),                 # conversion
    ("Bond/XS0002.maturity", "2020-01-01", "matures 2020-01-01 before it is issued (2023-03-01)"),
    ("Bond/XS0002.maturity", "soon", "'soon' is not a date"),
])
def test_a_bad_input_shows_the_error_and_changes_nothing(page, field, text, error):
    price, book = text_of(page, "Bond/XS0002.price"), text_of(page, "Book/rates.value")
    count = edits(page)
    edit(page, field, text)
    expect(page.locator(f'tr[data-field="{field}"] td.error')).to_have_text(error)
    assert edits(page) == count + 1
    assert page.evaluate("window.vornStats.lastValues") == 0
    assert (text_of(page, "Bond/XS0002.price"), text_of(page, "Book/rates.value")) == (price, book)
    page.reload()  # the session is new, but nothing was set in the old one either
    expect(page.locator("#status")).to_have_text("connected")
    assert text_of(page, "Bond/XS0002.price") == price


def leave_mid_edit(ws):
    ws.send(json.dumps({"type": "edit", "key": "Market/EUR", "name": "as_of", "value": "2026-01-02"}))
    # closed before the reply was read: the server meets a gone client when it sends


def send_too_much(ws):
    ws.send("x" * 100_000)  # over the websocket layer's 64 KiB: it closes the connection
    with pytest.raises(ConnectionClosedError) as closed:
        ws.recv()
    assert closed.value.rcvd.code == 1009


@pytest.mark.parametrize("leave", [leave_mid_edit, send_too_much])
def test_the_server_keeps_serving_after_a_client_leaves_in_the_middle_of_a_change(page, server, leave):
    for _ in range(3):
        with connect(server.replace("http", "ws") + "/ws") as ws:
            assert json.loads(ws.recv())["type"] == "page"
            leave(ws)
    price = text_of(page, "Bond/XS0001.price")
    edit(page, "Bond/XS0001.notional", "200")
    expect(value(page, "Bond/XS0001.price")).not_to_have_text(price)
    assert float(text_of(page, "Bond/XS0001.price")) == pytest.approx(2 * float(price))


def test_a_change_of_200_shown_values_arrives_as_one_message(browser):
    with web_server("examples.pricing.web_app:wide") as url:
        pg = browser.new_page()
        pg.goto(url)
        expect(pg.locator("#status")).to_have_text("connected")
        prices = pg.locator("tr[data-field$='.price'] td.value").all_inner_texts()
        assert len(prices) == 198
        before = pg.evaluate("window.vornStats.messages")
        edit(pg, "Market/EUR.as_of", "2025-06-30")
        expect(pg.locator("#notice")).to_have_text("200 values updated")
        assert pg.evaluate("window.vornStats.messages") == before + 1
        after = pg.locator("tr[data-field$='.price'] td.value").all_inner_texts()
        assert all(a != b for a, b in zip(prices, after))
        pg.close()
