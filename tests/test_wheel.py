"""The distributed wheel and sdist: what a user installs must work without this repository.

The wheel is packed by scripts/build_wheel.sh (what `make wheel` runs) from make's own build
directory, so the fixture costs no compile after `make build`. It is installed into a fresh venv
and run under a restricted view of the shared libraries: an rtld-audit module
(tests/wheel/loader_view.c) lets the dynamic loader open only files under the fresh venv, the
interpreter's own installation and the downstream module's build directory, plus the system
libraries that every manylinux system has and those the bare interpreter itself loads. The
build tree, .venv and the Debian -dev libraries the kernel is built against (fmt, absl, libdw,
...) are hidden as if they were not installed, so a wheel that still needed one of them fails to
import.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import textwrap
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
LIMIT = 5 * 1024 * 1024

pytestmark = [
    pytest.mark.slow,
    # The wheel is the release build; the sanitizer run checks the same code on its own build.
    pytest.mark.skipif(bool(os.environ.get("VORN_SANITIZED")), reason="the normal run tests the wheel"),
]

# The libraries every manylinux system provides (the manylinux policies' base set, without the
# X11/GL ones nothing here needs).
BASE_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0", "libutil.so.1",
    "libresolv.so.2", "libnsl.so.1", "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2",
    "libz.so.1",
}
# The Debian libraries the kernel is built against; none may be visible to the installed wheel.
BUILD_LIBRARIES = re.compile(r"^lib(fmt|absl_|dw[.-]|elf[.-]|backtrace|gtest)")


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=1500, **kwargs)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return done


@pytest.fixture(scope="module")
def wheel() -> Path:
    run(["scripts/build_wheel.sh"], cwd=ROOT)
    (built,) = (ROOT / "dist").glob("vorn-*.whl")
    return built


def elf_files(names):
    return [n for n in names if re.search(r"\.so(\.[0-9.]+)?$", n)]


def test_wheel_holds_one_stripped_kernel_and_only_what_it_needs(wheel):
    from elftools.elf.elffile import ELFFile

    assert wheel.stat().st_size <= LIMIT, f"{wheel.name}: {wheel.stat().st_size} bytes"
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        kernels = [n for n in names if Path(n).name.startswith("libvorn_kernel")]
        assert kernels == ["vorn_kernel/lib/libvorn_kernel.so"]
        provided, needed = set(), {}
        for name in elf_files(names):
            with z.open(name) as f:
                elf = ELFFile(f)
                assert elf.get_section_by_name(".debug_info") is None, f"{name} keeps debug information"
                dynamic = elf.get_section_by_name(".dynamic")
                for tag in dynamic.iter_tags():
                    if tag.entry.d_tag == "DT_SONAME":
                        provided.add(tag.soname)
                    elif tag.entry.d_tag == "DT_NEEDED":
                        needed.setdefault(tag.needed, name)
            provided.add(Path(name).name)
    missing = {lib: by for lib, by in needed.items() if lib not in provided | BASE_LIBRARIES}
    assert not missing, f"needed but neither bundled nor part of every system: {missing}"
    # Bundled libraries carry new names, so they never clash with the system's copies that other
    # extension modules load.
    bundled = [n for n in names if n.startswith("vorn.libs/") and not n.endswith("/")]
    assert bundled and all(re.search(r"-[0-9a-f]{8}\.", n) for n in bundled), bundled


def test_platform_tag_is_manylinux_as_auditwheel_agrees(wheel):
    tag = re.fullmatch(r"vorn-.+-cp313-cp313-(manylinux_(\d+)_(\d+)_x86_64)\.whl", wheel.name)
    assert tag, wheel.name
    glibc = tuple(int(x) for x in os.confstr("CS_GNU_LIBC_VERSION").split()[1].split(".")[:2])
    assert (int(tag[2]), int(tag[3])) <= glibc
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}:{os.environ['PATH']}")
    shown = run([sys.executable, "-m", "auditwheel", "show", str(wheel)], env=env).stdout
    assert f'consistent with the following platform tag: "{tag[1]}"' in " ".join(shown.split())


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory) -> Path:
    """A fresh venv of the base interpreter with the wheel (and its dependencies) installed."""
    home = tmp_path_factory.mktemp("wheel-venv")
    base = getattr(sys, "_base_executable", sys.executable)
    run([base, "-m", "venv", str(home / "venv")])
    run([str(home / "venv/bin/python"), "-m", "pip", "install", "-q", str(wheel)])
    return home / "venv"


def soname(path: str) -> str:
    """The name the loader looks a library up by (the mapped file is often libx.so.8.1.2)."""
    from elftools.elf.elffile import ELFFile

    with open(path, "rb") as f:
        dynamic = ELFFile(f).get_section_by_name(".dynamic")
        names = [t.soname for t in dynamic.iter_tags() if t.entry.d_tag == "DT_SONAME"] if dynamic else []
    return names[0] if names else Path(path).name


@pytest.fixture(scope="module")
def view(venv, tmp_path_factory):
    """Runs Python code in the fresh venv under the restricted library view."""
    work = tmp_path_factory.mktemp("wheel-view")
    audit = work / "loader_view.so"
    run(["cc", "-shared", "-fPIC", "-O2", "-o", str(audit), str(ROOT / "tests/wheel/loader_view.c")])
    python = venv / "bin/python"
    # The interpreter's own system libraries (libffi for ctypes, sqlite for sqlite3, ...) belong to
    # the user's CPython: found by loading its standard modules without the view.
    probe = "import ctypes, sqlite3, hashlib, zlib, lzma, bz2, decimal, uuid, json, numpy\n" \
            "print('\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps') if '.so' in l})))"
    loaded = run([str(python), "-c", probe], cwd=work).stdout.split()
    names = BASE_LIBRARIES | {soname(p) for p in loaded if not p.startswith(str(venv))}
    hidden_too = sorted(n for n in names if BUILD_LIBRARIES.match(n))
    assert not hidden_too, f"the bare interpreter already loads {hidden_too}"
    log = work / "hidden.log"

    def python_in_view(code: str, *extra_dirs: Path) -> subprocess.CompletedProcess:
        log.unlink(missing_ok=True)
        dirs = [venv, Path(sys.base_prefix), *extra_dirs]
        env = {"PATH": "/usr/bin:/bin", "HOME": str(work), "LD_AUDIT": str(audit),
               "VORN_VIEW_DIRS": ":".join(str(Path(d).resolve()) for d in dirs),
               "VORN_VIEW_NAMES": ":".join(sorted(names)), "VORN_VIEW_LOG": str(log),
               "VENV": str(venv)}
        done = subprocess.run([str(python), "-I", "-c", textwrap.dedent(code)], cwd=work, env=env,
                              capture_output=True, text=True, timeout=600)
        hidden = sorted({Path(p).name for p in log.read_text().split()}) if log.exists() else []
        done.hidden = hidden
        return done

    return python_in_view


def test_the_view_hides_the_build_libraries(view):
    # Without this the other tests would prove nothing: fmt is installed on this machine.
    done = view("import ctypes; ctypes.CDLL('libfmt.so.9')")
    assert done.returncode != 0 and "libfmt.so.9" in done.hidden, done.stderr
    run([sys.executable, "-c", "import ctypes; ctypes.CDLL('libfmt.so.9')"])  # outside the view it loads


SMOKE = """
    import datetime as dt, os, sys
    import pyvorn_kernel as k
    import vorn
    from pyvorn_kernel import BDateCurve
    from vorn import ID, RUNTIME, Traitable, trait

    for module in (vorn, k):
        assert module.__file__.startswith(os.environ["VENV"]), module.__file__

    class Market(Traitable):
        name: str = trait(ID)
        rate: float = 0.02
        curve: BDateCurve = trait(RUNTIME)

        def curve_get(self) -> BDateCurve:
            curve = BDateCurve()
            curve.update_many([dt.date(2025, 1, 1), dt.date(2027, 1, 1)], [self.rate, self.rate * 2])
            return curve

    class Bond(Traitable):
        isin: str = trait(ID)
        market = trait()
        notional: float = 100.0
        price: float = trait(RUNTIME)

        def price_get(self) -> float:
            return self.notional * (1 - self.market.curve.value(dt.date(2026, 1, 1)))

    vorn.set_default_store(vorn.SQLiteStore("smoke.db"))
    graph = k.BTraitableProcessor.create(1, -1, -1, False, False)
    with graph:
        market = Market(name="EUR")
        bond = Bond(isin="XS1")
        bond.market = market
        base = bond.price
        assert abs(base - 100 * (1 - 0.03)) < 1e-3, base
        with k.BTraitableProcessor.create(1, -1, -1, False, False):
            market.rate = 0.04
            assert abs(bond.price - 100 * (1 - 0.06)) < 1e-3, bond.price
        assert bond.price == base
        bond.notional = 200.0
        bond.save(1)
    with k.BTraitableProcessor.create_root():
        loaded = Bond.load("XS1")
        assert loaded.notional == 200.0 and loaded.market.rate == 0.02
        assert abs(loaded.price - 200 * (1 - 0.03)) < 1e-3
    print("smoke ok")
"""


def test_installed_wheel_runs_without_the_build_tree_or_build_libraries(view):
    done = view(SMOKE)
    assert done.returncode == 0 and "smoke ok" in done.stdout, \
        f"hidden from the loader: {done.hidden}\n{done.stdout}\n{done.stderr}"


def test_another_module_builds_against_the_installed_wheel(venv, view, tmp_path_factory):
    """examples/native builds against the CMake package inside the installed wheel with nothing
    but pybind11 and Python (the kernel's headers name none of its libraries), and the kernel
    runs on its own bundled copies of them."""
    import pybind11

    build = tmp_path_factory.mktemp("native-example")
    prefix = Path(sysconfig.get_paths(vars={"base": str(venv), "platbase": str(venv)})["platlib"])
    run(["cmake", "-S", str(ROOT / "examples/native"), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
         f"-DCMAKE_PREFIX_PATH={prefix / 'vorn_kernel'}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
         f"-DPython_EXECUTABLE={venv / 'bin/python'}"])
    run(["cmake", "--build", str(build), "-j2"])
    done = view(f"""
        import datetime as dt, os, sys
        import vorn
        from pyvorn_kernel import BDateCurve
        sys.path.insert(0, {str(build)!r})
        import vorn_native_example as ext
        rates = BDateCurve()
        rates.update_many([dt.date(2025, 1, 1), dt.date(2027, 1, 1)], [0.0, 0.0])
        day = dt.date(2026, 1, 1).toordinal()
        assert ext.present_value(rates, day - 1, [day], [100.0]) == 100.0
        with open("/proc/self/maps") as maps:
            files = {{line.split()[-1] for line in maps if "libabsl_hash" in line or "libvorn_kernel" in line}}
        assert len(files) == 2 and all(f.startswith(os.environ["VENV"]) for f in files), files
        print("native ok")
    """, build)
    assert done.returncode == 0 and "native ok" in done.stdout, \
        f"hidden from the loader: {done.hidden}\n{done.stdout}\n{done.stderr}"


def test_sdist_builds_from_a_clean_unpack(tmp_path):
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(tmp_path)], cwd=ROOT)
    (sdist,) = tmp_path.glob("vorn-*.tar.gz")
    with tarfile.open(sdist) as tar:
        members = tar.getnames()
        assert not [m for m in members if re.search(r"/(build|\.venv|dist)/", m)], "build output in the sdist"
        tar.extractall(tmp_path / "src", filter="data")
    (source,) = (tmp_path / "src").iterdir()
    # Unoptimised: this checks that the sources are complete, not the code they make.
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q",
         "-w", str(tmp_path / "out"), f"-Cbuild-dir={tmp_path / 'b'}",
         "-Ccmake.build-type=Debug", "-Ccmake.define.CMAKE_CXX_FLAGS_DEBUG=-O0", str(source)])
    (built,) = (tmp_path / "out").glob("vorn-*.whl")
    run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target", str(tmp_path / "site"), str(built)])
    done = run([sys.executable, "-c", textwrap.dedent("""
        import pyvorn_kernel as k, vorn, sys
        assert k.__file__.startswith(sys.argv[1]) and vorn.__file__.startswith(sys.argv[1])
        from pyvorn_kernel import BCurve
        c = BCurve(); c.update_many([0.0, 2.0], [1.0, 3.0]); print(c.value(1.0))
    """), str(tmp_path / "site")], env=dict(os.environ, PYTHONPATH=str(tmp_path / "site")), cwd=tmp_path)
    assert done.stdout.strip() == "2.0"
