#!/usr/bin/env bash
# A fleet in one process against one camera: the time from start to every camera serving, idle
# memory (VmRSS) per camera above a one-camera process, and GetStatus under wrk at 64
# connections spread over the fleet (each wrk thread on its own camera, 64 cameras evenly apart)
# against the same load on one camera (wrk with 64 threads of one connection both times), on the
# same cores. Beside them, `--processes N` separate one-camera vcamd processes: their memory of
# their own (PSS) and threads, for what the fleet saves.
#
#   bench/vcamd_fleet.sh [--cameras 1000] [--duration 5s] [--server-cores 2-3] [--wrk-cores 4-7]
#                        [--processes 100]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
cameras="1000"
duration="5s"
server_cores="2-3"
wrk_cores="4-7"
processes="100"
bench_options 2,9 cameras duration server-cores wrk-cores processes -- "$@"
bench_require_vcamd
bench_require_tools taskset wrk python3
bench_work

base=$(bench_free_range "$cameras")

start() {  # cameras port -> vcamd_pid, and ready_ms: the milliseconds from exec to ready
  local t0 t1
  t0=$(date +%s%N)
  taskset -c "$server_cores" "$vcamd" -host 127.0.0.1 -port "$2" -cameras "$1" -events \
    >"$work/vcamd.out" 2>&1 &
  vcamd_pid=$!
  for _ in $(seq 2000); do
    grep -q 'Server is ready!' "$work/vcamd.out" 2>/dev/null && break
    sleep 0.005
  done
  t1=$(date +%s%N)
  ready_ms=$(((t1 - t0) / 1000000))
}

stop() {
  kill "$vcamd_pid" 2>/dev/null || true
  wait "$vcamd_pid" 2>/dev/null || true
}

cat >"$work/spread.lua" <<EOF2
dofile("$bench_lib_lua")
wrk.method = "POST"
wrk.body = read_file("$here/data/get_status.xml")
wrk.headers["Content-Type"] = "application/soap+xml"
-- Each thread on its own camera, evenly apart over the fleet.
local cameras, base, made = $cameras, $base, 0
function setup(thread)
  local camera = math.floor(made * cameras / 64)
  made = made + 1
  thread.addr = wrk.lookup("127.0.0.1", tostring(base + camera))[1]
end
EOF2
bench_wrk_script "$work/one.lua" POST "$here/data/get_status.xml"

bench_print_machine
echo "vcamd on cores $server_cores, wrk on cores $wrk_cores, $duration per run; $vcamd"

start 1 "$base"
sleep 1
one=$(bench_status_field "$vcamd_pid" VmRSS)
taskset -c "$wrk_cores" wrk -t64 -c64 -d"$duration" -s "$work/one.lua" \
  "http://127.0.0.1:$base/onvif/ptz_service" >"$work/one.out" 2>&1 || true
stop
echo "one camera: ready in $ready_ms ms, $(bench_mib "$one") idle"

start "$cameras" "$base"
sleep 1
fleet=$(bench_status_field "$vcamd_pid" VmRSS)
fleet_pss=$(awk '/^Pss:/ {print $2}' "/proc/$vcamd_pid/smaps_rollup")
threads=$(ls "/proc/$vcamd_pid/task" | wc -l)
taskset -c "$wrk_cores" wrk -t64 -c64 -d"$duration" -s "$work/spread.lua" \
  "http://127.0.0.1:$base/onvif/ptz_service" >"$work/fleet.out" 2>&1 || true
stop
echo "$cameras cameras: ready in $ready_ms ms, $(bench_mib "$fleet") idle," \
  "$(((fleet - one) / (cameras - 1))) KiB per camera above one, $(bench_mib "$fleet_pss") PSS," \
  "$threads threads"
echo "GetStatus, 64 connections: one camera $(bench_wrk_rps "$work/one.out") req/s," \
  "64 cameras of the fleet $(bench_wrk_rps "$work/fleet.out") req/s"
bench_wrk_errors "$work/one.out"
bench_wrk_errors "$work/fleet.out"

# N separate processes, one camera each, as a fleet was run before.
pids=()
for ((i = 0; i < processes; i++)); do
  taskset -c "$server_cores" "$vcamd" -host 127.0.0.1 -port "$((base + i))" -serial "SN-$i" \
    -events >/dev/null 2>&1 &
  pids+=($!)
done
sleep 2
pss=0 threads=0
for pid in "${pids[@]}"; do
  pss=$((pss + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")))
  threads=$((threads + $(ls "/proc/$pid/task" | wc -l)))
done
kill "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
echo "$processes separate processes: $(bench_mib "$pss") PSS in all ($((pss / processes)) KiB each)," \
  "$threads threads"
