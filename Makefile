# Two commands do all set-up on a fresh Debian 12 machine:
#   make demo   installs, builds and runs the agent
#   make test   installs, builds and runs every test
.PHONY: all deps build build-asan build-tsan build-fuzz headers check-format check-tidy test demo bench clean

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

all: build

deps:
	scripts/install-deps

# BUILD_TARGETS: only these ninja targets of the normal build (all when empty).
BUILD_TARGETS ?=

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	ninja -C build -j $(JOBS) $(BUILD_TARGETS)

build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQR_SANITIZE=ON -DQR_BENCH=OFF $(CMAKE_FLAGS)
	ninja -C build-asan -j $(JOBS)

# The folders whose tests run under ThreadSanitizer: only their tests are
# registered there, and only their test programs, and what those need, are
# built.
TSAN_FOLDERS = rtc shell files capture agent proc x11 input session video
empty :=
space := $(empty) $(empty)

build-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQR_TSAN=ON -DQR_BENCH=OFF "-DQR_TEST_FOLDERS=$(subst $(space),;,$(TSAN_FOLDERS))" $(CMAKE_FLAGS)
	ninja -C build-tsan -j $(JOBS) $(addprefix tests-,$(TSAN_FOLDERS))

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

# Each stage prints its duration, and the table comes at the end
# (scripts/stage). The builds (normal, ASan, TSan, fuzzers, then headers and
# clang-tidy) run side by side sharing the cores (scripts/build-all).
test:
	@scripts/stage --begin
	scripts/stage install scripts/install-deps
	scripts/stage format scripts/check-format
	scripts/stage deps scripts/check-deps
	JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/stage builds scripts/build-all
	scripts/run-tests; status=$$?; scripts/stage --end; exit $$status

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
	rm -rf build build-asan build-tsan build-fuzz build-demo build-all
