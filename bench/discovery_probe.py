#!/usr/bin/python3
"""Probes for bench/vcamd_discovery.sh, run inside its network namespace.

latency COUNT RATE [SOURCE]: COUNT probes, each with its own MessageID, RATE a second, to the
group, from SOURCE (127.0.0.1 unless given); prints the median and p99 time from each probe to
its ProbeMatch in milliseconds, and how many were answered. flood SECONDS: matching probes, each with a fresh MessageID, as fast as one core sends
them, for SECONDS; prints how many were sent and how many answers came back.
"""

import socket
import statistics
import sys
import time
import uuid

GROUP = ("239.255.255.250", 3702)
WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"


def probe(message_id):
    return (f'<?xml version="1.0" encoding="UTF-8"?>'
            f'<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            f'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="{WSD}" '
            f'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><s:Header>'
            f'<a:Action>{WSD}/Probe</a:Action><a:MessageID>{message_id}</a:MessageID>'
            f'<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header><s:Body>'
            f'<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>'
            f'</s:Envelope>').encode()


def client(source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    return s


def relates_to(data):
    start = data.find(b"RelatesTo")
    if start < 0:
        return None
    start = data.find(b">", start) + 1
    return data[start:data.find(b"<", start)].decode()


def latency(count, rate, source="127.0.0.1"):
    s = client(source)
    s.setblocking(False)
    sent, took = {}, []
    interval = 1.0 / rate
    deadline = time.monotonic()
    for i in range(count):
        mid = f"urn:uuid:{uuid.uuid4()}"
        sent[mid] = time.monotonic()
        s.sendto(probe(mid), GROUP)
        deadline += interval
        while (now := time.monotonic()) < deadline or (i == count - 1 and now < deadline + 1.0):
            try:
                data = s.recv(65536)
            except BlockingIOError:
                time.sleep(0.0005)
                continue
            mid = relates_to(data)
            if mid in sent:
                took.append((time.monotonic() - sent.pop(mid)) * 1000)
    took.sort()
    if not took:
        print(f"probes {count} at {rate}/s from {source}: none answered")
        return
    p99 = took[min(len(took) - 1, int(len(took) * 0.99))]
    print(f"probes {count} at {rate}/s from {source}: {len(took)} answered, "
          f"median {statistics.median(took):.1f} ms, p99 {p99:.1f} ms, "
          f"min {took[0]:.1f} ms, max {took[-1]:.1f} ms")


def flood(seconds):
    s = client()
    s.setblocking(False)
    sent = answers = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for _ in range(100):
            s.sendto(probe(f"urn:uuid:{uuid.uuid4()}"), GROUP)
        sent += 100
        try:
            while True:
                s.recv(65536)
                answers += 1
        except BlockingIOError:
            pass
    time.sleep(0.6)
    try:
        while True:
            s.recv(65536)
            answers += 1
    except BlockingIOError:
        pass
    print(f"flood: {sent} probes in {seconds} s ({sent / seconds:.0f}/s), {answers} answers")


if __name__ == "__main__":
    if sys.argv[1] == "latency":
        latency(int(sys.argv[2]), float(sys.argv[3]), *sys.argv[4:5])
    else:
        flood(float(sys.argv[2]))
