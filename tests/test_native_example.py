"""examples/native, the README's example of another extension module on the kernel: it builds
against the installed CMake package and works on a BDateCurve made in Python."""

from __future__ import annotations

import datetime as dt
import importlib
import math
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from pyvorn_kernel import BDateCurve

pytestmark = pytest.mark.slow  # builds an extension module with CMake

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "native-example"


@pytest.fixture(scope="module")
def ext():
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    import pybind11
    prefix = Path(sysconfig.get_paths()["platlib"]) / "vorn_kernel"
    configure = ["cmake", "-S", str(ROOT / "examples" / "native"), "-B", str(BUILD),
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DCMAKE_PREFIX_PATH={prefix}",
                 f"-Dpybind11_DIR={pybind11.get_cmake_dir()}", f"-DPython_EXECUTABLE={sys.executable}"]
    for command in (configure, ["cmake", "--build", str(BUILD), "-j2"]):
        done = subprocess.run(command, capture_output=True, text=True, timeout=900)
        assert done.returncode == 0, done.stdout + done.stderr
    sys.path.insert(0, str(BUILD))
    try:
        return importlib.import_module("vorn_native_example")
    finally:
        sys.path.remove(str(BUILD))


def test_present_value_on_a_curve_made_in_python(ext):
    rates = BDateCurve()
    rates.update_many([dt.date(2025, 1, 1), dt.date(2027, 1, 1)], [0.02, 0.04])
    as_of = dt.date(2025, 1, 1)
    flows = [(dt.date(2024, 6, 1), 50.0), (dt.date(2026, 1, 1), 5.0), (dt.date(2027, 1, 1), 105.0)]
    expected = sum(a * math.exp(-rates.value(d) * (d - as_of).days / 365.0) for d, a in flows if d > as_of)
    got = ext.present_value(rates, as_of.toordinal(), [d.toordinal() for d, _ in flows], [a for _, a in flows])
    assert got == pytest.approx(expected, rel=1e-12)
    with pytest.raises(ValueError, match="days and amounts differ in length"):
        ext.present_value(rates, as_of.toordinal(), [1, 2], [1.0])
    with pytest.raises(TypeError):  # only the kernel's curve is accepted
        ext.present_value([0.02], as_of.toordinal(), [], [])
