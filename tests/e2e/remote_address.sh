#!/usr/bin/env bash
# vcamd on a wildcard host, reached through a local address that is not loopback: every address
# in its answers (capabilities, services, stream, snapshot) names that address, and the same
# server reached over loopback still says localhost.
#
# It all happens inside a user and network namespace that the test makes for itself
# (unshare -rn). The namespace's only interface is its own loopback, which is given 10.77.0.1
# and fd00:77::1 besides 127.0.0.1 and ::1, so a connection to those addresses is one the kernel
# treats as arriving on a non-loopback address, and no packet leaves the namespace.
# Usage: remote_address.sh VCAMD      (exit 77: no unprivileged namespaces here, nothing was run)
set -euo pipefail
vcamd=$1

if [ "${2:-}" != --inside ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "SKIPPED: unprivileged user and network namespaces are not available (unshare -rn failed)"
    exit 77
  fi
  exec unshare -rn bash "$0" "$vcamd" --inside
fi

command -v ip >/dev/null || { echo "FAIL: ip (iproute2) is missing: run make deps" >&2; exit 1; }
ip link set lo up
ip addr add 10.77.0.1/32 dev lo
ipv6=yes
ip -6 addr add fd00:77::1/128 dev lo nodad 2>/dev/null || ipv6=no

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

start() {  # vcamd on host $1, port 8080 (the namespace's own), until it accepts connections
  "$vcamd" "-host=$1" -port 8080 -events >"$tmp/vcamd.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$tmp/vcamd.log" >&2; echo "FAIL: vcamd ended" >&2; exit 1; }
    sleep 0.1
  done
  echo "FAIL: vcamd on \"$1\" did not accept connections within 30 s" >&2
  exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=""; }

post() {  # post SERVICE BODY-ELEMENT: the answer, through the URL host $url
  curl -sS --noproxy '*' --max-time 10 "http://$url:8080/onvif/$1" \
    -H 'Content-Type: application/soap+xml' \
    --data "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body>$2</Body></Envelope>"
}

# Every address the answers carry, one a line, sorted: the order of the capabilities is not the
# point here.
addresses() {
  local token='<ProfileToken>profile_0</ProfileToken>'
  {
    post device_service '<GetCapabilities xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
    post device_service '<GetServices xmlns="http://www.onvif.org/ver10/device/wsdl"><IncludeCapability>false</IncludeCapability></GetServices>'
    post media_service "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\">$token</GetStreamUri>"
    post media_service "<GetSnapshotUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\">$token</GetSnapshotUri>"
  } | grep -oE '<([A-Za-z0-9]+:)?(XAddr|Uri)>[^<]*' | sed -E 's/^<[^>]*>//' | sort
}

expected() {  # the same list, every address naming host $1
  local base="http://$1:8080/onvif"
  {
    for s in device media ptz imaging events; do echo "$base/${s}_service"; done
    for s in device media ptz imaging events; do echo "$base/${s}_service"; done
    echo "rtsp://$1:8554/stream0"
    echo "$base/snapshot?profile=profile_0"
  } | sort
}

# listen host | host in the URL the client uses | host the answers must name
cases=(
  "0.0.0.0|10.77.0.1|10.77.0.1"
  "0.0.0.0|127.0.0.1|localhost"
  "|10.77.0.1|10.77.0.1"
  "|127.0.0.1|localhost"
)
if [ "$ipv6" = yes ]; then
  cases+=(
    "::|[fd00:77::1]|[fd00:77::1]"
    "::|10.77.0.1|10.77.0.1"
    "::|[::1]|localhost"
    "::|127.0.0.1|localhost"
    "|[fd00:77::1]|[fd00:77::1]"
  )
else
  echo "note: no IPv6 address could be added in the namespace; the IPv6 cases are left out"
fi

passed=0 failed=0
running=none
for c in "${cases[@]}"; do
  IFS='|' read -r listen url want <<<"$c"
  if [ "$running" != "$listen" ]; then
    [ -n "$pid" ] && stop
    start "$listen"
    running=$listen
  fi
  if diff -u <(expected "$want") <(addresses) >"$tmp/diff"; then
    passed=$((passed + 1))
  else
    echo "FAIL: listening on \"$listen\", asked through $url: the addresses should name $want" >&2
    cat "$tmp/diff" >&2
    failed=$((failed + 1))
  fi
done
stop

# The listen address an IPv6 wildcard prints is one a client can paste.
if [ "$ipv6" = yes ]; then
  start "::"
  if ! grep -qF "ONVIF Server starting on [::]:8080" "$tmp/vcamd.log"; then
    echo "FAIL: the start-up line for -host :: is not [::]:8080:" >&2
    cat "$tmp/vcamd.log" >&2
    failed=$((failed + 1))
  fi
  stop
fi

echo "$passed cases passed, $failed failed"
[ "$failed" -eq 0 ]
