// Captures headless Chromium's answer to an offer file, and Chromium's own receive-only offer.
//   node tools/capture_answers/chromium_answer.js OFFER.sdp ANSWER_OUT.sdp [OFFER_OUT.sdp]
// Run from the repository root after `npm install` in tests/e2e. The peer connection has no ICE
// servers, so gathering stays on this machine's own interfaces.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { chromium } = require(path.join(__dirname, '../../tests/e2e/node_modules/playwright-core'));

const kChromiumFlags = [
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--no-first-run', '--disable-quic', '--no-default-browser-check', '--disable-default-apps',
  '--disable-domain-reliability', '--metrics-recording-only', '--disable-gpu', '--mute-audio'];

function chromiumOnPath() {
  return process.env.CHROMIUM_PATH || execFileSync('which', ['chromium']).toString().trim();
}

async function answerTo(page, offer) {
  return page.evaluate(async (sdp) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const gathered = new Promise((resolve) => {
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered;
    const answer = pc.localDescription.sdp;
    pc.close();
    return answer;
  }, offer);
}

async function receiveOnlyOffer(page) {
  return page.evaluate(async () => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const gathered = new Promise((resolve) => {
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
    await pc.setLocalDescription(await pc.createOffer());
    await gathered;
    const offer = pc.localDescription.sdp;
    pc.close();
    return offer;
  });
}

async function main() {
  const [offerPath, answerOut, offerOut] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: chromiumOnPath(), headless: true, args: kChromiumFlags });
  try {
    const page = await browser.newPage();
    fs.writeFileSync(answerOut, await answerTo(page, fs.readFileSync(offerPath, 'utf8')));
    if (offerOut) fs.writeFileSync(offerOut, await receiveOnlyOffer(page));
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
