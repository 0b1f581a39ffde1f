#!/usr/bin/env bash
# vcamd against nginx on loopback, one core each, for four requests at several connection counts.
#
#   bench/vcamd_load.sh [--duration 5s] [--connections "1 16 256"] [--repeat 1]
#                       [--server-core 0] [--wrk-cores 1-3] [--only NAME] [--workers 1]
#
# Each request runs through bench/load.sh, which starts build/vcamd on a free port, captures its
# answer once with curl and has nginx serve those bytes with the same content type. The
# authenticated request carries a fixed UsernameToken: the device keeps no nonces, so it replays.
# Prints one table: vcamd and nginx requests per second, the ratio and both latencies. With
# --repeat N each pair of runs is made N times in a row and the row shows the pair with the median
# ratio, and the range of the ratios: on a shared machine single runs wander. For scaling figures,
# give --server-core several cores and --workers as many: vcamd sizes its pool from the cores it
# may run on, nginx gets that many workers.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
duration="5s"
connections="1 16 256"
only=""
repeat=1
server_core="0"
wrk_cores="1-3"
workers=1

bench_options 2,15 duration connections server-core wrk-cores only repeat workers -- "$@"
bench_require_vcamd
bench_require_tools openssl
bench_work

username=$bench_username
password=$bench_password
bench_auth_request "$work/get_device_information_auth.xml"

# name | service path | body file | extra vcamd options
requests=(
  "GetDeviceInformation|/onvif/device_service|$here/data/get_device_information.xml|"
  "GetStatus|/onvif/ptz_service|$here/data/get_status.xml|"
  "GetProfiles|/onvif/media_service|$here/data/get_profiles.xml|"
  "GetDeviceInformation+auth|/onvif/device_service|$work/get_device_information_auth.xml|-username $username -password $password"
)

bench_print_machine
echo "vcamd and nginx on core $server_core, wrk on cores $wrk_cores, $duration per run"
runs=""
for c in $connections; do
  for ((i = 0; i < repeat; i++)); do runs+="$c "; done
done
rows="$work/rows"
: >"$rows"
status=0
for entry in "${requests[@]}"; do
  IFS='|' read -r name path body extra <<<"$entry"
  [[ -n "$only" && "$name" != "$only" ]] && continue
  port=$(bench_free_port)
  echo
  echo "== $name"
  if ! "$here/load.sh" --server "$vcamd -host 127.0.0.1 -port $port $extra" --port "$port" \
    --method POST --path "$path" --body "$body" --duration "$duration" \
    --connections "$runs" --server-core "$server_core" --wrk-cores "$wrk_cores" \
    --workers "$workers" \
    >"$work/out" 2>&1; then
    cat "$work/out"
    status=1
    continue
  fi
  cat "$work/out"
  # Both servers must have answered the same thing: 200, same size, same content type.
  read -r code size ctype < <(sed -n 's/^server under test: .* -> \([0-9]*\), \([0-9]*\) bytes (\(.*\))$/\1 \2 \3/p' "$work/out")
  read -r nsize nctype < <(sed -n 's/^nginx: port [0-9]*, \([0-9]*\) bytes (\(.*\))$/\1 \2/p' "$work/out")
  if [[ "$code" != 200 || "$size" != "$nsize" || "$ctype" != "$nctype" ]]; then
    echo "!! $name: vcamd answered $code, $size bytes ($ctype); nginx $nsize bytes ($nctype)"
    status=1
  fi
  awk -v name="$name" -v size="$size" '
    $1 ~ /^[0-9]+$/ && NF == 8 { print name, size, $0 }
    $1 == "server:" { print "#", name, "vcamd", $0 }
    $1 == "nginx:" && /errors|Non-2xx/ { print "#", name, "nginx", $0 }' "$work/out" >>"$rows"
done

echo
echo "== summary (latencies: vcamd / nginx)"
python3 - "$rows" "$repeat" <<'EOF'
import sys
rows, repeat = open(sys.argv[1]).read().splitlines(), int(sys.argv[2])
groups, notes = {}, []
for line in rows:
    if line.startswith("#"):
        notes.append(line[2:])
        continue
    name, size, conns, srps, sp50, sp99, nrps, np50, np99, ratio = line.split()
    groups.setdefault((name, conns), []).append(
        (float(ratio) if ratio != "-" else 0.0, size, srps, nrps, sp50, np50, sp99, np99))
head = "%-26s %6s %6s %12s %12s %6s %19s %19s"
print(head % ("request", "bytes", "conns", "vcamd req/s", "nginx req/s", "ratio", "p50", "p99")
      + ("  ratio range" if repeat > 1 else ""))
for (name, conns), runs in groups.items():
    runs.sort()
    r = runs[len(runs) // 2]
    line = head % (name, r[1], conns, r[2], r[3], "%.2f" % r[0], r[4] + " / " + r[5],
                   r[6] + " / " + r[7])
    if len(runs) > 1:
        line += "  %.2f-%.2f" % (runs[0][0], runs[-1][0])
    print(line)
for n in notes:
    print("   note:", n)
EOF
exit "$status"
