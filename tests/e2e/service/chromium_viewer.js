// A real browser viewer: headless Chromium answers the sidecar's offer through its control API,
// trickles its candidates through "POST /peer/ice", and reports what getStats() shows.
// Usage: node chromium_viewer.js <api base> <peer id> <seconds>
const http = require('http');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

const [api, peerId, seconds] = process.argv.slice(2);

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

async function post(path, body) {
  const reply = await fetch(api + path, { method: 'POST', body: JSON.stringify(body) });
  const text = await reply.text();
  if (!reply.ok) throw new Error(`${path}: ${reply.status} ${text}`);
  return JSON.parse(text);
}

// A blank page on 127.0.0.1: a secure context for RTCPeerConnection.
function servePage() {
  const server = http.createServer((_, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><video id="v" autoplay muted playsinline></video>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function main() {
  const server = await servePage();
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      '--no-default-browser-check', '--disable-default-apps', '--disable-domain-reliability',
      '--metrics-recording-only', '--disable-gpu', '--mute-audio'],
  });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const { sdp } = await post('/peer/create', { id: peerId });
    const answer = await page.evaluate(async (offer) => {
      const pc = new RTCPeerConnection({ iceServers: [] });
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
      await pc.setLocalDescription(await pc.createAnswer());
      return pc.localDescription.sdp;
    }, sdp);
    await post('/peer/answer', { id: peerId, sdp: answer });
    const candidates = await page.evaluate(async () => {
      await window.gathered;
      return window.candidates;
    });
    for (const c of candidates) await post('/peer/ice', { id: peerId, ...c });

    const deadline = Date.now() + Number(seconds) * 1000;
    let stats;
    for (;;) {
      stats = await page.evaluate(async () => {
        const out = { state: window.pc.iceConnectionState, video: null, audio: null, remoteOutbound: [] };
        (await window.pc.getStats()).forEach((r) => {
          if (r.type === 'inbound-rtp') {
            out[r.kind] = { ssrc: r.ssrc, packetsReceived: r.packetsReceived, framesDecoded: r.framesDecoded };
          }
          if (r.type === 'remote-outbound-rtp') out.remoteOutbound.push({ kind: r.kind, ssrc: r.ssrc });
        });
        out.totalVideoFrames = document.getElementById('v').getVideoPlaybackQuality().totalVideoFrames;
        return out;
      });
      const done = stats.video && stats.video.framesDecoded > 10 && stats.audio && stats.audio.packetsReceived > 10 &&
        stats.remoteOutbound.length >= 2;
      if (done || Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    console.log(JSON.stringify(stats));
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
