"""The pricing model on a live page: ``python -m vorn.web examples.pricing.web_app`` (or ``make ui``).

``build()`` makes the demo's market, three bonds and the book; the page shows them all (the
book names the bonds, the bonds the market).
"""

from __future__ import annotations

import datetime as dt
from typing import Any

from .model import Bond, Book, Market

D = dt.date


def _make(cls: Any, ids: dict[str, Any], **values: Any) -> Any:
    obj = cls(**ids)
    for name, value in values.items():
        setattr(obj, name, value)
    return obj


def build(bonds: int = 3) -> list[Any]:
    """The book (and through it the bonds and the market). ``bonds`` > 3 adds generated bonds."""
    market = _make(
        Market,
        {"name": "EUR"},
        pillars=[D(2025, 1, 2), D(2026, 1, 2), D(2028, 1, 2), D(2030, 1, 2), D(2035, 1, 2)],
        rates=[0.025, 0.027, 0.029, 0.031, 0.034],
    )
    terms = [
        ("XS0001", D(2020, 6, 15), D(2027, 6, 15), 0.04),
        ("XS0002", D(2023, 3, 1), D(2033, 3, 1), 0.03),
        ("XS0003", D(2024, 9, 30), D(2029, 9, 30), 0.025),
    ]
    for n in range(len(terms), bonds):
        terms.append(
            (
                f"XS{n + 1:04d}",
                D(2020 + n % 5, 1 + n % 12, 1 + n % 28),
                D(2027 + n % 9, 1 + n % 12, 1 + n % 28),
                0.01 + (n % 7) * 0.005,
            )
        )
    made = [
        _make(Bond, {"isin": isin}, market=market, issued=issued, maturity=maturity, coupon=coupon)
        for isin, issued, maturity, coupon in terms[:bonds]
    ]
    quantities = [1000.0, 500.0, 2000.0] + [100.0] * (bonds - 3)
    book = _make(Book, {"name": "rates"}, bonds=made, quantities=quantities[:bonds])
    return [book]


def wide() -> list[Any]:
    """198 bonds: a change of the market's ``as_of`` changes 200 shown values (``:wide``)."""
    return build(bonds=198)
