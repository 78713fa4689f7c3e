# make test  — install what is missing, build, run every test (C++ and Python)
# make demo  — install what is missing, build, run the example tour
# make ui    — serve the pricing model on a live page at http://127.0.0.1:8000/
# make bench — benchmarks (ratios against baselines measured in the same process)
# make sanitize — the test suite on an AddressSanitizer + UBSan build
SHELL := /bin/bash
PY := .venv/bin/python
PIP_BUILD := $(PY) -m pip install --no-build-isolation --no-deps -q
CMAKE_OPTS := -Ccmake.define.VORN_WERROR=ON -Ccmake.define.VORN_BUILD_CPP_TESTS=ON

.PHONY: setup build test demo ui bench sanitize clean

setup:
	@scripts/setup.sh

build: setup
	@echo "build: compiling vorn_kernel and pyvorn_kernel (incremental)"
	@$(PIP_BUILD) $(CMAKE_OPTS) .

test: build
	@scripts/run_tests.sh

demo: build
	@$(PY) examples/demo.py

ui: build
	@$(PY) -m vorn.web examples.pricing.web_app --title "vorn: pricing" $(if $(PORT),--port $(PORT))

bench: build
	@scripts/run_bench.sh

sanitize:
	@scripts/sanitize.sh

clean:
	rm -rf build
