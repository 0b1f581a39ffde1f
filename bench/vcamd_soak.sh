#!/usr/bin/env bash
# A soak of vcamd: mixed requests from many connections, every answer checked, memory sampled.
#
#   bench/vcamd_soak.sh [--duration 60] [--connections 64] [--server-core 0] [--wrk-cores 1-3]
#
# bench/soak.lua checks status, content type and a marker per request kind, and counts sent,
# good, wrong and failed answers. VmRSS of vcamd is sampled every ten seconds. Exits non-zero when
# any answer was wrong or failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
vcamd="$root/build/vcamd"
duration=60
connections=64
server_core="0"
wrk_cores="1-3"

while (($#)); do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --server-core) server_core="$2"; shift 2 ;;
    --wrk-cores) wrk_cores="$2"; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -x "$vcamd" ]] || { echo "build/vcamd is missing: cmake --build --preset default" >&2; exit 2; }
for tool in wrk taskset python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d)
vcamd_pid=""
wrk_pid=""
cleanup() {
  [[ -n "$wrk_pid" ]] && kill "$wrk_pid" 2>/dev/null && wait "$wrk_pid" 2>/dev/null
  [[ -n "$vcamd_pid" ]] && kill "$vcamd_pid" 2>/dev/null && wait "$vcamd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
taskset -c "$server_core" "$vcamd" -host 127.0.0.1 -port "$port" >"$work/vcamd.out" 2>&1 &
vcamd_pid=$!
for _ in $(seq 200); do
  grep -q 'Server is ready!' "$work/vcamd.out" 2>/dev/null && break
  kill -0 "$vcamd_pid" 2>/dev/null || { cat "$work/vcamd.out" >&2; exit 1; }
  sleep 0.05
done
grep -q 'Server is ready!' "$work/vcamd.out" || { echo "vcamd did not start" >&2; exit 1; }

rss() { awk '$1 == "VmRSS:" { printf "%.1f MiB", $2 / 1024 }' "/proc/$vcamd_pid/status"; }
threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$vcamd_pid/status"; }

echo "$(date -u '+%F %T') UTC, $(nproc) cores, load average:$(uptime | sed 's/.*load average://')"
echo "vcamd on core $server_core (pid $vcamd_pid), wrk on cores $wrk_cores: $connections connections for ${duration} s"
echo
printf '%-8s %10s %8s\n' time RSS threads
printf '%-8s %10s %8s\n' "before" "$(rss)" "$(threads)"
# One connection per wrk thread: soak.lua pairs each answer with the request before it.
taskset -c "$wrk_cores" wrk -t"$connections" -c"$connections" -d"${duration}s" --timeout 10s \
  -s "$here/soak.lua" "http://127.0.0.1:$port" -- "$here/data" "$port" >"$work/wrk.out" 2>&1 &
wrk_pid=$!
for ((t = 10; t <= duration; t += 10)); do
  sleep 10
  kill -0 "$wrk_pid" 2>/dev/null || break
  printf '%-8s %10s %8s\n' "${t} s" "$(rss)" "$(threads)"
done
wait "$wrk_pid" || true
wrk_pid=""
printf '%-8s %10s %8s\n' "end" "$(rss)" "$(threads)"
sleep 2
printf '%-8s %10s %8s\n' "+2 s" "$(rss)" "$(threads)"

sed -n '/^request /,$p' "$work/wrk.out"
grep -E 'Non-2xx|Socket errors' "$work/wrk.out" || true
verdict=$(grep '^SOAK ' "$work/wrk.out" || true)
[[ -n "$verdict" ]] || { echo "wrk gave no verdict:" >&2; cat "$work/wrk.out" >&2; exit 1; }
[[ "$verdict" == "SOAK errors=0 wrong=0" ]]
