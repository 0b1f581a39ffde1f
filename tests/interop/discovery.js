'use strict';
// The onvif library's discovery against a vcamd started with -discovery: Discovery.probe finds
// it, and a client built from the XAddr it found reads the profiles. Run by discovery.sh inside a
// network namespace of its own. Usage: node discovery.js <path to vcamd>

const {test} = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const net = require('node:net');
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

function started() {
  const child = spawn(binary, ['-discovery', '-port', String(PORT), '-profiles', '2'],
                      {stdio: ['ignore', 'pipe', 'inherit']});
  child.stdout.resume();
  return new Promise((resolve, reject) => {
    let tries = 0;
    const attempt = () => {
      const s = net.connect(PORT, '127.0.0.1');
      s.on('connect', () => { s.destroy(); resolve(child); });
      s.on('error', () => {
        if (++tries > 300) return reject(new Error('vcamd did not start'));
        setTimeout(attempt, 100);
      });
    };
    attempt();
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
