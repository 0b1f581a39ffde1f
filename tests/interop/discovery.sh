#!/usr/bin/env bash
# discovery.js inside a user and network namespace that it makes for itself (unshare -rn), so
# that the library's multicast probe never leaves this machine's loopback.
# Usage: discovery.sh NODE VCAMD      (exit 77: no unprivileged namespaces here)
set -euo pipefail
node=$1 vcamd=$2
here=$(cd "$(dirname "$0")" && pwd)
if [ "${3:-}" != --inside ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "SKIPPED: unprivileged user and network namespaces are not available (unshare -rn failed)"
    exit 77
  fi
  exec unshare -rn bash "$0" "$node" "$vcamd" --inside
fi
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
exec "$node" "$here/discovery.js" "$vcamd"
