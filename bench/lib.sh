# shellcheck shell=bash
# Pieces shared by the benchmark scripts in bench/, which source this file.

# The vcamd of the default build preset, or $VCAMD (another build, to compare with).
vcamd="${VCAMD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/vcamd}"
bench_lib_lua="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib.lua"

# bench_options HELP_LINES NAME... -- ARG...: each "--NAME VALUE" in ARG sets the variable NAME
# (dashes become underscores). -h/--help prints the lines HELP_LINES (a sed range) of the script.
bench_options() {
  local help=$1 names=" "
  shift
  while [[ "$1" != -- ]]; do
    names+="$1 "
    shift
  done
  shift
  while (($#)); do
    case "$1" in
      -h | --help) sed -n "${help}p" "$0"; exit 0 ;;
      --*) [[ "$names" == *" ${1#--} "* ]] || { echo "unknown option $1" >&2; exit 2; } ;;
      *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    local name=${1#--}
    printf -v "${name//-/_}" '%s' "$2"
    shift 2
  done
}

bench_require_tools() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
  done
}

bench_require_vcamd() {
  [[ -x "$vcamd" ]] || { echo "build/vcamd is missing: cmake --build --preset default" >&2; exit 2; }
}

# bench_work: makes the scratch directory $work. On exit, the background jobs still running are
# killed and $work is removed; a job dying of the signal does not change the script's exit status.
bench_work() {
  work=$(mktemp -d)
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local pid
  for pid in $(jobs -p); do
    if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}

# bench_auth_request OUT: writes to OUT the authenticated GetDeviceInformation with a fixed
# UsernameToken, Base64(SHA-1(nonce bytes + created + password)), for the user $bench_username
# and password $bench_password; the device keeps no nonces, so it replays.
bench_username="admin"
bench_password="bench-secret"
bench_auth_request() {
  local nonce_b64="dmNhbWQtbG9hZC1ub25jZQ==" created="2026-01-01T00:00:00Z" digest data
  data="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/data"
  printf '%s' "$nonce_b64" | openssl base64 -d -A >"$work/nonce"
  digest=$( { cat "$work/nonce"; printf '%s%s' "$created" "$bench_password"; } |
    openssl dgst -sha1 -binary | openssl base64 -A)
  sed -e "s|@USERNAME@|$bench_username|" -e "s|@DIGEST@|$digest|" -e "s|@NONCE@|$nonce_b64|" \
    -e "s|@CREATED@|$created|" "$data/get_device_information_auth.xml.in" >"$1"
}

bench_free_port() {  # -> a port of 127.0.0.1 that nothing holds now
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# bench_start_vcamd PORT CORE [OPTION...]: starts vcamd on 127.0.0.1:PORT pinned to CORE with the
# further options, its output in $work/vcamd.out and its pid in vcamd_pid, and waits until it is
# ready.
bench_start_vcamd() {
  taskset -c "$2" "$vcamd" -host 127.0.0.1 -port "$1" "${@:3}" >"$work/vcamd.out" 2>&1 &
  vcamd_pid=$!
  for _ in $(seq 200); do
    grep -q 'Server is ready!' "$work/vcamd.out" 2>/dev/null && break
    kill -0 "$vcamd_pid" 2>/dev/null || { cat "$work/vcamd.out" >&2; exit 1; }
    sleep 0.05
  done
  grep -q 'Server is ready!' "$work/vcamd.out" || { echo "vcamd did not start" >&2; exit 1; }
}

bench_free_range() {  # N -> the first of N consecutive ports of 127.0.0.1 that are free now
  python3 - "$1" <<'EOF2'
import random, socket, sys
n = int(sys.argv[1])
for _ in range(200):
    base = random.randint(20000, 65535 - n)
    socks = []
    try:
        for p in range(base, base + n):
            s = socket.socket()
            s.bind(("127.0.0.1", p))
            socks.append(s)
    except OSError:
        continue
    finally:
        for s in socks:
            s.close()
    print(base)
    break
EOF2
}

bench_status_field() {  # pid field -> that field of /proc/<pid>/status, the unit dropped
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}

bench_mib() {  # KiB -> "N.N MiB"
  awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'
}

bench_print_machine() {  # the time, the cores and the load: runs on a shared machine wander
  echo "$(date -u '+%F %T') UTC, $(nproc) cores, load average:$(uptime | sed 's/.*load average://')"
}

# bench_wrk_script FILE METHOD [BODY]: writes a wrk script sending METHOD, with the bytes of the
# file BODY as a SOAP body when given. More Lua may be appended to FILE; it can use lib.lua.
bench_wrk_script() {
  {
    echo "dofile(\"$bench_lib_lua\")"
    echo "wrk.method = \"$2\""
    if [[ -n "${3:-}" ]]; then
      echo "wrk.body = read_file(\"$3\")"
      echo 'wrk.headers["Content-Type"] = "application/soap+xml"'
    fi
  } >"$1"
}

# bench_cpu_count LIST: how many cores a taskset list such as "1-3,7" names.
bench_cpu_count() {
  local n=0 part
  IFS=',' read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ "$part" == *-* ]]; then
      n=$((n + ${part#*-} - ${part%-*} + 1))
    else
      n=$((n + 1))
    fi
  done
  echo "$n"
}

# bench_wrk CORES CONNECTIONS DURATION SCRIPT URL [WRK OPTION...]: runs wrk pinned to CORES, one
# thread per core (a server on several cores outruns a client on fewer threads), at most one per
# connection; its report goes to $work/wrk.out.
bench_wrk() {
  local threads
  threads=$(bench_cpu_count "$1")
  ((threads > $2)) && threads=$2
  taskset -c "$1" wrk -t"$threads" -c"$2" -d"$3" "${@:6}" -s "$4" "$5" >"$work/wrk.out" 2>&1 || true
}

bench_wrk_rps() {  # wrk report -> requests per second
  awk '/^Requests\/sec:/ {print $2}' "$1"
}

bench_wrk_errors() {  # wrk report -> its lines on failed requests, if any
  grep -E 'Non-2xx|Socket errors' "$1" || true
}
