'use strict';
// Viewer page: answers the sidecar's offer (relayed by the demo controller), trickles this
// browser's candidates, plays the stream, and shows the sidecar's statistics once a second.
// Over WHEP instead, it offers, as any WHEP player does, to the sidecar's /whep (relayed as it is)
// and ends its session with a DELETE.

const STATS_INTERVAL_MS = 1000;
// Samples kept per viewer chart: two minutes at one a second.
const CHART_SAMPLES = 120;
// Optional STUN servers for this browser: ?stun=stun:host:port (repeatable). None by default:
// host candidates reach a sidecar on this machine or network.
const ICE_SERVERS = new URLSearchParams(location.search).getAll('stun').map((url) => ({ urls: url }));
// The WHEP offer goes out with this browser's candidates in it, once gathered or after this long.
const GATHER_WAIT_MS = 2000;

const $ = (id) => document.getElementById(id);
const video = $('video');
const watchButton = $('watch');
const stopButton = $('stop');
const unmuteButton = $('unmute');

let session = null; // { id, pc, whep: session URL when watching over WHEP } while watching

function setStatus(text) {
  $('status').textContent = text;
}

function showError(err) {
  $('error').textContent = err ? String(err.message || err) : '';
}

async function api(path, body) {
  const reply = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {}),
  });
  const text = await reply.text();
  if (!reply.ok) throw new Error(`${path}: ${reply.status} ${text.trim()}`);
  return text ? JSON.parse(text) : {};
}

function updateButtons() {
  watchButton.disabled = session !== null;
  stopButton.disabled = session === null;
  $('path').disabled = session !== null;
  unmuteButton.hidden = session === null || !video.muted;
}

function overWhep() {
  return document.querySelector('input[name="path"]:checked').value === 'whep';
}

async function watch() {
  if (session) return;
  showError(null);
  const pc = new RTCPeerConnection({ iceServers: ICE_SERVERS });
  const current = { id: null, pc, whep: null };
  session = current;
  updateButtons();
  const stream = new MediaStream();
  video.srcObject = stream;
  pc.ontrack = (e) => {
    stream.addTrack(e.track);
    video.play().catch(() => {});
  };
  pc.oniceconnectionstatechange = () => setStatus(`${pc.iceConnectionState} as ${current.id}`);
  try {
    await (overWhep() ? signalOverWhep(current) : signalThroughController(current));
  } catch (err) {
    showError(err);
    if (session === current) await stop();
    else pc.close();
  }
}

async function signalThroughController(current) {
  const { pc } = current;
  setStatus('creating peer…');
  const { id, sdp } = await api('/api/watch');
  if (session !== current) {
    // Stopped while the sidecar was still gathering.
    await api('/api/stop', { id });
    return;
  }
  current.id = id;
  document.body.dataset.peerId = id;

  // The sidecar accepts candidates only once it holds the answer: queue them behind it, in order.
  let answerPosted;
  let queue = new Promise((resolve) => (answerPosted = resolve));
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    const candidate = e.candidate.toJSON();
    queue = queue.then(() => (pc.signalingState === 'closed' ? null : api('/api/ice', { id, ...candidate })))
      .catch(showError);
  };

  await pc.setRemoteDescription({ type: 'offer', sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  setStatus(`connecting as ${id}`);
  await api('/api/answer', { id, sdp: pc.localDescription.sdp });
  answerPosted();
}

function gathered(pc, timeoutMs) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
    setTimeout(resolve, timeoutMs);
  });
}

// WHEP without trickle: one POST of an offer that carries this browser's candidates; the answer
// carries all of the sidecar's.
async function signalOverWhep(current) {
  const { pc } = current;
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.addTransceiver('audio', { direction: 'recvonly' });
  setStatus('offering over WHEP…');
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc, GATHER_WAIT_MS);
  const reply = await fetch('/whep', {
    method: 'POST',
    headers: { 'Content-Type': 'application/sdp' },
    body: pc.localDescription.sdp,
  });
  const text = await reply.text();
  if (reply.status !== 201) throw new Error(`/whep: ${reply.status} ${text.trim()}`);
  const resource = new URL(reply.headers.get('Location'), location.href);
  if (session !== current) {
    await fetch(resource, { method: 'DELETE' });
    return;
  }
  current.whep = resource.href;
  current.id = resource.pathname.split('/').pop();
  document.body.dataset.peerId = current.id;
  setStatus(`connecting as ${current.id}`);
  await pc.setRemoteDescription({ type: 'answer', sdp: text });
}

async function stop() {
  const current = session;
  if (!current) return;
  session = null;
  // DELETE first: a connection closed before it ends the session on its own, and the DELETE would
  // find nothing.
  if (current.whep) await endWhepSession(current.whep).catch(showError);
  current.pc.close();
  video.srcObject = null;
  delete document.body.dataset.peerId;
  updateButtons();
  setStatus('idle');
  if (!current.whep && current.id) await api('/api/stop', { id: current.id }).catch(showError);
}

async function endWhepSession(url, options = {}) {
  const reply = await fetch(url, { method: 'DELETE', ...options });
  if (!reply.ok) throw new Error(`DELETE ${new URL(url).pathname}: ${reply.status}`);
}

function unmute() {
  video.muted = false;
  video.play().catch(showError);
  updateButtons();
}

// Closing the tab: a beacon (or a keepalive fetch, which can DELETE) survives the page's unload
// where a plain fetch may not.
window.addEventListener('pagehide', () => {
  if (session && session.whep) endWhepSession(session.whep, { keepalive: true }).catch(() => {});
  else if (session && session.id) navigator.sendBeacon('/api/stop', JSON.stringify({ id: session.id }));
});

function renderStats(stats) {
  $('stat-source').textContent = stats.source || '(none: black picture or stopped)';
  $('stat-ports').textContent = `video ${stats.videoPort}, audio ${stats.audioPort}`;
  $('stat-count').textContent = String(stats.peerCount);
  const rows = Object.keys(stats.peers || {}).sort().map((id) => {
    const peer = stats.peers[id];
    const row = document.createElement('tr');
    if (session && id === session.id) row.className = 'mine';
    for (const text of [id === '' ? '(empty id)' : id, peer.active ? 'yes' : 'no', peer.state]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.appendChild(cell);
    }
    row.firstChild.className = 'id';
    row.dataset.peerId = id;
    return row;
  });
  $('stat-peers').replaceChildren(...rows);
}

// Per viewer id: its last samples of send bitrate (bit/s), video RTT (s, or null) and video loss (0-1).
const history = new Map();

function formatBitrate(bits) {
  if (bits >= 1e6) return `${(bits / 1e6).toFixed(2)} Mbit/s`;
  return `${Math.round(bits / 1e3)} kbit/s`;
}

function sampleOf(peer) {
  const video = (peer.streams || {}).video || {};
  return { bitrate: peer.sendBitrate, rtt: video.roundTripTime ?? null, loss: video.fractionLost ?? 0 };
}

// One line per series, each scaled to its own range (at least `floor`) so all three stay readable.
function drawSeries(ctx, samples, key, floor, colour) {
  const values = samples.map((s) => s[key]);
  const top = Math.max(floor, ...values.filter((v) => v !== null));
  const { width, height } = ctx.canvas;
  const step = width / (CHART_SAMPLES - 1);
  const x0 = width - step * (samples.length - 1);
  ctx.strokeStyle = colour;
  ctx.lineWidth = 2;
  ctx.beginPath();
  let drawing = false;
  values.forEach((v, i) => {
    if (v === null) {
      drawing = false;
      return;
    }
    const x = x0 + i * step;
    const y = height - 2 - (v / top) * (height - 4);
    if (drawing) ctx.lineTo(x, y);
    else ctx.moveTo(x, y);
    drawing = true;
  });
  ctx.stroke();
}

function drawChart(canvas, samples) {
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  drawSeries(ctx, samples, 'bitrate', 1e5, '#2a8');
  drawSeries(ctx, samples, 'rtt', 0.01, '#c80');
  drawSeries(ctx, samples, 'loss', 0.05, '#d33');
  canvas.dataset.points = String(samples.length);
}

function chartFor(id) {
  const container = $('viewer-charts');
  const existing = Array.from(container.children).find((f) => f.dataset.peerId === id);
  if (existing) return existing;
  const figure = document.createElement('figure');
  figure.dataset.peerId = id;
  const canvas = document.createElement('canvas');
  canvas.className = 'chart';
  canvas.width = 360;
  canvas.height = 70;
  const caption = document.createElement('figcaption');
  figure.append(canvas, caption);
  container.appendChild(figure);
  return figure;
}

function legendSpan(className, text) {
  const span = document.createElement('span');
  span.className = className;
  span.textContent = text;
  return span;
}

function renderCharts(peers) {
  const seen = new Set();
  for (const peer of peers) {
    seen.add(peer.id);
    const samples = history.get(peer.id) || [];
    samples.push(sampleOf(peer));
    if (samples.length > CHART_SAMPLES) samples.shift();
    history.set(peer.id, samples);
    const figure = chartFor(peer.id);
    drawChart(figure.querySelector('canvas'), samples);
    const last = samples[samples.length - 1];
    figure.querySelector('figcaption').replaceChildren(
      legendSpan('id', peer.id === '' ? '(empty id)' : peer.id),
      legendSpan('bitrate', formatBitrate(last.bitrate)),
      legendSpan('rtt', last.rtt === null ? 'RTT –' : `RTT ${(last.rtt * 1000).toFixed(1)} ms`),
      legendSpan('loss', `loss ${(last.loss * 100).toFixed(1)} %`));
  }
  for (const id of history.keys()) if (!seen.has(id)) history.delete(id);
  for (const figure of Array.from($('viewer-charts').children)) if (!seen.has(figure.dataset.peerId)) figure.remove();
}

let lastIngest = null; // { at, counters }

function renderIngest(counters) {
  const now = performance.now();
  if (lastIngest) {
    const seconds = (now - lastIngest.at) / 1000;
    const rate = (stream) => {
      const packets = (counters[stream].packets - lastIngest.counters[stream].packets) / seconds;
      const bits = ((counters[stream].bytes - lastIngest.counters[stream].bytes) * 8) / seconds;
      return `${stream} ${Math.round(packets)} pkt/s, ${formatBitrate(bits)}`;
    };
    $('ingest-rate').textContent = `${rate('video')} · ${rate('audio')}`;
  }
  lastIngest = { at: now, counters };
}

async function getJson(path) {
  const reply = await fetch(path, { cache: 'no-store' });
  const text = await reply.text();
  if (!reply.ok) throw new Error(text.trim());
  return JSON.parse(text);
}

async function pollStats() {
  try {
    const [stats, peers, ingest] = await Promise.all([getJson('/api/stats'), getJson('/api/peers'),
      getJson('/api/ingest')]);
    renderStats(stats);
    renderCharts(peers);
    renderIngest(ingest);
  } catch (err) {
    $('stat-source').textContent = `sidecar unavailable: ${err.message}`;
  } finally {
    setTimeout(pollStats, STATS_INTERVAL_MS);
  }
}

watchButton.addEventListener('click', watch);
stopButton.addEventListener('click', stop);
unmuteButton.addEventListener('click', unmute);
video.addEventListener('click', () => video.muted && session && unmute());
video.addEventListener('volumechange', updateButtons);

$('source-form').addEventListener('submit', (e) => {
  e.preventDefault();
  showError(null);
  api('/api/source', { source: $('source').value }).catch(showError);
});
$('source-stop').addEventListener('click', () => {
  showError(null);
  api('/api/source/stop').catch(showError);
});

updateButtons();
pollStats();
