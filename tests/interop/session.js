'use strict';
// A full client session of the onvif library against a built vcamd, once without credentials and
// once with them. Usage: node session.js <path to vcamd>

const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const http = require('node:http');
const net = require('node:net');
let onvif;
try {
  onvif = {...require('onvif'), ...require('onvif/lib/utils')};
} catch (e) {
  console.error(e.message);
  console.error('The client library is missing: run make deps (npm ci --prefix tests/interop).');
  process.exit(1);
}
const {Cam, parseSOAPString, linerase} = onvif;

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node session.js <vcamd binary>');
  process.exit(2);
}

const HOST = '127.0.0.1';
const DEVICE_NS = 'http://www.onvif.org/ver10/device/wsdl';
const MEDIA_NS = 'http://www.onvif.org/ver10/media/wsdl';
const PTZ_NS = 'http://www.onvif.org/ver20/ptz/wsdl';
const IMAGING_NS = 'http://www.onvif.org/ver20/imaging/wsdl';
const PAN_TILT_SPACE = 'http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace';
const ZOOM_SPACE = 'http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace';
// Absolute and relative moves settle after 500 ms, a preset move after 1 s; these waits leave room.
const MOVE_SETTLE_MS = 1500;
const PRESET_SETTLE_MS = 2500;

const TPTZ = 'http://www.onvif.org/ver10/tptz/';

// A lens's PTZConfiguration as GetProfiles writes it, read through the client's linerase: the
// generic spaces, the command's default speed of 0.5, and the limits a relative move clamps to.
function ptzConfigurationOf(l, i) {
  return {
    $: {token: `ptz_node_${i}`},
    name: `${l.name} PTZ`,
    useCount: 1,
    nodeToken: `ptz_node_${i}`,
    defaultAbsolutePantTiltPositionSpace: PAN_TILT_SPACE,
    defaultAbsoluteZoomPositionSpace: ZOOM_SPACE,
    defaultRelativePanTiltTranslationSpace: `${TPTZ}PanTiltSpaces/TranslationGenericSpace`,
    defaultRelativeZoomTranslationSpace: `${TPTZ}ZoomSpaces/TranslationGenericSpace`,
    defaultContinuousPanTiltVelocitySpace: `${TPTZ}PanTiltSpaces/VelocityGenericSpace`,
    defaultContinuousZoomVelocitySpace: `${TPTZ}ZoomSpaces/VelocityGenericSpace`,
    defaultPTZSpeed: {
      panTilt: {$: {x: 0.5, y: 0.5, space: `${TPTZ}PanTiltSpaces/GenericSpeedSpace`}},
      zoom: {$: {x: 0.5, space: `${TPTZ}ZoomSpaces/ZoomGenericSpeedSpace`}},
    },
    defaultPTZTimeout: 'PT5S',
    panTiltLimits: {
      range: {URI: PAN_TILT_SPACE, XRange: {min: -180, max: 180}, YRange: {min: -90, max: 90}}
    },
    zoomLimits: {range: {URI: ZOOM_SPACE, XRange: {min: 0, max: 1}}},
  };
}

// Every space a node supports, as the client's getConfigurationOptions lists them.
const PTZ_SPACES = [
  {name: 'absolutePanTiltPositionSpace', uri: PAN_TILT_SPACE, x: {min: -180, max: 180},
   y: {min: -90, max: 90}},
  {name: 'absoluteZoomPositionSpace', uri: ZOOM_SPACE, x: {min: 0, max: 1}},
  {name: 'relativePanTiltTranslationSpace', uri: `${TPTZ}PanTiltSpaces/TranslationGenericSpace`,
   x: {min: -360, max: 360}, y: {min: -180, max: 180}},
  {name: 'relativeZoomTranslationSpace', uri: `${TPTZ}ZoomSpaces/TranslationGenericSpace`,
   x: {min: -1, max: 1}},
  {name: 'continuousPanTiltVelocitySpace', uri: `${TPTZ}PanTiltSpaces/VelocityGenericSpace`,
   x: {min: -1, max: 1}, y: {min: -1, max: 1}},
  {name: 'continuousZoomVelocitySpace', uri: `${TPTZ}ZoomSpaces/VelocityGenericSpace`,
   x: {min: -1, max: 1}},
  {name: 'panTiltSpeedSpace', uri: `${TPTZ}PanTiltSpaces/GenericSpeedSpace`, x: {min: 0, max: 1}},
  {name: 'zoomSpeedSpace', uri: `${TPTZ}ZoomSpaces/ZoomGenericSpeedSpace`, x: {min: 0, max: 1}},
];

// The three default lenses that the command builds from its first camera templates.
const LENSES = [
  {
    name: 'Main Camera - High Quality',
    width: 1920,
    height: 1080,
    fps: 30,
    bitrate: 4096,
    quality: 80,
    zoomMax: 1
  },
  {
    name: 'Wide Angle Camera',
    width: 1280,
    height: 720,
    fps: 30,
    bitrate: 2048,
    quality: 75,
    zoomMax: null
  },
  {
    name: 'Telephoto Camera',
    width: 1920,
    height: 1080,
    fps: 25,
    bitrate: 6144,
    quality: 85,
    zoomMax: 3
  },
];

const INITIAL_IMAGING = {
  backlightCompensation: {mode: 'OFF', level: 0},
  brightness: 50,
  colorSaturation: 50,
  contrast: 50,
  exposure: {
    mode: 'AUTO',
    priority: 'FrameRate',
    minExposureTime: 1,
    maxExposureTime: 10000,
    minGain: 0,
    maxGain: 100,
    exposureTime: 100,
    gain: 50,
  },
  focus: {autoFocusMode: 'AUTO', defaultSpeed: 0.5, nearLimit: 0, farLimit: 1},
  irCutFilter: 'AUTO',
  sharpness: 50,
  wideDynamicRange: {mode: 'OFF', level: 0},
  whiteBalance: {mode: 'AUTO', crGain: 128, cbGain: 128},
};

const range = (min, max) => ({min, max});
const IMAGING_OPTIONS = {
  backlightCompensation: {mode: ['OFF', 'ON'], level: range(0, 100)},
  brightness: range(0, 100),
  colorSaturation: range(0, 100),
  contrast: range(0, 100),
  exposure: {
    mode: ['AUTO', 'MANUAL'],
    priority: ['LowNoise', 'FrameRate'],
    minExposureTime: range(1, 10000),
    maxExposureTime: range(1, 10000),
    minGain: range(0, 100),
    maxGain: range(0, 100),
    exposureTime: range(1, 10000),
    gain: range(0, 100),
  },
  focus: {
    autoFocusModes: ['AUTO', 'MANUAL'],
    defaultSpeed: range(0, 1),
    nearLimit: range(0, 1),
    farLimit: range(0, 1),
  },
  irCutFilterModes: ['ON', 'OFF', 'AUTO'],
  sharpness: range(0, 100),
  wideDynamicRange: {mode: ['OFF', 'ON'], level: range(0, 100)},
  whiteBalance: {mode: ['AUTO', 'MANUAL'], yrGain: range(0, 255), ybGain: range(0, 255)},
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, HOST, () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, HOST);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Starts vcamd and resolves once it has announced readiness and its port accepts connections.
// The free port may be taken by someone else before vcamd binds it; then it is tried again.
async function startDevice(extraArgs, attempts = 3) {
  const port = await freePort();
  const child = spawn(
      binary, ['-host', HOST, '-port', String(port), ...extraArgs],
      {stdio: ['ignore', 'pipe', 'pipe']});
  const device = {child, port, stdout: '', stderr: ''};
  child.stdout.setEncoding('utf8').on('data', (s) => {
    device.stdout += s;
  });
  child.stderr.setEncoding('utf8').on('data', (s) => {
    device.stderr += s;
  });
  // On close, not exit: by then everything it wrote has been read, its last error line too.
  device.exited =
      new Promise((resolve) => child.once('close', (code, signal) => resolve({code, signal})));

  let ended = null;
  device.exited.then((e) => {
    ended = e;
  });
  const deadline = Date.now() + 15000;
  while (!device.stdout.includes('✅ Server is ready!') || !(await canConnect(port))) {
    // A port taken in the meantime ends vcamd with its listen error: try another.
    if (device.stderr.includes('Server error:') && attempts > 1) {
      child.kill('SIGKILL');
      await device.exited;
      return startDevice(extraArgs, attempts - 1);
    }
    if (ended)
      throw new Error(
          `vcamd exited early (${JSON.stringify(ended)}):\n${device.stdout}${device.stderr}`);
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(
          `vcamd did not become ready on port ${port}:\n${device.stdout}${device.stderr}`);
    }
    await sleep(20);
  }
  return device;
}

async function stopDevice(device) {
  device.child.kill('SIGINT');
  const timer = setTimeout(() => device.child.kill('SIGKILL'), 15000);
  const result = await device.exited;
  clearTimeout(timer);
  return result;
}

// A client that records every exchange, so that a failing step can show the bytes on the wire.
function newCam(device, credentials, agent = false) {
  const cam = new Cam({
    hostname: HOST,
    port: device.port,
    autoconnect: false,
    timeout: 10000,
    agent,
    ...credentials,
  });
  cam.exchanges = [];
  cam.on('rawRequest', (body) => {
    cam.exchanges.push({action: /<s:Body[^>]*><(\w+)/.exec(body)[1], request: body});
  });
  // Requests may be in flight together: an answer belongs to the request it names, a fault to the
  // oldest one still waiting.
  cam.on('rawResponse', (xml, status) => {
    const pending = cam.exchanges.filter((e) => e.response === undefined);
    const named = /<Body[^>]*>\s*<(\w+)Response[\s>]/.exec(xml);
    const exchange = (named && pending.find((e) => e.action === named[1])) || pending[0];
    Object.assign(exchange, {response: xml, status});
  });
  return cam;
}

function lastExchange(cam) {
  return cam.exchanges[cam.exchanges.length - 1] || {};
}

function describeExchanges(cam, count) {
  return cam.exchanges.slice(-count)
      .map((e) => `--> ${e.request}\n<-- HTTP ${e.status}\n${e.response}`)
      .join('\n');
}

// Kept out of the error's printed form; the failing step prints the exchanges itself.
function withExchange(err, exchange) {
  Object.defineProperty(err, 'exchange', {value: exchange, enumerable: false});
  return err;
}

// Calls a callback-style client method; resolves with its results and the last exchange.
function call(cam, method, ...args) {
  return new Promise((resolve, reject) => {
    cam[method](...args, (err, data, ...rest) => {
      const exchange = lastExchange(cam);
      if (err) {
        reject(withExchange(err, exchange));
      } else {
        resolve({data, rest, ...exchange});
      }
    });
  });
}

// A request sent through the client's own transport, for a call whose client method is broken.
function rawRequest(cam, service, content) {
  return new Promise((resolve, reject) => {
    cam._request(
        {service, body: cam._envelopeHeader() + content + cam._envelopeFooter()},
        (err, data) =>
            (err ? reject(withExchange(err, lastExchange(cam))) :
                   resolve({data, ...lastExchange(cam)})));
  });
}

// The code and subcodes of a SOAP fault, the broadest subcode first, read with the client
// library's own parser.
function faultCodes(xml) {
  let codes = null;
  parseSOAPString(xml, (err, body) => {
    const f = body && body[0] && body[0].fault && linerase(body[0].fault);
    if (!f) return;
    codes = {code: f.code.value, subcodes: []};
    for (let level = f.code.subcode; level; level = level.subcode) codes.subcodes.push(level.value);
  });
  return codes;
}

// The reason and detail come through the client's own error, which names both.
async function expectFault(promise, {code, subcodes, reason, detail}) {
  const err = await promise.then(
      () => assert.fail(`expected the fault ${JSON.stringify({code, reason, detail})}`), (e) => e);
  assert.ok(err.exchange && err.exchange.response, `no SOAP answer: ${err.message}`);
  assert.equal(err.exchange.status, 500);
  assert.equal(err.message, `ONVIF SOAP Fault: ${reason}${detail}`);
  assert.deepEqual(faultCodes(err.exchange.response), {code, subcodes});
}

function responseElement(xml) {
  const m =
      /<\?xml[^>]*\?>\n<Envelope [^>]*>\n {2}<Body [^>]*>\n {4}(<[\s\S]*?)\n {2}<\/Body>/.exec(xml);
  return m ? m[1] : null;
}

async function status(cam, profileToken) {
  const {data} = await call(cam, 'getStatus', {profileToken});
  return data;
}

// A keep-alive agent with one socket, counting the connections it opens.
function keepAliveAgent() {
  const agent = new http.Agent({keepAlive: true, maxSockets: 1});
  agent.connections = 0;
  const createConnection = agent.createConnection.bind(agent);
  agent.createConnection = (...args) => {
    agent.connections++;
    return createConnection(...args);
  };
  return agent;
}

// A test step that prints the last exchanges of the camera `camOf()` gives when it fails.
function stepPrinting(camOf) {
  return (name, fn) => it(name, async () => {
    try {
      await fn();
    } catch (e) {
      const cam = camOf();
      if (cam) console.error(`${name}: last exchanges\n${describeExchanges(cam, 2)}`);
      throw e;
    }
  });
}

function session(title, {deviceArgs, credentials, ptzLens, keepAlive}) {
  const ptzProfile = `profile_${ptzLens}`;
  const lens = LENSES[ptzLens];
  const authenticated = Boolean(credentials);

  describe(title, () => {
    let device;
    let cam;
    let base;
    const agent = keepAlive ? keepAliveAgent() : false;

    const step = stepPrinting(() => cam);

    before(async () => {
      device = await startDevice(deviceArgs);
      base = `http://${HOST}:${device.port}/onvif`;
      cam = newCam(device, credentials, agent);
    });

    after(async () => {
      if (device && device.child.exitCode === null) await stopDevice(device);
      if (agent) agent.destroy();
    });

    step('connect', async () => {
      await call(cam, 'connect');
      const actions = cam.exchanges.map((e) => e.action);
      assert.deepEqual(actions.slice(0, 2), ['GetSystemDateAndTime', 'GetServices']);
      // Profiles and video sources are asked for at once.
      assert.deepEqual(actions.slice(2).sort(), ['GetProfiles', 'GetVideoSources']);
      assert.ok(cam.exchanges.every((e) => e.status === 200), 'every answer has status 200');
      // The clock is read before the client can date a token, so it goes without one and is
      // answered all the same; everything after it carries the digest.
      assert.doesNotMatch(cam.exchanges[0].request, /<Security/);
      for (const e of cam.exchanges.slice(1)) {
        assert.equal(
            /<Password Type="[^"]*#PasswordDigest">/.test(e.request), authenticated, e.action);
      }
    });

    step('service addresses', () => {
      for (const [service, suffix] of [
               ['device', 'device_service'], ['media', 'media_service'], ['ptz', 'ptz_service'],
               ['imaging', 'imaging_service']]) {
        assert.equal(cam.uri[service].href, `${base}/${suffix}`);
      }
      assert.equal(cam.media2Support, false);
    });

    step('active sources', () => {
      const expected = LENSES.map((l, i) => {
        const source = {
          sourceToken: `video_source_${i}`,
          profileToken: `profile_${i}`,
          videoSourceConfigurationToken: `video_source_${i}`,
          encoding: 'H264',
          width: l.width,
          height: l.height,
          fps: l.fps,
          bitrate: l.bitrate,
        };
        if (l.zoomMax !== null) source.ptz = {name: `${l.name} PTZ`, token: `ptz_node_${i}`};
        return source;
      });
      assert.deepEqual(cam.activeSources, expected);
      assert.equal(cam.defaultProfile.$.token, 'profile_0');
    });

    step('device information', async () => {
      const {data} = await call(cam, 'getDeviceInformation');
      assert.deepEqual(data, {
        manufacturer: 'Corvix',
        model: 'Virtual Multi-Lens Camera',
        firmwareVersion: '1.0.0',
        serialNumber: 'SN-12345678',
        hardwareId: 'HW-87654321',
      });
    });

    step('capabilities', async () => {
      const {data} = await call(cam, 'getCapabilities');
      assert.deepEqual(Object.keys(data), ['device', 'imaging', 'media', 'PTZ']);
      assert.equal(data.device.XAddr, `${base}/device_service`);
      // The flags are child elements, so the client reads them as fields, not as attributes.
      assert.deepEqual(
          data.device.network,
          {IPFilter: false, zeroConfiguration: false, IPVersion6: false, dynDNS: false});
      assert.deepEqual(data.device.system, {
        discoveryResolve: true,
        discoveryBye: true,
        remoteDiscovery: true,
        systemBackup: false,
        systemLogging: false,
        firmwareUpgrade: false,
        supportedVersions: {major: 2, minor: 5},
      });
      assert.deepEqual(data.device.IO, {inputConnectors: 0, relayOutputs: 0});
      assert.equal(data.device.security['TLS1.2'], false);
      assert.equal(data.media.XAddr, `${base}/media_service`);
      assert.deepEqual(
          data.media.streamingCapabilities,
          {RTPMulticast: false, RTP_TCP: true, RTP_RTSP_TCP: true});
      assert.equal(data.PTZ.XAddr, `${base}/ptz_service`);
      assert.equal(data.imaging.XAddr, `${base}/imaging_service`);
    });

    step('services', async () => {
      const {data} = await call(cam, 'getServices', false);
      assert.deepEqual(data, [
        [DEVICE_NS, 'device_service'],
        [MEDIA_NS, 'media_service'],
        [PTZ_NS, 'ptz_service'],
        [IMAGING_NS, 'imaging_service'],
      ].map(([namespace, suffix]) => ({
              namespace,
              XAddr: `${base}/${suffix}`,
              version: {major: 2, minor: 5},
            })));
    });

    step('system date and time', async () => {
      const {data, rest: [xml]} = await call(cam, 'getSystemDateAndTime');
      assert.ok(data instanceof Date);
      assert.ok(Math.abs(data - Date.now()) < 10 * 60 * 1000, `device clock ${data.toISOString()}`);
      let answer;
      parseSOAPString(xml, (err, body) => {
        answer = linerase(body);
      });
      const t = answer.getSystemDateAndTimeResponse.systemDateAndTime;
      assert.equal(t.dateTimeType, 'NTP');
      assert.equal(t.daylightSavings, false);
      assert.deepEqual(t.timeZone, {TZ: 'UTC'});
      const u = t.UTCDateTime;
      const clock = Date.UTC(
          u.date.year, u.date.month - 1, u.date.day, u.time.hour, u.time.minute, u.time.second);
      assert.ok(Math.abs(clock - Date.now()) < 10 * 60 * 1000, `device UTC ${JSON.stringify(u)}`);
      assert.deepEqual(Object.keys(t.localDateTime), ['time', 'date']);
    });

    // The device clock set through the client: a manual time and zone, which GetSystemDateAndTime
    // then reports, a zone refused, and NTP putting the machine's clock back.
    step('system date and time set manually, then back on NTP', async () => {
      const manual = new Date(Date.UTC(2030, 5, 15, 12, 0, 0));
      const {data} = await call(cam, 'setSystemDateAndTime',
                                {dateTimeType: 'Manual', daylightSavings: false,
                                 timezone: 'CET-1', dateTime: manual});
      assert.ok(data - manual >= 0 && data - manual < 60 * 1000,
                `device clock ${data.toISOString()}`);
      const {rest: [xml]} = await call(cam, 'getSystemDateAndTime');
      let answer;
      parseSOAPString(xml, (err, body) => {
        answer = linerase(body);
      });
      const t = answer.getSystemDateAndTimeResponse.systemDateAndTime;
      assert.equal(t.dateTimeType, 'Manual');
      assert.deepEqual(t.timeZone, {TZ: 'CET-1'});
      assert.deepEqual([t.UTCDateTime.date, t.UTCDateTime.time.hour],
                       [{year: 2030, month: 6, day: 15}, 12]);
      assert.equal(t.localDateTime.time.hour, 13);
      // The client reports every fault of this call as a wrong response; the answer says which.
      const refused = await call(cam, 'setSystemDateAndTime',
                                 {dateTimeType: 'NTP', timezone: 'Europe/Berlin'})
                          .then(() => assert.fail('the zone was accepted'), (e) => e);
      assert.equal(refused.exchange.status, 500);
      assert.deepEqual(faultCodes(refused.exchange.response),
                       {code: 'Receiver', subcodes: ['ter:InvalidArgVal', 'ter:InvalidTimeZone']});
      const {data: back} = await call(cam, 'setSystemDateAndTime',
                                      {dateTimeType: 'NTP', daylightSavings: false,
                                       timezone: 'UTC'});
      assert.ok(Math.abs(back - Date.now()) < 10 * 60 * 1000, `device clock ${back.toISOString()}`);
    });

    step('device service capabilities', async () => {
      const {data} = await call(cam, 'getServiceCapabilities');
      assert.deepEqual(data.network, {
        IPFilter: false,
        ZeroConfiguration: false,
        IPVersion6: false,
        DynDNS: false,
        Dot11Configuration: false,
        HostnameFromDHCP: false,
        NTP: 1,
      });
      assert.equal(data.security.UsernameToken, true);
      assert.equal(data.security['TLS1.2'], false);
      assert.equal(data.security.MaxUsers, 1);
      assert.deepEqual(
          [data.system.DiscoveryResolve, data.system.DiscoveryBye, data.system.RemoteDiscovery],
          [true, true, true]);
      assert.equal(data.system.HttpFirmwareUpgrade, false);
    });

    step('services with their capabilities', async () => {
      const {data} = await call(cam, 'getServices', true);
      assert.deepEqual(data.map((s) => s.namespace), [DEVICE_NS, MEDIA_NS, PTZ_NS, IMAGING_NS]);
      const [device, media, ptz, imaging] = data.map((s) => s.capabilities.capabilities);
      assert.equal(device.network.$.NTP, 1);
      assert.equal(device.security.$.UsernameToken, true);
      assert.deepEqual(media.$, {
        SnapshotUri: true, Rotation: false, VideoSourceMode: false, OSD: false,
        TemporaryOSDText: false, EXICompression: false,
      });
      assert.deepEqual(media.profileCapabilities.$, {MaximumNumberOfProfiles: LENSES.length});
      assert.deepEqual(media.streamingCapabilities.$, {
        RTPMulticast: false, RTP_TCP: true, RTP_RTSP_TCP: true, NonAggregateControl: false,
        NoRTSPStreaming: false,
      });
      assert.equal(ptz.$.MoveStatus, true);
      assert.equal(ptz.$.StatusPosition, true);
      assert.deepEqual(
          imaging.$, {ImageStabilization: false, Presets: false, AdaptablePreset: false});
      // The versions and addresses are those of the list without capabilities.
      assert.deepEqual(
          data.map((s) => [s.XAddr, s.version]),
          (await call(cam, 'getServices', false)).data.map((s) => [s.XAddr, s.version]));
    });

    step('network interface', async () => {
      const {data} = await call(cam, 'getNetworkInterfaces');
      assert.equal(data.length, 1);
      const [eth0] = data;
      assert.equal(eth0.$.token, 'eth0');
      assert.equal(eth0.enabled, true);
      assert.equal(eth0.info.name, 'eth0');
      assert.equal(eth0.info.MTU, 1500);
      // Locally administered (bit 1 of the first octet), unicast (bit 0 clear).
      const mac = eth0.info.hwAddress;
      assert.match(mac, /^[0-9a-f]{2}(:[0-9a-f]{2}){5}$/);
      assert.equal(parseInt(mac.slice(0, 2), 16) & 3, 2, mac);
      assert.deepEqual(eth0.IPv4, {
        enabled: true,
        config: {manual: {address: HOST, prefixLength: 24}, DHCP: false},
      });
      assert.equal((await call(cam, 'getNetworkInterfaces')).data[0].info.hwAddress, mac);
    });

    step('hostname, DNS, NTP, gateway and protocols', async () => {
      assert.deepEqual(
          (await call(cam, 'getHostname')).data, {fromDHCP: false, name: 'vcam-sn-12345678'});
      // The router of the camera's /24 is its first host, or its last when the camera is the
      // first, as 127.0.0.1 is.
      const gateway = '127.0.0.254';
      assert.deepEqual(
          (await call(cam, 'getDNS')).data,
          {fromDHCP: false, DNSManual: [{type: 'IPv4', IPv4Address: gateway}]});
      assert.deepEqual(
          (await call(cam, 'getNTP')).data,
          {fromDHCP: false, NTPManual: {type: 'DNS', DNSname: 'pool.ntp.org'}});
      assert.deepEqual((await call(cam, 'getNetworkDefaultGateway')).data, {IPv4Address: gateway});
      assert.deepEqual((await call(cam, 'getNetworkProtocols')).data, {
        networkProtocols: [
          {name: 'HTTP', enabled: true, port: device.port},
          {name: 'RTSP', enabled: true, port: 8554},
        ]
      });
    });

    step('users', async () => {
      // The command's default user name stands also when no password makes it checked.
      const username = authenticated ? credentials.username : 'admin';
      assert.deepEqual(
          (await call(cam, 'getUsers')).data, [{username, userLevel: 'Administrator'}]);
    });

    const FIXED_SCOPES = [
      'onvif://www.onvif.org/type/video_encoder',
      'onvif://www.onvif.org/Profile/Streaming',
      'onvif://www.onvif.org/type/ptz',
      'onvif://www.onvif.org/name/Virtual%20Multi-Lens%20Camera',
      'onvif://www.onvif.org/hardware/Virtual%20Multi-Lens%20Camera',
    ].map((scopeItem) => ({scopeDef: 'Fixed', scopeItem}));
    const configurable = (...items) =>
        FIXED_SCOPES.concat(items.map((scopeItem) => ({scopeDef: 'Configurable', scopeItem})));
    const scopeItems = (items) => items.map((i) => `<ScopeItem>${i}</ScopeItem>`).join('');

    step('scopes: listed, set, added, removed', async () => {
      assert.deepEqual(
          (await call(cam, 'getScopes')).data, configurable('onvif://www.onvif.org/location/'));
      const city = 'onvif://www.onvif.org/location/city/Lisbon';
      const porch = 'onvif://www.onvif.org/name/Porch';
      assert.deepEqual((await call(cam, 'setScopes', [city, porch])).data, configurable(city, porch));
      const extra = 'onvif://www.onvif.org/location/floor/2';
      const added = await rawRequest(
          cam, 'device', `<AddScopes xmlns="${DEVICE_NS}">${scopeItems([extra])}</AddScopes>`);
      assert.equal(linerase(added.data).addScopesResponse, '');
      assert.deepEqual(
          (await call(cam, 'getScopes')).data, configurable(city, porch, extra));
      const removed = await rawRequest(
          cam, 'device',
          `<RemoveScopes xmlns="${DEVICE_NS}">${scopeItems([porch, city])}</RemoveScopes>`);
      assert.deepEqual(linerase(removed.data).removeScopesResponse, {scopeItem: [porch, city]});
      assert.deepEqual((await call(cam, 'getScopes')).data, configurable(extra));
    });

    step('scopes: a fixed scope stays', async () => {
      const fixed = FIXED_SCOPES[0].scopeItem;
      await expectFault(
          rawRequest(
              cam, 'device', `<RemoveScopes xmlns="${DEVICE_NS}">${scopeItems([fixed])}</RemoveScopes>`),
          {
            code: 'Receiver',
            subcodes: ['ter:InvalidArgVal', 'ter:FixedScope'],
            reason: 'Handler error',
            detail: `fixed scope: ${fixed}`
          });
      assert.deepEqual(
          (await call(cam, 'getScopes')).data,
          configurable('onvif://www.onvif.org/location/floor/2'));
    });

    step('discovery mode, WSDL address and endpoint reference', async () => {
      const mode = async () =>
          linerase((await rawRequest(cam, 'device', `<GetDiscoveryMode xmlns="${DEVICE_NS}"/>`)).data)
              .getDiscoveryModeResponse.discoveryMode;
      const setMode = (m) => rawRequest(
          cam, 'device',
          `<SetDiscoveryMode xmlns="${DEVICE_NS}"><DiscoveryMode>${m}</DiscoveryMode></SetDiscoveryMode>`);
      assert.equal(await mode(), 'Discoverable');
      await setMode('NonDiscoverable');
      assert.equal(await mode(), 'NonDiscoverable');
      await setMode('Discoverable');
      assert.equal(await mode(), 'Discoverable');

      const wsdl = await rawRequest(cam, 'device', `<GetWsdlUrl xmlns="${DEVICE_NS}"/>`);
      assert.deepEqual(
          linerase(wsdl.data).getWsdlUrlResponse,
          {wsdlUrl: 'http://www.onvif.org/ver10/device/wsdl/devicemgmt.wsdl'});
      const reference = async () =>
          linerase((await rawRequest(cam, 'device', `<GetEndpointReference xmlns="${DEVICE_NS}"/>`))
                       .data)
              .getEndpointReferenceResponse.GUID;
      const guid = await reference();
      assert.match(
          guid, /^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(await reference(), guid);
    });

    const encoderOf = (l, i) => ({
      $: {token: `profile_${i}_encoder`},
      name: `${l.name} Encoder`,
      useCount: 1,
      encoding: 'H264',
      resolution: {width: l.width, height: l.height},
      quality: l.quality,
      rateControl: {frameRateLimit: l.fps, encodingInterval: 1, bitrateLimit: l.bitrate},
      H264: {govLength: l.fps, H264Profile: 'Main'},
      multicast:
          {address: {type: 'IPv4', IPv4Address: '0.0.0.0'}, port: 0, TTL: 0, autoStart: false},
      sessionTimeout: 'PT60S',
    });

    step('profiles', async () => {
      const {data} = await call(cam, 'getProfiles');
      assert.equal(data.length, LENSES.length);
      data.forEach((p, i) => {
        const l = LENSES[i];
        const expected = {
          $: {token: `profile_${i}`, fixed: true},
          name: l.name,
          videoSourceConfiguration: {
            $: {token: `video_source_${i}`},
            name: l.name,
            useCount: 1,
            sourceToken: `video_source_${i}`,
            bounds: {$: {x: 0, y: 0, width: l.width, height: l.height}},
          },
          videoEncoderConfiguration: encoderOf(l, i),
        };
        if (l.zoomMax !== null) expected.PTZConfiguration = ptzConfigurationOf(l, i);
        assert.deepEqual(p, expected);
      });
    });

    step('video sources', async () => {
      const {data} = await call(cam, 'getVideoSources');
      assert.deepEqual(data, LENSES.map((l, i) => ({
                                          $: {token: `video_source_${i}`},
                                          framerate: l.fps,
                                          resolution: {width: l.width, height: l.height},
                                        })));
    });

    // ---- Media: capabilities, configurations and encoder options ----

    step('media service capabilities', async () => {
      const {data} = await call(cam, 'getMediaServiceCapabilities');
      assert.deepEqual(data, {
        $: {
          SnapshotUri: true,
          Rotation: false,
          VideoSourceMode: false,
          OSD: false,
          TemporaryOSDText: false,
          EXICompression: false,
        },
        profileCapabilities: {$: {MaximumNumberOfProfiles: LENSES.length}},
        streamingCapabilities: {
          $: {
            RTPMulticast: false,
            RTP_TCP: true,
            RTP_RTSP_TCP: true,
            NonAggregateControl: false,
            NoRTSPStreaming: false,
          },
        },
      });
    });

    step('video encoder configurations', async () => {
      const {data} = await call(cam, 'getVideoEncoderConfigurations');
      assert.deepEqual(data, LENSES.map(encoderOf));
      // Without a token the client asks for the first configuration of the list it read.
      assert.deepEqual(
          (await call(cam, 'getVideoEncoderConfiguration')).data, encoderOf(LENSES[0], 0));
      for (let i = 0; i < LENSES.length; i++) {
        const one = await call(cam, 'getVideoEncoderConfiguration', `profile_${i}_encoder`);
        assert.deepEqual(one.data, encoderOf(LENSES[i], i));
      }
      await expectFault(call(cam, 'getVideoEncoderConfiguration', 'video_source_0'), {
        code: 'Receiver',
        subcodes: ['ter:InvalidArgVal', 'ter:NoConfig'],
        reason: 'Handler error',
        detail: 'configuration not found: video_source_0'
      });
    });

    step('video source configurations', async () => {
      const {data} = await call(cam, 'getVideoSourceConfigurations');
      assert.deepEqual(data, LENSES.map((l, i) => ({
                                          token: `video_source_${i}`,
                                          name: l.name,
                                          useCount: 1,
                                          sourceToken: `video_source_${i}`,
                                          bounds: {height: l.height, width: l.width, x: 0, y: 0},
                                        })));
    });

    step('video encoder options: ranges from the configured settings', async () => {
      const standard = [[1920, 1080], [1280, 720], [640, 480], [640, 360], [320, 240]];
      for (let i = 0; i < LENSES.length; i++) {
        const l = LENSES[i];
        const smaller = standard.filter(([w, h]) => w <= l.width && h <= l.height &&
                                                    (w !== l.width || h !== l.height));
        const expected = {
          qualityRange: {min: 0, max: 100},
          H264: {
            resolutionsAvailable: [{width: l.width, height: l.height},
                                   ...smaller.map(([width, height]) => ({width, height}))],
            govLengthRange: {min: 1, max: 300},
            frameRateRange: {min: 1, max: l.fps},
            encodingIntervalRange: {min: 1, max: 1},
            H264ProfilesSupported: ['Main', 'Baseline'],
          },
        };
        for (const options of [{profileToken: `profile_${i}`},
                               {configurationToken: `profile_${i}_encoder`}]) {
          const {data} = await call(cam, 'getVideoEncoderConfigurationOptions', options);
          assert.deepEqual(data, expected, JSON.stringify(options));
        }
      }
      await expectFault(
          call(cam, 'getVideoEncoderConfigurationOptions', {profileToken: 'profile_9'}), {
            code: 'Receiver',
            subcodes: ['ter:InvalidArgVal', 'ter:NoProfile'],
            reason: 'Handler error',
            detail: 'profile not found: profile_9'
          });
    });

    // A configuration read, changed and written back, as a client's settings page does; then
    // written back as it was, for the steps after.
    step('video encoder change seen in the profiles', async () => {
      const before = (await call(cam, 'getProfiles')).data;
      const {data: read} =
          await call(cam, 'getVideoEncoderConfiguration', 'profile_1_encoder');
      const changed = {
        ...read,
        token: 'profile_1_encoder',
        resolution: {width: 640, height: 360},
        quality: 40,
        rateControl: {frameRateLimit: 15, encodingInterval: 1, bitrateLimit: 512},
        H264: {govLength: 45, H264Profile: 'Baseline'},
      };
      await call(cam, 'setVideoEncoderConfiguration', changed);
      const {data: after} = await call(cam, 'getProfiles');
      const encoder = after[1].videoEncoderConfiguration;
      assert.deepEqual(encoder.resolution, {width: 640, height: 360});
      assert.equal(encoder.quality, 40);
      assert.deepEqual(encoder.rateControl,
                       {frameRateLimit: 15, encodingInterval: 1, bitrateLimit: 512});
      assert.deepEqual(encoder.H264, {govLength: 45, H264Profile: 'Baseline'});
      assert.deepEqual(after[0], before[0]);
      assert.deepEqual(after[2], before[2]);
      // The client words any fault of this call as a wrong response: the codes are read from the
      // answer itself.
      const refused = await call(cam, 'setVideoEncoderConfiguration', {...changed, quality: 101})
                          .then(() => assert.fail('expected a fault'), (e) => e);
      assert.equal(refused.exchange.status, 500);
      assert.deepEqual(faultCodes(refused.exchange.response),
                       {code: 'Sender', subcodes: ['ter:InvalidArgVal', 'ter:ConfigModify']});
      await call(cam, 'setVideoEncoderConfiguration', {...read, token: 'profile_1_encoder'});
      assert.deepEqual((await call(cam, 'getProfiles')).data, before);
    });

    // The client has no methods for these; its transport carries them.
    step('one profile, compatible configurations, guaranteed encoders', async () => {
      const profiles = (await call(cam, 'getProfiles')).data;
      for (let i = 0; i < LENSES.length; i++) {
        const token = `<ProfileToken>profile_${i}</ProfileToken>`;
        const one = await rawRequest(
            cam, 'media', `<GetProfile xmlns="${MEDIA_NS}">${token}</GetProfile>`);
        assert.deepEqual(linerase(one.data).getProfileResponse.profile, profiles[i]);
        const encoders = await rawRequest(
            cam, 'media',
            `<GetCompatibleVideoEncoderConfigurations xmlns="${MEDIA_NS}">${token}` +
                '</GetCompatibleVideoEncoderConfigurations>');
        assert.deepEqual(
            linerase(encoders.data).getCompatibleVideoEncoderConfigurationsResponse.configurations,
            encoderOf(LENSES[i], i));
        const guaranteed = await rawRequest(
            cam, 'media',
            `<GetGuaranteedNumberOfVideoEncoderInstances xmlns="${MEDIA_NS}">` +
                `<ConfigurationToken>video_source_${i}</ConfigurationToken>` +
                '</GetGuaranteedNumberOfVideoEncoderInstances>');
        assert.deepEqual(
            linerase(guaranteed.data).getGuaranteedNumberOfVideoEncoderInstancesResponse,
            {totalNumber: 1, H264: 1});
      }
    });

    // The camera has no audio. The client cannot read an empty list (it maps over the missing
    // entries), so its error is expected, over an answer that is the empty response element.
    step('no audio sources or audio encoders', async () => {
      for (const [method, action] of [['getAudioSources', 'GetAudioSources'],
                                      ['getAudioEncoderConfigurations',
                                       'GetAudioEncoderConfigurations']]) {
        const err = await call(cam, method).then(() => null, (e) => e);
        assert.ok(err, `${method} read an empty list`);
        assert.ok(err instanceof TypeError, err.message);
        assert.equal(err.exchange.status, 200);
        assert.equal(
            responseElement(err.exchange.response),
            `<${action}Response xmlns="${MEDIA_NS}" xmlns:tt="http://www.onvif.org/ver10/schema">` +
                `</${action}Response>`);
      }
    });

    step('stream and snapshot addresses of every profile', async () => {
      for (let i = 0; i < LENSES.length; i++) {
        const profileToken = `profile_${i}`;
        const stream = await call(cam, 'getStreamUri', {protocol: 'RTSP', profileToken});
        assert.deepEqual(stream.data, {
          uri: `rtsp://127.0.0.1:8554/stream${i}`,
          invalidAfterConnect: false,
          invalidAfterReboot: true,
          timeout: 'PT60S',
        });
        const snapshot = await call(cam, 'getSnapshotUri', {profileToken});
        assert.deepEqual(snapshot.data, {
          uri: `${base}/snapshot?profile=${profileToken}`,
          invalidAfterConnect: false,
          invalidAfterReboot: true,
          timeout: 'PT5S',
        });
        const image = await new Promise((resolve, reject) => {
          http.get(snapshot.data.uri, (res) => {
                res.resume();
                res.on('end', () => resolve(res));
              }).on('error', reject);
        });
        assert.equal(image.statusCode, 200);
        assert.equal(image.headers['content-type'], 'image/jpeg');
        assert.equal(image.headers['content-length'], '0');
      }
      await expectFault(call(cam, 'getStreamUri', {profileToken: 'profile_9'}), {
        code: 'Receiver',
        subcodes: ['ter:InvalidArgVal', 'ter:NoProfile'],
        reason: 'Handler error',
        detail: 'profile not found: profile_9'
      });
    });

    step(`PTZ on ${ptzProfile}: status at start`, async () => {
      const s = await status(cam, ptzProfile);
      assert.deepEqual(s.position, {x: 0, y: 0, zoom: 0});
      assert.deepEqual(s.moveStatus, {panTilt: 'IDLE', zoom: 'IDLE'});
      assert.ok(s.utcTime instanceof Date && Math.abs(s.utcTime - Date.now()) < 10 * 60 * 1000);
      assert.match(
          lastExchange(cam).response, /<tt:UtcTime>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ<\/tt:UtcTime>/);
      const position = `<tt:PanTilt x="0" y="0" space="${PAN_TILT_SPACE}"></tt:PanTilt>\\s*` +
          `<tt:Zoom x="0" space="${ZOOM_SPACE}"></tt:Zoom>`;
      assert.match(lastExchange(cam).response, new RegExp(position));
    });

    step('PTZ absolute move, unclamped', async () => {
      const sent = Date.now();
      const move = await call(cam, 'absoluteMove', {
        profileToken: ptzProfile,
        x: 200,
        y: -10,
        zoom: 0.25,
        xyspace: PAN_TILT_SPACE,
        zoomspace: ZOOM_SPACE,
        speed: {x: 1, y: 1, zoom: 1},
      });
      assert.equal(
          responseElement(move.response),
          `<AbsoluteMoveResponse xmlns="${PTZ_NS}"></AbsoluteMoveResponse>`);
      const s = await status(cam, ptzProfile);
      assert.deepEqual(s.position, {x: 200, y: -10, zoom: 0.25});
      // The motion flags only hold until the settle; a slow round trip may already see them
      // cleared.
      if (Date.now() - sent < 400)
        assert.deepEqual(s.moveStatus, {panTilt: 'MOVING', zoom: 'MOVING'});
      await sleep(MOVE_SETTLE_MS);
      assert.deepEqual((await status(cam, ptzProfile)).moveStatus, {panTilt: 'IDLE', zoom: 'IDLE'});
    });

    step('PTZ relative move clamps to the fixed ranges', async () => {
      const move = await call(cam, 'relativeMove', {
        profileToken: ptzProfile,
        x: -10,
        y: -100,
        zoom: 0.9,
        speed: {x: 0.5, y: 0.5, zoom: 0.5}
      });
      assert.equal(
          responseElement(move.response),
          `<RelativeMoveResponse xmlns="${PTZ_NS}"></RelativeMoveResponse>`);
      const s = await status(cam, ptzProfile);
      assert.deepEqual(s.position, {x: 180, y: -90, zoom: 1});
      // A relative move leaves the axis flags as they were: settled.
      assert.deepEqual(s.moveStatus, {panTilt: 'IDLE', zoom: 'IDLE'});
      // Its own settle would clear the flags of the continuous move that follows.
      await sleep(MOVE_SETTLE_MS);
    });

    step('PTZ continuous move and stop', async () => {
      const move = await call(
          cam, 'continuousMove',
          {profileToken: ptzProfile, x: 0.5, y: 0, zoom: -0.5, timeout: 5000});
      assert.match(cam.exchanges[cam.exchanges.length - 1].request, /<Timeout>PT5S<\/Timeout>/);
      assert.equal(
          responseElement(move.response),
          `<ContinuousMoveResponse xmlns="${PTZ_NS}"></ContinuousMoveResponse>`);
      let s = await status(cam, ptzProfile);
      assert.deepEqual(s.position, {x: 180, y: -90, zoom: 1});
      assert.deepEqual(s.moveStatus, {panTilt: 'MOVING', zoom: 'MOVING'});

      const stop = await call(cam, 'stop', {profileToken: ptzProfile, panTilt: true});
      assert.equal(
          responseElement(stop.response), `<StopResponse xmlns="${PTZ_NS}"></StopResponse>`);
      assert.deepEqual(
          (await status(cam, ptzProfile)).moveStatus, {panTilt: 'IDLE', zoom: 'MOVING'});

      // The client always sends both axes, so a zero velocity on one of them stops it.
      await call(cam, 'continuousMove', {profileToken: ptzProfile, x: 0, y: 0.25});
      assert.deepEqual(
          (await status(cam, ptzProfile)).moveStatus, {panTilt: 'MOVING', zoom: 'IDLE'});

      await call(cam, 'stop', {profileToken: ptzProfile});
      s = await status(cam, ptzProfile);
      assert.deepEqual(s.moveStatus, {panTilt: 'IDLE', zoom: 'IDLE'});
      assert.deepEqual(s.position, {x: 180, y: -90, zoom: 1});
    });

    step('PTZ presets and go to preset', async () => {
      const {data: byName, rest: [byToken]} =
          await call(cam, 'getPresets', {profileToken: ptzProfile});
      const home = `preset_${ptzLens}_0`;
      const entrance = `preset_${ptzLens}_1`;
      assert.deepEqual(byName, {Home: home, Entrance: entrance});
      assert.deepEqual(byToken[home], {
        $: {token: home},
        name: 'Home',
        PTZPosition: {panTilt: {$: {x: 0, y: 0}}, zoom: {$: {x: 0}}}
      });
      const zoom = lens.zoomMax * 0.5;
      assert.deepEqual(byToken[entrance], {
        $: {token: entrance},
        name: 'Entrance',
        PTZPosition: {panTilt: {$: {x: -45, y: -10}}, zoom: {$: {x: zoom}}},
      });

      const sent = Date.now();
      const go = await call(
          cam, 'gotoPreset',
          {profileToken: ptzProfile, preset: entrance, speed: {x: 1, y: 1, zoom: 1}});
      assert.equal(
          responseElement(go.response),
          `<GotoPresetResponse xmlns="${PTZ_NS}"></GotoPresetResponse>`);
      const s = await status(cam, ptzProfile);
      assert.deepEqual(s.position, {x: -45, y: -10, zoom});
      if (Date.now() - sent < 800)
        assert.deepEqual(s.moveStatus, {panTilt: 'MOVING', zoom: 'MOVING'});
      await sleep(PRESET_SETTLE_MS);
      const settled = await status(cam, ptzProfile);
      assert.deepEqual(settled.moveStatus, {panTilt: 'IDLE', zoom: 'IDLE'});
      assert.deepEqual(settled.position, {x: -45, y: -10, zoom});

      await expectFault(call(cam, 'gotoPreset', {profileToken: ptzProfile, preset: 'preset_x'}), {
        code: 'Receiver',
        subcodes: ['ter:InvalidArgVal', 'ter:NoToken'],
        reason: 'Handler error',
        detail: 'preset not found: preset_x'
      });
    });

    step('PTZ on a profile without a head', async () => {
      await expectFault(call(cam, 'getStatus', {profileToken: 'profile_1'}), {
        code: 'Receiver',
        subcodes: ['ter:InvalidArgVal', 'ter:NoPTZProfile'],
        reason: 'Handler error',
        detail: 'PTZ not supported for profile: profile_1'
      });
    });

    step('reboot changes nothing', async () => {
      // The client's systemReboot() posts to the path "deviceIO" instead of the device service
      // address, so the request goes through its transport to the device service instead.
      const {data} = await rawRequest(cam, 'device', `<SystemReboot xmlns="${DEVICE_NS}"/>`);
      assert.deepEqual(linerase(data).systemRebootResponse, {message: 'Device rebooting'});
      const s = await status(cam, ptzProfile);
      assert.deepEqual(s.position, {x: -45, y: -10, zoom: lens.zoomMax * 0.5});
      assert.equal((await call(cam, 'getDeviceInformation')).data.manufacturer, 'Corvix');
    });

    step('PTZ nodes, configurations and their options', async () => {
      const heads = LENSES.map((l, i) => [l, i]).filter(([l]) => l.zoomMax !== null);
      const nodes = await call(cam, 'getNodes');
      // The client keeps only the first node of the answer; the answer has one per head.
      assert.equal(nodes.response.match(/<PTZNode /g).length, heads.length);
      const [l0, i0] = heads[0];
      const node = nodes.data[`ptz_node_${i0}`];
      assert.equal(node.name, `${l0.name} PTZ Head`);
      assert.equal(node.maximumNumberOfPresets, 32);
      assert.equal(node.homeSupported, true);
      assert.deepEqual(node.supportedPTZSpaces.absolutePanTiltPositionSpace, {
        URI: PAN_TILT_SPACE,
        XRange: {min: -180, max: 180},
        YRange: {min: -90, max: 90},
      });

      const {data: configurations} = await call(cam, 'getConfigurations');
      const expected = {};
      for (const [l, i] of heads) {
        expected[`${l.name} PTZ`] = {
          useCount: 1,
          token: `ptz_node_${i}`,
          nodeToken: `ptz_node_${i}`,
          defaultPTZSpeed: {x: '0.5', y: '0.5', zoom: '0.5'},
          defaultPTZTimeout: 'PT5S',
          panTiltLimits: {XRange: {min: '-180', max: '180'}, YRange: {min: '-90', max: '90'}},
          zoomLimits: {XRange: {min: '0', max: '1'}},
        };
      }
      assert.deepEqual(configurations, expected);

      const {data: options} = await call(cam, 'getConfigurationOptions', `ptz_node_${ptzLens}`);
      assert.deepEqual(options.ptzspaces, PTZ_SPACES);
      assert.deepEqual(options.ptzTimeout, {min: ['PT1S'], max: ['PT60S']});
      assert.deepEqual(options.spaces.absolute.zoom, {min: 0, max: 1, uri: [ZOOM_SPACE]});

      await expectFault(call(cam, 'getConfigurationOptions', 'ptz_node_1'), {
        code: 'Receiver',
        subcodes: ['ter:InvalidArgVal', 'ter:NoConfig'],
        reason: 'Handler error',
        detail: 'PTZ configuration not found: ptz_node_1'
      });
    });

    step('PTZ presets set, renamed, gone to and removed', async () => {
      const configured = `preset_${ptzLens}_1`;
      await call(cam, 'absoluteMove', {profileToken: ptzProfile, x: 30, y: -20, zoom: 0.25});
      const set = await call(cam, 'setPreset', {profileToken: ptzProfile, presetName: 'Door'});
      const door = `preset_${ptzLens}_2`;
      assert.equal(
          responseElement(set.response),
          `<SetPresetResponse xmlns="${PTZ_NS}">\n      <PresetToken>${door}</PresetToken>\n` +
              '    </SetPresetResponse>');
      let {data: byName, rest: [byToken]} =
          await call(cam, 'getPresets', {profileToken: ptzProfile});
      assert.deepEqual(byName, {Home: `preset_${ptzLens}_0`, Entrance: configured, Door: door});
      assert.deepEqual(byToken[door].PTZPosition,
                       {panTilt: {$: {x: 30, y: -20}}, zoom: {$: {x: 0.25}}});

      await expectFault(call(cam, 'setPreset', {profileToken: ptzProfile, presetName: 'Entrance'}), {
        code: 'Receiver',
        subcodes: ['ter:InvalidArgVal', 'ter:PresetExist'],
        reason: 'Handler error',
        detail: 'preset name in use: Entrance'
      });

      // Renamed in place: the same token, the new name, the position of the head now.
      await call(cam, 'absoluteMove', {profileToken: ptzProfile, x: 5, y: 6, zoom: 0});
      await call(cam, 'setPreset', {profileToken: ptzProfile, presetName: 'Gate', presetToken: door});
      ({data: byName, rest: [byToken]} = await call(cam, 'getPresets', {profileToken: ptzProfile}));
      assert.equal(byName.Gate, door);
      assert.equal(byName.Door, undefined);
      assert.deepEqual(byToken[door].PTZPosition, {panTilt: {$: {x: 5, y: 6}}, zoom: {$: {x: 0}}});

      await call(cam, 'absoluteMove', {profileToken: ptzProfile, x: 0, y: 0, zoom: 0});
      await call(cam, 'gotoPreset', {profileToken: ptzProfile, preset: door});
      assert.deepEqual((await status(cam, ptzProfile)).position, {x: 5, y: 6, zoom: 0});

      for (const token of [door, configured]) {
        const gone = await call(cam, 'removePreset', {profileToken: ptzProfile, presetToken: token});
        assert.equal(
            responseElement(gone.response),
            `<RemovePresetResponse xmlns="${PTZ_NS}"></RemovePresetResponse>`);
      }
      ({data: byName} = await call(cam, 'getPresets', {profileToken: ptzProfile}));
      assert.deepEqual(byName, {Home: `preset_${ptzLens}_0`});
      await expectFault(call(cam, 'removePreset', {profileToken: ptzProfile, presetToken: door}), {
        code: 'Receiver',
        subcodes: ['ter:InvalidArgVal', 'ter:NoToken'],
        reason: 'Handler error',
        detail: `preset not found: ${door}`
      });
    });

    step('PTZ home set, then gone to', async () => {
      await call(cam, 'absoluteMove', {profileToken: ptzProfile, x: 12, y: 34, zoom: 0.5});
      const set = await call(cam, 'setHomePosition', {profileToken: ptzProfile});
      assert.equal(
          responseElement(set.response),
          `<SetHomePositionResponse xmlns="${PTZ_NS}"></SetHomePositionResponse>`);
      await call(cam, 'absoluteMove', {profileToken: ptzProfile, x: -90, y: 0, zoom: 0});
      await sleep(PRESET_SETTLE_MS);
      const sent = Date.now();
      const go = await call(
          cam, 'gotoHomePosition', {profileToken: ptzProfile, speed: {x: 1, y: 1, zoom: 1}});
      assert.equal(
          responseElement(go.response),
          `<GotoHomePositionResponse xmlns="${PTZ_NS}"></GotoHomePositionResponse>`);
      const s = await status(cam, ptzProfile);
      assert.deepEqual(s.position, {x: 12, y: 34, zoom: 0.5});
      if (Date.now() - sent < 800)
        assert.deepEqual(s.moveStatus, {panTilt: 'MOVING', zoom: 'MOVING'});
      await sleep(PRESET_SETTLE_MS);
      assert.deepEqual((await status(cam, ptzProfile)).moveStatus, {panTilt: 'IDLE', zoom: 'IDLE'});
      await expectFault(call(cam, 'gotoHomePosition', {profileToken: 'profile_1'}), {
        code: 'Receiver',
        subcodes: ['ter:InvalidArgVal', 'ter:NoPTZProfile'],
        reason: 'Handler error',
        detail: 'PTZ not supported for profile: profile_1'
      });
    });

    // No OSD is drawn, and the options say that none can be made.
    step('no OSDs', async () => {
      const {data} = await call(cam, 'getOSDs');
      assert.deepEqual(data, {getOSDsResponse: ''});
      const {data: options} = await call(cam, 'getOSDOptions');
      assert.deepEqual(options.getOSDOptionsResponse.OSDOptions.maximumNumberOfOSDs,
                       {$: {Total: 0}});
    });

    // Client calls for ONVIF operations that vcamd does not have: each is refused with a fault
    // naming the action, which the client reports as an error.
    step('client calls without a vcamd operation are refused cleanly', async () => {
      const gaps = [
        ['getAudioOutputs', [], 'GetAudioOutputs'],
      ];
      for (const [method, args, action] of gaps) {
        await expectFault(call(cam, method, ...args), {
          code: 'Receiver',
          subcodes: ['ter:ActionNotSupported'],
          reason: 'Action not supported',
          detail: `No handler for action: ${action}`
        });
      }
    });

    const source = `video_source_${ptzLens}`;

    step(`imaging settings of ${source}`, async () => {
      const {data} = await call(cam, 'getImagingSettings', {token: source});
      assert.deepEqual(data, INITIAL_IMAGING);
    });

    step('imaging settings set', async () => {
      const set = await call(cam, 'setImagingSettings', {
        token: source,
        brightness: 80,
        colorSaturation: 40,
        contrast: 60,
        sharpness: 30,
        irCutFilter: 'OFF',
        backlightCompensation: {mode: 'ON', level: 20},
        exposure: {
          mode: 'MANUAL',
          priority: 'LowNoise',
          minExposureTime: 5,
          maxExposureTime: 500,
          minGain: 10,
          maxGain: 90,
          exposureTime: 250,
          gain: 70,
        },
        focus: {autoFocusMode: 'MANUAL', defaultSpeed: 0.9, nearLimit: 0.2, farLimit: 0.8},
        wideDynamicRange: {mode: 'ON', level: 40},
        whiteBalance: {mode: 'MANUAL', crGain: 100, cbGain: 90},
      });
      assert.equal(
          responseElement(set.response),
          `<SetImagingSettingsResponse xmlns="${IMAGING_NS}"></SetImagingSettingsResponse>`);
      // The exposure and gain limits and the focus limits are not settable.
      const changed = {
        backlightCompensation: {mode: 'ON', level: 20},
        brightness: 80,
        colorSaturation: 40,
        contrast: 60,
        exposure: {
          ...INITIAL_IMAGING.exposure,
          mode: 'MANUAL',
          priority: 'LowNoise',
          exposureTime: 250,
          gain: 70
        },
        focus: {...INITIAL_IMAGING.focus, autoFocusMode: 'MANUAL'},
        irCutFilter: 'OFF',
        sharpness: 30,
        wideDynamicRange: {mode: 'ON', level: 40},
        whiteBalance: {mode: 'MANUAL', crGain: 100, cbGain: 90},
      };
      assert.deepEqual((await call(cam, 'getImagingSettings', {token: source})).data, changed);

      await call(cam, 'setImagingSettings', {token: source, brightness: 10});
      assert.deepEqual(
          (await call(cam, 'getImagingSettings', {token: source})).data,
          {...changed, brightness: 10});
      // Other sources keep their own settings.
      const other = await call(cam, 'getImagingSettings', {token: 'video_source_1'});
      assert.deepEqual(other.data, INITIAL_IMAGING);
    });

    step('imaging options', async () => {
      const {data} = await call(cam, 'getVideoSourceOptions', {token: source});
      assert.deepEqual(data, IMAGING_OPTIONS);
    });

    step('imaging focus move', async () => {
      const before = (await call(cam, 'getImagingSettings', {token: source})).data;
      for (const focus
               of [{absolute: {position: 0.3, speed: 1}}, {relative: {distance: -0.1}},
                   {continuous: {speed: 0.5}}]) {
        const move = await call(cam, 'imagingMove', {token: source, ...focus});
        assert.equal(
            responseElement(move.response), `<MoveResponse xmlns="${IMAGING_NS}"></MoveResponse>`);
      }
      // The focus position is not reported; the reported settings stay as they were.
      assert.deepEqual((await call(cam, 'getImagingSettings', {token: source})).data, before);
      await expectFault(
          call(cam, 'imagingMove', {token: 'video_source_9', absolute: {position: 0}}), {
            code: 'Receiver',
            subcodes: ['ter:InvalidArgVal', 'ter:NoSource'],
            reason: 'Handler error',
            detail: 'video source not found: video_source_9'
          });
    });

    // The lens reaches a position at once; an absolute or relative move reports MOVING until its
    // settle, a continuous one until a Stop. The focus move step above ended with a continuous
    // move.
    step('imaging focus status, stop and move options', async () => {
      const statusOf = async () => (await call(cam, 'imagingGetStatus', {token: source})).data;
      const focusAt = 0.3 - 0.1;
      assert.deepEqual(
          await statusOf(), {focusStatus20: {position: focusAt, moveStatus: 'MOVING'}});
      const stop = await call(cam, 'imagingStop', {token: source});
      assert.equal(
          responseElement(stop.response), `<StopResponse xmlns="${IMAGING_NS}"></StopResponse>`);
      assert.deepEqual(await statusOf(), {focusStatus20: {position: focusAt, moveStatus: 'IDLE'}});

      await call(cam, 'imagingMove', {token: source, absolute: {position: 0.625}});
      await sleep(MOVE_SETTLE_MS);
      assert.deepEqual(await statusOf(), {focusStatus20: {position: 0.625, moveStatus: 'IDLE'}});
      await call(cam, 'imagingMove', {token: source, continuous: {speed: -1}});
      assert.deepEqual(await statusOf(), {focusStatus20: {position: 0.625, moveStatus: 'MOVING'}});
      await call(cam, 'imagingStop', {token: source});
      assert.deepEqual(await statusOf(), {focusStatus20: {position: 0.625, moveStatus: 'IDLE'}});

      // Move takes any finite xs:float, and the options say so. The client turns only numbers
      // without an exponent into numbers, so these bounds reach it as text.
      const any = range('-3.4028234663852886e+38', '3.4028234663852886e+38');
      assert.deepEqual(
          (await call(cam, 'imagingGetMoveOptions', {token: source})).data,
          {absolute: {position: any}, relative: {distance: any}, continuous: {speed: any}});
      const caps = await call(cam, 'getImagingServiceCapabilities');
      assert.deepEqual(
          caps.data, {ImageStabilization: false, Presets: false, AdaptablePreset: false});

      for (const method of ['imagingGetStatus', 'imagingGetMoveOptions', 'imagingStop']) {
        await expectFault(call(cam, method, {token: 'video_source_9'}), {
          code: 'Receiver',
          subcodes: ['ter:InvalidArgVal', 'ter:NoSource'],
          reason: 'Handler error',
          detail: 'video source not found: video_source_9'
        });
      }
      assert.equal((await statusOf()).focusStatus20.moveStatus, 'IDLE');
    });

    if (authenticated) {
      const bad = [
        ['a wrong password', {...credentials, password: `${credentials.password}x`}],
        [
          'a user name in other letter case',
          {...credentials, username: credentials.username.toUpperCase()}
        ],
        ['no credentials', {}],
      ];
      for (const [what, creds] of bad) {
        step(`a request with ${what} is refused`, async () => {
          const intruder = newCam(device, creds);
          intruder.uri = cam.uri;
          await expectFault(call(intruder, 'getDeviceInformation'), {
            code: 'Sender',
            subcodes: ['ter:NotAuthorized'],
            reason: 'Authentication failed',
            detail: 'Invalid username or password'
          });
          await expectFault(call(intruder, 'getStatus', {profileToken: ptzProfile}), {
            code: 'Sender',
            subcodes: ['ter:NotAuthorized'],
            reason: 'Authentication failed',
            detail: 'Invalid username or password'
          });
        });
      }
    }

    if (keepAlive) {
      step('one kept-alive connection carried the session', () => {
        assert.ok(cam.exchanges.length > 50, `${cam.exchanges.length} exchanges`);
        assert.equal(agent.connections, 1);
      });
    }

    // With keep-alive, the client's idle connection is still open here; shutdown closes it.
    step('SIGINT stops vcamd with status 0', async () => {
      const result = await stopDevice(device);
      assert.deepEqual(result, {code: 0, signal: null});
      assert.match(device.stdout, /🛑 Received interrupt signal, shutting down\.\.\.\n/);
      assert.match(device.stdout, /✅ Server stopped\n$/);
    });
  });
}

session('without credentials', {deviceArgs: [], credentials: null, ptzLens: 0, keepAlive: false});
session('with credentials', {
  deviceArgs: ['-username', 'operator', '-password', 'pa55:word!'],
  credentials: {username: 'operator', password: 'pa55:word!'},
  ptzLens: 2,
  keepAlive: true,
});

// POST to the motion control endpoint, with HTTP Basic credentials when given.
function controlMotion(device, source, state, credentials) {
  return new Promise((resolve, reject) => {
    const headers = {'Content-Length': 0};
    if (credentials) {
      const pair = `${credentials.username}:${credentials.password}`;
      headers.Authorization = `Basic ${Buffer.from(pair).toString('base64')}`;
    }
    const req = http.request(
        {
          host: HOST,
          port: device.port,
          method: 'POST',
          path: `/onvif/control/motion?source=${source}&state=${state}`,
          headers,
        },
        (res) => {
          let body = '';
          res.setEncoding('utf8').on('data', (s) => {
            body += s;
          });
          res.on('end', () => resolve({status: res.statusCode, body}));
        });
    req.on('error', reject);
    req.end();
  });
}

// The client's notifications as [topic, operation, source item value, data item value].
function notificationsOf(data) {
  const messages = data && data.notificationMessage;
  if (!messages) return [];
  return (Array.isArray(messages) ? messages : [messages]).map((m) => {
    const topic = m.topic._ || m.topic;
    const message = m.message.message;
    const first = (items) => {
      const item = items && items.simpleItem;
      // The client reads "true" and "false" as booleans.
      return String((Array.isArray(item) ? item[0] : item).$.Value);
    };
    return [topic, message.$.PropertyOperation, first(message.source), first(message.data)];
  });
}

describe('events with -events', () => {
  const credentials = {username: 'operator', password: 'pa55:word!'};
  let device;
  let cam;

  const step = stepPrinting(() => cam);

  before(async () => {
    device = await startDevice(
        ['-events', '-username', credentials.username, '-password', credentials.password]);
    cam = newCam(device, credentials);
  });

  after(async () => {
    if (device && device.child.exitCode === null) await stopDevice(device);
  });

  step('connect finds the event service', async () => {
    await call(cam, 'connect');
    assert.equal(cam.uri.events.href, `http://${HOST}:${device.port}/onvif/events_service`);
  });

  step('the pull-point subscription starts with every property Initialized', async () => {
    const {data} = await call(cam, 'createPullPointSubscription');
    assert.match(
        data.subscriptionReference.address.href,
        new RegExp(`^http://${HOST}:${device.port}/onvif/events_service/subscription/[0-9a-f]{32}$`));
    const pulled = await call(cam, 'pullMessages', {messageLimit: 20});
    const got = notificationsOf(pulled.data);
    assert.equal(got.length, 6);
    assert.deepEqual(got[0], ['tns1:VideoSource/MotionAlarm', 'Initialized', 'video_source_0', 'false']);
  });

  step('a motion event set through the control endpoint reaches a waiting pull', async () => {
    // The client's pull asks to wait up to a minute; the change ends the wait.
    const pulling = call(cam, 'pullMessages', {messageLimit: 10});
    await sleep(200);
    assert.equal((await controlMotion(device, 'video_source_1', 'true')).status, 401);
    const set = await controlMotion(device, 'video_source_1', 'true', credentials);
    assert.equal(set.status, 200, set.body);
    const got = notificationsOf((await pulling).data);
    assert.deepEqual(got, [
      ['tns1:VideoSource/MotionAlarm', 'Changed', 'video_source_1', 'true'],
      ['tns1:RuleEngine/CellMotionDetector/Motion', 'Changed', 'video_source_1', 'true'],
    ]);
  });

  step('renew and unsubscribe', async () => {
    await call(cam, 'renew', {});
    await call(cam, 'unsubscribe');
  });

  step('SIGINT stops vcamd at once with a pull still waiting', async () => {
    await call(cam, 'createPullPointSubscription');
    await call(cam, 'pullMessages', {messageLimit: 20});
    const pulling = call(cam, 'pullMessages', {messageLimit: 10});
    await sleep(200);
    const result = await stopDevice(device);
    assert.deepEqual(result, {code: 0, signal: null});
    assert.deepEqual(notificationsOf((await pulling).data), []);
  });
});

describe('PTZ physical motion with -ptz-motion physical', () => {
  let device;
  let cam;

  const step = stepPrinting(() => cam);

  before(async () => {
    device = await startDevice(['-ptz-motion', 'physical']);
    cam = newCam(device);
  });

  after(async () => {
    if (device && device.child.exitCode === null) await stopDevice(device);
  });

  step('connect', async () => {
    await call(cam, 'connect');
  });

  step('a continuous move is MOVING until its timeout, then IDLE where it ended', async () => {
    // 0.1 of the generic velocity range: 36 degrees of pan a second, for one second.
    await call(cam, 'continuousMove', {profileToken: 'profile_0', x: 0.1, y: 0, timeout: 1000});
    assert.match(cam.exchanges[cam.exchanges.length - 1].request, /<Timeout>PT1S<\/Timeout>/);
    const moving = await status(cam, 'profile_0');
    assert.equal(moving.moveStatus.panTilt, 'MOVING');
    assert.equal(moving.moveStatus.zoom, 'IDLE');
    assert.ok(moving.position.x >= 0 && moving.position.x < 36, `x ${moving.position.x}`);

    const deadline = Date.now() + 10000;
    let s = moving;
    while (s.moveStatus.panTilt === 'MOVING' && Date.now() < deadline) {
      await sleep(100);
      s = await status(cam, 'profile_0');
    }
    assert.deepEqual(s.moveStatus, {panTilt: 'IDLE', zoom: 'IDLE'});
    assert.deepEqual(s.position, {x: 36, y: 0, zoom: 0});
  });
});
