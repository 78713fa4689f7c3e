#!/usr/bin/env bash
# Runs every benchmark under bench/ in turn. Each prints its figures as ratios against a
# baseline measured in the same process.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
scripts/build_test_ext.sh
# Contenders and charting of the attribute benchmark live only in the bench environment
# (reaktiv is in requirements-dev.txt as well).
if ! $PY -c 'import traits, atom, matplotlib, reaktiv' 2>/dev/null; then
  echo "bench: installing traits, atom, reaktiv and matplotlib"
  $PY -m pip install -q traits atom matplotlib 'reaktiv>=0.24'
fi
# Single-threaded workloads: idle BLAS worker threads (numpy) would spin on the other core.
export OPENBLAS_NUM_THREADS=1
export VORN_TEST_EXT_DIR="$PWD/build/native_ext"
benches=(bench/bench_*.py)
started=$SECONDS
i=0
for b in "${benches[@]}"; do
  i=$((i + 1))
  echo "== [$i/${#benches[@]}] $b (at $((SECONDS - started)) s)"
  t0=$SECONDS
  $PY "$b"
  echo "== [$i/${#benches[@]}] $b done in $((SECONDS - t0)) s"
done
echo "== all ${#benches[@]} benchmarks done in $((SECONDS - started)) s"
