#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: Debian packages,
# a .venv on Python 3.13 and the Python packages of requirements-dev.txt.
# Safe to run again: it only does what is not done yet.
set -euo pipefail
cd "$(dirname "$0")/.."

# chromium: the live page's browser tests (headless, driven by Playwright); postgresql: the server
# programs (initdb, pg_ctl under /usr/lib/postgresql/*/bin) the store tests start a throwaway server with.
# clang-format: `make format` (no test needs it).
APT_PACKAGES=(g++ cmake make libbackward-cpp-dev libdw-dev libfmt-dev libgtest-dev libabsl-dev graphviz
  chromium fonts-dejavu-core postgresql clang-format)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

PY=$(scripts/find_python.sh)
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
  echo "setup: creating .venv with $PY"
  rm -rf .venv
  "$PY" -m venv .venv
fi

stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  echo "setup: installing Python packages"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
