// A real browser viewer that keeps watching: headless Chromium prints one JSON line of its video
// receive counts every 40 ms until SIGTERM or SIGINT, then closes.
// Usage: node chromium_watch.js <api base> <peer id>
const { openViewer } = require('./chromium_peer');

const [api, peerId] = process.argv.slice(2);
let stopping = false;
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => (stopping = true));

async function main() {
  // The loop below ends on a signal and closes the browser itself.
  const { page, close } = await openViewer(api, peerId, { handleSIGTERM: false, handleSIGINT: false });
  try {
    while (!stopping) {
      const sample = await page.evaluate(async () => {
        const out = { state: window.pc.iceConnectionState, framesDecoded: 0, packetsReceived: 0, packetsLost: 0 };
        (await window.pc.getStats()).forEach((r) => {
          if (r.type === 'inbound-rtp' && r.kind === 'video') {
            Object.assign(out, { framesDecoded: r.framesDecoded, packetsReceived: r.packetsReceived,
              packetsLost: r.packetsLost, pliCount: r.pliCount, keyFramesDecoded: r.keyFramesDecoded });
          }
        });
        return out;
      });
      console.log(JSON.stringify(sample));
      await new Promise((r) => setTimeout(r, 40));
    }
  } finally {
    await close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
