# Thin wrapper over CMake. `make run` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
export BUILD JOBS CMAKE_FLAGS

.PHONY: all deps test-deps build run test sanitize bench clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

# The programs alone: no GoogleTest, no test binaries.
build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DSOLVANE_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

run: build
	$(BUILD)/bin/solvane

# Builds with the tests and runs them in three stages (normal, ASan+UBSan, TSan);
# ends with "N passed, N failed".
test: test-deps
	@scripts/run-tests

# The two sanitizer stages alone.
sanitize: test-deps
	@scripts/run-tests --sanitizers

# Not part of `test`: traces 800 x 800 images many times over (a few minutes).
BENCH_BUILD ?= build-bench
bench:
	@scripts/install-deps --bench
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_FLAGS) -DSOLVANE_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target solvane_bench solvane_bench_preview solvane_bench_live -- --no-print-directory
	$(BENCH_BUILD)/bin/solvane_bench
	scripts/with-display $(BENCH_BUILD)/bin/solvane_bench_preview
	$(BENCH_BUILD)/bin/solvane_bench_live

clean:
	rm -rf $(BUILD) build-asan build-tsan
