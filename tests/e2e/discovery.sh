#!/usr/bin/env bash
# WS-Discovery end to end (discovery.py), inside a user and network namespace that the test makes
# for itself (unshare -rn): its loopback, with multicast on and the group's route on it, is the
# only interface, so no packet of discovery ever leaves the namespace.
# Usage: discovery.sh VCAMD      (exit 77: no unprivileged namespaces here, nothing was run)
set -euo pipefail
vcamd=$1
here=$(cd "$(dirname "$0")" && pwd)

if [ "${2:-}" != --inside ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "SKIPPED: unprivileged user and network namespaces are not available (unshare -rn failed)"
    exit 77
  fi
  exec unshare -rn bash "$0" "$vcamd" --inside
fi

command -v ip >/dev/null || { echo "FAIL: ip (iproute2) is missing: run make deps" >&2; exit 1; }
ip link set lo up multicast on
# The source address keeps datagrams to the group from leaving with 0.0.0.0 as their sender.
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
# A second address, for a camera that listens on it alone.
ip addr add 10.77.0.2/32 dev lo
exec /usr/bin/python3 "$here/discovery.py" "$vcamd"
