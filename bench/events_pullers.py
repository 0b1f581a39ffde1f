#!/usr/bin/python3
"""Pull-point subscribers for the event benchmarks (bench/vcamd_events.sh).

    events_pullers.py --port N [--subscriptions 16] [--vcamd CMD...] hold
    events_pullers.py --port N [--subscriptions 16] [--vcamd CMD...] latency [--changes 200]
    events_pullers.py --port N [--subscriptions 16] churn [--cycles 2000]

With --vcamd, starts that command first (everything after --vcamd up to the mode) and stops it on
exit. `hold` keeps every subscription in a PullMessages that waits (PT60S, re-issued when it
ends) until terminated. `latency` measures, for each motion change POSTed to the control
endpoint, the time until every subscriber's waiting pull has returned the change, and prints the
median and p99 over all of them. `churn` runs, on each of --subscriptions connections, --cycles
rounds of CreatePullPointSubscription (PT1H) then Unsubscribe, and beside them two connections
that take turns sending PullMessages (PT60S) to one subscription, each pull answering the one
before it, --cycles times each; it prints what it did. 127.0.0.1 only; every loop is bounded.
"""

import http.client
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope '
            'xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>{}</s:Body></s:Envelope>')
TEV = 'xmlns="http://www.onvif.org/ver10/events/wsdl"'


def post(conn, path, body):
    conn.request("POST", path, ENVELOPE.format(body).encode(),
                 {"Content-Type": "application/soap+xml"})
    reply = conn.getresponse()
    return reply.status, reply.read().decode()


def connect(port):
    for _ in range(200):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=90)
            conn.connect()
            return conn
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing answers on 127.0.0.1:{port}")


def subscribe(port):
    conn = connect(port)
    # Motion only: one message per change, for a clear count.
    status, text = post(conn, "/onvif/events_service",
                        f"<CreatePullPointSubscription {TEV}><Filter><TopicExpression "
                        'xmlns="http://docs.oasis-open.org/wsn/b-2" Dialect="http://www.onvif.org/'
                        'ver10/tev/topicExpression/ConcreteSet">tns1:VideoSource/MotionAlarm'
                        "</TopicExpression></Filter><InitialTerminationTime>PT1H"
                        "</InitialTerminationTime></CreatePullPointSubscription>")
    match = re.search(r"<wsa:Address>http://[^/<]*(/[^<]*)</wsa:Address>", text)
    if status != 200 or not match:
        raise SystemExit(f"CreatePullPointSubscription failed: {status}\n{text}")
    path = match.group(1)
    post(conn, path, f"<PullMessages {TEV}><Timeout>PT0S</Timeout><MessageLimit>100"
                     "</MessageLimit></PullMessages>")  # the Initialized messages
    return conn, path


def pull(conn, path):
    _, text = post(conn, path, f"<PullMessages {TEV}><Timeout>PT60S</Timeout><MessageLimit>100"
                               "</MessageLimit></PullMessages>")
    return re.findall(r'Name="State" Value="(true|false)"', text)


def hold(port, count, stop):
    subs = [subscribe(port) for _ in range(count)]

    def run(conn, path):
        for _ in range(10000):
            if stop.is_set():
                return
            pull(conn, path)

    for conn, path in subs:
        threading.Thread(target=run, args=(conn, path), daemon=True).start()
    print(f"{count} pulls waiting", flush=True)
    stop.wait(3600)


def latency(port, count, changes):
    subs = [subscribe(port) for _ in range(count)]
    arrivals = [[] for _ in range(count)]  # (state, time) per subscriber
    lock = threading.Condition()
    done = threading.Event()

    def run(i, conn, path):
        while not done.is_set():
            states = pull(conn, path)
            now = time.perf_counter()
            with lock:
                arrivals[i].extend((s, now) for s in states)
                lock.notify_all()

    for i, (conn, path) in enumerate(subs):
        threading.Thread(target=run, args=(i, conn, path), daemon=True).start()
    time.sleep(0.2)  # every subscriber's first pull is waiting
    control = connect(port)
    samples = []
    for k in range(changes):
        state = "true" if k % 2 == 0 else "false"
        start = time.perf_counter()
        control.request("POST", f"/onvif/control/motion?source=video_source_0&state={state}")
        reply = control.getresponse()
        reply.read()
        if reply.status != 200:
            raise SystemExit(f"control answered {reply.status}")
        with lock:
            ok = lock.wait_for(lambda: all(len(a) > k for a in arrivals), timeout=10)
        if not ok:
            raise SystemExit(f"change {k} did not reach every subscriber")
        samples += [(arrivals[i][k][1] - start) * 1000 for i in range(count)]
        time.sleep(0.005)  # the subscribers are back in their waiting pulls
    done.set()
    samples.sort()
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print(f"control POST to message in a waiting pull, {changes} changes x {count} "
          f"subscribers: median {statistics.median(samples):.2f} ms, p99 {p99:.2f} ms")


def churn(port, count, cycles):
    def subscribe_and_leave():
        for _ in range(cycles):
            conn, path = subscribe(port)
            status, text = post(conn, path, '<Unsubscribe xmlns="http://docs.oasis-open.org/wsn/b-2"/>')
            conn.close()
            if status != 200:
                raise SystemExit(f"Unsubscribe failed: {status}\n{text}")

    conn, path = subscribe(port)
    second = connect(port)

    def replace_pulls(c):
        for _ in range(cycles):
            pull(c, path)

    threads = [threading.Thread(target=subscribe_and_leave) for _ in range(count)]
    threads += [threading.Thread(target=replace_pulls, args=(c,)) for c in (conn, second)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    elapsed = time.perf_counter() - start
    print(f"{count * cycles} subscriptions made and ended, {2 * cycles} pulls replaced, "
          f"in {elapsed:.1f} s", flush=True)


def main():
    args = sys.argv[1:]
    port, count, changes, cycles, command, mode = None, 16, 200, 2000, None, None
    while args:
        a = args.pop(0)
        if a == "--port":
            port = int(args.pop(0))
        elif a == "--subscriptions":
            count = int(args.pop(0))
        elif a == "--changes":
            changes = int(args.pop(0))
        elif a == "--cycles":
            cycles = int(args.pop(0))
        elif a == "--vcamd":
            command = []
            while args and args[0] not in ("hold", "latency", "churn"):
                command.append(args.pop(0))
        elif a in ("hold", "latency", "churn"):
            mode = a
        else:
            raise SystemExit(__doc__)
    if port is None or mode is None:
        raise SystemExit(__doc__)
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL) if command else None
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        if mode == "hold":
            hold(port, count, stop)
        elif mode == "churn":
            churn(port, count, cycles)
        else:
            latency(port, count, changes)
    finally:
        if child:
            child.terminate()
            child.wait(timeout=10)


if __name__ == "__main__":
    main()
