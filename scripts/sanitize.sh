#!/usr/bin/env bash
# Builds the library, the module and the test-only module with AddressSanitizer and UBSan, then
# runs the test suite under them: the normal (uninstrumented) interpreter with the sanitizer
# runtimes preloaded. Any sanitizer report fails the run. Extra arguments go to pytest (test files
# to run a subset, as `make sanitize-ci` does).
set -euo pipefail
started=$SECONDS
cd "$(dirname "$0")/.."
scripts/setup.sh
PY="$PWD/.venv/bin/python"
pybind_dir=$($PY -c 'import pybind11; print(pybind11.get_cmake_dir())')
stage="$PWD/build/sanitize-stage"

echo "== sanitizer build"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON -DVORN_WERROR=ON \
  -Dpybind11_DIR="$pybind_dir" -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/sanitize -j2
cmake --install build/sanitize --prefix "$stage" >/dev/null
cmake -S tests/native_ext -B build/sanitize-ext -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$stage/vorn_kernel" \
  -Dpybind11_DIR="$pybind_dir" -DPython_EXECUTABLE="$PY" -DVORN_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -g" >/dev/null
cmake --build build/sanitize-ext -j2 >/dev/null

echo "== tests under AddressSanitizer and UBSan"
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
log_dir=$(mktemp -d)
export LD_PRELOAD="$asan:$ubsan"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$log_dir/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$log_dir/ubsan"
export PYTHONPATH="$stage:$PWD/python"
export VORN_TEST_EXT_DIR="$PWD/build/sanitize-ext"
export PYTHONMALLOC=malloc
export VORN_SANITIZED=1  # tests that measure memory know it sits in quarantine here
set +e
# Tests that start servers, clusters or browsers exercise Python code outside the kernel: the
# normal run covers them.
$PY -m pytest -p no:cacheprovider -m "not services" "$@"
rc=$?
set -e
unset LD_PRELOAD
echo "sanitizer run: $((SECONDS - started)) s"
if ls "$log_dir"/* >/dev/null 2>&1; then
  echo "sanitizer reports:"
  cat "$log_dir"/*
  exit 1
fi
[ $rc -eq 5 ] && { echo "no tests collected"; exit 1; }
exit $rc
