#!/usr/bin/env bash
# Builds the Debian package of a build tree with CPack and checks what it holds: the command and
# its manual page, nothing else, under the package name and version of the project.
# Usage: package.sh BUILD_DIR [OUTPUT_DIR]   (without OUTPUT_DIR the package goes to a scratch dir)
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=${2:-$scratch}
mkdir -p "$out"

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$(find "$out" -maxdepth 1 -name "vcamd_${version}_*.deb")
[ -n "$deb" ] || { echo "FAIL: no vcamd_${version}_*.deb in $out" >&2; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
[ "$files" = "./usr/bin/vcamd ./usr/share/man/man1/vcamd.1.gz " ] || fail "package files: $files"
[ "$(dpkg-deb -f "$deb" Package)" = vcamd ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "vcamd developers" ] || fail "maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libexpat1 'libssl3[a-z0-9]*'; do
  echo "$depends" | grep -Eq "(^|, )$d( |,|$)" || fail "Depends lacks $d: $depends"
done
echo "package: ok, $(basename "$deb") holds $files"
