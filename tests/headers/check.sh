#!/usr/bin/env bash
# Compiles every public header alone, and dorv.h, as C11 and as C++17 and
# C++20 under GCC, clang 14 and clang 16, with every warning an error. A
# compiler that is missing fails the check: scripts/setup installs all.
set -euo pipefail
include=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
flags=(-Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$include")
failed=0 passed=0
for header in "$include"/dorv/*.h; do
  name=$(basename "$header")
  printf '#include <dorv/%s>\n#include <dorv/%s>\nint main(void) { return 0; }\n' \
    "$name" "$name" >"$scratch/${name%.h}.c"
  cp "$scratch/${name%.h}.c" "$scratch/${name%.h}.cpp"
done
for pair in "gcc g++" "clang clang++" "clang-16 clang++-16"; do
  read -r cc cxx <<<"$pair"
  for source in "$scratch"/*.c; do
    if "$cc" -std=c11 "${flags[@]}" "$source"; then passed=$((passed + 1)); else
      echo "FAILED: $cc -std=c11 $(basename "$source")"; failed=$((failed + 1)); fi
  done
  for std in c++17 c++20; do
    for source in "$scratch"/*.cpp; do
      if "$cxx" -std=$std "${flags[@]}" "$source"; then passed=$((passed + 1)); else
        echo "FAILED: $cxx -std=$std $(basename "$source")"; failed=$((failed + 1)); fi
    done
  done
done
echo "headers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
