# Thin wrappers: each target installs what is missing, builds, then does its job.
BUILD        ?= build
ASAN_BUILD   ?= build-asan
FUZZ_BUILD   ?= build-fuzz
BENCH_BUILD  ?= build-release
BUILD_TYPE   ?= RelWithDebInfo
FUZZ_SECONDS ?= 60
JOBS         ?= $(shell nproc)
CTEST_ARGS   ?=
ASAN_HOST    ?= OFF

.PHONY: all deps build run test test-asan bench-build bench fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-host $(BUILD)/pelmaris-host $(ARGS)

test: build
	scripts/run-tests $(BUILD) $(JOBS) $(CTEST_ARGS)

# The library's tests again under AddressSanitizer and UndefinedBehaviorSanitizer; with
# ASAN_HOST=ON, the host application's too. Those end with tablets still connected, and a
# session still waiting on its connection when the network thread goes is reported as a leak.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMARIS_SANITIZE=ON -DPELMARIS_BUILD_HOST=$(ASAN_HOST)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	scripts/run-tests $(ASAN_BUILD) $(JOBS) $(if $(filter ON,$(ASAN_HOST)),,-L Tessalink) $(CTEST_ARGS)

# Only the benchmark programs and what they link: the tests are not part of a Release build.
bench-build: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target benches

bench: bench-build
	scripts/run-benches $(BENCH_BUILD)

fuzz: deps
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPELMARIS_FUZZ=ON -DPELMARIS_SANITIZE=ON -DPELMARIS_BUILD_HOST=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
