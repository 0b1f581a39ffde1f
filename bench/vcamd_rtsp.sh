#!/usr/bin/env bash
# CPU of vcamd serving RTSP, in cores (user + system time from /proc over a window): idle without
# -rtsp, idle with it, one viewer on each default profile, eight viewers on one stream; and the
# time from starting a player to its first decoded frame, first on a stream nobody watched yet
# (the loop is encoded then) and once more when it is encoded.
#
#   bench/vcamd_rtsp.sh [--window 10] [--server-core 9] [--client-core 10]
#
# The viewers are ffmpeg copying the stream to nowhere (no decoding) over interleaved TCP, on the
# client core; each window starts one second after its viewers, past the first loop's encoding.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
window=10
server_core=9
client_core=10

bench_options 2,10 window server-core client-core -- "$@"
bench_require_vcamd
bench_require_tools ffmpeg taskset python3
bench_work

ticks=$(getconf CLK_TCK)
cpu_ticks() {  # pid -> user + system clock ticks so far
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
measure() {  # label: the cores vcamd uses over the window
  local before after
  before=$(cpu_ticks "$vcamd_pid")
  sleep "$window"
  after=$(cpu_ticks "$vcamd_pid")
  awk -v l="$1" -v d=$((after - before)) -v t="$ticks" -v w="$window" \
    'BEGIN { printf "%-44s %6.3f cores\n", l, d / t / w }'
}
viewers=()
watch() {  # url: one viewer in the background
  taskset -c "$client_core" timeout $((window + 30)) ffmpeg -nostdin -v error \
    -rtsp_transport tcp -i "$1" -c copy -f null - >/dev/null 2>&1 &
  viewers+=($!)
}
unwatch() {
  local pid
  for pid in "${viewers[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  viewers=()
}
stop_vcamd() {
  kill -INT "$vcamd_pid"
  wait "$vcamd_pid" 2>/dev/null || true
}
first_frame() {  # url -> seconds from the player's start to its first decoded frame
  local start end
  start=$(date +%s.%N)
  taskset -c "$client_core" timeout 20 ffmpeg -nostdin -v error -probesize 32 -analyzeduration 0 \
    -rtsp_transport tcp -i "$1" -frames:v 1 -f null - >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f s", e - s }'
}

bench_print_machine
port=$(bench_free_port)
rtsp_port=$(bench_free_port)
bench_start_vcamd "$port" "$server_core"
sleep 1
measure "idle, without -rtsp"
stop_vcamd

bench_start_vcamd "$port" "$server_core" -rtsp -rtsp-port "$rtsp_port"
sleep 1
measure "idle, with -rtsp"
base="rtsp://127.0.0.1:$rtsp_port"
echo "player start to first frame, stream1 first demand: $(first_frame "$base/stream1")"
echo "player start to first frame, stream1 encoded:     $(first_frame "$base/stream1")"
for i in 0 1 2; do watch "$base/stream$i"; done
sleep 1
measure "one viewer on each of the 3 profiles"
unwatch
for _ in $(seq 8); do watch "$base/stream0"; done
sleep 1
measure "eight viewers on stream0 (1920x1080, 30 fps)"
unwatch
sleep 1
measure "idle again, viewers gone"
stop_vcamd
echo "vcamd stopped with status $?"
