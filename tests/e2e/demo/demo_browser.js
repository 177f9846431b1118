// Drives the demo page in headless Chromium as a user would and prints one JSON line of findings.
// Usage: node demo_browser.js <page url> <sidecar api base> <mode> [argument]
//   watch <screenshot>  Watch, check playback, screenshot, unmute, Stop
//   watch-whep          choose "over WHEP", Watch, check playback and the panel, Stop
//   close-tab           Watch, then close the tab while playing
//   set-source <text>   type a source and press "Set source"
//   stop-source         press "Stop source"
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

const [pageUrl, sidecarApi, mode, argument] = process.argv.slice(2);
const WAIT_MS = 30000;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

async function sidecarStats() {
  const reply = await fetch(`${sidecarApi}/stats`);
  return reply.json();
}

async function waitFor(what, predicate, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Frames the video element has presented, and the picture's mean luma and spread of a 64x36 sample.
function playbackProbe() {
  const video = document.getElementById('video');
  const canvas = document.createElement('canvas');
  canvas.width = 64;
  canvas.height = 36;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(video, 0, 0, canvas.width, canvas.height);
  const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  let sum = 0;
  let min = 255;
  let max = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    const luma = 0.299 * pixels[i] + 0.587 * pixels[i + 1] + 0.114 * pixels[i + 2];
    sum += luma;
    min = Math.min(min, luma);
    max = Math.max(max, luma);
  }
  return {
    frames: video.getVideoPlaybackQuality().totalVideoFrames,
    meanLuma: sum / (pixels.length / 4),
    lumaSpread: max - min,
    width: video.videoWidth,
    paused: video.paused,
    muted: video.muted,
  };
}

// The viewer chart of `id` once it holds a few samples with a bitrate: its samples, legend and
// how many of its pixels are painted.
function chartProbe(id) {
  const figure = Array.from(document.querySelectorAll('#viewer-charts figure')).find((f) => f.dataset.peerId === id);
  if (!figure) return null;
  const canvas = figure.querySelector('canvas');
  const points = Number(canvas.dataset.points || 0);
  const legend = Array.from(figure.querySelectorAll('figcaption span'), (s) => s.textContent);
  if (points < 3 || !/bit\/s$/.test(legend[1]) || legend[1].startsWith('0 ') || legend[2] === 'RTT –') return null;
  const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let painted = 0;
  for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) painted += 1;
  return { points, legend, painted };
}

async function startWatching(page) {
  await page.click('#watch');
  const id = await page.waitForFunction(() => document.body.dataset.peerId, null, { timeout: WAIT_MS });
  return id.jsonValue();
}

async function watch(page) {
  const out = {};
  out.peerId = await startWatching(page);
  await page.waitForFunction(() => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames > 30,
    null, { timeout: WAIT_MS });
  const first = await page.evaluate(playbackProbe);
  await page.waitForTimeout(1000);
  out.probe = await page.evaluate(playbackProbe);
  out.framesGrew = out.probe.frames - first.frames;
  out.unmuteShown = await page.isVisible('#unmute');
  // The statistics panel marks this tab's peer once the sidecar reports it active.
  out.panelRow = await waitFor('the panel to show this peer active', () => page.evaluate((id) => {
    const row = document.querySelector(`#stat-peers tr.mine[data-peer-id="${id}"]`);
    if (!row || row.cells[1].textContent !== 'yes') return null;
    return Array.from(row.cells, (c) => c.textContent);
  }, out.peerId));
  out.whilePlaying = (await sidecarStats()).peers[out.peerId] || null;
  out.chart = await waitFor('this peer\'s chart to have data', () => page.evaluate(chartProbe, out.peerId));
  out.ingestRate = await waitFor('the ingest rate', () => page.evaluate(() => {
    const text = document.getElementById('ingest-rate').textContent;
    return /^video [1-9]\d* pkt\/s/.test(text) ? text : null;
  }));
  await page.screenshot({ path: argument });
  await page.click('#unmute');
  out.mutedAfterClick = await page.evaluate(() => document.getElementById('video').muted);
  await page.click('#stop');
  out.closedAfterStop = await waitFor('the peer to be closed',
    async () => (await sidecarStats()).peers[out.peerId] === undefined, 10000).catch(() => false);
  out.watchEnabledAfterStop = await page.isEnabled('#watch');
  return out;
}

async function watchOverWhep(page) {
  await page.check('input[name="path"][value="whep"]');
  const out = { peerId: await startWatching(page) };
  await page.waitForFunction(() => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames > 30,
    null, { timeout: WAIT_MS });
  out.probe = await page.evaluate(playbackProbe);
  out.panelRow = await waitFor('the panel to show this session active', () => page.evaluate((id) => {
    const row = document.querySelector(`#stat-peers tr.mine[data-peer-id="${id}"]`);
    if (!row || row.cells[1].textContent !== 'yes') return null;
    return Array.from(row.cells, (c) => c.textContent);
  }, out.peerId));
  await page.click('#stop');
  out.closedAfterStop = await waitFor('the session to be closed',
    async () => (await sidecarStats()).peers[out.peerId] === undefined, 10000).catch(() => false);
  return out;
}

async function closeTab(page) {
  const peerId = await startWatching(page);
  const listed = await waitFor('the peer to connect', async () => {
    const peer = (await sidecarStats()).peers[peerId];
    return peer && peer.state === 'connected';
  });
  await page.close({ runBeforeUnload: true });
  const closed = await waitFor('the peer to be closed', async () => (await sidecarStats()).peers[peerId] === undefined, 10000)
    .catch(() => false);
  return { peerId, listed, closed };
}

async function setSource(page) {
  await page.fill('#source', argument);
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/source'));
  await page.click('#source-form button[type=submit]');
  return { status: (await reply).status(), source: (await sidecarStats()).source };
}

async function stopSource(page) {
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/source/stop'));
  await page.click('#source-stop');
  return { status: (await reply).status() };
}

async function main() {
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      '--disable-quic', '--no-default-browser-check', '--disable-default-apps', '--disable-domain-reliability',
      '--metrics-recording-only', '--disable-gpu', '--mute-audio'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(pageUrl);
    const modes = { watch, 'watch-whep': watchOverWhep, 'close-tab': closeTab, 'set-source': setSource, 'stop-source': stopSource };
    const out = await modes[mode](page);
    out.pageErrors = pageErrors;
    if (!page.isClosed()) out.errorText = await page.textContent('#error');
    console.log(JSON.stringify(out));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
