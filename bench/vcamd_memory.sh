#!/usr/bin/env bash
# Resident memory of vcamd (VmRSS from /proc): idle, after load, holding idle keep-alive
# connections, and after a flood of AbsoluteMove requests.
#
#   bench/vcamd_memory.sh [--idle-connections 2000] [--flood 100000] [--server-core 0]
#                         [--wrk-cores 1-3] [--client-core 4]
#
# While the idle connections are held, a 16-connection wrk run shows whether other clients still
# get through; afterwards every held connection must still answer a second request. The flood
# checks that settle timers neither keep memory nor add threads once they have fired.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
idle_connections=2000
flood=100000
client_core="4"
server_core="0"
wrk_cores="1-3"

bench_options 2,10 idle-connections flood server-core wrk-cores client-core -- "$@"
bench_require_vcamd
bench_require_tools wrk taskset python3
# The held connections and the server's own descriptors.
need_fds=$((idle_connections + 512))
if (($(ulimit -n) < need_fds)); then
  ulimit -n "$need_fds" 2>/dev/null || { echo "cannot raise the open file limit to $need_fds" >&2; exit 2; }
fi

bench_work

port=$(bench_free_port)
base="http://127.0.0.1:$port"

report() {  # label
  local rss threads
  rss=$(bench_status_field "$vcamd_pid" VmRSS)
  threads=$(bench_status_field "$vcamd_pid" Threads)
  printf '%-58s %10s  (%s threads)\n' "$1" "$(bench_mib "$rss")" "$threads"
  last_rss=$rss
}

lua_for() {  # body file -> wrk script that posts it
  local lua
  lua="$work/$(basename "$1" .xml).lua"
  bench_wrk_script "$lua" POST "$1"
  echo "$lua"
}

run_wrk() {  # connections duration lua path -> req/s; errors go to stderr
  bench_wrk "$wrk_cores" "$1" "$2" "$3" "$base$4"
  bench_wrk_errors "$work/wrk.out" >&2
  bench_wrk_rps "$work/wrk.out"
}

# --- idle
bench_start_vcamd "$port" "$server_core"
sleep 1
bench_print_machine
echo "vcamd on core $server_core (pid $vcamd_pid), wrk on cores $wrk_cores"
echo
report "idle after start"

# --- load: the requests of the load benchmark at 1, 16 and 256 connections
gdi_lua=$(lua_for "$here/data/get_device_information.xml")
for job in "/onvif/device_service $gdi_lua" \
  "/onvif/ptz_service $(lua_for "$here/data/get_status.xml")" \
  "/onvif/media_service $(lua_for "$here/data/get_profiles.xml")"; do
  read -r path lua <<<"$job"
  for c in 1 16 256; do run_wrk "$c" 3s "$lua" "$path" >/dev/null; done
done
sleep 1
report "after load (3 requests x 1/16/256 connections, 3 s each)"
loaded_rss=$last_rss

# --- idle keep-alive connections
cat >"$work/hold.py" <<'EOF'
# Opens N connections, each answered once, then holds them idle until told to go on; then asks
# every one of them again and counts the answers.
import re, socket, sys

port, n, req = int(sys.argv[1]), int(sys.argv[2]), open(sys.argv[3], "rb").read()

def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
    want = int(m.group(1)) if m else 0
    while len(body) < want:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        body += chunk
    return int(head.split(b" ", 2)[1])

def ask_all(socks):
    ok = 0
    for s in socks:
        try:
            s.sendall(req)
        except OSError:
            pass
    for s in socks:
        try:
            ok += answer(s) == 200
        except OSError:
            pass
    return ok

socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    socks.append(s)
print("held", len(socks), ask_all(socks), flush=True)
sys.stdin.readline()
print("again", ask_all(socks), flush=True)
sys.stdin.readline()
EOF
body="$here/data/get_device_information.xml"
printf 'POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\nContent-Length: %d\r\n\r\n' \
  "$(stat -c %s "$body")" >"$work/request.http"
cat "$body" >>"$work/request.http"

echo
rps_alone=$(run_wrk 16 5s "$gdi_lua" /onvif/device_service)
mkfifo "$work/hold.in"
taskset -c "$client_core" python3 "$work/hold.py" "$port" "$idle_connections" "$work/request.http" \
  <"$work/hold.in" >"$work/hold.out" 2>&1 &
holder_pid=$!
exec 3>"$work/hold.in"
for _ in $(seq 600); do
  grep -q '^held' "$work/hold.out" && break
  kill -0 "$holder_pid" 2>/dev/null || break
  sleep 0.05
done
read -r _ opened answered < <(grep '^held' "$work/hold.out" || echo "held 0 0")
[[ "$opened" == "$idle_connections" ]] || { echo "could not open the connections:" >&2; cat "$work/hold.out" >&2; exit 1; }
sleep 1
report "holding $idle_connections idle keep-alive connections"
held_rss=$last_rss
rps_beside=$(run_wrk 16 5s "$gdi_lua" /onvif/device_service)
echo go >&3
for _ in $(seq 600); do
  grep -q '^again' "$work/hold.out" && break
  sleep 0.05
done
read -r _ again < <(grep '^again' "$work/hold.out" || echo "again 0")
echo go >&3
exec 3>&-
wait "$holder_pid" || true
sleep 1
report "after closing them"
echo "  connections opened $opened, answered $answered, answered again after the wrk run $again"
echo "  added by the idle connections: $(bench_mib $((held_rss - loaded_rss))) ($(((held_rss - loaded_rss) * 1024 / idle_connections)) bytes each)"
echo "  wrk 16 connections GetDeviceInformation: ${rps_alone:-0} req/s alone, ${rps_beside:-0} req/s beside them"

# --- a flood of AbsoluteMove; each move sets a settle timer
echo
threads_before=$(bench_status_field "$vcamd_pid" Threads)
report "before the AbsoluteMove flood"
bench_wrk_script "$work/flood.lua" POST "$here/data/absolute_move.xml"
cat >>"$work/flood.lua" <<EOF
local quota = $((flood / 2))
answered, bad = 0, 0
function response(status, headers, body)
  answered = answered + 1
  if status ~= 200 or not body:find("<AbsoluteMoveResponse", 1, true) then bad = bad + 1 end
  if answered == quota then
    io.open("$work/flood.done." .. id, "w"):close()
    wrk.thread:stop()
  end
end
function done(summary)
  local n, b = 0, 0
  for _, t in ipairs(threads) do
    n = n + t:get("answered")
    b = b + t:get("bad")
  end
  io.write(string.format("flood: %d answers, %d not a 200 AbsoluteMoveResponse\n", n, b))
end
EOF
# Two threads of 16 connections each stop at half the flood. wrk itself would wait out its
# duration (only a guard here), so it is interrupted once both are done; it reports on SIGINT.
t0=$(date +%s.%N)
taskset -c "$wrk_cores" wrk -t2 -c32 -d120s -s "$work/flood.lua" "$base/onvif/ptz_service" \
  >"$work/flood.out" 2>&1 &
wrk_pid=$!
for _ in $(seq 1200); do
  (($(find "$work" -name 'flood.done.*' | wc -l) >= 2)) && break
  kill -0 "$wrk_pid" 2>/dev/null || break
  sleep 0.1
done
t1=$(date +%s.%N)
kill -INT "$wrk_pid" 2>/dev/null || true
wait "$wrk_pid" || true
report "right after the flood"
peak=$(bench_status_field "$vcamd_pid" VmHWM)
sleep 3
report "3 s after the flood (settle delay is 0.5 s)"
threads_after=$(bench_status_field "$vcamd_pid" Threads)
grep '^flood:' "$work/flood.out" || cat "$work/flood.out"
bench_wrk_errors "$work/flood.out"
moves=$(awk '/^flood:/ {print $2}' "$work/flood.out")
awk -v a="$t0" -v b="$t1" -v n="${moves:-0}" \
  'BEGIN { printf "  %d moves answered in %.1f s, %.0f per second\n", n, b - a, n / (b - a) }'
echo "  threads before $threads_before, after $threads_after (settles run on the runtime's timer thread, so a flood adds none)"
echo "  peak RSS over the whole run (VmHWM) $(bench_mib "$peak")"
