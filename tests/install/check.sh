#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a C
# consumer against it through the CMake package and through pkg-config,
# once with GCC and once with clang: a backend author may use either.
set -euo pipefail
build=$1 raylib=$(realpath "$2") here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
want=$'10\n7\n4'
export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
passed=0
# Runs a step quietly; when it fails, its output is shown.
quiet() { "$@" >"$scratch/step.log" 2>&1 || { cat "$scratch/step.log"; echo "FAILED: $*"; exit 1; }; }

for pair in "gcc g++" "clang clang++"; do
  read -r cc cxx <<<"$pair"
  quiet cmake -S "$here" -B "$scratch/cmake-$cc" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DRAYLIB="$raylib"
  quiet cmake --build "$scratch/cmake-$cc"
  got=$("$scratch/cmake-$cc/consumer")
  [ "$got" = "$want" ] || { echo "CMake consumer ($cc) printed: $got"; exit 1; }
  passed=$((passed + 1))

  quiet "$cc" -std=c11 -Wall -Werror -c "$here/consumer.c" -o "$scratch/consumer-$cc.o" \
        $(pkg-config --cflags dorv)
  quiet "$cxx" "$scratch/consumer-$cc.o" -o "$scratch/consumer-$cc" $(pkg-config --libs dorv) \
         "$raylib" -Wl,-rpath,"$(dirname "$raylib")"
  got=$("$scratch/consumer-$cc")
  [ "$got" = "$want" ] || { echo "pkg-config consumer ($cc) printed: $got"; exit 1; }
  passed=$((passed + 1))
done
echo "installed package: $passed passed, 0 failed"
