# Thin wrapper over CMake. `make run` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps test-deps build run test sanitize bench clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/solvane

test: test-deps build
	scripts/run-tests $(BUILD)
	JOBS=$(JOBS) scripts/run-sanitized-tests

# The sanitizer builds alone (part of `make test`).
sanitize: test-deps
	JOBS=$(JOBS) scripts/run-sanitized-tests

# Not part of `test`: traces 800 x 800 images many times over (a few minutes).
BENCH_BUILD ?= build-bench
bench:
	@scripts/install-deps --bench
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_FLAGS) -DSOLVANE_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target solvane_bench solvane_bench_live
	$(BENCH_BUILD)/bin/solvane_bench
	$(BENCH_BUILD)/bin/solvane_bench_live

clean:
	rm -rf $(BUILD) build-asan build-tsan
