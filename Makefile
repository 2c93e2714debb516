# Thin wrapper over the common commands; see README.md.
SHELL := /bin/bash
BUILD ?= build
PY := /usr/bin/python3
JOBS ?= $(shell nproc)

.PHONY: all deps configure build check test unit integration run token bench fuzz clean data

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@ninja -C $(BUILD) -j$(JOBS)

# The vPIC database the server reads, unpacked once.
data: data.sqlite
data.sqlite: data/vpic.sqlite.gz
	@echo "unpacking data/vpic.sqlite.gz -> data.sqlite"
	@gunzip -c data/vpic.sqlite.gz > data.sqlite.tmp && mv data.sqlite.tmp data.sqlite

unit: build
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure --timeout 600

# The inner loop: rebuild what changed and run the unit suites, without the install
# check and the configure step of make build (T=regex runs only the matching tests).
check:
	@[ -f $(BUILD)/build.ninja ] || $(MAKE) -s configure
	@ninja -C $(BUILD) -j$(JOBS)
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure --timeout 600 $(if $(T),-R '$(T)')

integration: build data
	@TW_BINARY=$(abspath $(BUILD))/tarnwick-api $(PY) -m pytest -q -p no:cacheprovider tests/integration $(wildcard tests/devstack)

test: unit integration
# The benchmarks are compiled with the tests so that make bench cannot fall behind the code.
test: CMAKE_ARGS += -DTW_BUILD_BENCH=ON

run: build data
	@bash scripts/run

# make token [EMAIL] (or EMAIL=...): a fresh day-long token of a user of make run's stack
# (default the demo owner). The e-mail reaches the script through the environment only.
ifeq (token,$(firstword $(MAKECMDGOALS)))
TOKEN_ARGS := $(wordlist 2,$(words $(MAKECMDGOALS)),$(MAKECMDGOALS))
ifneq ($(TOKEN_ARGS),)
$(eval $(TOKEN_ARGS):;@:)
endif
endif
token: export TW_TOKEN_EMAIL := $(or $(EMAIL),$(firstword $(TOKEN_ARGS)))
token:
	@$(PY) devstack/demo.py token --env "$${DEVSTACK_STATE:-$(CURDIR)/.devstack}/env" "$$TW_TOKEN_EMAIL"

bench: deps
	@bash bench/run

fuzz: deps
	@bash fuzz/run

clean:
	rm -rf $(BUILD) build-fuzz build-bench build-asan
