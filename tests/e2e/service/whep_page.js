// The player page of the WHEP tests, loaded from an origin other than the service's: every fetch
// to the service is cross-origin, preflighted where the method or content type asks for it.
// Each viewer is one RTCPeerConnection under a name: whip-whep's WHEPClient, the counter-offer
// flow by hand, or an answerer of a control-API offer that the test's node side carries.
// Chromium viewers can keep a digest of every encoded frame they receive, keyed by RTP timestamp,
// so that viewers of different paths can be shown to get the same media.
import { WHEPClient } from './whep.js';

const viewers = new Map();
window.pageErrors = [];
window.addEventListener('error', (e) => window.pageErrors.push(String(e.message)));
window.addEventListener('unhandledrejection', (e) => window.pageErrors.push(String(e.reason)));

// Runs in a worker: FNV-1a of each frame's bytes by RTP timestamp, per viewer and kind, with the
// frame passed on to the decoder unchanged.
const DIGEST_WORKER = `
const digests = {};
function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
  return h;
}
onrtctransform = (event) => {
  const key = event.transformer.options.key;
  const seen = (digests[key] = {});
  event.transformer.readable.pipeThrough(new TransformStream({
    transform(frame, controller) {
      const ts = frame.getMetadata().rtpTimestamp ?? frame.timestamp;
      seen[ts] = fnv1a(new Uint8Array(frame.data));
      controller.enqueue(frame);
    },
  })).pipeTo(event.transformer.writable);
};
onmessage = (event) => postMessage({ asked: event.data, digests: digests[event.data] || {} });
`;
let digestWorker = null;

function worker() {
  if (!digestWorker) {
    const url = URL.createObjectURL(new Blob([DIGEST_WORKER], { type: 'text/javascript' }));
    digestWorker = new Worker(url);
  }
  return digestWorker;
}

function frameDigests(key) {
  return new Promise((resolve) => {
    const onReply = (event) => {
      if (event.data.asked !== key) return;
      worker().removeEventListener('message', onReply);
      resolve(event.data.digests);
    };
    worker().addEventListener('message', onReply);
    worker().postMessage(key);
  });
}

// Chromium passes a receiver's frames through a transform only if it was set before the remote
// description came in: on the offering side that is before the answer, at the transceiver's birth.
function digestFrames(name, receiver, kind) {
  if (!receiver.transform) receiver.transform = new RTCRtpScriptTransform(worker(), { key: `${name}/${kind}` });
}

// A connection that plays what it receives in a muted <video> of its own.
function newViewer(name, { digest = false } = {}) {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const video = document.createElement('video');
  Object.assign(video, { autoplay: true, muted: true, playsInline: true });
  document.body.appendChild(video);
  const stream = new MediaStream();
  video.srcObject = stream;
  pc.ontrack = (e) => {
    if (digest) digestFrames(name, e.receiver, e.track.kind);
    stream.addTrack(e.track);
  };
  const viewer = { pc, video };
  viewers.set(name, viewer);
  return viewer;
}

function gathered(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
  });
}

// whip-whep's client as any player page uses it: offer, POST, trickle by PATCH.
window.watchWhep = async ({ name, url, token, digest }) => {
  const viewer = newViewer(name, { digest });
  for (const kind of ['video', 'audio']) {
    const { receiver } = viewer.pc.addTransceiver(kind, { direction: 'recvonly' });
    if (digest) digestFrames(name, receiver, kind);
  }
  viewer.client = new WHEPClient();
  const startedAt = performance.timeOrigin + performance.now();
  await viewer.client.view(viewer.pc, url, token);
  return { resource: viewer.client.resourceURL.href, startedAt };
};

window.stopWhep = async ({ name }) => {
  await viewers.get(name).client.stop();
};

function authorization(token) {
  return token ? { Authorization: `Bearer ${token}` } : {};
}

// The counter-offer: an empty POST gets the service's offer (406); the answer goes back by PATCH.
window.watchCounterOffer = async ({ name, url, token }) => {
  const viewer = newViewer(name);
  const offered = await fetch(url, { method: 'POST', body: '',
    headers: { 'Content-Type': 'application/sdp', ...authorization(token) } });
  const out = { status: offered.status, contentType: offered.headers.get('content-type'),
    location: offered.headers.get('location') };
  const offer = await offered.text();
  if (offered.status !== 406 || !out.location) return out;
  await viewer.pc.setRemoteDescription({ type: 'offer', sdp: offer });
  await viewer.pc.setLocalDescription(await viewer.pc.createAnswer());
  await gathered(viewer.pc);
  viewer.resource = new URL(out.location, url).href;
  const patched = await fetch(viewer.resource, { method: 'PATCH', body: viewer.pc.localDescription.sdp,
    headers: { 'Content-Type': 'application/sdp', ...authorization(token) } });
  out.patchStatus = patched.status;
  out.resource = viewer.resource;
  return out;
};

// DELETE before the connection closes: a closed connection ends the session on its own.
window.deleteSession = async ({ name, token }) => {
  const viewer = viewers.get(name);
  const status = (await fetch(viewer.resource, { method: 'DELETE', headers: authorization(token) })).status;
  viewer.pc.close();
  return status;
};

// The page's part of the control-API path: the answer and every candidate, for the node side
// to post.
window.answerOffer = async ({ name, offer, digest }) => {
  const viewer = newViewer(name, { digest });
  const candidates = [];
  viewer.pc.onicecandidate = (e) => e.candidate && candidates.push(e.candidate.toJSON());
  await viewer.pc.setRemoteDescription({ type: 'offer', sdp: offer });
  await viewer.pc.setLocalDescription(await viewer.pc.createAnswer());
  await gathered(viewer.pc);
  return { answer: viewer.pc.localDescription.sdp, candidates };
};

window.viewerStats = async ({ name }) => {
  const { pc, video } = viewers.get(name);
  const out = { state: pc.connectionState, framesDecoded: 0, audioPackets: 0,
    presented: video.getVideoPlaybackQuality().totalVideoFrames };
  (await pc.getStats()).forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') out.framesDecoded = r.framesDecoded || 0;
    if (r.type === 'inbound-rtp' && r.kind === 'audio') out.audioPackets = r.packetsReceived || 0;
  });
  return out;
};

window.frameDigests = async ({ name }) => ({
  video: await frameDigests(`${name}/video`),
  audio: await frameDigests(`${name}/audio`),
});

// When a viewer's connection was first seen connected and when it first decoded a frame (epoch
// ms), its state and stats polled every few milliseconds.
window.firstFrameAt = async ({ name }) => {
  const { pc } = viewers.get(name);
  const now = () => performance.timeOrigin + performance.now();
  let connected = null;
  for (;;) {
    if (connected === null && pc.connectionState === 'connected') connected = now();
    let decoded = 0;
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') decoded = r.framesDecoded || 0;
    });
    if (decoded > 0) return { connected: connected ?? now(), decoded: now() };
    await new Promise((r) => setTimeout(r, 5));
  }
};

window.closeViewer = ({ name }) => {
  viewers.get(name).pc.close();
  viewers.get(name).video.remove();
  viewers.delete(name);
};
