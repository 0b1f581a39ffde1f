#!/usr/bin/env bash
# Runs the README's shell examples against vcamd on 127.0.0.1 and compares each answer with the
# one the README shows under it.
#
# An example is marked "<!-- example: NAME -->" or "<!-- example: NAME vcamd: OPTIONS -->"; the
# next fenced sh block is the command, the fenced block after it the answer. Examples that need
# the same OPTIONS share one vcamd, started afresh for them and run in README order.
# The README shows answers of `make run`, which listens on 0.0.0.0 and so advertises localhost;
# the test listens on 127.0.0.1 only, so 127.0.0.1 in an answer is read as localhost. UtcTime,
# the time of the request, is not compared.
# The README's commands name port 8080, which something else may hold: each vcamd listens on a
# free port instead, and that port replaces 8080 in the commands and in the answers shown, so the
# examples always run and a command that still names 8080 is a failure, not a call to whatever
# listens there.
# Usage: readme_examples.sh VCAMD README
set -euo pipefail
vcamd=$1 readme=$2
readmePort=8080
port=""
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Writes $tmp/N.name, N.options, N.cmd and N.answer for the N-th example.
awk -v dir="$tmp" '
  match($0, /^<!-- example: [^ ]+( vcamd: .*)? -->$/) {
    line = substr($0, 15, length($0) - 18)
    n++; name = line; options = ""
    if ((i = index(line, " vcamd: ")) > 0) { name = substr(line, 1, i - 1); options = substr(line, i + 8) }
    print name > (dir "/" n ".name"); print options > (dir "/" n ".options")
    want = "cmd"; next
  }
  want != "" && !inside && /^```/ {
    if (want == "cmd" && $0 != "```sh") { want = ""; n--; next }  # not a shell example
    inside = 1; next
  }
  inside && /^```$/ { inside = 0; want = (want == "cmd") ? "answer" : ""; next }
  inside { print > (dir "/" n "." want) }
' "$readme"

count=$(find "$tmp" -name '*.cmd' | wc -l)
[ "$count" -gt 0 ] || { echo "FAIL: no examples found in $readme" >&2; exit 1; }

# A port outside the kernel's ephemeral range, which no client connection takes behind our back;
# one that nothing accepts on may still be bound, so start() tries again on a refusal.
pickPort() {
  local candidate
  for _ in $(seq 100); do
    candidate=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  echo "FAIL: no free port found on 127.0.0.1" >&2
  exit 1
}

# Whether vcamd listens: a listen failure is logged as "Server error", whether the process then
# ends or keeps waiting for a signal.
listenFailed() { grep -q "Server error" "$tmp/vcamd.log"; }

start() {  # start vcamd with the given options on a free port and wait until it accepts
  for _ in $(seq 5); do
    port=$(pickPort)
    # shellcheck disable=SC2086  # the options are words, as written in the README marker
    "$vcamd" -host 127.0.0.1 -port "$port" $1 >"$tmp/vcamd.log" 2>&1 &
    pid=$!
    for _ in $(seq 300); do
      if listenFailed; then break; fi
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
      if ! kill -0 "$pid" 2>/dev/null; then
        listenFailed && break
        cat "$tmp/vcamd.log" >&2
        echo "FAIL: vcamd ended" >&2
        exit 1
      fi
      sleep 0.1
    done
    if ! listenFailed; then
      echo "FAIL: vcamd did not accept connections on port $port within 30 s" >&2
      exit 1
    fi
    echo "port $port: $(grep "Server error" "$tmp/vcamd.log"); trying another"
    stop
  done
  echo "FAIL: vcamd could not listen on any of five ports" >&2
  exit 1
}
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" || true; pid=""; }

# The element may carry a prefix (tt:UtcTime); only its text is replaced.
normalise() { sed -e 's|UtcTime>[^<]*</|UtcTime>(time)</|' "$@"; }

passed=0 failed=0
running=none
for n in $(seq "$count"); do
  options=$(cat "$tmp/$n.options")
  if [ "$running" != "$options" ]; then
    [ -n "$pid" ] && stop
    start "$options"
    running=$options
  fi
  name=$(cat "$tmp/$n.name")
  [ -f "$tmp/$n.answer" ] || { echo "FAIL: $name: no answer block after the command" >&2; exit 1; }
  sed "s/:$readmePort\b/:$port/g" "$tmp/$n.cmd" >"$tmp/$n.run"
  if grep -q "$readmePort" "$tmp/$n.run"; then
    echo "FAIL: $name: the command names $readmePort other than as a port after a host" >&2
    failed=$((failed + 1))
    continue
  fi
  (cd "$tmp" && bash -eo pipefail "$n.run") >"$tmp/$n.out" 2>"$tmp/$n.err" || true
  sed -i 's/127\.0\.0\.1/localhost/g' "$tmp/$n.out"
  sed "s/:$readmePort\b/:$port/g" "$tmp/$n.answer" >"$tmp/$n.want"
  if diff -u <(normalise "$tmp/$n.want") <(normalise "$tmp/$n.out") >"$tmp/$n.diff"; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAIL: $name (- README, + vcamd):" >&2
    cat "$tmp/$n.diff" "$tmp/$n.err" >&2
    failed=$((failed + 1))
  fi
done
stop
echo "readme examples: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
