#!/usr/bin/python3
"""One fault of each kind from a running vcamd, validated against the SOAP 1.2 envelope schema,
with its code and ONVIF subcodes resolved as the QNames they are.

Usage: faults.py VCAMD_BINARY
Exits 77 (skipped) when the schema folder or python3-xmlschema is missing, 1 when an answer fails.
"""

import http.client
import os
import signal
import socket
import subprocess
import sys
import time
import xml.dom.minidom
from pathlib import Path

SKIPPED = 77
ENV = 'http://www.w3.org/2003/05/soap-envelope'
TER = 'http://www.onvif.org/ver10/error'
XML_NS = 'http://www.w3.org/XML/1998/namespace'
ROOT = Path(__file__).resolve().parents[2]
# One byte over the largest body vcamd reads; only the header is sent.
OVERSIZED = 4 * 1024 * 1024 + 1


def envelope(body, header=''):
    return (f'<s:Envelope xmlns:s="{ENV}">{header}<s:Body>{body}</s:Body></s:Envelope>').encode()


MEDIA = 'xmlns="http://www.onvif.org/ver10/media/wsdl"'
PTZ = 'xmlns="http://www.onvif.org/ver20/ptz/wsdl"'
IMAGING = 'xmlns="http://www.onvif.org/ver20/imaging/wsdl"'
DEVICE = 'xmlns="http://www.onvif.org/ver10/device/wsdl"'

# name, vcamd options, service path, request body (None: a header announcing OVERSIZED bytes),
# code, subcodes broadest first.
CASES = [
    ('envelope not readable', [], 'device_service', b'<Envelope', 'Sender', ['WellFormed']),
    ('SOAP 1.1 envelope', [], 'device_service',
     b'<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>',
     'Sender', ['WellFormed']),
    ('authentication failed', ['-password', 'quorbe'], 'device_service',
     envelope(f'<GetDeviceInformation {DEVICE}/>'), 'Sender', ['NotAuthorized']),
    ('no request element', [], 'device_service', envelope(''), 'Sender', ['UnknownAction']),
    ('action not supported', [], 'media_service', envelope(f'<GetAudioOutputs {MEDIA}/>'),
     'Receiver', ['ActionNotSupported']),
    ('body over the limit', [], 'device_service', None, 'Receiver', ['OutofMemory']),
    ('request that does not read', [], 'ptz_service',
     envelope(f'<Stop {PTZ}><ProfileToken>profile_0</ProfileToken><Zoom>maybe</Zoom></Stop>'),
     'Receiver', ['InvalidArgVal']),
    ('unknown profile', [], 'media_service',
     envelope(f'<GetStreamUri {MEDIA}><ProfileToken>profile_9</ProfileToken></GetStreamUri>'),
     'Receiver', ['InvalidArgVal', 'NoProfile']),
    ('profile without a PTZ head', [], 'ptz_service',
     envelope(f'<GetStatus {PTZ}><ProfileToken>profile_1</ProfileToken></GetStatus>'),
     'Receiver', ['InvalidArgVal', 'NoPTZProfile']),
    ('unknown preset', [], 'ptz_service',
     envelope(f'<GotoPreset {PTZ}><ProfileToken>profile_0</ProfileToken>'
              '<PresetToken>preset_x</PresetToken></GotoPreset>'),
     'Receiver', ['InvalidArgVal', 'NoToken']),
    ('unknown video source', [], 'imaging_service',
     envelope(f'<GetImagingSettings {IMAGING}><VideoSourceToken>video_source_9</VideoSourceToken>'
              '</GetImagingSettings>'),
     'Receiver', ['InvalidArgVal', 'NoSource']),
    ('imaging mode outside the schema', [], 'imaging_service',
     envelope(f'<SetImagingSettings {IMAGING}><VideoSourceToken>video_source_0</VideoSourceToken>'
              '<ImagingSettings><IrCutFilter>DAY</IrCutFilter></ImagingSettings>'
              '</SetImagingSettings>'),
     'Receiver', ['InvalidArgVal', 'SettingsInvalid']),
]


def schema_folder():
    configured = os.environ.get('VCAM_ONVIF_SCHEMAS')
    folder = Path(configured) if configured else ROOT.parent / 'shared' / 'onvif-schemas'
    return folder if (folder / 'catalog.tsv').is_file() else None


def envelope_schema(folder):
    import xmlschema
    # Imports name web addresses; catalog.tsv maps each to its copy here, and nothing remote is read.
    hints = []
    for line in (folder / 'catalog.tsv').read_text().splitlines():
        if line.startswith('#') or not line.strip():
            continue
        _, path, namespace = line.split('\t')
        if path.endswith('.xsd'):
            hints.append((namespace, str(folder / path)))
    return xmlschema.XMLSchema11(str(folder / 'external/w3c/soap-envelope.xsd'), locations=hints,
                                 allow='local')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def can_connect(port):
    try:
        socket.create_connection(('127.0.0.1', port), timeout=1).close()
        return True
    except OSError:
        return False


class Device:
    """vcamd on 127.0.0.1 and a free port, tried again when another process takes the port."""

    def __init__(self, binary, options):
        for _ in range(3):
            self.port = free_port()
            self.process = subprocess.Popen(
                [binary, '-host', '127.0.0.1', '-port', str(self.port)] + options,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 15
            while self.process.poll() is None and time.monotonic() < deadline:
                if can_connect(self.port):
                    return
                time.sleep(0.02)
            self.stop()
        raise RuntimeError(f'vcamd {" ".join(options)} did not start')

    def post(self, path, body):
        conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
        try:
            conn.putrequest('POST', '/onvif/' + path)
            conn.putheader('Content-Type', 'application/soap+xml')
            conn.putheader('Content-Length', str(OVERSIZED if body is None else len(body)))
            conn.endheaders(body)
            reply = conn.getresponse()
            return reply.status, reply.getheader('Content-Type'), reply.read().decode()
        finally:
            conn.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def resolve(element, qname):
    """The (namespace, local name) of a QName in the text of `element`, by the declarations in
    scope there."""
    prefix, _, local = qname.strip().rpartition(':')
    declaration = f'xmlns:{prefix}' if prefix else 'xmlns'
    node = element
    while node is not None and node.nodeType == node.ELEMENT_NODE:
        if node.hasAttribute(declaration):
            return node.getAttribute(declaration), local
        node = node.parentNode
    return None, local


def children(element, local):
    return [c for c in element.childNodes
            if c.nodeType == c.ELEMENT_NODE and c.namespaceURI == ENV and c.localName == local]


def text(element):
    return ''.join(c.data for c in element.childNodes if c.nodeType == c.TEXT_NODE)


def problems(schema, status, content_type, answer, code, subcodes):
    """Everything wrong with one fault answer; empty when it is right."""
    found = [f'schema: {e.reason} at {e.path}' for e in schema.iter_errors(answer)]
    if status != 500:
        found.append(f'HTTP status {status}')
    if content_type != 'application/soap+xml; charset=utf-8':
        found.append(f'content type {content_type}')
    try:
        faults = xml.dom.minidom.parseString(answer).getElementsByTagNameNS(ENV, 'Fault')
    except Exception as e:  # any parser error is the finding itself
        return found + [f'not XML: {e}']
    if len(faults) != 1:
        return found + [f'{len(faults)} Fault elements']
    level = children(faults[0], 'Code')[0]
    want = [(ENV, code)] + [(TER, s) for s in subcodes]
    have = []
    while level is not None:
        values = children(level, 'Value')
        if values:
            have.append(resolve(values[0], text(values[0])))
        below = children(level, 'Subcode')
        level = below[0] if below else None
    if have != want:
        found.append(f'codes {have}, expected {want}')
    # Detail's content is elements only, but xmlschema lets text pass where a type's whole
    # content is a wildcard; stricter readers (.NET, Xerces) refuse it.
    for detail in children(faults[0], 'Detail'):
        if text(detail).strip():
            found.append(f'character data directly in Detail: {text(detail).strip()!r}')
    for t in faults[0].getElementsByTagNameNS(ENV, 'Text'):
        if t.parentNode.localName == 'Reason' and t.getAttributeNS(XML_NS, 'lang') != 'en':
            found.append('Reason/Text without xml:lang="en"')
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = schema_folder()
    if folder is None:
        print('faults: no ONVIF schema folder at ../shared/onvif-schemas or $VCAM_ONVIF_SCHEMAS; '
              'skipped')
        return SKIPPED
    try:
        schema = envelope_schema(folder)
    except ImportError:
        print('faults: python3-xmlschema is not installed (scripts/install-deps.sh); skipped')
        return SKIPPED

    failed = 0
    by_options = {}
    for case in CASES:
        by_options.setdefault(tuple(case[1]), []).append(case)
    for options, cases in by_options.items():
        device = Device(sys.argv[1], list(options))
        try:
            for name, _, path, body, code, subcodes in cases:
                status, content_type, answer = device.post(path, body)
                found = problems(schema, status, content_type, answer, code, subcodes)
                if found:
                    failed += 1
                    print(f'FAIL {name}:\n  ' + '\n  '.join(found) + f'\n{answer}\n')
        finally:
            device.stop()
    print(f'faults: {len(CASES) - failed} of {len(CASES)} valid')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
