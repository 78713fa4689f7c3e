"""BCurve and BDateCurve from Python: registration, values against scipy, errors, date handling."""

from __future__ import annotations

import copy
import datetime as dt
import math
import pickle
import re
import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.interpolate import interp1d

import pyvorn_kernel as k
import vorn
from pyvorn_kernel import BCurve, BDateCurve, Extrap, IPKind
from vorn.traitable import ID, trait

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


# ---- times out of order ------------------------------------------------------------------

def not_ascending(i, ti, prev):
    return f"CurveTemplate: times must be strictly ascending; times[{i}] = {ti} does not follow times[{i - 1}] = {prev}"


J1, J6, J11 = JAN1.toordinal(), JAN6.toordinal(), JAN11.toordinal()


# Lookups bisect the times, so times out of order gave wrong values without an error
# (BCurve([3, 1, 2], [30, 10, 50]).value(1.5) was 15.0). Every way in refuses them and leaves
# the curve as it was.
@pytest.mark.parametrize("make, message", [
    (lambda c: BCurve([3.0, 1.0, 2.0], [30.0, 10.0, 50.0]), not_ascending(1, 1, 3)),
    (lambda c: BCurve([0.0, 1.0, 1.0], [1.0, 2.0, 3.0]), not_ascending(2, 1, 1)),
    (lambda c: BCurve([0.0, math.nan], [1.0, 2.0]), "CurveTemplate: time must not be NaN"),
    (lambda c: BDateCurve([J11, J1], [2.0, 1.0]), not_ascending(1, J1, J11)),
    (lambda c: c.set_times([J1, J11, J6]), not_ascending(2, J6, J11)),
    (lambda c: c.set_times([J1, J1]), not_ascending(1, J1, J1)),
    (lambda c: c.set_dates([JAN11, JAN1]), not_ascending(1, J1, J11)),
    (lambda c: c.set_dates([JAN1, dt.datetime(2024, 1, 1, 12)]), not_ascending(1, J1, J1)),
])
def test_times_out_of_order_are_refused(make, message):
    c = date_curve()
    with pytest.raises(ValueError) as info:
        make(c)
    assert str(info.value) == message
    assert (c.times, c.values, c.value(JAN6)) == ([J1, J11], [1.0, 2.0], 1.5)


def test_ascending_times_are_taken_as_before():
    assert BCurve([1.0, 2.0, 3.0], [10.0, 50.0, 30.0]).value(1.5) == 30.0
    c = date_curve()
    c.set_times([J1, J6, J11])  # lengths may differ for a moment
    c.set_values([1.0, 5.0, 2.0])
    assert c.value(dt.date(2024, 1, 4)) == pytest.approx(3.4)
    assert BCurve([-1e300, 0.0, math.inf], [1.0, 2.0, 3.0]).size == 3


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
    c.set_dates([JAN1, JAN11])
    assert c.times == [JAN1.toordinal(), JAN11.toordinal()]
    with pytest.raises(ValueError) as info:
        BDateCurve([2, 1], [1.0])  # the length check comes first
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


# ---- pickling, copying, saving ----------------------------------------------------------


def float_curve():
    c = BCurve([0.5, 1.0, 3.0], [1.0, -2.5, 1e-300])
    c.set_ip_kind(IPKind.NEAREST_UP)
    c.set_flat(-7.0, math.inf)
    c.set_linear()  # the flat values stay stored
    c.set_beginning_of_time(0.25)
    return c


def dated_curve():
    c = date_curve()
    c.set_ip_kind(IPKind.PREVIOUS)
    c.set_flat(1.5, math.nan)
    c.set_beginning_of_time(JAN6)
    c.clear_beginning_of_time()  # the stored ordinal stays
    return c


def uneven_curve():
    c = date_curve()
    c.set_times([J1, J6, J11])  # three times, two values: restored as it is
    return c


CURVES = {"float": float_curve, "date": dated_curve, "uneven": uneven_curve,
          "empty": BCurve, "empty date": BDateCurve}


def same_state(a, b):
    """Every member of both curves equal (NaN equal to NaN), and both of one exact class."""
    return type(a) is type(b) and repr(a.__getstate__()) == repr(b.__getstate__())


COPIES = {
    **{f"pickle {p}": (lambda c, p=p: pickle.loads(pickle.dumps(c, protocol=p)))
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy, "deepcopy": copy.deepcopy,
    "deepcopy in a list": lambda c: copy.deepcopy([c, c])[1],
}


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", CURVES)
def test_copies_are_exact_and_independent(name, how):
    original = CURVES[name]()
    made = COPIES[how](original)
    assert made is not original and same_state(made, original)
    if name in ("float", "date"):
        probes = [0.0, 0.3, 0.75, 2.0, 5.0] if name == "float" else [JAN1, JAN6, JAN11, dt.date(2030, 1, 1)]
        assert repr([made.value(p) for p in probes]) == repr([original.value(p) for p in probes])
        made.update(probes[1], 42.0)
        assert made.size == original.size + 1  # changing the copy leaves the original alone


def test_deepcopy_keeps_one_copy_per_curve():
    c = float_curve()
    a, b = copy.deepcopy([c, c])
    assert a is b and a is not c


@pytest.mark.parametrize("cls, state, message", [
    (BCurve, (2, [], [], 2, 0, 0.0, 0.0, False, 0.0), "cannot restore"),
    (BCurve, (1, [], []), "cannot restore"),
    (BCurve, (1, [2.0, 1.0], [1.0, 2.0], 2, 0, 0.0, 0.0, False, 0.0), "strictly ascending"),
    (BCurve, (1, [1.0], [1.0], 12, 0, 0.0, 0.0, False, 0.0), "unknown interpolation kind 12"),
    (BDateCurve, (1, [1], [1.0], 2, 5, 0.0, 0.0, False, 0), "unknown extrapolation 5"),
    (BDateCurve, (1, [1.5], [1.0], 2, 0, 0.0, 0.0, False, 0), "values of other types"),
    (BCurve, (1, [1.0], [1.0], 2, 0, 0.0, 0.0, False, "t"), "values of other types"),
])
def test_tampered_states_are_refused(cls, state, message):
    make, args, _ = cls().__reduce_ex__(2)
    with pytest.raises((ValueError, TypeError), match=message):
        make(*args).__setstate__(state)


class Rates(vorn.Traitable):
    name: str = trait(ID)
    curve = trait()
    dated = trait()


@pytest.fixture
def sqlite_store(tmp_path):
    made = vorn.SQLiteStore(tmp_path / "curves.db")
    previous = vorn.set_default_store(made)
    try:
        yield made
    finally:
        vorn.set_default_store(previous)
        made.close()


def test_object_holding_curves_saves_and_loads(sqlite_store):
    with k.BTraitableProcessor.create_root():
        r = Rates(name="EUR")
        r.curve, r.dated = float_curve(), dated_curve()
        assert r.save()
    with k.BTraitableProcessor.create_root():
        again = Rates.load("EUR")
        assert same_state(again.curve, float_curve()) and same_state(again.dated, dated_curve())
        assert again.curve.value(2.0) == float_curve().value(2.0)


# ---- lookups over arrays ----------------------------------------------------------------


def scalar_results(c, points):
    """One scalar call per point: (value, None) or (None, (error type, message))."""
    out = []
    for p in points:
        try:
            out.append((c.value(p), None))
        except (ValueError, TypeError) as e:
            out.append((None, (type(e), str(e))))
    return out


def check_array_matches_scalars(c, array, points):
    """value(array) equals the scalar calls, NaN for NaN; or raises the first scalar error."""
    expected = scalar_results(c, points)
    errors = [err for _, err in expected if err is not None]
    if errors:
        with pytest.raises(errors[0][0]) as info:
            c.value(array)
        assert str(info.value) == errors[0][1]
        return
    result = c.value(array)
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == array.shape
    np.testing.assert_array_equal(result.ravel(), np.array([v for v, _ in expected]))


IMPLEMENTED = [IPKind.NO_INTERP, IPKind.ZERO, IPKind.LINEAR, IPKind.NEAREST, IPKind.NEAREST_UP,
               IPKind.PREVIOUS, IPKind.NEXT, IPKind.SLINEAR]

curve_times = st.lists(st.floats(-1e3, 1e3, allow_nan=False), max_size=12, unique=True).map(sorted)
query_times = st.floats(-2e3, 2e3, allow_nan=False) | st.sampled_from([math.nan, math.inf, -math.inf, -0.0])


@settings(max_examples=300, deadline=None)
@given(times=curve_times, kind=st.sampled_from(IMPLEMENTED + [IPKind.QUADRATIC]), flat=st.booleans(),
       bot=st.none() | st.floats(-1e3, 1e3), extra=st.lists(query_times, max_size=20), data=st.data())
def test_array_lookup_equals_scalar_lookups(times, kind, flat, bot, extra, data):
    values = data.draw(st.lists(st.floats(-1e6, 1e6), min_size=len(times), max_size=len(times)))
    c = curve(kind, times, values)
    if flat:
        c.set_flat(-1.0, 1.0)
    if bot is not None:
        c.set_beginning_of_time(bot)
    points = data.draw(st.permutations(times + extra))  # stored times, between, outside, NaN, inf
    check_array_matches_scalars(c, np.array(points, dtype=np.float64), points)


def as_floats(a):
    return [float(x) for x in a.ravel()]


strided = np.arange(-2.0, 6.0, 0.25)[::3]
fortran = np.asfortranarray(np.arange(12.0).reshape(3, 4) / 2 - 1)


# Any real dtype, byte order, layout and shape: the results of the scalar calls on float(x).
@pytest.mark.parametrize("array", [
    np.array([0.0, 1.0, 2.0, 3.0, 4.0]), np.array([0, 1, 2, 5], dtype=np.int64),
    np.array([1, 2, 250], dtype=np.uint8), np.array([0.5, 2.5], dtype=np.float32),
    np.array([True, False]), np.array([1.5, 3.0], dtype=">f8"), strided, fortran,
    fortran.T[::2, ::-1], np.array(2.0), np.empty((0, 3)), np.array([2.0, 9.0], dtype=np.longdouble),
], ids=lambda a: f"{a.dtype}{a.shape}")
def test_arrays_of_any_real_dtype_and_layout(array):
    check_array_matches_scalars(curve(), array, as_floats(array))
    check_array_matches_scalars(curve(IPKind.NEAREST), array, as_floats(array))


@pytest.mark.parametrize("array, message", [
    (np.array([1 + 2j]), "must hold real numbers, not complex128"),
    (np.array(["1.0"]), "must hold real numbers, not <U3"),
    (np.array([1.0, 2.0], dtype=object), "must hold real numbers, not object"),
    (np.array(["2024-01-01"], dtype="datetime64[D]"), "must hold real numbers, not datetime64[D]"),
])
def test_arrays_of_other_dtypes_raise_type_error(array, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        curve().value(array)
    with pytest.raises(TypeError):
        curve().value([1.0, 2.0])  # a list is no array: refused, as before


def test_array_lookup_raises_the_scalar_errors():
    uneven = date_curve()
    uneven.set_times([J1, J6, J11])
    with pytest.raises(ValueError, match="3 times but 2 values"):
        uneven.value(np.array([], dtype="datetime64[D]"))
    with pytest.raises(ValueError) as info:
        curve(IPKind.CUBIC, (1.0, 2.0, 3.0, 4.0), (1.0, 2.0, 3.0, 4.0)).value(np.array([0.0, 2.5]))
    assert str(info.value) == NOT_IMPLEMENTED


def date_points(draw_dates):
    return [dt.date.fromordinal(o) for o in draw_dates]


@settings(max_examples=200, deadline=None)
@given(times=st.lists(st.integers(J1 - 40, J1 + 40), max_size=8, unique=True).map(sorted),
       kind=st.sampled_from(IMPLEMENTED), flat=st.booleans(),
       queries=st.lists(st.integers(J1 - 80, J1 + 80), max_size=20), data=st.data())
def test_date_array_lookup_equals_scalar_lookups(times, kind, flat, queries, data):
    values = data.draw(st.lists(st.floats(-1e6, 1e6), min_size=len(times), max_size=len(times)))
    c = BDateCurve(times, values)
    c.set_ip_kind(kind)
    if flat:
        c.set_flat(-1.0, 1.0)
    if data.draw(st.booleans()):
        c.set_beginning_of_time(J1)
    dates = [dt.date.fromordinal(o) for o in times + queries]
    check_array_matches_scalars(c, np.array(dates, dtype="datetime64[D]"), dates)
    mixed = [d if i % 2 else dt.datetime.combine(d, dt.time(23, 59)) for i, d in enumerate(dates)]
    check_array_matches_scalars(c, np.array(mixed + [None], dtype=object)[:-1], mixed)


@pytest.mark.parametrize("array", [
    np.array(["2024-01-06", "2024-01-01T23:59:59", "2023-12-31"], dtype="datetime64[s]"),
    np.array(["2024-01-06T12", "2024-01-11"], dtype="datetime64[ns]"),
    np.array(["2024-01", "2024-02"], dtype="datetime64[M]"),
    np.array(["2024-01-06", "2024-01-08"], dtype="datetime64[D]")[::-1],
    np.array(["2024-01-06", "2024-01-08", "2024-01-10", "2024-01-11"], dtype="datetime64[D]").reshape(2, 2).T,
], ids=lambda a: f"{a.dtype}{a.shape}")
def test_datetime64_counts_by_the_day(array):
    # numpy floors to the day as date() of a datetime does
    dates = [x.astype("datetime64[D]").item() for x in array.ravel()]
    check_array_matches_scalars(date_curve(), array, dates)


def test_date_arrays_nat_and_refusals():
    c = date_curve()
    result = c.value(np.array(["2024-01-06", "NaT"], dtype="datetime64[D]"))
    assert result[0] == 1.5 and math.isnan(result[1])
    with pytest.raises(ValueError, match="element 1 of the datetime64 array lies outside the years 1 to 9999"):
        c.value(np.array(["2024-01-06", "10000-01-01"], dtype="datetime64[D]"))
    with pytest.raises(ValueError, match="element 0"):
        c.value(np.array(["-0001-12-31"], dtype="datetime64[D]"))
    with pytest.raises(ValueError, match="element 0"):  # far beyond any date: no overflow
        c.value(np.array([2**63 - 1, -(2**63) + 1]).view("datetime64[D]"))
    for array in (np.array([J1, J6]), np.array([1.5])):
        with pytest.raises(TypeError, match="must be datetime64 or hold date objects"):
            c.value(array)
    with pytest.raises(TypeError) as info:
        c.value(np.array([JAN6, "2024-01-07"], dtype=object))
    with pytest.raises(TypeError) as scalar:
        c.value("2024-01-07")
    assert str(info.value) == str(scalar.value)  # the error of date.toordinal, as a scalar call gives


@settings(max_examples=300, deadline=None)
@given(st.lists(st.dates() | st.datetimes(), min_size=1, max_size=30))
def test_dates_of_every_year_convert_like_toordinal(dates):
    ordinals = sorted({d.toordinal() for d in dates})
    c = BDateCurve(ordinals, [float(o) for o in ordinals])
    c.set_ip_kind(IPKind.NO_INTERP)  # the stored ordinal of a date whose ordinal is right, else NaN
    expected = [float(d.toordinal()) for d in dates]
    assert [c.value(d) for d in dates] == expected
    np.testing.assert_array_equal(c.value(np.array(dates + [None], dtype=object)[:-1]), expected)
    days = np.array([d.date() if isinstance(d, dt.datetime) else d for d in dates], dtype="datetime64[D]")
    np.testing.assert_array_equal(c.value(days), expected)


class DateSub(dt.date):
    def toordinal(self):  # not consulted: curves read the date itself
        return 0


def test_date_subclasses_count_by_their_date():
    c = date_curve()
    d = DateSub(2024, 1, 6)
    assert c.value(d) == c.value(np.array([d], dtype=object))[0] == 1.5


def test_large_lookup_sees_one_curve_while_another_thread_changes_it():
    """Large arrays are looked up without the interpreter lock, on a snapshot of the curve: a
    thread changing the curve meanwhile changes a whole result or none of it."""
    c = BCurve([0.0, 1.0, 2.0], [0.0, 0.0, 0.0])
    queries = np.linspace(0.0, 2.0, 200_000)
    tent = BCurve([0.0, 1.0, 2.0], [0.0, 1.0, 0.0]).value(queries)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            for v in (1.0, 0.0):
                c.update(1.0, v)

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        for _ in range(40):
            result = c.value(queries)
            assert not result.any() or np.array_equal(result, tent)
    finally:
        stop.set()
        flipper.join()
