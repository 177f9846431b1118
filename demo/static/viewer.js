'use strict';
// Viewer page: answers the sidecar's offer (relayed by the demo controller), trickles this
// browser's candidates, plays the stream, and shows the sidecar's statistics once a second.

const STATS_INTERVAL_MS = 1000;
// Optional STUN servers for this browser: ?stun=stun:host:port (repeatable). None by default:
// host candidates reach a sidecar on this machine or network.
const ICE_SERVERS = new URLSearchParams(location.search).getAll('stun').map((url) => ({ urls: url }));

const $ = (id) => document.getElementById(id);
const video = $('video');
const watchButton = $('watch');
const stopButton = $('stop');
const unmuteButton = $('unmute');

let session = null; // { id, pc } while watching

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
  unmuteButton.hidden = session === null || !video.muted;
}

async function watch() {
  if (session) return;
  showError(null);
  const pc = new RTCPeerConnection({ iceServers: ICE_SERVERS });
  session = { id: null, pc };
  updateButtons();
  try {
    setStatus('creating peer…');
    const { id, sdp } = await api('/api/watch');
    if (!session || session.pc !== pc) {
      // Stopped while the sidecar was still gathering.
      await api('/api/stop', { id });
      return;
    }
    session.id = id;
    document.body.dataset.peerId = id;

    const stream = new MediaStream();
    video.srcObject = stream;
    pc.ontrack = (e) => {
      stream.addTrack(e.track);
      video.play().catch(() => {});
    };
    pc.oniceconnectionstatechange = () => setStatus(`${pc.iceConnectionState} as ${id}`);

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
  } catch (err) {
    showError(err);
    if (session && session.pc === pc) await stop();
    else pc.close();
  }
}

async function stop() {
  const current = session;
  if (!current) return;
  session = null;
  current.pc.close();
  video.srcObject = null;
  delete document.body.dataset.peerId;
  updateButtons();
  setStatus('idle');
  if (current.id) await api('/api/stop', { id: current.id }).catch(showError);
}

function unmute() {
  video.muted = false;
  video.play().catch(showError);
  updateButtons();
}

// Closing the tab: a beacon survives the page's unload where a fetch may not.
window.addEventListener('pagehide', () => {
  if (session && session.id) navigator.sendBeacon('/api/stop', JSON.stringify({ id: session.id }));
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

async function pollStats() {
  try {
    const reply = await fetch('/api/stats', { cache: 'no-store' });
    const text = await reply.text();
    if (!reply.ok) throw new Error(text.trim());
    renderStats(JSON.parse(text));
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
