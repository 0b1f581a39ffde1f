#!/usr/bin/env bash
# Discovery: the time from a probe to its ProbeMatch, and GetStatus over HTTP with and without a
# flood of probes, all inside a network namespace the script makes (unshare -rn), on its loopback.
#
#   bench/vcamd_discovery.sh [--probes 200] [--rate 6] [--duration 5s] [--connections 16]
#                            [--server-core 3] [--wrk-cores 4] [--client-core 5]
#
# The probes go out RATE a second (below the refill of a sender's answer bucket, 8 a second, so
# that each is answered); the time includes the random 0 to 500 ms delay every answer waits. The
# flood sends matching probes with fresh MessageIDs from one core as fast as it can while wrk runs;
# then, during a second flood from 127.0.0.1, a second sender (127.0.0.2) probes a few times a
# second, and is answered: the budgets are per sender as well as overall.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
probes=200
rate=6
duration="5s"
connections=16
server_core="3"
wrk_cores="4"
client_core="5"

if [[ "${1:-}" != --inside ]]; then
  unshare -rn true 2>/dev/null || { echo "unprivileged network namespaces are not available" >&2; exit 2; }
  exec unshare -rn bash "$0" --inside "$@"
fi
shift
bench_options 2,11 probes rate duration connections server-core wrk-cores client-core -- "$@"
bench_require_vcamd
bench_require_tools wrk
ip link set lo up multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
bench_work

port=8080
bench_start_vcamd "$port" "$server_core" -discovery
bench_print_machine
taskset -c "$client_core" python3 "$here/discovery_probe.py" latency "$probes" "$rate"

script="$work/status.lua"
bench_wrk_script "$script" POST "$here/data/get_status.xml"
url="http://127.0.0.1:$port/onvif/ptz_service"
bench_wrk "$wrk_cores" "$connections" "$duration" "$script" "$url" --latency
quiet=$(bench_wrk_rps "$work/wrk.out")
quiet_p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
bench_wrk_errors "$work/wrk.out"

seconds=${duration%s}
taskset -c "$client_core" python3 "$here/discovery_probe.py" flood "$((seconds + 1))" >"$work/flood.out" &
flood_pid=$!
sleep 0.5
bench_wrk "$wrk_cores" "$connections" "$duration" "$script" "$url" --latency
flooded=$(bench_wrk_rps "$work/wrk.out")
flooded_p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
bench_wrk_errors "$work/wrk.out"
wait "$flood_pid"
cat "$work/flood.out"
echo "GetStatus, $connections connections: $quiet req/s (p99 $quiet_p99) quiet," \
  "$flooded req/s (p99 $flooded_p99) under the flood," \
  "ratio $(awk -v a="$flooded" -v b="$quiet" 'BEGIN { printf "%.2f", a / b }')"
taskset -c "$client_core" python3 "$here/discovery_probe.py" flood "$((seconds + 1))" >"$work/flood.out" &
flood_pid=$!
sleep 0.5
taskset -c "$wrk_cores" python3 "$here/discovery_probe.py" latency 20 5 127.0.0.2
wait "$flood_pid"
cat "$work/flood.out"
echo "vcamd VmRSS after: $(bench_mib "$(bench_status_field "$vcamd_pid" VmRSS)")"
