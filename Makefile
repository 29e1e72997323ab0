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

clean:
	rm -rf $(BUILD) build-asan build-tsan
