#!/usr/bin/env bash
# The event service under load: GetStatus at 16 connections with and without 16 subscriptions
# each waiting in PullMessages, both against nginx serving the same answer; then the time from a
# control POST to the message in the waiting pulls.
#
#   bench/vcamd_events.sh [--duration 5s] [--server-core 0] [--wrk-cores 1-3] [--changes 200]
#
# The subscribers (bench/events_pullers.py) run beside vcamd on its core: while they wait they
# cost nothing but their sockets, which is the point. Everything talks to 127.0.0.1 only.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
duration="5s"
server_core="0"
wrk_cores="1-3"
changes="200"

bench_options 2,10 duration server-core wrk-cores changes -- "$@"
bench_require_vcamd
bench_require_tools wrk nginx taskset python3
bench_work

bench_print_machine
echo "vcamd and nginx on core $server_core, wrk on cores $wrk_cores, $duration per run"
pullers="$here/events_pullers.py"
body="$here/data/get_status.xml"
status=0
for with in 0 16; do
  port=$(bench_free_port)
  if ((with == 0)); then
    server="$vcamd -host 127.0.0.1 -port $port -events"
    echo
    echo "== GetStatus, no subscription"
  else
    server="/usr/bin/python3 $pullers --port $port --subscriptions $with --vcamd $vcamd -host 127.0.0.1 -port $port -events hold"
    echo
    echo "== GetStatus, $with subscriptions waiting in PullMessages"
  fi
  "$here/load.sh" --server "$server" --port "$port" --method POST --path /onvif/ptz_service \
    --body "$body" --duration "$duration" --connections 16 --server-core "$server_core" \
    --wrk-cores "$wrk_cores" || status=1
done

echo
echo "== control POST to the message in a waiting pull"
port=$(bench_free_port)
bench_start_vcamd "$port" "$server_core" -events
taskset -c "$wrk_cores" /usr/bin/python3 "$pullers" --port "$port" --subscriptions 16 \
  latency --changes "$changes" || status=1
kill "$vcamd_pid"
exit $status
