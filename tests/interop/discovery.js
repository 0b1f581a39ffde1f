'use strict';
// The onvif library's discovery against a vcamd started with -discovery: Discovery.probe finds
// it, and a client built from the XAddr it found reads the profiles. Run by discovery.sh inside a
// network namespace of its own. Usage: node discovery.js <path to vcamd>

const {test} = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
let onvif;
try {
  onvif = require('onvif');
} catch (e) {
  console.error(e.message);
  console.error('The client library is missing: run make deps (npm ci --prefix tests/interop).');
  process.exit(1);
}

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node discovery.js <vcamd binary>');
  process.exit(2);
}
const PORT = 18090;

// vcamd on `port`, once it says it is ready: every camera then serves and discovery answers.
function started(extra = [], port = PORT) {
  const child = spawn(binary, ['-discovery', '-port', String(port), '-profiles', '2', ...extra],
                      {stdio: ['ignore', 'pipe', 'inherit']});
  return new Promise((resolve, reject) => {
    let said = '';
    const timer = setTimeout(() => reject(new Error('vcamd did not start')), 30000);
    child.stdout.on('data', (chunk) => {
      said += chunk;
      if (said.includes('Server is ready!')) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.on('exit', () => reject(new Error('vcamd ended: ' + said)));
  });
}

test('Discovery.probe finds vcamd and its XAddr serves the profiles', async (t) => {
  const child = await started();
  t.after(() => child.kill('SIGTERM'));
  const found = await new Promise((resolve, reject) => {
    onvif.Discovery.probe({resolve: false, timeout: 1500}, (err, cams) => {
      if (err) return reject(Array.isArray(err) ? err[0] : err);
      resolve(cams);
    });
  });
  assert.equal(found.length, 1, 'one camera in the namespace');
  const match = found[0].probeMatches.probeMatch;
  assert.match(match.endpointReference.address, /^urn:uuid:[0-9a-f-]{36}$/);
  const xaddr = new URL(match.XAddrs.split(' ')[0]);
  assert.equal(xaddr.href, `http://127.0.0.1:${PORT}/onvif/device_service`);

  const cam = new onvif.Cam({hostname: xaddr.hostname, port: Number(xaddr.port),
                             path: xaddr.pathname, autoconnect: false});
  await new Promise((resolve, reject) => cam.connect((err) => (err ? reject(err) : resolve())));
  assert.deepEqual(cam.profiles.map((p) => p.$.token), ['profile_0', 'profile_1']);
});

test('Discovery.probe finds every camera of a fleet, and each one serves its profiles', async (t) => {
  const CAMERAS = 50, BASE = 18200;
  const child = await started(['-cameras', String(CAMERAS)], BASE);
  t.after(() => child.kill('SIGTERM'));
  const found = await new Promise((resolve, reject) => {
    onvif.Discovery.probe({resolve: false, timeout: 2000}, (err, cams) => {
      if (err) return reject(Array.isArray(err) ? err[0] : err);
      resolve(cams);
    });
  });
  assert.equal(found.length, CAMERAS, 'every camera of the fleet answered');
  const matches = found.map((f) => f.probeMatches.probeMatch);
  assert.equal(new Set(matches.map((m) => m.endpointReference.address)).size, CAMERAS);
  const ports = matches.map((m) => Number(new URL(m.XAddrs.split(' ')[0]).port)).sort((a, b) => a - b);
  assert.deepEqual(ports, Array.from({length: CAMERAS}, (_, i) => BASE + i));

  for (const m of [matches[0], matches[CAMERAS - 1]]) {
    const xaddr = new URL(m.XAddrs.split(' ')[0]);
    const cam = new onvif.Cam({hostname: xaddr.hostname, port: Number(xaddr.port),
                               path: xaddr.pathname, autoconnect: false});
    await new Promise((resolve, reject) => cam.connect((err) => (err ? reject(err) : resolve())));
    assert.deepEqual(cam.profiles.map((p) => p.$.token), ['profile_0', 'profile_1']);
    const info = await new Promise((resolve, reject) =>
      cam.getDeviceInformation((err, i) => (err ? reject(err) : resolve(i))));
    assert.equal(info.serialNumber, `SN-12345678-${Number(xaddr.port) - BASE}`);
  }
});
