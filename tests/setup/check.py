#!/usr/bin/env python3
"""scripts/setup installs by target: each target's Debian packages as
`scripts/setup --list TARGET` prints them. make run takes no browser, no
clang, no Doxygen and nothing of the development host's or the tests';
each target holds what the targets it builds on hold.

    check.py SOURCE_DIR"""
import subprocess
import sys

setup = sys.argv[1] + "/scripts/setup"


def packages(*targets):
    done = subprocess.run([setup, "--list", *targets], capture_output=True, text=True, check=True)
    return set(done.stdout.split())


run = packages("run")
failures = []
for banned in ("chromium", "chromium-driver", "clang", "clang-14", "clang-16", "doxygen", "libgtest-dev",
               "libboost1.81-dev", "libbenchmark-dev", "python3-selenium", "tmux", "clang-format"):
    if banned in run:
        failures.append(f"make run installs {banned}")
for target, base, must in [
    ("install", run, {"libboost1.81-dev", "libcli11-dev", "libncurses-dev", "libssl-dev"}),
    ("test", packages("install"), {"chromium", "clang", "doxygen", "tmux", "libgtest-dev"}),
    ("bench", packages("install"), {"libbenchmark-dev", "libabsl-dev", "libmimalloc-dev"}),
    ("fuzz", packages("install"), {"clang-14", "libclang-rt-14-dev"}),
]:
    got = packages(target)
    for p in sorted((base | must) - got):
        failures.append(f"make {target} lacks {p}")
# Each make target starts by setting up its own target (make -n prints
# what it would run and runs nothing).
for target in ("run", "test", "bench", "fuzz", "install"):
    dry = subprocess.run(["make", "-n", "--no-print-directory", "-C", sys.argv[1], target], capture_output=True, text=True)
    first = dry.stdout.splitlines()[:1]
    if first != [f"scripts/setup {target}"]:
        failures.append(f"make {target} starts with {first}, not scripts/setup {target}")
if subprocess.run([setup, "frobnicate"], capture_output=True).returncode != 2:
    failures.append("an unknown target is not a usage error")
print("\n".join(failures) or f"setup: make run takes {len(run)} packages: {' '.join(sorted(run))}")
sys.exit(1 if failures else 0)
