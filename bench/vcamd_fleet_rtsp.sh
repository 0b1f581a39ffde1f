#!/usr/bin/env bash
# Viewers of a fleet: one viewer, then one viewer on each of N different cameras of one template
# (ffmpeg copying stream0 to nowhere over interleaved TCP), on a fleet of 1 000 cameras with
# -rtsp: vcamd's CPU over the window (user and system time, in cores) and its memory (VmRSS).
# The cameras share one encoded loop, so N viewers should cost N players' packets, not N
# encoders.
#
#   bench/vcamd_fleet_rtsp.sh [--cameras 1000] [--viewers 100] [--window 8] [--server-cores 2-3]
#                             [--client-cores 4-9]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
cameras="1000"
viewers="100"
window="8"
server_cores="2-3"
client_cores="4-9"
bench_options 2,9 cameras viewers window server-cores client-cores -- "$@"
bench_require_vcamd
bench_require_tools taskset ffmpeg python3
bench_work

base=$(bench_free_range "$cameras")
rtsp=$(bench_free_port)

taskset -c "$server_cores" "$vcamd" -host 127.0.0.1 -port "$base" -cameras "$cameras" -rtsp \
  -rtsp-port "$rtsp" >"$work/vcamd.out" 2>&1 &
vcamd_pid=$!
for _ in $(seq 400); do
  grep -q 'Server is ready!' "$work/vcamd.out" 2>/dev/null && break
  sleep 0.05
done
grep -q 'Server is ready!' "$work/vcamd.out" || { cat "$work/vcamd.out" >&2; exit 1; }

cpu() {  # window seconds -> cores vcamd used over it
  local hz before after
  hz=$(getconf CLK_TCK)
  before=$(awk '{print $14 + $15}' "/proc/$vcamd_pid/stat")
  sleep "$1"
  after=$(awk '{print $14 + $15}' "/proc/$vcamd_pid/stat")
  awk -v t=$((after - before)) -v hz="$hz" -v w="$1" 'BEGIN {printf "%.3f", t / hz / w}'
}

watch() {  # camera -> a player in the background
  taskset -c "$client_cores" ffmpeg -v quiet -rtsp_transport tcp \
    -i "rtsp://127.0.0.1:$rtsp/cam$1/stream0" -c copy -f null - >/dev/null 2>&1 &
}

bench_print_machine
echo "vcamd ($cameras cameras) on cores $server_cores, players on cores $client_cores; $vcamd"
sleep 1
echo "idle: $(cpu 2) cores, $(bench_mib "$(bench_status_field "$vcamd_pid" VmRSS)")"
watch 0
sleep 3  # the loop is encoded on the first demand
echo "1 viewer (camera 0): $(cpu "$window") cores, $(bench_mib "$(bench_status_field "$vcamd_pid" VmRSS)")"
for ((i = 1; i < viewers; i++)); do watch "$((i * cameras / viewers))"; done
sleep 3
echo "$viewers viewers on $viewers cameras: $(cpu "$window") cores," \
  "$(bench_mib "$(bench_status_field "$vcamd_pid" VmRSS)")"
