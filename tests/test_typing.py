"""Types: the stub of the extension module matches the module, and the package and the examples
type-check with it."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parents[1]


def mypy(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, capture_output=True, text=True, timeout=600)


@pytest.mark.slow
def test_the_stub_is_installed_and_matches_the_module():
    module_dir = Path(importlib.util.find_spec("pyvorn_kernel").origin).parent
    assert (module_dir / "pyvorn_kernel.pyi").is_file()
    assert (module_dir / "pyvorn_kernel-stubs" / "__init__.pyi").is_file()
    assert (Path(importlib.util.find_spec("vorn").origin).parent / "py.typed").is_file()
    done = mypy("mypy.stubtest", "pyvorn_kernel", "--allowlist", "tests/stubtest-allowlist.txt")
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.slow
def test_package_and_examples_type_check(tmp_path):
    done = mypy("mypy", "--cache-dir", "build/mypy-cache", "python/vorn", "examples")
    assert done.returncode == 0, done.stdout + done.stderr
    wrong = tmp_path / "wrong.py"  # the stub is really read: kernel results have types
    wrong.write_text("import pyvorn_kernel as k\n"
                     "text: str = k.BCurve([0.0, 1.0], [0.0, 1.0]).value(0.5)\n"
                     "k.BTraitableProcessor.create(1, -1, -1, False)\n")
    done = mypy("mypy", "--cache-dir", "build/mypy-cache", str(wrong))
    assert done.returncode == 1
    assert 'Incompatible types in assignment (expression has type "float", variable has type "str")' in done.stdout
    assert 'Missing positional argument "use_default_cache" in call to "create"' in done.stdout, done.stdout


@pytest.mark.slow
def test_type_checkers_see_the_constructor_and_the_results(tmp_path):
    source = tmp_path / "user.py"
    source.write_text(
        "from vorn import ID, RC, Traitable, trait\n"
        "class Person(Traitable):\n"
        "    first: str = trait(ID)\n"
        "    age: int = 0\n"
        "ok = Person(first='Ann', age=3)\n"
        "Person(first=1)\n"
        "Person(frist='a')\n"
        "loaded = Person.load('Ann')\n"
        "reveal_type(loaded)\n"
        "rc: RC = ok.verify()\n")
    done = mypy("mypy", "--cache-dir", str(tmp_path / "cache"), "--strict", str(source))
    out = "\n".join(line for line in done.stdout.splitlines() if line.startswith(str(source)))
    assert 'Argument "first" to "Person" has incompatible type "int"; expected "str"' in out, out
    assert 'Unexpected keyword argument "frist" for "Person"' in out, out
    assert 'Revealed type is "user.Person | None"' in out, out
    assert out.count("error:") == 2, out
