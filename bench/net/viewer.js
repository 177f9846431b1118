// One headless Chromium viewer of the network bed. It answers the service's offer through the
// control API, watches for a given time and prints JSON lines: "answered" when its answer leaves,
// then getStats samples ("t" in seconds since the answer), then "done".
// Usage: node viewer.js '{"api":"http://...","id":"v1","seconds":35,"iceServers":[],"relayOnly":false}'
const path = require('path');
const chromiumPeer = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'service', 'chromium_peer'));

const config = JSON.parse(process.argv[2]);
// Close to the first frame the samples are dense, so the join time is read to within a frame.
const JOIN_SAMPLE_MS = 20;
const SAMPLE_MS = 500;

const post = (route, body) => chromiumPeer.post(config.api, route, body);

function emit(record) {
  process.stdout.write(JSON.stringify(record) + '\n');
}

// What the page reports of its inbound streams and its selected candidate pair.
function readStats() {
  return window.pc.getStats().then((report) => {
    const out = { state: window.pc.iceConnectionState, video: {}, audio: {}, pair: {} };
    const byId = new Map();
    report.forEach((r) => byId.set(r.id, r));
    report.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        out.video = { framesDecoded: r.framesDecoded, framesPerSecond: r.framesPerSecond || 0,
          freezeCount: r.freezeCount, totalFreezesDuration: r.totalFreezesDuration,
          packetsReceived: r.packetsReceived, packetsLost: r.packetsLost, nackCount: r.nackCount,
          pliCount: r.pliCount, framesDropped: r.framesDropped,
          jitterBufferDelay: r.jitterBufferDelay, jitterBufferEmittedCount: r.jitterBufferEmittedCount };
      } else if (r.type === 'inbound-rtp' && r.kind === 'audio') {
        out.audio = { packetsReceived: r.packetsReceived, packetsLost: r.packetsLost,
          concealedSamples: r.concealedSamples, totalSamplesReceived: r.totalSamplesReceived };
      } else if (r.type === 'transport' && r.selectedCandidatePairId) {
        const pair = byId.get(r.selectedCandidatePairId) || {};
        const local = byId.get(pair.localCandidateId) || {};
        out.pair = { localType: local.candidateType, rtt: pair.currentRoundTripTime };
      }
    });
    return out;
  });
}

async function watch(page) {
  const answered = await page.evaluate(async () => {
    await window.pc.setLocalDescription(await window.pc.createAnswer());
    return window.pc.localDescription.sdp;
  });
  const start = Date.now();
  emit({ event: 'answered' });
  await post('/peer/answer', { id: config.id, sdp: answered });
  const candidates = await page.evaluate(async () => {
    await window.gathered;
    return window.candidates;
  });
  for (const c of candidates) await post('/peer/ice', { id: config.id, ...c });
  let decoding = false;
  for (;;) {
    const t = (Date.now() - start) / 1000;
    const sample = await page.evaluate(readStats);
    emit({ t, ...sample });
    if (t >= config.seconds) return;
    decoding = decoding || (sample.video.framesDecoded || 0) > 0;
    await new Promise((r) => setTimeout(r, decoding ? SAMPLE_MS : JOIN_SAMPLE_MS));
  }
}

async function main() {
  const server = await chromiumPeer.servePage();
  const browser = await chromiumPeer.launchChromium();
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const { sdp } = await post('/peer/create', { id: config.id });
    await page.evaluate(async ({ offer, iceServers, relayOnly }) => {
      const pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: relayOnly ? 'relay' : 'all' });
      window.pc = pc;
      window.candidates = [];
      window.gathered = new Promise((resolve) => {
        pc.onicecandidate = (e) => (e.candidate ? window.candidates.push(e.candidate.toJSON()) : resolve());
      });
      pc.ontrack = (e) => {
        const video = document.getElementById('v');
        if (!video.srcObject) video.srcObject = e.streams[0] || new MediaStream([e.track]);
      };
      await pc.setRemoteDescription({ type: 'offer', sdp: offer });
    }, { offer: sdp, iceServers: config.iceServers || [], relayOnly: !!config.relayOnly });
    await watch(page);
    emit({ event: 'done' });
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((e) => {
  emit({ event: 'error', message: String(e && e.stack ? e.stack : e) });
  process.exit(1);
});
