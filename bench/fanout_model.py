"""The model of the fan-out benchmark (imported by the Dask workers by its class id)."""

from __future__ import annotations

from vorn.traitable import ID, RUNTIME, Traitable, trait


def burn(units: int) -> float:
    """CPU work in pure Python: about ``units`` loop steps."""
    x = 0.0
    for i in range(units):
        x = x * 0.999999 + i
    return x


class Position(Traitable):
    key: str = trait(ID)
    notional: float = 0.0
    work: int = 0  # loop steps of the getter (calibrated to about 1 ms)
    value: float = trait(RUNTIME)

    def value_get(self) -> float:
        return self.notional + burn(self.work) * 0.0
