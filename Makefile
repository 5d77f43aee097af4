# Thin front end over scripts/setup and the CMake presets. Each target
# sets up what it needs and no more (scripts/setup TARGET).
#   make run     set up, build the runtime and the program alone, run it
#   make test    set up, check the API reference and the formatting, build,
#                run every test
#                (default, ASan+UBSan, TSan, and clang's UBSan)
#   make test-clang  the suite built by clang under its UBSan, which also
#                checks the types of calls through function pointers
#   make bench   set up, build the release preset, run every benchmark suite
#                pinned to core BENCH_CPU (the last one unless told; needs
#                taskset), each benchmark BENCH_REPETITIONS times with the
#                repetitions interleaved at random; BENCH_ARGS go to the
#                binary (--benchmark_filter=REGEX, say)
#   make docs    the API reference of include/dorv into build/docs (Doxygen;
#                any warning, an undocumented entry point among them, fails)
#   make format  clang-format every C and C++ source in place
#   make fuzz    set up clang, build the fuzz targets, run each FUZZ_SECONDS
#   make vsix    the editor extension, packaged: build/default/editors/dorv-debug-VERSION.vsix
#   make install PREFIX=/usr/local
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
BENCH_CPU ?= $(shell echo $$(( $$(nproc) - 1 )))
BENCH_REPETITIONS ?= 5
BENCH_ARGS ?=

.PHONY: setup setup-run setup-install setup-test setup-bench setup-fuzz setup-docs setup-format \
        build run test test-default test-asan test-tsan test-clang bench fuzz docs format \
        format-check install clean vsix

# Every target here runs one step after another, even under make -j: the
# parallelism lives inside each build (JOBS), and setup has to finish
# before any build starts.
.NOTPARALLEL:

setup:
	@scripts/setup

# One per target (not a pattern rule: make looks for none for a phony target).
setup-run setup-install setup-test setup-bench setup-fuzz setup-docs setup-format:
	@scripts/setup $(@:setup-%=%)

build: setup-test
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# The build speaks only when it fails, so that a run shows the program's
# seven lines and nothing else. The run preset builds no development host
# and no tests, so that running needs nothing of theirs.
run: setup-run
	@cmake --preset run >/dev/null
	@cmake --build --preset run -j $(JOBS) >/dev/null || cmake --build --preset run
	@build/run/raylib-imported

test: setup-test docs format-check test-default test-asan test-tsan test-clang

test-default: setup-test
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	ctest --preset default -j $(JOBS)

test-asan: setup-test
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: setup-test
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

test-clang: setup-test
	cmake --preset clang >/dev/null
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(JOBS)

bench: setup-bench
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	python3 bench/report.py build/release/bench --cpu "$(BENCH_CPU)" \
	    --repetitions $(BENCH_REPETITIONS) $(BENCH_ARGS)

fuzz: setup-fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

vsix: setup-test
	cmake --preset default >/dev/null
	cmake --build --preset default --target vsix
	@ls build/default/editors/*.vsix

docs: setup-docs
	@rm -rf build/docs
	@mkdir -p build/docs
	DORV_DOCS_OUT=build/docs doxygen docs/Doxyfile
	@echo "docs: build/docs/html/index.html"

# Sources under version control only: nothing in build/ or .deps/.
format_sources = $(shell git ls-files '*.c' '*.h' '*.cpp')

format: setup-format
	clang-format -i $(format_sources)

format-check: setup-format
	@clang-format --dry-run -Werror $(format_sources)
	@echo "format-check: $(words $(format_sources)) sources as make format leaves them"

# What make install installs is built by its own preset: no tests, no
# benchmarks.
install: setup-install
	cmake --preset install >/dev/null
	cmake --build --preset install -j $(JOBS)
	cmake --install build/install --prefix $(PREFIX)

clean:
	rm -rf build
