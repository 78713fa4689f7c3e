"""Curves used by another native module through the installed headers and library."""

from __future__ import annotations

import datetime as dt

import pytest

from pyvorn_kernel import BDateCurve, IPKind

ext = pytest.importorskip("vorn_test_ext")

JAN1 = dt.date(2024, 1, 1)
JAN11 = dt.date(2024, 1, 11)


def test_date_curve_built_natively():
    assert ext.date_curve_value([JAN11, JAN1], [2.0, 1.0], dt.date(2024, 1, 6)) == 1.5
    with pytest.raises(ValueError, match="BDateCurve: dates and values must have the same length"):
        ext.date_curve_value([JAN1], [1.0, 2.0], JAN1)
    with pytest.raises(TypeError):
        ext.date_curve_value([JAN1, JAN11], [1.0, 2.0], "2024-01-06")


def test_double_curve_built_natively():
    assert ext.linear_value([0.0, 4.0], [0.0, 1.0], 1.0) == 0.25
    with pytest.raises(ValueError, match="CurveTemplate: not enough data points for interpolation"):
        ext.linear_value([0.0], [1.0], 1.0)


def test_python_made_curve_read_natively():
    c = BDateCurve()
    c.update_many([JAN1, JAN11], [1.0, 2.0])
    c.set_ip_kind(IPKind.PREVIOUS)
    assert ext.curve_value_at_ordinal(c, JAN11.toordinal() - 1) == 1.0
    assert ext.curve_value_at_ordinal(c, JAN11.toordinal()) == 2.0
