# make test   - set everything up (system packages, a virtual environment, the build) and run all tests
# make test-pythons - the same on CPython 3.12 and 3.13, one virtual environment each (scripts/ci-pythons)
# make demo   - the same set-up, then the demonstration against a local ClickHouse server
# make bench  - the benchmarks, with ratios against the baselines measured in the same run
PYTHON ?= python3
VENV := .venv
SOURCES := $(shell find src python -type f) CMakeLists.txt pyproject.toml

.PHONY: test test-pythons demo bench system clean

system:
	scripts/system-deps

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/pip install -q --upgrade pip

$(VENV)/.installed: $(VENV)/bin/python $(SOURCES)
	$(VENV)/bin/pip install -q '.[test]'
	touch $@

$(VENV)/.bench-deps: $(VENV)/.installed
	$(VENV)/bin/pip install -q '.[bench]'
	touch $@

test: system $(VENV)/.installed
	$(VENV)/bin/python -m pytest

test-pythons: system
	scripts/ci-pythons

demo: system $(VENV)/.installed
	$(VENV)/bin/python scripts/demo.py

bench: system $(VENV)/.bench-deps
	$(VENV)/bin/python -m bench

clean:
	rm -rf build $(VENV) $(VENV)-*
