#!/usr/bin/env bash
# RTSP against hostile clients, each phase on a fresh vcamd -rtsp:
#   body    one SET_PARAMETER declaring 400 000 000 bytes, then 256 MiB of body: RSS before and
#           after, and what the sender was answered;
#   line    one client sending an endless header line at full speed while another sends OPTIONS
#           once a second: the OPTIONS round trips, and the CPU vcamd spent;
#   fds     vcamd under a descriptor limit of 1 024 (hard and soft), 1 075 silent RTSP
#           connections held: how many stayed open, GetDeviceInformation answered over the
#           window, and vcamd's CPU over it;
#   slots   eight clients SETUP and never PLAY, keeping their connections, then 70 s later a
#           ninth SETUP: its status (the session time-out is 60 s).
#
#   bench/vcamd_rtsp_hostile.sh [--phases body,line,fds,slots] [--window 5] [--server-core 0]
#                               [--client-core 1]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"
phases="body,line,fds,slots"
window="5"
server_core="0"
client_core="1"
bench_options 2,15 phases window server-core client-core -- "$@"
bench_require_vcamd
bench_require_tools taskset python3 prlimit
bench_work

cat >"$work/rtsp.py" <<'EOF2'
# The clients of each phase; prints one line of figures.
import socket, sys, threading, time, urllib.request

phase, rtsp, http, window = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])

def options(timeout=30):
    s = socket.create_connection(("127.0.0.1", rtsp), timeout=timeout)
    start = time.monotonic()
    s.sendall(b"OPTIONS rtsp://127.0.0.1/stream0 RTSP/1.0\r\nCSeq: 1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return time.monotonic() - start, data.split(b"\r\n", 1)[0].decode(errors="replace")

def answer_of(s):
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError:
        pass
    return data.split(b"\r\n", 1)[0].decode(errors="replace") or "closed, no answer"

if phase == "body":
    s = socket.create_connection(("127.0.0.1", rtsp), timeout=30)
    s.sendall(b"SET_PARAMETER rtsp://127.0.0.1/stream0 RTSP/1.0\r\nCSeq: 1\r\n"
              b"Content-Length: 400000000\r\n\r\n")
    chunk, sent = b"x" * (1 << 20), 0
    try:
        for _ in range(256):
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    print("sent %d MiB of body; answer: %s" % (sent >> 20, answer_of(s)), flush=True)
    sys.stdin.readline()
elif phase == "line":
    s = socket.create_connection(("127.0.0.1", rtsp), timeout=30)
    s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Long: ")
    sent = [0]
    def flood():
        chunk = b"a" * 65536
        end = time.monotonic() + window
        try:
            while time.monotonic() < end:
                s.sendall(chunk)
                sent[0] += len(chunk)
        except OSError:
            pass
    t = threading.Thread(target=flood)
    t.start()
    waits = []
    end = time.monotonic() + window
    while time.monotonic() < end:
        waits.append(options()[0] * 1000)
        time.sleep(0.2)
    t.join()
    print("flood sent %.1f MiB, answer: %s; other client's OPTIONS: %d, max %.1f ms" %
          (sent[0] / 1048576, answer_of(s), len(waits), max(waits)), flush=True)
elif phase == "fds":
    held = []
    for _ in range(1075):
        try:
            held.append(socket.create_connection(("127.0.0.1", rtsp), timeout=5))
        except OSError:
            break
    time.sleep(0.5)
    open_ = 0
    for s in held:
        s.setblocking(False)
        try:
            open_ += 0 if s.recv(1) == b"" else 1
        except BlockingIOError:
            open_ += 1
        except OSError:
            pass
    print("ready", flush=True)
    sys.stdin.readline()
    body = (b'<?xml version="1.0" encoding="UTF-8"?><s:Envelope '
            b'xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
            b'<GetDeviceInformation/></s:Body></s:Envelope>')
    ok = fail = 0
    worst = 0.0
    end = time.monotonic() + window
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            req = urllib.request.Request("http://127.0.0.1:%d/onvif/device_service" % http, body,
                                         {"Content-Type": "application/soap+xml"})
            urllib.request.urlopen(req, timeout=5).read()
            ok += 1
        except OSError:
            fail += 1
        worst = max(worst, time.monotonic() - start)
        time.sleep(0.05)
    print("%d of 1075 RTSP connections open after 0.5 s; GetDeviceInformation %d answered, "
          "%d failed, slowest %.1f ms" % (open_, ok, fail, fail and 0 or worst * 1000), flush=True)
    sys.stdin.readline()
elif phase == "slots":
    def setup():
        s = socket.create_connection(("127.0.0.1", rtsp), timeout=30)
        s.sendall(b"SETUP rtsp://127.0.0.1/stream0/stream=0 RTSP/1.0\r\nCSeq: 1\r\n"
                  b"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        return s, data.split(b"\r\n", 1)[0].decode()
    viewers = [setup() for _ in range(8)]
    print("eight SETUPs: %s; ninth at once: %s" %
          (sorted({v[1] for v in viewers}), setup()[1]), flush=True)
    time.sleep(70)
    print("ninth 70 s later, the eight still connected: %s" % setup()[1], flush=True)
EOF2

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run_phase() {  # phase [vcamd option...]
  local phase=$1 port rtsp
  shift
  port=$(bench_free_port)
  rtsp=$(bench_free_port)
  bench_start_vcamd "$port" "$server_core" -rtsp -rtsp-port "$rtsp" "$@"
  sleep 1
  local idle before after hz
  idle=$(bench_status_field "$vcamd_pid" VmRSS)
  hz=$(getconf CLK_TCK)
  coproc client { taskset -c "$client_core" python3 "$work/rtsp.py" "$phase" "$rtsp" "$port" "$window"; }
  case "$phase" in
    body)
      read -r line <&"${client[0]}"
      sleep 1
      echo "body:  $line; RSS $(bench_mib "$idle") idle, $(bench_mib "$(bench_status_field "$vcamd_pid" VmRSS)") after"
      echo >&"${client[1]}"
      ;;
    line)
      before=$(cpu_ticks "$vcamd_pid")
      read -r line <&"${client[0]}"
      after=$(cpu_ticks "$vcamd_pid")
      echo "line:  $line; vcamd CPU $(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN{printf "%.2f s", t / hz}')"
      ;;
    fds)
      read -r _ <&"${client[0]}"
      before=$(cpu_ticks "$vcamd_pid")
      echo >&"${client[1]}"
      read -r line <&"${client[0]}"
      after=$(cpu_ticks "$vcamd_pid")
      echo "fds:   $line; vcamd CPU over the ${window} s: $(awk -v t=$((after - before)) -v hz="$hz" -v w="$window" 'BEGIN{printf "%.2f cores", t / hz / w}')"
      echo >&"${client[1]}"
      ;;
    slots)
      read -r line <&"${client[0]}"
      echo "slots: $line"
      read -r line <&"${client[0]}"
      echo "slots: $line"
      ;;
  esac
  kill "$vcamd_pid" 2>/dev/null || true
  wait "$vcamd_pid" 2>/dev/null || true
}

bench_print_machine
echo "vcamd on core $server_core, the clients on core $client_core; $vcamd"
IFS=',' read -ra chosen <<<"$phases"
for phase in "${chosen[@]}"; do
  case "$phase" in
    fds)
      # The limit binds vcamd itself, so the start is by hand with prlimit in front.
      saved_vcamd=$vcamd
      cat >"$work/limited" <<EOF2
#!/bin/sh
exec prlimit --nofile=1024:1024 "$saved_vcamd" "\$@"
EOF2
      chmod +x "$work/limited"
      vcamd="$work/limited"
      run_phase fds
      vcamd=$saved_vcamd
      ;;
    body | line | slots) run_phase "$phase" ;;
    *) echo "unknown phase $phase" >&2; exit 2 ;;
  esac
done
