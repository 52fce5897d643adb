# Two commands do all set-up on a fresh Debian 12 machine:
#   make demo   installs, builds and runs the agent
#   make test   installs, builds and runs every test
.PHONY: all deps build build-asan build-tsan build-fuzz headers check-format check-tidy test demo bench clean

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	ninja -C build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQR_SANITIZE=ON -DQR_BENCH=OFF $(CMAKE_FLAGS)
	ninja -C build-asan -j $(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQR_TSAN=ON -DQR_BENCH=OFF $(CMAKE_FLAGS)
	ninja -C build-tsan -j $(JOBS)

build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQR_FUZZ=ON $(CMAKE_FLAGS)
	ninja -C build-fuzz -j $(JOBS) fuzzers

# Every header under src/ compiled on its own.
headers: build
	ninja -C build -j $(JOBS) headers

check-format:
	scripts/check-format

check-tidy: build
	scripts/check-tidy build

test: deps
	scripts/check-format
	$(MAKE) build CMAKE_FLAGS="-DQR_WERROR=ON"
	ninja -C build -j $(JOBS) headers
	scripts/check-tidy build
	$(MAKE) build-asan CMAKE_FLAGS="-DQR_WERROR=ON"
	$(MAKE) build-tsan CMAKE_FLAGS="-DQR_WERROR=ON"
	$(MAKE) build-fuzz
	scripts/run-tests

# Only the demo's programs (agent, server, console), in a build of their own
# without tests and benchmarks; ninja prints each step as [n/total].
demo: deps
	cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQR_TESTS=OFF -DQR_BENCH=OFF $(CMAKE_FLAGS)
	@echo "demo: building the agent, the server and the console ($(JOBS) jobs)"
	ninja -C build-demo -j $(JOBS) demo-programs
	DEMO_BIN=build-demo/bin scripts/demo $(ARGS)

bench: build
	scripts/run-bench

clean:
	rm -rf build build-asan build-tsan build-fuzz build-demo
