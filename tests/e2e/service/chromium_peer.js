// Headless Chromium as a viewer of the sidecar: it answers the sidecar's offer through the control
// API and trickles its candidates through "POST /peer/ice".
const http = require('http');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

async function post(api, path, body) {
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

// Headless Chromium as every viewer here runs it: host candidates as addresses rather than mDNS
// names, nothing of its own on the network. `launchOptions` go on to playwright's launch.
function launchChromium(launchOptions = {}) {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      '--no-default-browser-check', '--disable-default-apps', '--disable-domain-reliability',
      '--metrics-recording-only', '--disable-gpu', '--mute-audio'],
    ...launchOptions,
  });
}

// Resolves to { browser, page, close() } once the answer and all candidates reached the sidecar;
// the page's connection is window.pc. `launchOptions` go on to playwright's launch.
async function openViewer(api, peerId, launchOptions = {}) {
  const server = await servePage();
  const browser = await launchChromium(launchOptions);
  const close = async () => {
    await browser.close();
    server.close();
  };
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const { sdp } = await post(api, '/peer/create', { id: peerId });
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
    await post(api, '/peer/answer', { id: peerId, sdp: answer });
    const candidates = await page.evaluate(async () => {
      await window.gathered;
      return window.candidates;
    });
    for (const c of candidates) await post(api, '/peer/ice', { id: peerId, ...c });
    return { browser, page, close };
  } catch (e) {
    await close();
    throw e;
  }
}

module.exports = { openViewer, launchChromium, post, servePage };
