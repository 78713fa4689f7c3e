#!/usr/bin/env bash
# Builds the test-only extension module (tests/native_ext) against the installed vorn_kernel
# CMake package, as another extension module would. Output: build/native_ext.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
prefix=$($PY -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')/vorn_kernel
pybind_dir=$($PY -c 'import pybind11; print(pybind11.get_cmake_dir())')
cmake -S tests/native_ext -B build/native_ext -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefix" -Dpybind11_DIR="$pybind_dir" \
  -DPython_EXECUTABLE="$(realpath $PY)" -DVORN_WERROR=ON >/dev/null
cmake --build build/native_ext -j2 >/dev/null
