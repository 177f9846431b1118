// Real WHEP players in headless browsers, watching the service from a page of another origin, and
// printing one JSON line of findings.
// Usage: node whep_players.js <mode> <service base> [token]
//   watch-chromium, watch-firefox  whip-whep's WHEPClient watches, then stop() ends the session
//   counter-offer                  empty POST, the service's offer answered by PATCH, then DELETE
//   mixed                          two control-API viewers and two WHEP viewers in one page
// The page's helpers are in whep_page.js; the node side is exported for the join-time bench.
const fs = require('fs');
const http = require('http');
const path = require('path');
const { execFileSync } = require('child_process');
const { launchChromium, post } = require('./chromium_peer');

const WAIT_MS = 30000;
const WATCHING = { framesDecoded: 30, audioPackets: 30 };

function pageFiles() {
  return {
    '/': ['text/html', '<!doctype html><meta charset="utf-8"><script type="module" src="/whep_page.js"></script>'],
    '/whep_page.js': ['text/javascript', fs.readFileSync(path.join(__dirname, 'whep_page.js'))],
    '/whep.js': ['text/javascript', fs.readFileSync(require.resolve('whip-whep/whep.js'))],
  };
}

// The player page on a port of its own: another origin than the service's.
function servePlayerPage() {
  const files = pageFiles();
  const server = http.createServer((req, res) => {
    const file = files[req.url];
    if (!file) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': file[0] });
    res.end(file[1]);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function findOnPath(setting, command) {
  if (process.env[setting]) return process.env[setting];
  return execFileSync('sh', ['-c', `command -v ${command}`], { encoding: 'utf8' }).trim();
}

// Firefox ESR over WebDriver BiDi: autoplay allowed, host candidates as addresses rather than
// mDNS names (nothing multicast off loopback).
async function launchFirefox() {
  const puppeteer = require('puppeteer-core');
  return puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: findOnPath('FIREFOX', 'firefox-esr'),
    headless: true,
    extraPrefsFirefox: { 'media.autoplay.default': 0, 'media.autoplay.blocking_policy': 0,
      'media.peerconnection.ice.obfuscate_host_addresses': false },
  });
}

// { page, close() } with the player page loaded in `browserName`.
async function openPlayerPage(browserName) {
  const server = await servePlayerPage();
  const browser = browserName === 'firefox' ? await launchFirefox() : await launchChromium();
  const close = async () => {
    await browser.close();
    server.close();
  };
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    return { page, close };
  } catch (e) {
    await close();
    throw e;
  }
}

// Calls one of the page's window functions with one argument object.
function call(page, name, args) {
  return page.evaluate(([fn, a]) => window[fn](a), [name, args]);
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

// Resolves to the viewer's stats once it has decoded and heard enough.
function watching(page, name) {
  return waitFor(`${name} to decode`, async () => {
    const stats = await call(page, 'viewerStats', { name });
    return stats.framesDecoded >= WATCHING.framesDecoded && stats.audioPackets >= WATCHING.audioPackets && stats;
  });
}

async function peersListed(service) {
  return Object.keys((await (await fetch(`${service}/stats`)).json()).peers);
}

// The session id is the session URL's last segment.
function sessionId(resource) {
  return new URL(resource).pathname.split('/').pop();
}

async function isListed(service, resource) {
  return (await peersListed(service)).includes(sessionId(resource));
}

async function leavesStats(service, resource) {
  return waitFor('the session to leave /stats', async () => !(await isListed(service, resource)), 10000)
    .catch(() => false);
}

async function watchWithClient(browserName, service, token) {
  const { page, close } = await openPlayerPage(browserName);
  try {
    const url = `${service}/whep`;
    const out = {};
    if (token) {
      // The page's error comes wrapped in the driver's text and stack.
      out.withoutToken = await call(page, 'watchWhep', { name: 'tokenless', url }).then(() => 'accepted',
        (e) => (String(e.message).match(/Request rejected with status \d+/) || [String(e.message)])[0]);
    }
    out.resource = (await call(page, 'watchWhep', { name: 'player', url, token })).resource;
    out.stats = await watching(page, 'player');
    out.listedWhileWatching = await isListed(service, out.resource);
    await call(page, 'stopWhep', { name: 'player' });
    out.goneAfterStop = await leavesStats(service, out.resource);
    out.pageErrors = await page.evaluate(() => window.pageErrors);
    return out;
  } finally {
    await close();
  }
}

async function counterOffer(service, token) {
  const { page, close } = await openPlayerPage('chromium');
  try {
    const out = await call(page, 'watchCounterOffer', { name: 'answerer', url: `${service}/whep`, token });
    if (out.patchStatus === undefined) return out;
    out.stats = await watching(page, 'answerer');
    out.listedWhileWatching = await isListed(service, out.resource);
    out.deleteStatus = await call(page, 'deleteSession', { name: 'answerer', token });
    out.goneAfterDelete = await leavesStats(service, out.resource);
    out.pageErrors = await page.evaluate(() => window.pageErrors);
    return out;
  } finally {
    await close();
  }
}

// The control-API path for a viewer of the page: the node side carries offer, answer and
// candidates, as a controlling application would.
async function watchThroughApi(page, service, name, { digest = false } = {}) {
  const { sdp } = await post(service, '/peer/create', { id: name });
  const { answer, candidates } = await call(page, 'answerOffer', { name, offer: sdp, digest });
  await post(service, '/peer/answer', { id: name, sdp: answer });
  for (const c of candidates) await post(service, '/peer/ice', { id: name, ...c });
}

// For each kind: the RTP timestamps that every viewer holds a frame for, and those where any two
// viewers' frames differ.
function compareDigests(byViewer) {
  const out = {};
  for (const kind of ['video', 'audio']) {
    const maps = Object.values(byViewer).map((d) => d[kind]);
    const common = Object.keys(maps[0]).filter((ts) => maps.every((m) => ts in m));
    out[kind] = { frames: Object.fromEntries(Object.entries(byViewer).map(([n, d]) => [n, Object.keys(d[kind]).length])),
      common: common.length, differing: common.filter((ts) => maps.some((m) => m[ts] !== maps[0][ts])) };
  }
  return out;
}

async function mixedAudience(service, token) {
  const { page, close } = await openPlayerPage('chromium');
  try {
    const whep = ['whep-1', 'whep-2'];
    const api = ['api-1', 'api-2'];
    for (const name of whep) await call(page, 'watchWhep', { name, url: `${service}/whep`, token, digest: true });
    for (const name of api) await watchThroughApi(page, service, name, { digest: true });
    for (const name of [...whep, ...api]) await watching(page, name);
    // A few more seconds of media that all four receive at once.
    await new Promise((r) => setTimeout(r, 3000));
    const digests = {};
    for (const name of [...whep, ...api]) digests[name] = await call(page, 'frameDigests', { name });
    const out = compareDigests(digests);
    out.pageErrors = await page.evaluate(() => window.pageErrors);
    return out;
  } finally {
    await close();
  }
}

async function main() {
  const [mode, service, token] = process.argv.slice(2);
  const modes = {
    'watch-chromium': () => watchWithClient('chromium', service, token),
    'watch-firefox': () => watchWithClient('firefox', service, token),
    'counter-offer': () => counterOffer(service, token),
    mixed: () => mixedAudience(service, token),
  };
  console.log(JSON.stringify(await modes[mode]()));
}

if (require.main === module) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

module.exports = { openPlayerPage, call, watchThroughApi };
