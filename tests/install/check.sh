#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a C
# consumer against it twice: through the CMake package and through pkg-config.
set -euo pipefail
build=$1 raylib=$2 here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
want=$'10\n7\n4'

cmake -S "$here" -B "$scratch/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
      -DRAYLIB="$raylib" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
got=$("$scratch/cmake/consumer")
[ "$got" = "$want" ] || { echo "CMake consumer printed: $got"; exit 1; }

export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
cc -std=c11 -Wall -Werror -c "$here/consumer.c" -o "$scratch/consumer.o" $(pkg-config --cflags dorv)
c++ "$scratch/consumer.o" -o "$scratch/consumer" $(pkg-config --libs dorv) "$raylib" \
    -Wl,-rpath,"$(dirname "$raylib")"
got=$("$scratch/consumer")
[ "$got" = "$want" ] || { echo "pkg-config consumer printed: $got"; exit 1; }
echo "installed package: 2 passed, 0 failed"
