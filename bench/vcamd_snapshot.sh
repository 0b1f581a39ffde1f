#!/usr/bin/env bash
# GetDeviceInformation's latency while snapshots are fetched with -rtsp: one wrk measures the
# authenticated GetDeviceInformation over a few connections, alone and then beside a second wrk
# fetching snapshots of the 3840x2160 profile (profile_4 of -profiles 5) over more connections,
# with HTTP Basic credentials, as fast as they are answered.
#
#   bench/vcamd_snapshot.sh [--duration 10s] [--snapshot-connections 8] [--info-connections 4]
#                           [--server-core 9-12] [--flood-cores 13] [--wrk-cores 14]
#
# The flood runs twice: clients that wait the Retry-After second after a 503 (too many
# snapshots in flight), and clients that ask again at once. Prints, per phase, GetDeviceInformation
# requests per second, p50 and p99, and the snapshots (200) and 503 answers per second.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
duration="10s"
snapshot_connections=8
info_connections=4
server_core="9-12"
flood_cores="13"
wrk_cores="14"

bench_options 2,12 duration snapshot-connections info-connections server-core flood-cores \
  wrk-cores -- "$@"
[[ "$duration" =~ ^[0-9]+s$ ]] || { echo "--duration takes seconds, as 10s" >&2; exit 2; }
bench_require_vcamd
bench_require_tools wrk openssl taskset curl
bench_work

# The UsernameToken of bench/vcamd_load.sh.
username=$bench_username
password=$bench_password
bench_auth_request "$work/info.xml"
bench_wrk_script "$work/info.lua" POST "$work/info.xml"

basic=$(printf '%s:%s' "$username" "$password" | openssl base64 -A)
snapshot_script() {  # file honour|ignore: the flood's wrk script
  bench_wrk_script "$1" GET
  cat >>"$1" <<EOF
wrk.headers["Authorization"] = "Basic $basic"
local wait = 0
function response(status, headers, body)
  if status == 503 and "$2" == "honour" then wait = 1000 end
end
function delay()
  local d = wait
  wait = 0
  return d
end
EOF
}
snapshot_script "$work/honour.lua" honour
snapshot_script "$work/ignore.lua" ignore

port=$(bench_free_port)
rtsp_port=$(bench_free_port)
bench_print_machine
bench_start_vcamd "$port" "$server_core" -rtsp -rtsp-port "$rtsp_port" -profiles 5 \
  -username "$username" -password "$password"
base="http://127.0.0.1:$port/onvif"
read -r code type < <(curl -s -o "$work/snapshot.jpg" -w '%{http_code} %{content_type}' \
  -u "$username:$password" "$base/snapshot?profile=profile_4"; echo)
echo "vcamd on cores $server_core; snapshot of profile_4: $code, $(stat -c %s "$work/snapshot.jpg") bytes ($type)"
echo "GetDeviceInformation: $info_connections connections on core $wrk_cores; snapshots:" \
  "$snapshot_connections connections on cores $flood_cores; $duration per phase"

info() {  # -> "rps p50 p99" of GetDeviceInformation over the duration
  taskset -c "$wrk_cores" wrk -t1 -c"$info_connections" -d"$duration" --latency \
    -s "$work/info.lua" "$base/device_service" >"$work/info.out" 2>&1 || true
  echo "$(bench_wrk_rps "$work/info.out") $(awk '$1 == "50%" {print $2}' "$work/info.out")" \
    "$(awk '$1 == "99%" {print $2}' "$work/info.out")"
}
flood() {  # script: the snapshot flood in the background, its report in $work/flood.out
  local threads
  threads=$(bench_cpu_count "$flood_cores")
  ((threads > snapshot_connections)) && threads=$snapshot_connections
  # Longer than the measurement, which starts a second later.
  taskset -c "$flood_cores" wrk -t"$threads" -c"$snapshot_connections" -d"$((${duration%s} + 2))s" \
    -s "$1" "$base/snapshot?profile=profile_4" >"$work/flood.out" 2>&1 &
  flood_pid=$!
}
flood_rates() {  # -> "200/s 503/s" of the flood's report
  local seconds total busy
  seconds=$(awk '/requests in/ { sub(/s,?$/, "", $4); print $4 }' "$work/flood.out")
  total=$(awk '/requests in/ { print $1 }' "$work/flood.out")
  busy=$(awk '/Non-2xx/ { print $5 }' "$work/flood.out")
  awk -v s="${seconds:-1}" -v t="${total:-0}" -v b="${busy:-0}" \
    'BEGIN { printf "%.1f %.1f\n", (t - b) / s, b / s }'
}

printf '\n%-40s %10s %10s %10s %12s %10s\n' phase "info/s" p50 p99 "snapshots/s" "503/s"
read -r rps p50 p99 < <(info)
printf '%-40s %10s %10s %10s %12s %10s\n' "GetDeviceInformation alone" "$rps" "$p50" "$p99" - -
for mode in honour ignore; do
  flood "$work/$mode.lua"
  sleep 1  # the flood under way, past the first picture's base
  read -r rps p50 p99 < <(info)
  wait "$flood_pid" || true
  read -r ok busy < <(flood_rates)
  label="with snapshots, Retry-After honoured"
  [[ $mode == ignore ]] && label="with snapshots, Retry-After ignored"
  printf '%-40s %10s %10s %10s %12s %10s\n' "$label" "$rps" "$p50" "$p99" "$ok" "$busy"
done
grep -E 'Socket errors' "$work/flood.out" "$work/info.out" || true
kill -INT "$vcamd_pid"
wait "$vcamd_pid" 2>/dev/null || true
