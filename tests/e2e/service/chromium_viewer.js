// A real browser viewer: headless Chromium watches the sidecar and reports what getStats() shows.
// Usage: node chromium_viewer.js <api base> <peer id> <seconds>
const { openViewer } = require('./chromium_peer');

const [api, peerId, seconds] = process.argv.slice(2);

async function main() {
  const { page, close } = await openViewer(api, peerId);
  try {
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
    await close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
