#!/usr/bin/env bash
# What one hostile request costs vcamd in memory: peak RSS (VmHWM, reset before each shape) and
# RSS a second after it (VmRSS), for bodies near the 4 MiB limit made of a million empty elements
# inside the request element or beside it, 420 000 attributes on one element, 4 MB of text, or
# just under the element limit (bare, with two attributes each, with sixty each); the same to a device with credentials and no token; four at
# once; ten rounds in a row.
#
#   bench/vcamd_request_memory.sh [--server-core 0] [--client-core 1]
#
# The growth over idle is set against the body size: the goal is at most 8 times the body at the
# peak, and back within a few MiB of idle once the requests are answered.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
server_core="0"
client_core="1"
bench_options 2,10 server-core client-core -- "$@"
bench_require_vcamd
bench_require_tools taskset python3
bench_work

start() {  # extra vcamd options...
  port=$(bench_free_port)
  bench_start_vcamd "$port" "$server_core" "$@"
  sleep 1
}

stop() {
  kill "$vcamd_pid" 2>/dev/null || true
  wait "$vcamd_pid" 2>/dev/null || true
}

status_field() { bench_status_field "$vcamd_pid" "$1"; }

# The bodies, each an envelope around a GetDeviceInformation request.
python3 - "$work" <<'EOF'
import itertools, string, sys

work = sys.argv[1]
head = ('<?xml version="1.0" encoding="UTF-8"?>'
        '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>')
tail = '</s:Body></s:Envelope>'
empties = '<a/>' * 1000000
first, rest = string.ascii_letters, string.ascii_letters + string.digits
names = (a + ''.join(b) for a in first for b in itertools.product(rest, repeat=3))
attributes = ''.join(' %s=""' % n for n in itertools.islice(names, 420000))
bodies = {
    'inside': '<GetDeviceInformation>' + empties + '</GetDeviceInformation>',
    'beside': '<GetDeviceInformation/>' + empties,
    'attributes': '<GetDeviceInformation' + attributes + '/>',
    'text': '<GetDeviceInformation>' + 'x' * 4000000 + '</GetDeviceInformation>',
    'limit': '<GetDeviceInformation>' + '<a x="1" y="2"/>' * 9990 + '</GetDeviceInformation>',
    'wide': '<GetDeviceInformation>' + ('<a' + ''.join(' b%d=""' % i for i in range(60)) + '/>') * 9000
            + '</GetDeviceInformation>',
    'empties': '<GetDeviceInformation>' + '<a/>' * 9990 + '</GetDeviceInformation>',
}
for name, inner in bodies.items():
    with open('%s/%s.xml' % (work, name), 'w') as f:
        f.write(head + inner + tail)
EOF

cat >"$work/send.py" <<'EOF'
# Posts a body to the device service on N connections at once, R rounds; prints the fault
# reasons seen (or the status) with their counts.
import collections, re, socket, sys, threading

port, body, conns, rounds = int(sys.argv[1]), open(sys.argv[2], "rb").read(), int(sys.argv[3]), int(sys.argv[4])
request = (b"POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           b"Content-Type: application/soap+xml\r\nConnection: close\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
seen = collections.Counter()
lock = threading.Lock()

def one():
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    m = re.search(rb"<(?:\w+:)?Text[^>]*>([^<]*)</", data)
    status = data.split(b" ", 2)[1].decode() if data else "closed"
    with lock:
        seen[m.group(1).decode() if m else status] += 1

for _ in range(rounds):
    threads = [threading.Thread(target=one) for _ in range(conns)]
    for t in threads: t.start()
    for t in threads: t.join()
print(", ".join("%d x %s" % (n, k) for k, n in seen.items()))
EOF

measure() {  # label body connections rounds
  local size idle peak after answer
  size=$(stat -c %s "$2")
  idle=$(status_field VmRSS)
  echo 5 >"/proc/$vcamd_pid/clear_refs"  # VmHWM starts again from the current RSS
  answer=$(taskset -c "$client_core" python3 "$work/send.py" "$port" "$2" "$3" "$4")
  peak=$(status_field VmHWM)
  sleep 1
  after=$(status_field VmRSS)
  printf '%-38s %9s %9s %9s %9s %6s  %s\n' "$1" "$(bench_mib $((size / 1024)))" "$(bench_mib "$idle")" \
    "$(bench_mib "$peak")" "$(bench_mib "$after")" \
    "$(awk -v p=$((peak - idle)) -v b=$((size * $3 / 1024)) 'BEGIN { printf "%.1f", p / b }')" "$answer"
}

bench_print_machine
echo "vcamd on core $server_core, the client on core $client_core; $vcamd"
echo
printf '%-38s %9s %9s %9s %9s %6s  %s\n' "shape" "body" "before" "peak" "after 1 s" "x body" "answers"

start
idle_start=$(status_field VmRSS)
measure "1M elements in the request" "$work/inside.xml" 1 1
measure "1M elements beside it" "$work/beside.xml" 1 1
measure "420k attributes on one element" "$work/attributes.xml" 1 1
measure "4 MB of text in the request" "$work/text.xml" 1 1
measure "9990 elements, 2 attributes each" "$work/limit.xml" 1 1
measure "9000 elements, 60 attributes each" "$work/wide.xml" 1 1
measure "9990 empty elements" "$work/empties.xml" 1 1
measure "four at once (in the request)" "$work/inside.xml" 4 1
measure "four at once (attributes)" "$work/attributes.xml" 4 1
measure "ten rounds (in the request)" "$work/inside.xml" 1 10
echo "  idle after start $(bench_mib "$idle_start"), after all of them $(bench_mib "$(status_field VmRSS)")"
stop

start -password secret
idle_start=$(status_field VmRSS)
measure "credentials, no token, inside" "$work/inside.xml" 1 1
measure "credentials, no token, beside" "$work/beside.xml" 1 1
measure "credentials, no token, attributes" "$work/attributes.xml" 1 1
measure "credentials, no token, 4 MB text" "$work/text.xml" 1 1
measure "credentials, no token, 9990 elements" "$work/limit.xml" 1 1
measure "credentials, no token, 60 attributes" "$work/wide.xml" 1 1
measure "credentials, four at once" "$work/inside.xml" 4 1
echo "  idle after start $(bench_mib "$idle_start"), after all of them $(bench_mib "$(status_field VmRSS)")"
