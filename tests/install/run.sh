#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks what landed there, then builds the consumer
# project against it twice (find_package and pkg-config) and runs both, and compiles the README's
# library example.
# Usage: run.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"

fail() { echo "FAIL: $*" >&2; exit 1; }
for f in bin/vcamd share/man/man1/vcamd.1.gz; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
lib=$(find "$prefix" -name libvcam.a)
[ -n "$lib" ] || fail "libvcam.a not installed"
libdir=$(dirname "$lib")

# The public face and what it needs to compile, and nothing else.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
expected="./vcam/common/error.h ./vcam/server/config.h ./vcam/server/server.h "
[ "$headers" = "$expected" ] || fail "installed headers: $headers; expected: $expected"

cmake -S "$source/tests/install/consumer" -B "$tmp/consumer" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/configure.log" || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/consumer" >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
"$tmp/consumer/consumer"

# pkg-config only: no CMake in between.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$tmp/consumer-pc" "$source/tests/install/consumer/main.cpp" \
  $(pkg-config --cflags --libs vcam)
"$tmp/consumer-pc"

# The README's library example compiles against the installed headers (it serves for a minute
# when run, so it is only linked).
awk '/^<!-- example: library -->$/ { on = 1; next }
     on && /^```cpp$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$source/README.md" >"$tmp/readme-library.cpp"
[ -s "$tmp/readme-library.cpp" ] || fail "no library example in README.md"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$tmp/readme-library" "$tmp/readme-library.cpp" $(pkg-config --cflags --libs vcam)
echo "install: ok"
