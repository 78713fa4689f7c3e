#!/usr/bin/env bash
# Builds the library and the module in build/dev (incremental) and installs them into .venv with
# their debug information (stack traces name files and lines).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_env.sh
echo "build: compiling vorn_kernel and pyvorn_kernel in $VORN_BUILD_DIR (incremental)"
.venv/bin/python -m pip install "${VORN_PIP_OPTS[@]}" -Cinstall.strip=false .
