#!/usr/bin/env bash
# Runs the README's shell examples as they stand against vcamd on 127.0.0.1:8080 and compares
# each answer with the one the README shows under it.
#
# An example is marked "<!-- example: NAME -->" or "<!-- example: NAME vcamd: OPTIONS -->"; the
# next fenced sh block is the command, the fenced block after it the answer. Examples that need
# the same OPTIONS share one vcamd, started afresh for them and run in README order.
# The README shows answers of `make run`, which listens on 0.0.0.0 and so advertises localhost;
# the test listens on 127.0.0.1 only, so 127.0.0.1 in an answer is read as localhost. UtcTime,
# the time of the request, is not compared.
# Usage: readme_examples.sh VCAMD README      (exit 77: port 8080 is taken, nothing was run)
set -euo pipefail
vcamd=$1 readme=$2
port=8080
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

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "SKIPPED: port $port on 127.0.0.1 is taken; the README examples need it"
  exit 77
fi

start() {  # start vcamd with the given options and wait until it accepts connections
  # shellcheck disable=SC2086  # the options are words, as written in the README marker
  "$vcamd" -host 127.0.0.1 -port $port $1 >"$tmp/vcamd.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    if grep -q "Server error" "$tmp/vcamd.log"; then
      echo "SKIPPED: vcamd could not listen on port $port: $(grep "Server error" "$tmp/vcamd.log")"
      exit 77
    fi
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$tmp/vcamd.log" >&2; echo "FAIL: vcamd ended" >&2; exit 1; }
    sleep 0.1
  done
  echo "FAIL: vcamd did not accept connections within 30 s" >&2
  exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=""; }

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
  (cd "$tmp" && bash -eo pipefail "$n.cmd") >"$tmp/$n.out" 2>"$tmp/$n.err" || true
  sed -i 's/127\.0\.0\.1/localhost/g' "$tmp/$n.out"
  if diff -u <(normalise "$tmp/$n.answer") <(normalise "$tmp/$n.out") >"$tmp/$n.diff"; then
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
