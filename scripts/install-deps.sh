#!/usr/bin/env bash
# Installs the Debian packages that building and testing vcamd need, and the interop test's npm
# packages.
# Idempotent: apt-get runs only when a package is missing, npm ci only when the lock file is newer
# than the installed packages.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libexpat1-dev libssl-dev libtomlplusplus-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev clang-format clang-tidy
  curl nodejs npm wrk nginx-light
  groff-base openssl file dpkg-dev lintian python3-xmlschema
  iproute2
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-x
  gstreamer1.0-tools fonts-dejavu-core ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  if [ "$p" = nodejs ] || [ "$p" = npm ]; then
    # Node.js may come from elsewhere than Debian; any working node and npm will do.
    command -v "$([ "$p" = nodejs ] && echo node || echo npm)" >/dev/null 2>&1 && continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interop test's client library, as its lock file pins it.
interop="$(dirname "$0")/../tests/interop"
if [ ! -d "$interop/node_modules" ] || [ "$interop/package-lock.json" -nt "$interop/node_modules" ]; then
  npm ci --prefix "$interop" --no-audit --no-fund --loglevel=error >/dev/null
  touch "$interop/node_modules"
fi
