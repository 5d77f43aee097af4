#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a C
# consumer against it through the CMake package and through pkg-config, as
# README.md's runtime blocks show it, once with GCC and once with clang: a
# backend author may use either.
set -euo pipefail
build=$1 source=$2 here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
want=$'10\n7\n4'
export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
passed=0
# Runs a step quietly; when it fails, its output is shown.
quiet() { "$@" >"$scratch/step.log" 2>&1 || { cat "$scratch/step.log"; echo "FAILED: $*"; exit 1; }; }
# The body of the fenced block after <!-- MARKER --> in README.md.
readme_block() { awk -v m="<!-- $1 -->" '$0 == m {on = 1; next} on && /^```/ {if (open) exit; open = 1; next} open' "$source/README.md"; }

cmake_block=$(readme_block "install test: runtime cmake")
sh_block=$(readme_block "install test: runtime pkg-config")
[ -n "$cmake_block" ] && [ -n "$sh_block" ] || { echo "README.md lost its runtime link blocks"; exit 1; }
for pair in "gcc g++" "clang clang++"; do
  read -r cc cxx <<<"$pair"
  project="$scratch/project-$cc"
  mkdir -p "$project"
  cp "$here/consumer.c" "$project/my_program.c"
  { printf 'cmake_minimum_required(VERSION 3.25)\nproject(consumer LANGUAGES C CXX)\n'
    sed '/^find_package/a add_executable(my_program my_program.c)' <<<"$cmake_block"; } >"$project/CMakeLists.txt"
  quiet cmake -S "$project" -B "$project/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
  quiet cmake --build "$project/build"
  got=$("$project/build/my_program")
  [ "$got" = "$want" ] || { echo "CMake consumer ($cc) printed: $got"; exit 1; }
  passed=$((passed + 1))

  (cd "$project" && quiet bash -euo pipefail -c "$(sed -e "s/^cc /$cc /" -e "s/^c++ /$cxx /" <<<"$sh_block")")
  got=$("$project/my_program")
  [ "$got" = "$want" ] || { echo "pkg-config consumer ($cc) printed: $got"; exit 1; }
  passed=$((passed + 1))
done
echo "installed package: $passed passed, 0 failed"
