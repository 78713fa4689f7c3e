"""A small bond-pricing model: a market of zero rates, bonds priced off it, a book of positions.

Inputs (stored): the market's pillar dates and zero rates, each bond's terms, the book's positions.
Computed (traits with a getter: never stored, always recomputed from the inputs): the market's rate curve,
each bond's payment schedule, cash flows and price, and the book's value.

Every getter is wrapped by ``counted`` so that the demo can show which getters ran.
"""

from __future__ import annotations

import datetime as dt
import functools
import math
from collections.abc import Callable
from typing import Any

from pyvorn_kernel import BDateCurve
from vorn import ID, NOT_EMPTY, RC, Traitable, trait

# "Class/id.trait" of every getter run, in order; the demo reads and clears it.
CALLS: list[str] = []


def counted[Getter: Callable[..., Any]](getter: Getter) -> Getter:
    """Records every run of a getter in CALLS (the signature is kept, so vorn sees the same getter)."""
    name = getter.__name__.removesuffix("_get")

    @functools.wraps(getter)
    def run(self: Traitable, *args: Any) -> Any:
        CALLS.append(f"{type(self).__name__}/{self.id_value()}.{name}")
        return getter(self, *args)

    return run  # type: ignore[return-value]


def take_calls() -> list[str]:
    """The getters that ran since the last call, and forget them."""
    calls = CALLS[:]
    CALLS.clear()
    return calls


def _fail(message: str) -> RC:
    return RC.new_rc().add_error(message)


class Market(Traitable):
    """Zero rates (continuously compounded) at pillar dates, seen from ``as_of``."""

    name: str = trait(ID)
    as_of: dt.date = dt.date(2025, 1, 2)
    pillars: list[dt.date] = trait(NOT_EMPTY)
    rates: list[float] = trait(NOT_EMPTY)
    curve: BDateCurve = trait()

    @counted
    def curve_get(self) -> BDateCurve:
        curve = BDateCurve()
        curve.update_many(self.pillars, self.rates)
        curve.set_flat(self.rates[0], self.rates[-1])  # flat beyond the first and last pillar
        return curve

    def discount(self, day: dt.date) -> float:
        """The discount factor from ``as_of`` to ``day`` (reads ``as_of`` and ``curve``)."""
        years = (day - self.as_of).days / 365.0
        return math.exp(-self.curve.value(day) * years)

    def rates_verify(self, t: Any, rates: list[float]) -> RC | bool:
        if len(rates) != len(self.pillars):
            return _fail(f"{len(rates)} rates for {len(self.pillars)} pillars")
        return True


class Bond(Traitable):
    """A fixed-coupon bond paying yearly on the anniversaries of its issue date."""

    isin: str = trait(ID)
    market: Market = trait(NOT_EMPTY)
    issued: dt.date
    maturity: dt.date
    coupon: float = 0.03
    notional: float = 100.0
    schedule: list[dt.date] = trait()
    cashflows: list[tuple[dt.date, float]] = trait()
    price: float = trait()

    @counted
    def schedule_get(self) -> list[dt.date]:
        years = range(1, self.maturity.year - self.issued.year + 1)
        return [self.issued.replace(year=self.issued.year + n) for n in years]

    @counted
    def cashflows_get(self) -> list[tuple[dt.date, float]]:
        flows = [(day, self.coupon * self.notional) for day in self.schedule]
        last_day, last_amount = flows[-1]
        flows[-1] = (last_day, last_amount + self.notional)
        return flows

    @counted
    def price_get(self) -> float:
        market = self.market
        return sum(amount * market.discount(day) for day, amount in self.cashflows if day > market.as_of)

    def coupon_verify(self, t: Any, coupon: float) -> RC | bool:
        return 0.0 <= coupon <= 0.25 or _fail(f"coupon {coupon:.2%} is outside 0% to 25%")

    def notional_verify(self, t: Any, notional: float) -> RC | bool:
        return notional > 0 or _fail(f"notional {notional} must be positive")

    def maturity_verify(self, t: Any, maturity: dt.date) -> RC | bool:
        return maturity > self.issued or _fail(f"matures {maturity} before it is issued ({self.issued})")


class Book(Traitable):
    """Positions in bonds: ``quantities[i]`` units of ``bonds[i]``."""

    name: str = trait(ID)
    bonds: list[Bond] = trait(NOT_EMPTY)
    quantities: list[float]
    value: float = trait()

    @counted
    def value_get(self) -> float:
        return sum(q * bond.price for bond, q in zip(self.bonds, self.quantities, strict=True))
