"""``python -m vorn.web MODULE[:FUNCTION] [--host H] [--port P]``: serves the objects that
``MODULE.FUNCTION()`` (``build`` by default) returns."""

from __future__ import annotations

import argparse
import importlib
import sys

from . import MAX_MESSAGE, serve


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m vorn.web", description=__doc__)
    parser.add_argument("target", help="MODULE or MODULE:FUNCTION returning the objects to serve")
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8000, help="port (default 8000)")
    parser.add_argument("--title", default=None, help="page title (default: the module name)")
    parser.add_argument(
        "--max-message",
        type=int,
        default=MAX_MESSAGE,
        help=f"largest message taken from a browser, in bytes (default {MAX_MESSAGE})",
    )
    args = parser.parse_args(argv)
    module_name, _, function = args.target.partition(":")
    if "" not in sys.path:
        sys.path.insert(0, "")  # modules of the current directory, as `python -m` itself does
    try:
        module = importlib.import_module(module_name)
    except ImportError as e:
        parser.error(f"cannot import {module_name!r}: {e}")
    build = getattr(module, function or "build", None)
    if not callable(build):
        parser.error(f"{module_name} has no function {function or 'build'!r} returning the objects")
    serve(build, host=args.host, port=args.port, title=args.title or module_name, max_message=args.max_message)


if __name__ == "__main__":
    main()
