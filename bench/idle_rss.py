#!/usr/bin/env python3
"""Resident memory of a server idle, then holding N idle keep-alive connections.

  bench/idle_rss.py [--connections 2000] [--request FILE] -- SERVER_CMD...

SERVER_CMD must print its port on its first line of output ("listening on 40123"). Each
connection sends one request (FILE holds the raw request; default a GET of /) and reads the whole
answer, then stays open and idle while the server's VmRSS is read from /proc.
"""
import argparse
import re
import resource
import socket
import subprocess
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before an answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
    want = int(m.group(1)) if m else 0
    while len(body) < want:
        body += sock.recv(65536)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--connections", type=int, default=2000)
    ap.add_argument("--request")
    ap.add_argument("cmd", nargs="+")
    args = ap.parse_args()
    limit = args.connections + 256
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    req = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    if args.request:
        req = open(args.request, "rb").read()

    srv = subprocess.Popen(args.cmd, stdout=subprocess.PIPE)
    try:
        port = int(re.search(rb"\d+", srv.stdout.readline()).group())
        time.sleep(0.3)
        idle = rss_kib(srv.pid)
        socks = []
        for _ in range(args.connections):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(req)
            socks.append(s)
        for s in socks:
            read_answer(s)
        time.sleep(0.5)
        held = rss_kib(srv.pid)
        print(f"idle RSS: {idle / 1024:.1f} MiB")
        print(f"with {args.connections} idle keep-alive connections: {held / 1024:.1f} MiB "
              f"(+{(held - idle) / 1024:.1f} MiB, {(held - idle) * 1024 / args.connections:.0f} "
              f"bytes each)")
        for s in socks:
            s.close()
    finally:
        srv.terminate()
        srv.wait()


if __name__ == "__main__":
    sys.exit(main())
