"""BCurve and BDateCurve from Python: registration, values against scipy, errors, date handling."""

from __future__ import annotations

import datetime as dt
import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.interpolate import interp1d

import pyvorn_kernel as k
from pyvorn_kernel import BCurve, BDateCurve, Extrap, IPKind

NOT_ENOUGH = "CurveTemplate: not enough data points for interpolation"
NOT_IMPLEMENTED = "CurveTemplate: interpolation kind not yet implemented"
LENGTHS = "CurveTemplate: times and values must have the same length"
DATE_LENGTHS = "BDateCurve: dates and values must have the same length"

JAN1 = dt.date(2024, 1, 1)
JAN6 = dt.date(2024, 1, 6)
JAN11 = dt.date(2024, 1, 11)


def curve(kind=IPKind.LINEAR, times=(1.0, 3.0), values=(10.0, 30.0)):
    c = BCurve(list(times), list(values))
    c.set_ip_kind(kind)
    return c


def date_curve():
    c = BDateCurve()
    c.update_many([JAN1, JAN11], [1.0, 2.0])
    return c


# ---- registration -----------------------------------------------------------------------


def test_enumerations():
    assert {m.name: int(m) for m in IPKind.__members__.values()} == {
        "NO_INTERP": 0, "ZERO": 1, "LINEAR": 2, "NEAREST": 3, "NEAREST_UP": 4,
        "PREVIOUS": 5, "NEXT": 6, "SLINEAR": 7, "QUADRATIC": 8, "CUBIC": 9,
    }
    assert {m.name: int(m) for m in Extrap.__members__.values()} == {"LINEAR": 0, "FLAT": 1}
    assert not hasattr(k, "NO_INTERP") and not hasattr(k, "FLAT")  # not exported to the module
    names = list(vars(k))
    assert [names.index(n) for n in ("IPKind", "Extrap", "BCurve", "BDateCurve")] == sorted(
        names.index(n) for n in ("IPKind", "Extrap", "BCurve", "BDateCurve"))


@pytest.mark.parametrize("cls, members, absent", [
    (BCurve, "update update_many remove value set_ip_kind set_beginning_of_time "
             "clear_beginning_of_time set_linear set_flat times values size",
     "set_times set_values beginning_of_time dates"),
    (BDateCurve, "set_times set_values set_dates start_time end_time set_beginning_of_time update "
                 "update_many remove value set_ip_kind clear_beginning_of_time set_linear set_flat "
                 "dates_values beginning_of_time_as_date beginning_of_time times values dates size",
     ""),
])
def test_members(cls, members, absent):
    assert all(hasattr(cls, m) for m in members.split())
    assert not any(hasattr(cls, m) for m in absent.split())


def test_properties_are_read_only_copies():
    c = curve()
    times = c.times
    times.append(99.0)
    assert c.times == [1.0, 3.0] and c.values == [10.0, 30.0] and c.size == 2
    with pytest.raises(AttributeError):
        c.size = 3


def test_arguments_are_checked_by_type():
    c = curve()
    with pytest.raises(TypeError):
        c.set_ip_kind(2)  # an IPKind, not an int
    with pytest.raises(TypeError):
        c.value("2")
    with pytest.raises(TypeError):
        c.update(t=1.0, v=2.0)  # positional only
    with pytest.raises(ValueError, match="unknown interpolation kind 42"):
        c.set_ip_kind(IPKind(42))


# ---- values -----------------------------------------------------------------------------


@pytest.mark.parametrize("kind, t, expected", [
    (IPKind.LINEAR, 2, 20.0), (IPKind.LINEAR, 0, 0.0), (IPKind.LINEAR, 5, 50.0),
    (IPKind.ZERO, 2, 10.0), (IPKind.ZERO, 3, 30.0), (IPKind.PREVIOUS, 0, 10.0), (IPKind.PREVIOUS, 9, 30.0),
    (IPKind.NEXT, 2, 30.0), (IPKind.NEXT, 1, 10.0),
    (IPKind.NEAREST, 2, 10.0), (IPKind.NEAREST_UP, 2, 30.0),
])
def test_kinds(kind, t, expected):
    assert curve(kind).value(t) == expected


def test_extrapolation_and_beginning_of_time():
    c = curve()
    c.set_flat(-1.0, 99.0)
    assert (c.value(0), c.value(2), c.value(5)) == (-1.0, 20.0, 99.0)
    c.set_linear()
    assert (c.value(0), c.value(5)) == (0.0, 50.0)
    c = curve(times=(1, 6, 9), values=(10, 60, 90))
    c.set_beginning_of_time(5.0)
    assert math.isnan(c.value(4)) and c.value(6) == 60.0
    c.clear_beginning_of_time()
    assert c.value(4) == 40.0


@pytest.mark.parametrize("kind, times, t, message", [
    (IPKind.LINEAR, (), 0.0, NOT_ENOUGH),
    (IPKind.LINEAR, (2.0,), 3.0, NOT_ENOUGH),
    (IPKind.QUADRATIC, (1.0, 2.0, 3.0), 2.5, NOT_IMPLEMENTED),
    (IPKind.CUBIC, (1.0, 2.0, 3.0, 4.0), 1.0, NOT_IMPLEMENTED),
])
def test_value_errors(kind, times, t, message):
    with pytest.raises(ValueError) as info:
        curve(kind, times, [float(x) for x in times]).value(t)
    assert str(info.value) == message


def test_no_interp_and_too_few_points_answer_exact_hits():
    c = curve(IPKind.NO_INTERP)
    assert c.value(3) == 30.0 and math.isnan(c.value(2)) and math.isnan(c.value(-50))
    assert curve(IPKind.LINEAR, (2.0,), (5.0,)).value(2.0) == 5.0
    c = curve(IPKind.QUADRATIC, (1.0, 2.0, 3.0), (1.0, 2.0, 3.0))
    assert (c.value(0), c.value(4)) == (0.0, 4.0)  # outside the points it extrapolates


ORACLE_KINDS = [
    (IPKind.ZERO, "zero"), (IPKind.PREVIOUS, "previous"), (IPKind.NEXT, "next"),
    (IPKind.NEAREST, "nearest"), (IPKind.NEAREST_UP, "nearest-up"),
    (IPKind.LINEAR, "linear"), (IPKind.SLINEAR, "slinear"),
]


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("kind, scipy_kind", ORACLE_KINDS)
def test_agrees_with_scipy_inside_the_points(seed, kind, scipy_kind):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 300))
    times = np.unique(rng.uniform(-1e3, 1e3, n))
    values = rng.normal(0.0, 10.0, times.size)
    queries = np.concatenate([rng.uniform(times[0], times[-1], 500), times])
    c = curve(kind, times.tolist(), values.tolist())
    ours = np.array([c.value(float(q)) for q in queries])
    expected = interp1d(times, values, kind=scipy_kind)(queries)
    np.testing.assert_allclose(ours, expected, rtol=1e-12, atol=1e-12)


# ---- changes ----------------------------------------------------------------------------


def test_update_remove_and_lengths():
    c = curve()
    c.update(3.0, 33.0)
    c.update(2.0, 20.0)
    assert (c.times, c.values) == ([1.0, 2.0, 3.0], [10.0, 20.0, 33.0])
    assert c.remove(2.0) is True and c.remove(2.5) is False
    assert c.times == [1.0, 3.0]
    with pytest.raises(ValueError) as info:
        c.update_many([4.0, 5.0], [1.0])
    assert str(info.value) == LENGTHS and c.size == 2
    with pytest.raises(ValueError) as info:
        BCurve([1.0], [])
    assert str(info.value) == LENGTHS
    with pytest.raises(ValueError, match="NaN"):
        c.update_many([4.0, math.nan], [1.0, 2.0])
    assert c.size == 2


point_lists = st.lists(st.tuples(st.integers(-30, 30).map(float), st.floats(-1e6, 1e6)), max_size=60)


@settings(max_examples=150, deadline=None)
@given(point_lists, point_lists)
def test_update_many_equals_sequential_updates(existing, batch):
    batched, sequential = BCurve(), BCurve()
    for t, v in existing:
        batched.update(t, v)
        sequential.update(t, v)
    batched.update_many([t for t, _ in batch], [v for _, v in batch])
    for t, v in batch:
        sequential.update(t, v)
    assert (batched.times, batched.values) == (sequential.times, sequential.values)


def test_update_many_accepts_numpy_arrays():
    c = BCurve()
    times = np.array([3.0, 1.0, 2.0, 1.0])
    c.update_many(times, np.arange(4.0))
    assert (c.times, c.values) == ([1.0, 2.0, 3.0], [3.0, 2.0, 0.0])


# ---- date curve -------------------------------------------------------------------------


def test_date_curve_values():
    c = date_curve()
    assert c.value(JAN6) == 1.5
    assert c.value(dt.datetime(2024, 1, 6, 12)) == 1.5  # only the date counts
    assert c.times == [JAN1.toordinal(), JAN11.toordinal()] and c.values == [1.0, 2.0]
    assert c.dates == [JAN1, JAN11] and c.size == 2
    assert (c.start_time(), c.end_time()) == (JAN1, JAN11)
    c.update(JAN6, 5.0)
    assert c.remove(JAN11) is True and c.remove(JAN11) is False
    assert c.dates_values() == [(JAN1, 1.0), (JAN6, 5.0)]
    c.set_ip_kind(IPKind.NEXT)
    assert c.value(dt.date(2024, 1, 2)) == 5.0


def test_empty_date_curve():
    c = BDateCurve()
    assert (c.start_time(), c.end_time(), c.dates, c.dates_values()) == (None, None, [], [])
    with pytest.raises(ValueError, match=NOT_ENOUGH):
        c.value(JAN1)


@pytest.mark.parametrize("bounds, expected", [
    ({}, [(JAN1, 1.0), (JAN11, 2.0)]),
    ({"min_date": JAN11}, [(JAN11, 2.0)]),
    ({"max_date": JAN6}, [(JAN1, 1.0)]),
    ({"min_date": JAN1, "max_date": JAN1}, [(JAN1, 1.0)]),
    ({"min_date": JAN11, "max_date": JAN1}, []),
])
def test_dates_values(bounds, expected):
    result = date_curve().dates_values(**bounds)
    assert result == expected
    assert all(type(v) is float for _, v in result)


def test_beginning_of_time_by_ordinal_or_date():
    by_int, by_date = date_curve(), date_curve()
    by_int.set_beginning_of_time(JAN6.toordinal())
    by_date.set_beginning_of_time(JAN6)
    for c in (by_int, by_date):
        assert c.beginning_of_time == JAN6.toordinal() and c.beginning_of_time_as_date == JAN6
        assert math.isnan(c.value(JAN1)) and c.value(JAN11) == 2.0
        c.clear_beginning_of_time()
        assert c.beginning_of_time_as_date is None and c.beginning_of_time == JAN6.toordinal()
    assert BDateCurve().beginning_of_time_as_date is None


def test_date_curve_setters():
    c = BDateCurve([JAN1.toordinal()], [1.0])
    c.set_dates([JAN11, JAN1])  # taken as given, unsorted
    assert c.times == [JAN11.toordinal(), JAN1.toordinal()]
    with pytest.raises(ValueError) as info:
        BDateCurve([1, 2], [1.0])
    assert str(info.value) == LENGTHS


def test_refused_dates_leave_the_curve_unchanged():
    c = date_curve()
    before = (c.times, c.values)
    with pytest.raises(ValueError) as info:
        c.update_many([JAN1, JAN6, JAN11], [1.0, 2.0])
    assert str(info.value) == DATE_LENGTHS
    with pytest.raises(TypeError):
        c.update_many([JAN6, "2024-01-07"], [1.0, 2.0])  # the first date is not applied either
    with pytest.raises(TypeError):
        c.set_dates([JAN6, 3])
    with pytest.raises(TypeError):
        c.value(738000)
    assert (c.times, c.values) == before


def test_ordinal_outside_dates_raises_python_value_error():
    c = BDateCurve([0], [1.0])
    with pytest.raises(ValueError):
        c.dates
    with pytest.raises(ValueError):
        c.start_time()


def test_arrays_of_different_lengths_are_refused_until_matched():
    c = date_curve()
    c.set_times([JAN1.toordinal(), JAN6.toordinal(), JAN11.toordinal()])
    message = "CurveTemplate: the curve has 3 times but 2 values; set both to the same length first"
    for call in (lambda: c.value(JAN11), lambda: c.update(JAN11, 1.0), lambda: c.remove(JAN11),
                 lambda: c.update_many([JAN11], [1.0]), lambda: c.dates_values()):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    c.set_values([1.0, 5.0, 2.0])
    assert c.value(JAN11) == 2.0
