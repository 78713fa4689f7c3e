"""The Starlette application: the page at ``/``, one websocket per browser session at ``/ws``."""

from __future__ import annotations

import json
import threading
import time
from collections.abc import Callable, Iterable
from contextlib import asynccontextmanager
from typing import Any
from urllib.parse import urlsplit

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, Response
from starlette.routing import Route, WebSocketRoute
from starlette.websockets import WebSocket, WebSocketDisconnect

from ._page import PAGE
from .session import Model, Session, dumps

MAX_MESSAGE = 4096  # bytes of one message from a browser; longer ones are refused
_CSP = "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'"


class WebApp:
    """Serves the objects returned by ``build()`` (and those they reference) as a live page.

    ``build`` runs once, when the server starts, on the server's event-loop thread: every kernel
    call of the page runs on that one thread (see ``vorn.web``). ``app`` is the ASGI application.
    ``timings`` keeps, for the last edits, the nanoseconds from receiving an edit to its message
    having been sent.
    """

    def __init__(
        self, build: Callable[[], Iterable[Any]], *, title: str = "vorn", max_message: int = MAX_MESSAGE
    ) -> None:
        if max_message < 64:
            raise ValueError(f"max_message must be at least 64 bytes, not {max_message}")
        self.build = build
        self.title = title
        self.max_message = max_message
        self.model: Model | None = None
        self.sessions: set[Session] = set()
        self.timings: list[int] = []
        self._thread: int | None = None
        self.app = Starlette(
            routes=[Route("/", self.page), WebSocketRoute("/ws", self.socket)], lifespan=self._lifespan
        )

    @asynccontextmanager
    async def _lifespan(self, app: Starlette):  # type: ignore[no-untyped-def]
        self._thread = threading.get_ident()
        self.model = Model(self.build)
        yield
        for s in list(self.sessions):
            s.close()
        self.sessions.clear()

    def _check_thread(self) -> None:
        if threading.get_ident() != self._thread:  # every kernel call stays on the loop thread
            raise RuntimeError("vorn.web: kernel work left the event-loop thread")

    async def page(self, request: Request) -> Response:
        html = PAGE.replace("{{title}}", _escape(self.title))
        return HTMLResponse(
            html,
            headers={"Content-Security-Policy": _CSP, "X-Content-Type-Options": "nosniff", "Cache-Control": "no-store"},
        )

    async def socket(self, ws: WebSocket) -> None:
        if not _same_origin(ws):
            await ws.close(code=1008)  # a page of another site may not drive this one
            return
        await ws.accept()
        assert self.model is not None
        self._check_thread()
        session = Session(self.model)
        self.sessions.add(session)
        try:
            await ws.send_text(dumps(session.open()))
            while True:
                text = await ws.receive_text()
                started = time.perf_counter_ns()
                reply = self._handle(session, text)
                await ws.send_text(dumps(reply))
                if reply.get("type") == "edit":
                    self.timings.append(time.perf_counter_ns() - started)
                    del self.timings[:-1000]
        except WebSocketDisconnect:
            pass
        finally:  # also when the client went away in the middle of an edit
            session.close()
            self.sessions.discard(session)

    def _handle(self, session: Session, text: str) -> dict[str, Any]:
        """One message from the browser; every kernel call of it runs here, with no await."""
        self._check_thread()
        if len(text.encode("utf-8", "surrogatepass")) > self.max_message:
            return _refused(f"message of {len(text)} characters refused: the limit is {self.max_message} bytes")
        try:
            msg = json.loads(text)
        except ValueError:
            return _refused("a message must be JSON")
        if not isinstance(msg, dict):
            return _refused("a message must be a JSON object")
        kind = msg.get("type")
        if kind == "edit":
            return session.edit(msg.get("key"), msg.get("name"), msg.get("value"))
        if kind == "reset":
            return session.open()
        return _refused(f"unknown message type {str(kind)[:40]!r}")


def _refused(reason: str) -> dict[str, Any]:
    return {"type": "refused", "error": reason}


def _same_origin(ws: WebSocket) -> bool:
    """A browser sends the page's origin: it must be this server's own. Clients that send none
    (not a browser page) are let in."""
    origin = ws.headers.get("origin")
    if origin is None:
        return True
    host = ws.headers.get("host", "")
    return urlsplit(origin).netloc.lower() == host.lower()


def _escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
