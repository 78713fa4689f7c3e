# make test  — install what is missing, build, run every test (C++ and Python)
# make demo  — install what is missing, build, run the example tour
# make bench — benchmarks (ratios against baselines measured in the same process)
# make sanitize — the test suite on an AddressSanitizer + UBSan build
# make wheel — a manylinux wheel in dist/ (stripped; debug information kept in dist/debug)
SHELL := /bin/bash
PY := .venv/bin/python

.PHONY: setup build wheel test demo bench sanitize clean

setup:
	@scripts/setup.sh

build: setup
	@scripts/build.sh

wheel: build
	@scripts/build_wheel.sh

test: build
	@scripts/run_tests.sh

demo: build
	@$(PY) examples/demo.py

bench: build
	@scripts/run_bench.sh

sanitize:
	@scripts/sanitize.sh

clean:
	rm -rf build dist
