# make test  — install what is missing, build, run every test (C++ and Python)
# make demo  — install what is missing, build, run the example tour
# make ui    — serve the pricing model on a live page at http://127.0.0.1:8000/
# make bench — benchmarks (ratios against baselines measured in the same process)
# make sanitize — the test suite on an AddressSanitizer + UBSan build
# make format — clang-format over the C++ sources (include/, src/, tests/, bench/, examples/)
# make lint  — ruff (lint and format check) and mypy over the Python code; `make test` runs it
# make wheel — a manylinux wheel in dist/ (stripped; debug information kept in dist/debug)
SHELL := /bin/bash
PY := .venv/bin/python

# Code under `ruff format`; older tests and benchmarks join it as they are reworked.
FORMATTED := python examples tests/models.py tests/test_scopes.py tests/test_safe_defaults.py bench/bench_assignment.py bench/bench_attributes.py bench/bench_memory.py bench/lazy_baseline.py

.PHONY: setup build wheel test lint format demo ui bench sanitize clean

setup:
	@scripts/setup.sh

build: setup
	@scripts/build.sh

wheel: build
	@scripts/build_wheel.sh

test: build lint
	@scripts/run_tests.sh

lint: setup
	@echo "lint: ruff check, ruff format --check, mypy"
	@$(PY) -m ruff check python tests examples bench
	@$(PY) -m ruff format --check $(FORMATTED)
	@$(PY) -m mypy

# Not part of `make test`: the style is a convention, applied on demand (Debian package clang-format).
format: setup
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i --style=file

demo: build
	@$(PY) examples/demo.py

ui: build
	@$(PY) -m vorn.web examples.pricing.web_app --title "vorn: pricing" $(if $(PORT),--port $(PORT))

bench: build
	@scripts/run_bench.sh

sanitize:
	@scripts/sanitize.sh

clean:
	rm -rf build dist
