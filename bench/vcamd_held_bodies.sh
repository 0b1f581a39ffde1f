#!/usr/bin/env bash
# Memory under many connections each sending a body near the 4 MiB limit and holding it one byte
# short of complete: peak RSS (VmHWM) while they hold, then the answers once the last bytes come
# and RSS a second later.
#
#   bench/vcamd_held_bodies.sh [--connections 100] [--server-core 0] [--client-core 1]
#
# The bodies held at once are bounded in sum: the peak stays near idle plus that bound (and the
# slack of the strings that hold them) whatever the number of connections, and the bodies past
# the bound get 503 with Retry-After.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
connections="100"
server_core="0"
client_core="1"
bench_options 2,11 connections server-core client-core -- "$@"
bench_require_vcamd
bench_require_tools taskset python3
bench_work

cat >"$work/hold.py" <<'EOF2'
# Sends all but the last byte of a 4 MiB - 1 body on N connections at once, prints "held" and
# waits for a line on stdin, then sends the last bytes and prints the statuses with their counts.
import collections, socket, sys, threading

port, conns = int(sys.argv[1]), int(sys.argv[2])
envelope = (b'<?xml version="1.0" encoding="UTF-8"?><s:Envelope '
            b'xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
            b'<GetDeviceInformation/></s:Body></s:Envelope>')
body = envelope.ljust(4 * 1024 * 1024 - 1, b" ")
request = (b"POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
socks = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(conns)]

def send(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass  # refused and closed while sending

threads = [threading.Thread(target=send, args=(s, request[:-1])) for s in socks]
for t in threads: t.start()
for t in threads: t.join()
print("held", flush=True)
sys.stdin.readline()
seen = collections.Counter()
for s in socks:
    send(s, request[-1:])
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError:
        pass
    seen[data.split(b" ", 2)[1].decode() if data else "closed"] += 1
    s.close()
print(", ".join("%d x %s" % (n, k) for k, n in sorted(seen.items())), flush=True)
EOF2

bench_print_machine
echo "vcamd on core $server_core, the client on core $client_core; $vcamd"
port=$(bench_free_port)
bench_start_vcamd "$port" "$server_core"
sleep 1
idle=$(bench_status_field "$vcamd_pid" VmRSS)
echo 5 >"/proc/$vcamd_pid/clear_refs"  # VmHWM starts again from the current RSS
coproc hold { taskset -c "$client_core" python3 "$work/hold.py" "$port" "$connections"; }
read -r _ <&"${hold[0]}"
sleep 1  # the server reads what the kernel still buffers
held=$(bench_status_field "$vcamd_pid" VmRSS)
echo >&"${hold[1]}"
read -r answers <&"${hold[0]}"
peak=$(bench_status_field "$vcamd_pid" VmHWM)
sleep 1
after=$(bench_status_field "$vcamd_pid" VmRSS)
echo
echo "$connections connections, 4 MiB - 1 of body each ($((connections * 4)) MiB sent)"
echo "  idle $(bench_mib "$idle"), holding $(bench_mib "$held"), peak $(bench_mib "$peak"), a second after the answers $(bench_mib "$after")"
echo "  answers: $answers"
kill "$vcamd_pid" 2>/dev/null || true
wait "$vcamd_pid" 2>/dev/null || true
