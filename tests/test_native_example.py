"""examples/native, the README's example of another extension module on the kernel: it builds
against the installed CMake package and works on a BDateCurve made in Python."""

from __future__ import annotations

import datetime as dt
import importlib
import math
import re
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
PACKAGE = Path(sysconfig.get_paths()["platlib"]) / "vorn_kernel"


@pytest.fixture(scope="module")
def ext():
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    import pybind11
    configure = ["cmake", "-S", str(ROOT / "examples" / "native"), "-B", str(BUILD),
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DCMAKE_PREFIX_PATH={PACKAGE}",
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


def public_include(line: str) -> bool:
    """True for an include the installed headers may have: their own, pybind11's public headers,
    and the standard library's."""
    m = re.match(r'\s*#\s*include\s*[<"]([^>"]+)[>"]', line)
    if m is None:
        return True
    name = m.group(1)
    if name.startswith("pybind11/"):
        return not name.startswith("pybind11/detail/")
    return name.startswith("vorn/") or re.fullmatch(r"[a-z_]+", name) is not None


def test_the_installed_interface_names_no_library_the_kernel_is_built_with(ext):
    """A module on the kernel builds with pybind11 and Python alone: the headers include nothing of
    abseil, fmt or libdw, the CMake package asks for none of them, and the example links none."""
    headers = sorted((PACKAGE / "include").rglob("*.hpp"))
    assert headers, "no headers installed"
    foreign = [f"{h.name}: {line.strip()}" for h in headers for line in h.read_text().splitlines()
               if not public_include(line)]
    assert not foreign
    # What the package asks of a module that links it (the kernel's own runtime dependencies are
    # listed apart, as IMPORTED_LINK_DEPENDENT_LIBRARIES, and found through its RPATH).
    asked = [line.strip() for f in sorted((PACKAGE / "lib" / "cmake").rglob("*.cmake"))
             for line in f.read_text().splitlines() if re.search(r"INTERFACE_|find_dependency|find_package", line)]
    assert asked and not [line for line in asked if re.search(r"absl|fmt|\bdw\b", line)], asked
    (module,) = BUILD.glob("vorn_native_example*.so")
    needed = subprocess.run(["readelf", "-d", str(module)], capture_output=True, text=True, check=True).stdout
    assert not re.search(r"NEEDED.*(absl|fmt|libdw)", needed), needed
