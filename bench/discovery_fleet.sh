#!/usr/bin/env bash
# Discovery for a fleet: one service answering for N cameras (bench/servers/discovery_fleet.cpp),
# probed PROBES times, a second apart (inside the fleet's bucket, 2 a second), each with a fresh
# MessageID. For each probe: how many answered and the time to the last answer, which includes the
# random 0 to 500 ms every answer waits. All inside a network namespace the script makes
# (unshare -rn), on its loopback.
#
#   bench/discovery_fleet.sh [BUILD_DIR] [--cameras 1000] [--probes 5] [--server-core 3] [--client-core 5]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
if [[ $# -gt 0 && $1 != --* ]]; then build=$1; shift; fi
cameras=1000
probes=5
server_core=3
client_core=5
inside=
while [[ $# -gt 0 ]]; do
  case $1 in
    --cameras) cameras=$2; shift 2 ;;
    --probes) probes=$2; shift 2 ;;
    --server-core) server_core=$2; shift 2 ;;
    --client-core) client_core=$2; shift 2 ;;
    --inside) inside=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
server=$build/bench/discovery_fleet
[[ -x $server ]] || { echo "build bench/servers first: $server is missing" >&2; exit 2; }

if [[ -z $inside ]]; then
  unshare -rn true 2>/dev/null || { echo "unprivileged network namespaces are not available" >&2; exit 2; }
  exec unshare -rn bash "$0" "$build" --inside --cameras "$cameras" --probes "$probes" \
    --server-core "$server_core" --client-core "$client_core"
fi
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/in"
taskset -c "$server_core" "$server" "$cameras" <"$work/in" >"$work/out" &
server_pid=$!
exec 3>"$work/in"
until grep -q ready "$work/out" 2>/dev/null; do sleep 0.05; done
# Every camera's Hello goes out first, 400 a second.
sleep "$(awk -v n="$cameras" 'BEGIN { print n / 400 + 0.5 }')"

taskset -c "$client_core" python3 - "$cameras" "$probes" <<'PY'
import socket, sys, time, uuid
cameras, probes = int(sys.argv[1]), int(sys.argv[2])
ENV = "http://www.w3.org/2003/05/soap-envelope"
WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(("127.0.0.1", 0))
s.settimeout(2.0)
for p in range(probes):
    mid = f"urn:uuid:{uuid.uuid4()}"
    probe = (f'<s:Envelope xmlns:s="{ENV}" xmlns:a="{WSA}" xmlns:d="{WSD}"><s:Header>'
             f'<a:Action>{WSD}/Probe</a:Action><a:MessageID>{mid}</a:MessageID>'
             f'<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>'
             f'<s:Body><d:Probe/></s:Body></s:Envelope>').encode()
    sent = time.monotonic()
    s.sendto(probe, ("239.255.255.250", 3702))
    got, size, last = 0, 0, sent
    while got < cameras:
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        if mid.encode() in data:
            got += 1
            size += len(data)
            last = time.monotonic()
    print(f"probe {p + 1}: {got}/{cameras} answered, last after {(last - sent) * 1000:.0f} ms, "
          f"{size} bytes out for {len(probe)} in ({size / len(probe):.0f}x)", flush=True)
    time.sleep(max(0.0, sent + 1.0 - time.monotonic()))
PY
exec 3>&-
wait "$server_pid"
grep stop "$work/out"
