# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_COMMON := -G Ninja -DCMAKE_BUILD_TYPE=Debug

.PHONY: all deps deps-linux linux asan windows test test-linux test-asan test-windows run bench fuzz clean

all: linux

deps-linux:
	@bash scripts/install-deps.sh

deps: deps-linux
	@bash scripts/build-windows-libs.sh

$(BUILD)/linux/build.ninja:
	cmake -S . -B $(BUILD)/linux $(CMAKE_COMMON)

# Unoptimised: the sanitizers find the same faults, and the build takes about 40 % less time
# than at -O1 for a slower suite (figures in bench/README.md).
$(BUILD)/asan/build.ninja:
	cmake -S . -B $(BUILD)/asan $(CMAKE_COMMON) -DCMAKE_CXX_FLAGS=-O0 -DTESSARYN_SANITIZE=ON

# The fuzz targets: Debian's clang with its libFuzzer runtime, in a build folder of their own.
FUZZ_SECONDS ?= 60
FUZZ_CLANG ?= 19
$(BUILD)/fuzz/build.ninja:
	cmake -S . -B $(BUILD)/fuzz $(CMAKE_COMMON) -DCMAKE_C_COMPILER=clang-$(FUZZ_CLANG) -DCMAKE_CXX_COMPILER=clang++-$(FUZZ_CLANG) \
	  -DCMAKE_CXX_FLAGS=-O1 -DTESSARYN_FUZZ=ON -DTESSARYN_BENCH=OFF

# `make run`: only the programs it starts, optimised as in Release and with debug information, in
# a folder of their own; `make test` keeps its Debug builds. (At -O2, as RelWithDebInfo builds,
# g++ 12 reports a mismatched delete inside Boost.Asio's coroutine frames that -O3 does not.)
RUN_TARGETS := tessaryn-desktop tessaryn-desktop-gtk
$(BUILD)/run/build.ninja:
	cmake -S . -B $(BUILD)/run -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" \
	  -DTESSARYN_BENCH=OFF

$(BUILD)/windows/build.ninja:
	cmake -S . -B $(BUILD)/windows $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-posix.cmake

linux: deps-linux $(BUILD)/linux/build.ninja
	cmake --build $(BUILD)/linux -j $(JOBS)

asan: deps-linux $(BUILD)/asan/build.ninja
	cmake --build $(BUILD)/asan -j $(JOBS)

windows: deps $(BUILD)/windows/build.ninja
	cmake --build $(BUILD)/windows -j $(JOBS)

# The builds side by side, sharing $(JOBS) job tokens, then their suites side by side
# (scripts/test-all.sh); each target alone builds and tests one of them.
test-linux: deps-linux $(BUILD)/linux/build.ninja
	@bash scripts/test-all.sh $(abspath $(BUILD)) $(JOBS) linux

test-asan: deps-linux $(BUILD)/asan/build.ninja
	@bash scripts/test-all.sh $(abspath $(BUILD)) $(JOBS) asan

test-windows: deps $(BUILD)/windows/build.ninja
	@bash scripts/test-all.sh $(abspath $(BUILD)) $(JOBS) windows

test: deps $(BUILD)/linux/build.ninja $(BUILD)/asan/build.ninja $(BUILD)/windows/build.ninja
	@bash scripts/test-all.sh $(abspath $(BUILD)) $(JOBS) linux asan windows

# The agent in a profile of its own under $(BUILD)/run/profile (HOME and the XDG folders), so the
# developer's own session keeps its autostart entries, URL handlers and credentials.
run: deps-linux $(BUILD)/run/build.ninja
	cmake --build $(BUILD)/run --target $(RUN_TARGETS) -j $(JOBS)
	@bash scripts/run-agent.sh $(BUILD)/run/bin/tessaryn-desktop $(BUILD)/run/profile

bench: deps-linux
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/bench -j $(JOBS)
	bash bench/run.sh $(BUILD)/bench

# Each target for FUZZ_SECONDS (FUZZ_TARGETS="url json_reader" for some of them); findings land in
# $(BUILD)/fuzz/findings/<name>/.
# Only the programs of the targets it runs are built.
FUZZ_BUILD_TARGETS = $(if $(strip $(FUZZ_TARGETS)),$(addsuffix _fuzz,$(FUZZ_TARGETS)),fuzz_targets)
fuzz: deps-linux $(BUILD)/fuzz/build.ninja
	cmake --build $(BUILD)/fuzz --target $(FUZZ_BUILD_TARGETS) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz.sh $(BUILD)/fuzz $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD)
