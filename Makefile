# Set-up, build, tests, demo and benchmarks. `make demo` and `make test` do all the set-up.
SHELL := /bin/bash
PY ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/dev
JOBS ?= $(shell nproc)
APT_PACKAGES := cmake ninja-build g++ ccache libeigen3-dev libtbb-dev libfmt-dev libboost-dev libbrotli-dev libicu-dev libopenblas-pthread-dev
PIP_PACKAGES := numpy scipy pandas pytest msgpack psutil scikit-learn threadpoolctl mypy pyarrow==26.0.1

.PHONY: setup deps venv build test demo bench bench-smoke ctrl-c-sweep install-check clean

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(VPY):
	$(PY) -m venv $(VENV)

venv: $(VPY)
	@$(VPY) -c "import numpy, scipy, pandas, pytest, msgpack, psutil, sklearn, threadpoolctl, mypy, pyarrow; assert pyarrow.__version__ == '26.0.1'" 2>/dev/null || \
	  $(VPY) -m pip install -q $(PIP_PACKAGES)

setup: deps venv

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(VPY))

build: setup $(BUILD)/build.ninja
	@mkdir -p build
	flock build/.lock cmake --build $(BUILD) -j $(JOBS)

test: build
	PYTHONPATH=$(abspath $(BUILD))/python PYTHON_INTERPRETER=$(abspath $(VPY)) $(VPY) -m pytest -q $(PYTEST_ARGS)

demo: build
	PYTHONPATH=$(abspath $(BUILD))/python PYTHON_INTERPRETER=$(abspath $(VPY)) $(VPY) examples/demo.py

# `make bench BENCH_ARGS="pools ols"` picks bench files by name; BENCH_JSON=path also writes the table
# as JSON. `make bench-smoke` runs every case once at a tiny size (CI runs it after the tests).
BENCH_ENV = PYTHONPATH=$(abspath $(BUILD))/python PYTHON_INTERPRETER=$(abspath $(VPY)) BENCH_JSON="$(BENCH_JSON)"

bench: build
	$(BENCH_ENV) $(VPY) bench/run.py $(BENCH_ARGS)

bench-smoke: build
	$(BENCH_ENV) $(VPY) bench/run.py --smoke $(BENCH_ARGS)

# `make ctrl-c-sweep SWEEP_ARGS="ols rank"` interrupts every case whose name holds one of the words (all
# without SWEEP_ARGS), each in a fresh interpreter 1 s into its call; SWEEP_MD=path also writes the table.
ctrl-c-sweep: build
	$(BENCH_ENV) SWEEP_MD="$(SWEEP_MD)" $(VPY) bench/ctrl_c_sweep.py $(SWEEP_ARGS)

# `pip install .` into a fresh virtual environment (nothing else installed), then one pool run and a
# query in it, outside the source tree, with the environment on PATH as after `activate`.
CHECK := build/install-check
install-check: deps
	rm -rf $(CHECK) && $(PY) -m venv $(CHECK)/venv
	$(CHECK)/venv/bin/python -m pip install -q .
	cd $(CHECK) && env -u PYTHONPATH -u PYTHON_INTERPRETER PATH=$(abspath $(CHECK))/venv/bin:$$PATH \
	  venv/bin/python $(abspath tools/install_check.py)

clean:
	rm -rf build
