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
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
duration=60
connections=64
server_core="0"
wrk_cores="1-3"

bench_options 2,8 duration connections server-core wrk-cores -- "$@"
bench_require_vcamd
bench_require_tools wrk taskset python3

bench_work

port=$(bench_free_port)
bench_start_vcamd "$port" "$server_core"

rss() { bench_mib "$(bench_status_field "$vcamd_pid" VmRSS)"; }
threads() { bench_status_field "$vcamd_pid" Threads; }

bench_print_machine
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
printf '%-8s %10s %8s\n' "end" "$(rss)" "$(threads)"
sleep 2
printf '%-8s %10s %8s\n' "+2 s" "$(rss)" "$(threads)"

sed -n '/^request /,$p' "$work/wrk.out"
bench_wrk_errors "$work/wrk.out"
verdict=$(grep '^SOAK ' "$work/wrk.out" || true)
[[ -n "$verdict" ]] || { echo "wrk gave no verdict:" >&2; cat "$work/wrk.out" >&2; exit 1; }
[[ "$verdict" == "SOAK errors=0 wrong=0" ]]
