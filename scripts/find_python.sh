#!/usr/bin/env bash
# Prints the path of a Python 3.13 interpreter that has its development headers.
set -euo pipefail
candidates=()
[ -n "${PYTHON313:-}" ] && candidates+=("$PYTHON313")
command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
for d in "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
  [ -x "$d" ] && candidates+=("$d")
done
command -v python3 >/dev/null 2>&1 && candidates+=("$(command -v python3)")
for c in "${candidates[@]}"; do
  if "$c" - <<'PY' >/dev/null 2>&1
import sys, sysconfig, os
ok = sys.version_info[:2] == (3, 13) and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)
PY
  then
    # resolve pyenv shims to the real interpreter
    "$c" -c 'import sys; print(sys.executable)'
    exit 0
  fi
done
echo "no Python 3.13 with development headers found (set PYTHON313=/path/to/python3.13)" >&2
exit 1
