"""A live web page for traitable objects.

``vorn.web`` serves a set of objects (and every object their shown values name) as one page:
each object's visible traits, given values in typed inputs, computed values read-only. Editing a
value sets it, and every shown value that depends on it changes in place through one websocket
message per edit. Each browser session works in its own scenario (a child cache of the served
model) with a reset button, so the edits of two users never mix.

Start it from code::

    from vorn.web import serve
    serve(lambda: [book], port=8000)              # http://127.0.0.1:8000/

or from the command line, naming a module that has a ``build()`` returning the objects::

    python -m vorn.web examples.pricing.web_app --port 8000

What the server accepts from a browser: edits of the given values it shows (named by the object
key and field name it sent) and reset; anything else is refused with a message and changes
nothing. HIDDEN traits are never sent. Messages over ``max_message`` bytes (4096 by default) are
refused; the websocket layer closes connections that send more than 64 KiB at once. The server
binds 127.0.0.1 unless another host is given, and refuses websockets opened by pages of another
origin.

Threads: every kernel call of the page - building the model, opening a session, each edit -
runs on the thread of the server's event loop, synchronously inside the message handler and
never across an ``await``, so the processors and caches of the sessions are only ever used
from that one thread. A session's processor is entered for each message and left before the
handler awaits again.

Needs the ``web`` extra: ``pip install vorn[web]`` (Starlette, uvicorn, websockets).
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

try:
    import starlette  # noqa: F401
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError("vorn.web needs Starlette, uvicorn and websockets: pip install 'vorn[web]'") from e

from .app import MAX_MESSAGE, WebApp
from .session import Field, Model, Session, fields_of, render

WS_MAX_SIZE = 64 * 1024  # bytes; the websocket layer closes connections that send more at once

__all__ = ["MAX_MESSAGE", "Field", "Model", "Session", "WebApp", "fields_of", "render", "serve"]


def serve(
    build: Callable[[], Iterable[Any]],
    *,
    host: str = "127.0.0.1",
    port: int = 8000,
    title: str = "vorn",
    max_message: int = MAX_MESSAGE,
    log_level: str = "info",
) -> None:
    """Serves the objects ``build()`` returns until interrupted (Ctrl-C)."""
    import uvicorn

    web = WebApp(build, title=title, max_message=max_message)
    uvicorn.run(
        web.app,
        host=host,
        port=port,
        log_level=log_level,
        ws="websockets-sansio",
        ws_max_size=WS_MAX_SIZE,
        lifespan="on",
    )
