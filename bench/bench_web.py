"""The live page: from an edit to the websocket message that carries all it changed.

The served model is the pricing example with 198 bonds: editing the market's `as_of` date changes
200 shown values (the date itself, 198 bond prices, the book value). A uvicorn server runs in this
process on 127.0.0.1 (its event-loop thread does all kernel work); a websocket client sends edits
that flip `as_of` between two dates and reads the replies, taking turns edit by edit between the
page and the baseline so that both meet the same machine load.

Timed, on the server, from the moment the edit message was received to the moment its reply was
sent (`WebApp.timings`): parsing, conversion and verification, the set in the session's scenario,
the 200 watches called once each, rendering and the one JSON message. The client checks that each
edit arrives as one message with 200 values.

Baseline, on the same server and model, measured the same way: a hand-written websocket endpoint
that sets `as_of` in its own scenario and reads back the 200 values it knows will change, sending
them as one JSON message (no watches, no verification, no page protocol) - what a user would write
for this one screen.
"""

from __future__ import annotations

import json
import socket
import statistics
import sys
import threading
import time
from pathlib import Path

import uvicorn
from starlette.routing import WebSocketRoute
from starlette.websockets import WebSocket, WebSocketDisconnect
from websockets.sync.client import connect

from harness import progress

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from examples.pricing.web_app import build  # noqa: E402

import vorn  # noqa: E402
from vorn.web import WebApp  # noqa: E402

BONDS = 198
EDITS = 60
DATES = ["2025-01-02", "2025-06-30"]


def lean_endpoint(web: WebApp, timings: list[int]):
    async def lean(ws: WebSocket) -> None:
        await ws.accept()
        await ws.send_text("{}")  # like the page, the endpoint speaks first
        model = web.model
        proc = vorn.scenario()
        with model.base:
            proc.cache()  # made now: a child cache of the model's
        market = model.objects["Market/EUR"]
        (book,) = [o for key, o in model.objects.items() if key.startswith("Book/")]
        try:
            while True:
                text = await ws.receive_text()
                started = time.perf_counter_ns()
                day = json.loads(text)["value"]
                with proc:
                    market.as_of = market.as_of.fromisoformat(day)
                    values = [["Market/EUR", "as_of", day]]
                    values += [[f"Bond/{b.isin}", "price", repr(b.price)] for b in book.bonds]
                    values.append(["Book/rates", "value", repr(book.value)])
                await ws.send_text(json.dumps({"values": values}))
                timings.append(time.perf_counter_ns() - started)
        except WebSocketDisconnect:
            pass
    return lean


def edit(ws, i: int) -> int:
    """One edit; returns the number of values its one reply carries."""
    ws.send(json.dumps({"type": "edit", "key": "Market/EUR", "name": "as_of", "value": DATES[(i + 1) % 2]}))
    reply = json.loads(ws.recv())
    assert reply.get("error") is None, reply
    return len(reply["values"])


def drive(port: int) -> int:
    """EDITS edits on each endpoint, taking turns edit by edit so that both meet the same load."""
    with connect(f"ws://127.0.0.1:{port}/ws", max_size=2**24) as page, \
            connect(f"ws://127.0.0.1:{port}/lean", max_size=2**24) as lean:
        assert json.loads(page.recv())["type"] == "page"
        lean.recv()
        for i in range(EDITS):
            counted = edit(page, i)
            assert counted == 200, counted
            assert edit(lean, i) == 200
    return counted


def main() -> None:
    web = WebApp(lambda: build(bonds=BONDS))
    lean_timings: list[int] = []
    web.app.router.routes.append(WebSocketRoute("/lean", lean_endpoint(web, lean_timings)))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(web.app, host="127.0.0.1", port=port, log_level="warning",
                                           ws="websockets-sansio", lifespan="on"))
    thread = threading.Thread(target=server.run, daemon=True)
    progress(f"starting the server on 127.0.0.1:{port} with {BONDS} bonds")
    thread.start()
    while not server.started:
        time.sleep(0.02)
    try:
        rounds = []
        for r in range(3):
            web.timings.clear()
            lean_timings.clear()
            progress(f"round {r + 1} of 3: {EDITS} edits on each endpoint, taking turns")
            values = drive(port)
            rounds.append((statistics.median(web.timings[1:]), statistics.median(lean_timings[1:]),
                           min(web.timings), min(lean_timings)))
    finally:
        server.should_exit = True
        thread.join(timeout=10)
    med_web, med_lean, min_web, min_lean = (min(r[i] for r in rounds) for i in range(4))
    print(f"\nedit -> websocket message sent, one change updating {values} shown values "
          f"(one message each), {EDITS} edits x 3 rounds")
    print(f"  vorn.web (watches, verification, page protocol)  median {med_web / 1e6:8.3f} ms   best {min_web / 1e6:8.3f} ms")
    print(f"  hand-written endpoint (set, re-read 200 values)   median {med_lean / 1e6:8.3f} ms   best {min_lean / 1e6:8.3f} ms")
    print(f"  ratio vorn.web / hand-written: {med_web / med_lean:.2f} (median), {min_web / min_lean:.2f} (best)")


if __name__ == "__main__":
    main()
