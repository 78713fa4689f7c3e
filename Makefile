# make test  — install what is missing, build, run every test (C++ and Python)
# make demo  — install what is missing, build, run the example tour
# make bench — benchmarks (ratios against baselines measured in the same process)
# make sanitize — the test suite on an AddressSanitizer + UBSan build
SHELL := /bin/bash
PY := .venv/bin/python
PIP_BUILD := $(PY) -m pip install --no-build-isolation --no-deps -q
CMAKE_OPTS := -Ccmake.define.VORN_WERROR=ON -Ccmake.define.VORN_BUILD_CPP_TESTS=ON

.PHONY: setup build test demo bench sanitize clean

setup:
	@scripts/setup.sh

build: setup
	@echo "build: compiling vorn_kernel and pyvorn_kernel (incremental)"
	@$(PIP_BUILD) $(CMAKE_OPTS) .

test: build
	@scripts/run_tests.sh

demo: build
	@$(PY) examples/demo.py

bench: build
	@scripts/run_bench.sh

sanitize:
	@scripts/sanitize.sh

clean:
	rm -rf build
