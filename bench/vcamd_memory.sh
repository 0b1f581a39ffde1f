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
root=$(dirname "$here")
vcamd="$root/build/vcamd"
idle_conns=2000
flood=100000
server_core="0"
wrk_cores="1-3"
client_core="4"

while (($#)); do
  case "$1" in
    --idle-connections) idle_conns="$2"; shift 2 ;;
    --flood) flood="$2"; shift 2 ;;
    --server-core) server_core="$2"; shift 2 ;;
    --wrk-cores) wrk_cores="$2"; shift 2 ;;
    --client-core) client_core="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -x "$vcamd" ]] || { echo "build/vcamd is missing: cmake --build --preset default" >&2; exit 2; }
for tool in wrk taskset python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
# The held connections and the server's own descriptors.
need_fds=$((idle_conns + 512))
if (($(ulimit -n) < need_fds)); then
  ulimit -n "$need_fds" 2>/dev/null || { echo "cannot raise the open file limit to $need_fds" >&2; exit 2; }
fi

work=$(mktemp -d)
vcamd_pid=""
holder_pid=""
wrk_pid=""
cleanup() {
  [[ -n "$wrk_pid" ]] && kill "$wrk_pid" 2>/dev/null && wait "$wrk_pid" 2>/dev/null
  [[ -n "$holder_pid" ]] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  [[ -n "$vcamd_pid" ]] && kill "$vcamd_pid" 2>/dev/null && wait "$vcamd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"

status_field() {  # field -> value of /proc/<vcamd>/status, the unit dropped
  awk -v f="$1:" '$1 == f {print $2}' "/proc/$vcamd_pid/status"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
report() {  # label
  local rss threads
  rss=$(status_field VmRSS)
  threads=$(status_field Threads)
  printf '%-58s %10s  (%s threads)\n' "$1" "$(mib "$rss")" "$threads"
  last_rss=$rss
}

lua_for() {  # body file -> wrk script that posts it
  local lua
  lua="$work/$(basename "$1" .xml).lua"
  cat >"$lua" <<EOF
wrk.method = "POST"
local h = io.open("$1", "rb")
wrk.body = h:read("*a")
h:close()
wrk.headers["Content-Type"] = "application/soap+xml"
EOF
  echo "$lua"
}

run_wrk() {  # connections duration lua path -> req/s; errors go to stderr
  local threads=1
  (($1 >= 16)) && threads=2
  (($1 >= 256)) && threads=3
  taskset -c "$wrk_cores" wrk -t"$threads" -c"$1" -d"$2" -s "$3" "$base$4" >"$work/wrk.out" 2>&1 || true
  grep -E 'Non-2xx|Socket errors' "$work/wrk.out" >&2 || true
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

# --- idle
taskset -c "$server_core" "$vcamd" -host 127.0.0.1 -port "$port" >"$work/vcamd.out" 2>&1 &
vcamd_pid=$!
for _ in $(seq 200); do
  grep -q 'Server is ready!' "$work/vcamd.out" 2>/dev/null && break
  kill -0 "$vcamd_pid" 2>/dev/null || { cat "$work/vcamd.out" >&2; exit 1; }
  sleep 0.05
done
grep -q 'Server is ready!' "$work/vcamd.out" || { echo "vcamd did not start" >&2; exit 1; }
sleep 1
echo "$(date -u '+%F %T') UTC, $(nproc) cores, load average:$(uptime | sed 's/.*load average://')"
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
taskset -c "$client_core" python3 "$work/hold.py" "$port" "$idle_conns" "$work/request.http" \
  <"$work/hold.in" >"$work/hold.out" 2>&1 &
holder_pid=$!
exec 3>"$work/hold.in"
for _ in $(seq 600); do
  grep -q '^held' "$work/hold.out" && break
  kill -0 "$holder_pid" 2>/dev/null || break
  sleep 0.05
done
read -r _ opened answered < <(grep '^held' "$work/hold.out" || echo "held 0 0")
[[ "$opened" == "$idle_conns" ]] || { echo "could not open the connections:" >&2; cat "$work/hold.out" >&2; exit 1; }
sleep 1
report "holding $idle_conns idle keep-alive connections"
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
holder_pid=""
sleep 1
report "after closing them"
echo "  connections opened $opened, answered $answered, answered again after the wrk run $again"
echo "  added by the idle connections: $(mib $((held_rss - loaded_rss))) ($(((held_rss - loaded_rss) * 1024 / idle_conns)) bytes each)"
echo "  wrk 16 connections GetDeviceInformation: ${rps_alone:-0} req/s alone, ${rps_beside:-0} req/s beside them"

# --- a flood of AbsoluteMove; each move sets a settle timer
echo
threads_before=$(status_field Threads)
report "before the AbsoluteMove flood"
cat >"$work/flood.lua" <<EOF
wrk.method = "POST"
local h = io.open("$here/data/absolute_move.xml", "rb")
wrk.body = h:read("*a")
h:close()
wrk.headers["Content-Type"] = "application/soap+xml"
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
local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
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
wrk_pid=""
report "right after the flood"
peak=$(status_field VmHWM)
sleep 3
report "3 s after the flood (settle delay is 0.5 s)"
threads_after=$(status_field Threads)
grep '^flood:' "$work/flood.out" || cat "$work/flood.out"
grep -E 'Non-2xx|Socket errors' "$work/flood.out" || true
moves=$(awk '/^flood:/ {print $2}' "$work/flood.out")
awk -v a="$t0" -v b="$t1" -v n="${moves:-0}" \
  'BEGIN { printf "  %d moves answered in %.1f s, %.0f per second\n", n, b - a, n / (b - a) }'
echo "  threads before $threads_before, after $threads_after (the timer thread starts with the first move)"
echo "  peak RSS over the whole run (VmHWM) $(mib "$peak")"
