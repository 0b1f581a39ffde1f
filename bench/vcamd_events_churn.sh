#!/usr/bin/env bash
# Memory under event churn: subscriptions made and ended, and waiting pulls replaced by the next,
# as fast as a few clients can; resident memory idle, right after and a minute later, which should
# be back within a few MiB of idle once nothing is live.
#
#   bench/vcamd_events_churn.sh [--cycles 2000] [--subscriptions 8] [--settle 60]
#                               [--server-core 0] [--client-cores 1-3]
#
# The clients are bench/events_pullers.py's `churn`; everything talks to 127.0.0.1 only.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
cycles=2000
subscriptions=8
settle=60
server_core="0"
client_cores="1-3"

bench_options 2,9 cycles subscriptions settle server-core client-cores -- "$@"
bench_require_vcamd
bench_require_tools taskset python3
bench_work

report() {  # label
  printf '%-44s %10s\n' "$1" "$(bench_mib "$(bench_status_field "$vcamd_pid" VmRSS)")"
}

bench_print_machine
port=$(bench_free_port)
bench_start_vcamd "$port" "$server_core" -events
report "idle"
taskset -c "$client_cores" /usr/bin/python3 "$here/events_pullers.py" --port "$port" \
  --subscriptions "$subscriptions" churn --cycles "$cycles"
report "right after the churn"
sleep "$settle"
report "$settle s later"
echo "  peak RSS (VmHWM) $(bench_mib "$(bench_status_field "$vcamd_pid" VmHWM)")"
kill "$vcamd_pid"
