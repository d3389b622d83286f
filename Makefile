# The two commands of the README: `make run` and `make test`. Both set up what they need first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
RELEASE_BUILD ?= build-release
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 1500
CMAKE_FLAGS ?=

.PHONY: setup build run demo test test-fast test-asan asan-build e2e soak bench fuzz check-macos macos-binary \
  check-macos-binary release clean

setup:
	@scripts/setup

# Line tables only (-g1): backtraces keep their lines, and the build spends a third less time in
# debug information nobody reads in a test run.
$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/halcyra-installer-core --manifest-file examples/halcyra.json --dry-run

# A whole package install on a simulated Mac in a temporary directory, then a broken upgrade rolled
# back, told in a few lines; nothing is left behind. The simulated Mac needs root.
demo: setup $(BUILD)/build.ninja
	@if [ "$$(id -u)" -ne 0 ]; then echo "make demo: needs root (the simulated Mac has users' homes, a console device and processes under other uids)"; exit 1; fi
	cmake --build $(BUILD) -j $(JOBS) --target halcyra-demo
	$(BUILD)/tests/demo/halcyra-demo

# Every test, in the normal build and again under AddressSanitizer + UndefinedBehaviorSanitizer, then
# the end-to-end suite against the simulated macOS host.
test: test-fast test-asan e2e

test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE e2e

# The end-to-end suite runs the installer's test program against the simulated host (testhost/); it
# creates users' homes, a console device and processes under other uids, so it needs root.
e2e: build
	@if [ "$$(id -u)" -ne 0 ]; then echo "e2e: skipped: the simulated macOS host needs root"; \
	else ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L e2e; fi

# The whole-program proofs at full size: every durability point of every flow, cut by a kill and by a
# power cut, against every next run, and 200 random kills (`make e2e` runs them at a small sample, seeded; the seed is printed).
soak: build
	@if [ "$$(id -u)" -ne 0 ]; then echo "soak: skipped: the simulated macOS host needs root"; \
	else HALCYRA_WHOLE_SOAK=1 ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -R '^whole\.' --timeout 86400; fi

$(ASAN_BUILD)/build.ninja: | setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALCYRA_SANITIZE=ON -DHALCYRA_E2E=OFF -DHALCYRA_BENCH=OFF $(CMAKE_FLAGS)

asan-build: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The simulated Mac's stand-in tools come from the plain tree when it is built (as `make test` does
# first): the code under test is sanitized either way, and a sanitized debug stand-in costs ~60 ms of
# start-up for each of the thousands of tool runs.
test-asan: asan-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(if $(wildcard $(BUILD)/testhost/halcyra-testhost),HALCYRA_TESTHOST_TOOLS=$(abspath $(BUILD))/testhost/halcyra-testhost) \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE 'no-asan|e2e'

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2; done; true

# Fuzz targets need clang-16 with libc++ (std::expected); installed by `scripts/setup --fuzz`. Each
# target runs until FUZZ_RUNS executions (or FUZZ_SECONDS if slower), JOBS targets at a time, with
# coverage on the code it tests and no sanitizer; then every input it kept is replayed under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the small inputs that reach new code join
# fuzz/corpus (kept in the repository; `make test` replays it). The run ends with one line per target
# (executions, exec/s, seconds, inputs kept, result). FUZZ_TARGETS picks targets by name, each with its
# own executions if wanted: FUZZ_TARGETS="manifest=50000000 lsof".
FUZZ_RUNS ?= 10000000
FUZZ_TARGETS ?=
fuzz:
	@scripts/setup --fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALCYRA_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	@JOBS=$(JOBS) scripts/fuzz-run $(FUZZ_BUILD) $(FUZZ_RUNS) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The program a Mac runs: $(BUILD)/macos/halcyra-installer-core, one universal Mach-O (arm64 + x86_64,
# macOS 11.0 and later) from the same sources, with zig 0.11 from its npm package and libcrypto,
# libzip and zlib cross-built from Debian's source packages (once per build tree; see
# scripts/build-macos-binary). CMAKE_FLAGS reach the program, the release key among them.
macos-binary: setup
	@scripts/setup --macos-binary $(BUILD)
	JOBS=$(JOBS) CMAKE_FLAGS='$(CMAKE_FLAGS)' scripts/build-macos-binary $(BUILD)

# What a release engineer checks of it before packaging: slices, minimum system, signature, loaded
# libraries, no folder of this machine in its strings, the pinned key (scripts/check-macos-binary);
# then that the check refuses damaged copies of it (scripts/test-check-macos-binary).
check-macos-binary: macos-binary
	scripts/check-macos-binary $(BUILD)/macos/halcyra-installer-core $(abspath $(BUILD)) $(CURDIR)
	scripts/test-check-macos-binary $(BUILD)/macos/halcyra-installer-core

# Every translation unit of src/ compiled for aarch64-macos and x86_64-macos with macOS 11 headers and
# the project's warnings as errors: the Mac binary's build does exactly that, and links it.
check-macos: macos-binary

# What a packager builds first: the program alone, optimised, tests and benchmarks left out.
release: setup
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALCYRA_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target halcyra-installer-core

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD)
