// Join times of one headless Chromium, one viewer at a time: over WHEP (POST of the offer until
// the first decoded frame) and through the control API (POST /peer/create until the first decoded
// frame, the answer and candidates carried as a controlling application does). The two paths
// alternate so that both meet the same encoder and machine. Prints one JSON line: by path, every
// join's milliseconds to the connection's "connected" and to the first decoded frame.
// Usage: node join_times.js <service base> <joins per path>
const path = require('path');
const { post } = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'service', 'chromium_peer'));
const { openPlayerPage, call, watchThroughApi } =
  require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'service', 'whep_players'));

const [service, joins] = process.argv.slice(2);
// Between two joins, so the last one's leave is done before the next starts.
const SETTLE_MS = 300;

const now = () => performance.timeOrigin + performance.now();

async function joinOverWhep(page, name) {
  const { startedAt } = await call(page, 'watchWhep', { name, url: `${service}/whep` });
  const { connected, decoded } = await call(page, 'firstFrameAt', { name });
  await call(page, 'stopWhep', { name });
  await call(page, 'closeViewer', { name });
  return { connected: connected - startedAt, decoded: decoded - startedAt };
}

async function joinThroughApi(page, name) {
  const startedAt = now();
  await watchThroughApi(page, service, name);
  const { connected, decoded } = await call(page, 'firstFrameAt', { name });
  await call(page, 'closeViewer', { name });
  await post(service, '/peer/close', { id: name });
  return { connected: connected - startedAt, decoded: decoded - startedAt };
}

async function main() {
  const { page, close } = await openPlayerPage('chromium');
  const times = { whep: [], api: [] };
  try {
    for (let i = 0; i < Number(joins); i++) {
      times.whep.push(await joinOverWhep(page, `whep-${i}`));
      await new Promise((r) => setTimeout(r, SETTLE_MS));
      times.api.push(await joinThroughApi(page, `api-${i}`));
      await new Promise((r) => setTimeout(r, SETTLE_MS));
      const shown = (t) => `connected ${t.connected.toFixed(0)} ms, decoding ${t.decoded.toFixed(0)} ms`;
      process.stderr.write(`join ${i + 1}: whep ${shown(times.whep[i])}; api ${shown(times.api[i])}\n`);
    }
  } finally {
    await close();
  }
  console.log(JSON.stringify(times));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
