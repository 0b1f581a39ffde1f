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
[ -f "$libdir/vcamd/modules/vcamd-video.so" ] ||
  fail "vcamd-video.so not installed in ${libdir#"$prefix"/}/vcamd/modules"
# GStreamer is the module's alone: the command maps it only for -rtsp.
if ldd "$prefix/bin/vcamd" | grep -q libgst; then fail "bin/vcamd links GStreamer"; fi

# The public face and what it needs to compile, and nothing else.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
expected="./vcam/common/error.h ./vcam/server/config.h ./vcam/server/fleet.h ./vcam/server/server.h "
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
# And the fleet's.
awk '/^<!-- example: fleet -->$/ { on = 1; next }
     on && /^```cpp$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$source/README.md" >"$tmp/readme-fleet.cpp"
[ -s "$tmp/readme-fleet.cpp" ] || fail "no fleet example in README.md"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$tmp/readme-fleet" "$tmp/readme-fleet.cpp" $(pkg-config --cflags --libs vcam)
# The installed command finds its video module after the tree has been moved, and without it says
# so in one line and exits 1.
moved=$tmp/moved
mv "$prefix" "$moved"
rtsp_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$moved/bin/vcamd" -host 127.0.0.1 -port 0 -rtsp -rtsp-port "$rtsp_port" >"$tmp/rtsp.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "Server is ready" "$tmp/rtsp.log" || ! kill -0 "$pid" 2>/dev/null && break
  sleep 0.1
done
mapped=$(grep -c "$moved/lib.*/vcamd/modules/vcamd-video.so" "/proc/$pid/maps" || true)
kill "$pid" 2>/dev/null || true
wait "$pid" || true
grep -q "Server is ready" "$tmp/rtsp.log" || { cat "$tmp/rtsp.log"; fail "the moved vcamd -rtsp did not start"; }
[ "$mapped" -gt 0 ] || fail "the moved vcamd -rtsp did not map its own vcamd-video.so"
rm "$moved/${libdir#"$prefix"/}/vcamd/modules/vcamd-video.so"
status=0
"$moved/bin/vcamd" -host 127.0.0.1 -port 0 -rtsp -rtsp-port "$rtsp_port" >"$tmp/rtsp.log" 2>&1 || status=$?
[ "$status" = 1 ] || fail "vcamd -rtsp without its module exited $status, not 1"
grep -q "Server error: rtsp: no vcamd-video.so in .*$moved/lib.*/vcamd/modules" "$tmp/rtsp.log" ||
  { cat "$tmp/rtsp.log"; fail "vcamd -rtsp without its module"; }
echo "install: ok"
