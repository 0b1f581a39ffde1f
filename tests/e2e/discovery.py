#!/usr/bin/python3
"""WS-Discovery end to end, run by discovery.sh inside a network namespace of its own.

Two vcamd processes with -discovery: both announce themselves with Hello, both answer matching
probes (each once, however often the probe is repeated) and neither answers the others; Resolve
finds only its own endpoint; SetDiscoveryMode NonDiscoverable silences one until set back; Bye
comes when each stops. Cameras on one address each answer a unicast probe to it alone, none one to
another address, and a sender flooding the group does not keep another from being answered. Every Hello, Bye, ProbeMatches and ResolveMatches is then validated with
tests/schema/validate.py --discovery.

Usage: discovery.py VCAMD
"""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
GROUP = ("239.255.255.250", 3702)
ENV = "http://www.w3.org/2003/05/soap-envelope"
WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
DEVICE_NS = "http://www.onvif.org/ver10/device/wsdl"
ANSWER_WINDOW = 1.2  # answers come within 500 ms; the rest is room for a slow machine

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)


def probe_text(message_id, inner="", ns=""):
    return (f'<?xml version="1.0" encoding="UTF-8"?>'
            f'<s:Envelope xmlns:s="{ENV}" xmlns:a="{WSA}" xmlns:d="{WSD}"{ns}><s:Header>'
            f'<a:Action>{WSD}/Probe</a:Action><a:MessageID>{message_id}</a:MessageID>'
            f'<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>'
            f'<s:Body><d:Probe>{inner}</d:Probe></s:Body></s:Envelope>')


def resolve_text(message_id, address):
    return (f'<?xml version="1.0" encoding="UTF-8"?>'
            f'<s:Envelope xmlns:s="{ENV}" xmlns:a="{WSA}" xmlns:d="{WSD}"><s:Header>'
            f'<a:Action>{WSD}/Resolve</a:Action><a:MessageID>{message_id}</a:MessageID>'
            f'<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>'
            f'<s:Body><d:Resolve><a:EndpointReference><a:Address>{address}</a:Address>'
            f'</a:EndpointReference></d:Resolve></s:Body></s:Envelope>')


class Message:
    def __init__(self, data, sender):
        self.text = data.decode("utf-8", errors="replace")
        self.sender = sender
        self.kind = self.action = self.relates_to = self.epr = self.xaddrs = None
        try:
            doc = ET.fromstring(self.text)
        except ET.ParseError:
            return  # the test's own garbage, seen on the group
        header = doc.find(f"{{{ENV}}}Header")
        self.action = header.findtext(f"{{{WSA}}}Action", "")
        self.relates_to = header.findtext(f"{{{WSA}}}RelatesTo")
        body = doc.find(f"{{{ENV}}}Body")[0]
        self.kind = body.tag.split("}")[1]
        self.epr = body.findtext(f".//{{{WSA}}}Address", "")
        self.xaddrs = body.findtext(f".//{{{WSD}}}XAddrs", "")


def receive(sock, seconds, enough=None):
    """Every datagram `sock` gets within `seconds`, or until `enough` of them says so."""
    out = []
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0 and not (enough and enough(out)):
        sock.settimeout(left)
        try:
            data, sender = sock.recvfrom(65536)
        except socket.timeout:
            break
        out.append(Message(data, sender))
    return out


def listener():
    """A socket on the group, as a client watching for Hello and Bye."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", GROUP[1]))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(GROUP[0]), socket.inet_aton("127.0.0.1")))
    return s


def client():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    return s


def soap(port, body, address="127.0.0.1"):
    req = urllib.request.Request(
        f"http://{address}:{port}/onvif/device_service",
        data=f'<Envelope xmlns="{ENV}"><Body>{body}</Body></Envelope>'.encode(),
        headers={"Content-Type": "application/soap+xml"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read().decode()


def set_mode(port, mode):
    soap(port, f'<SetDiscoveryMode xmlns="{DEVICE_NS}"><DiscoveryMode>{mode}</DiscoveryMode>'
               f'</SetDiscoveryMode>')


class Vcamd:
    def __init__(self, binary, port, serial, log, discovery=True, host="0.0.0.0"):
        self.port = port
        self.address = "127.0.0.1" if host in ("0.0.0.0", "localhost") else host
        self.proc = subprocess.Popen(
            [binary, *(["-discovery"] if discovery else []), "-host", host, "-port", str(port),
             "-serial", serial], stdout=log, stderr=subprocess.STDOUT)
        for _ in range(300):
            try:
                socket.create_connection((self.address, port), timeout=1).close()
                # HTTP listens before the discovery socket is opened; once it is, datagrams wait
                # in it until they are read.
                if not discovery or udp_sockets(self.proc.pid):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    raise SystemExit(f"FAIL: vcamd on port {port} ended")
            time.sleep(0.1)
        raise SystemExit(f"FAIL: vcamd on port {port} did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=15)


def udp_sockets(pid):
    """The UDP sockets process `pid` holds, as (local address, port) pairs in hex."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    held = []
    with open(f"/proc/{pid}/net/udp", encoding="ascii") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[9] in inodes:
                held.append(fields[1])
    return held


def epr_of(cam):
    guid = re.search(r"<GUID>([^<]*)</GUID>",
                     soap(cam.port, f'<GetEndpointReference xmlns="{DEVICE_NS}"/>', cam.address))
    return guid.group(1) if guid else "?"


def main():
    binary = sys.argv[1]
    log = tempfile.TemporaryFile()
    keep = []  # every message the schemas must accept

    watch = listener()
    cams = {}
    try:
        cams["a"] = Vcamd(binary, 18081, "SN-DISC-A", log)
        cams["b"] = Vcamd(binary, 18082, "SN-DISC-B", log)
        # Without -discovery: no socket, and (below) no Hello, no answer, no Bye.
        cams["quiet"] = Vcamd(binary, 18083, "SN-DISC-QUIET", log, discovery=False)
        check(udp_sockets(cams["quiet"].proc.pid) == [], "without -discovery, no UDP socket")
        check(len(udp_sockets(cams["a"].proc.pid)) == 1, "with -discovery, one UDP socket")
        hellos = [m for m in receive(watch, 5, lambda got: len(got) >= 2) if m.kind == "Hello"]
        hellos += [m for m in receive(watch, 0.3) if m.kind == "Hello"]  # and no third
        keep += hellos
        check(len(hellos) == 2, f"a Hello from each camera ({len(hellos)} seen)")
        epr = {}
        for name, cam in cams.items():
            if name == "quiet":
                continue
            guid = re.search(r"<GUID>([^<]*)</GUID>",
                             soap(cam.port, f'<GetEndpointReference xmlns="{DEVICE_NS}"/>'))
            epr[name] = guid.group(1) if guid else "?"
            xaddr = f"http://127.0.0.1:{cam.port}/onvif/device_service"
            check(any(h.epr == epr[name] and h.xaddrs == xaddr for h in hellos),
                  f"camera {name}'s Hello names its GetEndpointReference and {xaddr}")

        # One round of probes, each with its own MessageID; the answers are sorted by RelatesTo.
        dn = ' xmlns:dn="http://www.onvif.org/ver10/network/wsdl"'
        probes = [
            ("no Types, no Scopes", "", "", 2),
            ("dn:NetworkVideoTransmitter", "<d:Types>dn:NetworkVideoTransmitter</d:Types>", dn, 2),
            ("default namespace Device",
             f'<d:Types xmlns="{DEVICE_NS}">Device</d:Types>', "", 2),
            ("unknown type", "<d:Types>dn:Printer</d:Types>", dn, 0),
            ("matching scope", "<d:Scopes>onvif://www.onvif.org/type</d:Scopes>", "", 2),
            ("one camera's name",
             "<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
             "onvif://www.onvif.org/hardware/Virtual%20Multi-Lens%20Camera</d:Scopes>", "", 2),
            ("scope nobody has", "<d:Scopes>onvif://www.onvif.org/type/audio_encoder</d:Scopes>",
             "", 0),
            ("unknown rule", '<d:Scopes MatchBy="http://example.org/rule">'
                             "onvif://www.onvif.org/type</d:Scopes>", "", 0),
        ]
        c = client()
        ids = {}
        for name, inner, ns, _ in probes:
            ids[name] = f"urn:uuid:{uuid.uuid4()}"
            c.sendto(probe_text(ids[name], inner, ns).encode(), GROUP)
        # A client repeats its probe; a datagram that is no envelope costs nothing.
        repeated = f"urn:uuid:{uuid.uuid4()}"
        for _ in range(3):
            c.sendto(probe_text(repeated).encode(), GROUP)
        c.sendto(b"<not an envelope", GROUP)
        c.sendto(b"\x00" * 1000, GROUP)
        sent = time.monotonic()
        answers = receive(c, ANSWER_WINDOW)
        by_id = {}
        for m in answers:
            by_id.setdefault(m.relates_to, []).append(m)
        for name, _, _, want in probes:
            got = by_id.get(ids[name], [])
            check(len(got) == want and all(m.kind == "ProbeMatches" for m in got),
                  f"probe {name!r}: {want} ProbeMatches ({len(got)})")
            if want == 2:
                check({m.epr for m in got} == set(epr.values()), f"probe {name!r}: both cameras")
        got = by_id.get(repeated, [])
        check(len(got) == 2, f"a probe sent three times is answered once per camera ({len(got)})")
        stray = [m for m in answers if m.relates_to not in set(ids.values()) | {repeated}]
        check(not stray, f"no answer relates to anything else ({len(stray)})")
        first = by_id.get(ids["dn:NetworkVideoTransmitter"], [])
        check({m.xaddrs for m in first} ==
              {f"http://127.0.0.1:{cams[n].port}/onvif/device_service" for n in ("a", "b")},
              "the XAddrs name the address the probe arrived on and each camera's port")
        keep += first[:2]
        del sent

        # Resolve, by multicast as clients send it.
        rid = f"urn:uuid:{uuid.uuid4()}"
        other = f"urn:uuid:{uuid.uuid4()}"
        c.sendto(resolve_text(rid, epr["a"]).encode(), GROUP)
        c.sendto(resolve_text(other, "urn:uuid:00000000-0000-0000-0000-000000000000").encode(),
                 GROUP)
        answers = receive(c, ANSWER_WINDOW)
        mine = [m for m in answers if m.relates_to == rid]
        check(len(mine) == 1 and mine[0].kind == "ResolveMatches" and mine[0].epr == epr["a"]
              and mine[0].xaddrs == "http://127.0.0.1:18081/onvif/device_service",
              "Resolve of camera a: one ResolveMatch from camera a")
        check(not [m for m in answers if m.relates_to == other], "Resolve of nobody: no answer")
        keep += mine

        # NonDiscoverable: camera a falls silent for probes and resolves until set back.
        set_mode(18081, "NonDiscoverable")
        pid, rid = f"urn:uuid:{uuid.uuid4()}", f"urn:uuid:{uuid.uuid4()}"
        c.sendto(probe_text(pid).encode(), GROUP)
        c.sendto(resolve_text(rid, epr["a"]).encode(), GROUP)
        answers = receive(c, ANSWER_WINDOW)
        check({m.epr for m in answers if m.relates_to == pid} == {epr["b"]},
              "NonDiscoverable: only the other camera answers a probe")
        check(not [m for m in answers if m.relates_to == rid],
              "NonDiscoverable: no ResolveMatch")
        set_mode(18081, "Discoverable")
        pid = f"urn:uuid:{uuid.uuid4()}"
        c.sendto(probe_text(pid).encode(), GROUP)
        answers = receive(c, ANSWER_WINDOW)
        check({m.epr for m in answers if m.relates_to == pid} == set(epr.values()),
              "Discoverable again: both cameras answer")

        # Bye when each stops.
        receive(watch, 0.1)  # what the probes put on the group
        cams["a"].stop()
        byes = [m for m in receive(watch, 1.0) if m.kind == "Bye"]
        check([m.epr for m in byes] == [epr["a"]], "camera a says Bye when it stops")
        keep += byes
        cams["b"].stop()
        byes = [m for m in receive(watch, 1.0) if m.kind == "Bye"]
        check([m.epr for m in byes] == [epr["b"]], "camera b says Bye when it stops")
        keep += byes
        cams["quiet"].stop()
        check(not receive(watch, 0.5), "the camera without -discovery sends nothing as it stops")

        # A configured address is what XAddrs name; a name such as localhost is not: the address
        # the probe arrived on takes its place.
        cams["fixed"] = Vcamd(binary, 18084, "SN-DISC-FIXED", log, host="10.77.0.2")
        cams["named"] = Vcamd(binary, 18085, "SN-DISC-NAMED", log, host="localhost")
        pid = f"urn:uuid:{uuid.uuid4()}"
        c.sendto(probe_text(pid).encode(), GROUP)
        got = {m.xaddrs for m in receive(c, ANSWER_WINDOW) if m.relates_to == pid}
        check(got == {"http://10.77.0.2:18084/onvif/device_service",
                      "http://127.0.0.1:18085/onvif/device_service"},
              f"XAddrs: the configured address, or the arrival one for a name ({sorted(got)})")

        # Unicast: each answers only at its own address, nobody at another address of the host.
        for to, who in (("10.77.0.2", ["fixed"]), ("127.0.0.1", ["named"]), ("127.0.0.2", [])):
            pid = f"urn:uuid:{uuid.uuid4()}"
            c.sendto(probe_text(pid).encode(), (to, GROUP[1]))
            got = {m.epr for m in receive(c, ANSWER_WINDOW) if m.relates_to == pid}
            check(got == {epr_of(cams[n]) for n in who},
                  f"a unicast probe to {to} is answered by {who or 'nobody'} ({len(got)} answers)")

        # One sender flooding the group with probes, each new, does not use up what another
        # is read and answered with.
        flooder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        flooder.bind(("127.0.0.3", 0))
        flooder.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        pid = f"urn:uuid:{uuid.uuid4()}"
        # About 5 000 probes a second: twenty times one sender's read budget, and still what a
        # sanitizer build on two cores drains, so that the kernel's queue, which drops without
        # regard to the sender, is not what is tested.
        for _ in range(10):
            for _ in range(100):
                flooder.sendto(probe_text(f"urn:uuid:{uuid.uuid4()}").encode(), GROUP)
            c.sendto(probe_text(pid).encode(), GROUP)  # repeated, as clients do: answered once
            time.sleep(0.02)  # room for the sockets' queues to drain
        got = [m for m in receive(c, ANSWER_WINDOW) if m.relates_to == pid]
        check(len(got) == 2, f"during a flood from another sender, both answer a probe ({len(got)})")
        flooder.close()
    finally:
        for cam in cams.values():
            cam.stop()

    kinds = {m.kind for m in keep}
    check(kinds == {"Hello", "ProbeMatches", "ResolveMatches", "Bye"},
          f"one of each message kept for the schemas ({sorted(kinds)})")
    with tempfile.TemporaryDirectory() as saved:
        paths = []
        for i, m in enumerate(keep):
            path = os.path.join(saved, f"{i:02d}-{m.kind}.xml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(m.text)
            paths.append(path)
        rc = subprocess.call([sys.executable, os.path.join(HERE, "..", "schema", "validate.py"),
                              "--discovery", *paths])
    if rc == 77:
        print("schema folder missing: the messages were not validated")
    check(rc in (0, 77), "every Hello, Bye, ProbeMatches and ResolveMatches validates")
    if failures:
        log.seek(0)
        sys.stdout.write(log.read().decode(errors="replace"))
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
