#!/usr/bin/env bash
# Loopback load test: a server under test against nginx serving an answer of the same size.
#
#   bench/load.sh --server 'CMD' [--port N] [--method POST] [--path /p] [--body FILE]
#                 [--duration 5s] [--connections "1 16 256"] [--server-core 0] [--wrk-cores 1-3]
#                 [--workers 1]
#
# CMD starts the server under test. It either listens on --port, or prints its port on standard
# output (the first number of the first line holding one, e.g. "listening on 40123").
# Both servers are pinned to --server-core with taskset (nginx with --workers workers: as many
# as the cores given, for a fair side-by-side), wrk runs on --wrk-cores. Prints requests per second, p50/p99 latency per connection count and the ratio.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
server=""
port=""
method="GET"
path="/"
body=""
duration="5s"
connections="1 16 256"
server_core="0"
wrk_cores="1-3"
workers=1

bench_options 2,13 server port method path body duration connections server-core wrk-cores \
  workers -- "$@"
[[ -n "$server" ]] || { echo "--server is required" >&2; exit 2; }
bench_require_tools wrk nginx taskset curl
[[ -z "$body" || -r "$body" ]] || { echo "cannot read $body" >&2; exit 2; }

bench_work

wait_port() {  # port
  for _ in $(seq 200); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# --- the server under test
taskset -c "$server_core" bash -c "exec $server" >"$work/server.out" 2>"$work/server.err" &
if [[ -z "$port" ]]; then
  for _ in $(seq 200); do
    port=$(grep -m1 -o '[0-9]\+' "$work/server.out" 2>/dev/null || true)
    [[ -n "$port" ]] && break
    sleep 0.05
  done
  [[ -n "$port" ]] || { echo "the server printed no port" >&2; cat "$work/server.err" >&2; exit 1; }
fi
wait_port "$port"

curl_args=(-s -X "$method" -o "$work/answer" -w '%{http_code} %{content_type}')
[[ -n "$body" ]] && curl_args+=(--data-binary "@$body" -H 'Content-Type: application/soap+xml')
read -r code content_type < <(curl "${curl_args[@]}" "http://127.0.0.1:$port$path"; echo)
answer_size=$(stat -c %s "$work/answer")
echo "server under test: port $port, $method $path -> $code, $answer_size bytes ($content_type)"

# --- nginx answering the same bytes from memory
nginx_port=$(bench_free_port)
mkdir -p "$work/nginx/logs"
# The answer is held in the configuration and returned from memory, like a handler's: one nginx
# string holds at most about 4 KiB, so a larger answer is split over several variables that one
# `return` joins. A literal '$' is written through a variable of its own.
nginx_answer=$(python3 - "$work/answer" <<'EOF2'
import sys
data = open(sys.argv[1], "rb").read().decode("latin-1")
def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "${dollar}") + '"'
parts = [data[i:i + 3000] for i in range(0, len(data), 3000)] or [""]
for n, part in enumerate(parts):
    print("      set $answer%d %s;" % (n, quoted(part)))
print('      return 200 "%s";' % "".join("$answer%d" % n for n in range(len(parts))))
EOF2
)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
master_process on;
error_log $work/nginx/logs/error.log warn;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server_tokens off;
  etag off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  geo \$dollar { default "\$"; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "${content_type:-text/plain}";
$nginx_answer
    }
  }
}
EOF
taskset -c "$server_core" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  >"$work/nginx.out" 2>&1 &
wait_port "$nginx_port"
read -r nginx_size nginx_type < <(curl -s -o /dev/null -w '%{size_download} %{content_type}' \
  -X "$method" ${body:+--data-binary "@$body"} "http://127.0.0.1:$nginx_port$path"; echo)
echo "nginx: port $nginx_port, $nginx_size bytes ($nginx_type)"

# --- wrk
bench_wrk_script "$work/request.lua" "$method" "$body"

run_wrk() {  # port connections -> "rps p50 p99 errors"
  bench_wrk "$wrk_cores" "$2" "$duration" "$work/request.lua" "http://127.0.0.1:$1$path" --latency
  local rps p50 p99 errors
  rps=$(bench_wrk_rps "$work/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  errors=$(bench_wrk_errors "$work/wrk.out" | tr -s ' ' | tr '\n' ';')
  echo "${rps:-0} ${p50:--} ${p99:--} ${errors}"
}

printf '\n%-6s %14s %10s %10s %14s %10s %10s %7s\n' conns "server req/s" p50 p99 "nginx req/s" p50 p99 ratio
for c in $connections; do
  read -r s_rps s_p50 s_p99 s_err < <(run_wrk "$port" "$c")
  read -r n_rps n_p50 n_p99 n_err < <(run_wrk "$nginx_port" "$c")
  ratio=$(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%-6s %14s %10s %10s %14s %10s %10s %7s\n' "$c" "$s_rps" "$s_p50" "$s_p99" \
    "$n_rps" "$n_p50" "$n_p99" "$ratio"
  if [[ -n "${s_err:-}" ]]; then echo "  server: $s_err"; fi
  if [[ -n "${n_err:-}" ]]; then echo "  nginx: $n_err"; fi
done
