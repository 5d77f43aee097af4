# Thin front end over scripts/setup and the CMake presets.
#   make run    set up, build, run the program
#   make test   set up, build, run every test (default, ASan+UBSan, TSan)
#   make bench  set up, build the release preset, run every benchmark suite
#   make fuzz   set up clang, build the fuzz targets, run each FUZZ_SECONDS
#   make install PREFIX=/usr/local
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

.PHONY: setup build run test test-default test-asan test-tsan bench fuzz install clean

setup:
	@scripts/setup

build: setup
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# The build speaks only when it fails, so that a run shows the program's
# seven lines and nothing else.
run: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) >/dev/null || cmake --build --preset default
	@build/default/raylib-imported

test: setup test-default test-asan test-tsan

test-default:
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	ctest --preset default -j $(JOBS)

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

bench: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	python3 bench/report.py build/release/bench

fuzz:
	@scripts/setup --fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

install: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	cmake --install build/release --prefix $(PREFIX)

clean:
	rm -rf build
