"""The second process of the demo: opens the SQLite store written by the first and reads a book.

Run as ``python -m pricing.reader DB_PATH BOOK_NAME`` with ``examples/`` on the module path.
Objects are loaded lazily: the book is loaded by name, the bonds and the market it refers to
only when a value of theirs is first needed. The store prints every record it reads.
"""

from __future__ import annotations

import sys
from typing import Any

import vorn
from pricing.model import Book, take_calls


class TellingStore(vorn.SQLiteStore):
    """An SQLite store that says which record it reads."""

    def load(self, collection: str, id_value: str) -> dict[str, Any] | None:
        print(f"    store: reading {collection}/{id_value}")
        return super().load(collection, id_value)


def main(db_path: str, book_name: str) -> None:
    vorn.set_default_store(TellingStore(db_path))
    with vorn.graph():
        print(f"  [reader] Book.load({book_name!r})")
        book = Book.load(book_name)
        if book is None:
            raise SystemExit(f"no book {book_name!r} in {db_path}")
        print(f"  [reader] the bonds are references, nothing read yet: {book.bonds}")
        print(f"  [reader] book.value = {book.value:.4f}   (reading it loads what it needs)")
        print(f"  [reader] getters that ran: {', '.join(take_calls())}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
