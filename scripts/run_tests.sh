#!/usr/bin/env bash
# Runs the GoogleTest suite, builds the test-only extension module against the installed
# CMake package, then runs pytest. Called by `make test` after the build.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
started=$SECONDS
phase() { echo "== $1 (at $((SECONDS - started)) s)"; }

source scripts/build_env.sh
builddir=$VORN_BUILD_DIR
if [ -x "$builddir/vorn_cpp_tests" ]; then
  phase "C++ tests"
  "$builddir/vorn_cpp_tests" --gtest_brief=1
fi

phase "test-only extension module"
scripts/build_test_ext.sh

phase "Python tests"
export VORN_TEST_EXT_DIR="$PWD/build/native_ext"
set +e
$PY -m pytest "$@"
rc=$?
set -e
phase "done"
[ $rc -eq 5 ] && { echo "no tests collected"; exit 1; }
exit $rc
