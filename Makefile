# Entry points for people and CI. Every target installs what is missing first.
#   make demo   build the station and run its main job on the bundled default
#   make test   build with AddressSanitizer/UBSan (and ThreadSanitizer for the
#               concurrency tests) and run every test
#   make test-realtime  run the camera tests whose three sanitized streams
#               a loaded machine reads seconds late, alone (they need a
#               quiet machine; not part of CI)
#   make bench  build in Release and run the benchmarks
#   make fuzz   build the parsers' libFuzzer programs with clang and run each
#               for a minute (not part of CI)

JOBS ?= $(shell nproc)
GENERATOR := -G Ninja
CTEST_FLAGS := --output-on-failure -j $(JOBS)
# Sanitized test builds keep optimisation (the detector tests push many
# frames) and asserts. Their debug information is line tables only, stored
# compressed: enough for the sanitizers' reports to name file and line, and
# it keeps the two test trees near 5 GB instead of over 10 (every test
# program links the whole station statically).
TEST_DEBUG := -O2 -g1 -gz
TEST_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TEST_DEBUG)" \
              -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TEST_DEBUG)" -DCMAKE_EXE_LINKER_FLAGS=-gz \
              -DCMAKE_SHARED_LINKER_FLAGS=-gz -DCMAKE_MODULE_LINKER_FLAGS=-gz

# A CI machine starts with an empty compiler cache: filling it would only
# cost time and disk.
ifdef CI
export CCACHE_DISABLE := 1
endif

# ThreadSanitizer needs a fixed memory layout on kernels with high mmap
# randomisation; run its tests with address randomisation off when possible.
TSAN_RUN := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo setarch $$(uname -m) -R)

.PHONY: setup build demo test test-asan test-tsan test-realtime bench fuzz format clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF
	cmake --build build -j $(JOBS)

# The demo builds only what it runs: the station, its shipped plug-ins, the
# web front end and the demo's sky generator (no benchmarks).
DEMO_TARGETS := orvanta cam_lumenflow cam_lumengrab vreader_reelscan ov_web_frontend ov_demo_sky
demo: setup
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF
	cmake --build build -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo.sh build

# The sanitized suite runs last so that its summary closes the output.
test: test-tsan test-asan

test-asan: setup
	cmake -S . -B build-asan $(GENERATOR) $(TEST_FLAGS) -DORVANTA_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan $(CTEST_FLAGS) --no-tests=error -LE realtime

test-realtime: setup
	cmake -S . -B build-asan $(GENERATOR) $(TEST_FLAGS) -DORVANTA_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -L realtime --no-tests=error

test-tsan: setup
	cmake -S . -B build-tsan $(GENERATOR) $(TEST_FLAGS) -DORVANTA_TSAN=ON -DORVANTA_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target ov_tsan_tests
	$(TSAN_RUN) ctest --test-dir build-tsan $(CTEST_FLAGS) -L tsan --no-tests=ignore

bench: setup
	cmake -S . -B build-release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF
	cmake --build build-release -j $(JOBS)
	@for b in build-release/bench/bin/*; do echo "== $$b"; "$$b" || exit 1; done

# Scans the demo clip with the station built by clang's sanitizers, then runs
# each libFuzzer program for FUZZ_SECONDS (not part of CI; needs clang).
# Inputs that crash or run out of memory land in build-fuzz/artifacts; once
# fixed, keep them in tests/data/fuzz/<program>/ so every test run replays them.
FUZZ_SECONDS ?= 60
fuzz: setup
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang: apt-get install clang"; exit 1; }
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANTA_FUZZ=ON -DORVANTA_BUILD_TESTS=OFF -DORVANTA_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target ov_fuzzers orvanta cam_lumenflow vreader_reelscan ov_demo_sky
	bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.h' '*.hpp' '*.c' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
