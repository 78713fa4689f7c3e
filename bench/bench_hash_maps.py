"""Hash-map choice of the kernel's tables: std::unordered_map against abseil's flat_hash_map.

Compiles bench/hash_maps/hash_maps.cpp (both maps measured in one process) and runs it.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from harness import progress

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def main() -> None:
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None or shutil.which("pkg-config") is None:
        print("hash maps: skipped (no C++ compiler or pkg-config)")
        return
    flags = subprocess.run(
        ["pkg-config", "--cflags", "--libs", "absl_flat_hash_map", "absl_hash"],
        capture_output=True, text=True, check=False,
    )
    if flags.returncode != 0:
        print("hash maps: skipped (abseil not installed)")
        return
    out_dir = os.path.join(ROOT, "build", "bench")
    os.makedirs(out_dir, exist_ok=True)
    binary = os.path.join(out_dir, "hash_maps")
    progress("compiling the hash-map benchmark")
    source = os.path.join(HERE, "hash_maps", "hash_maps.cpp")
    subprocess.run([compiler, "-O2", "-std=c++20", source, *flags.stdout.split(), "-o", binary], check=True)
    progress("running it")
    subprocess.run([binary], check=True)


if __name__ == "__main__":
    main()
