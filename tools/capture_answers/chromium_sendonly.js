// Chromium as an offerer that sends, for the answer writer.
//   node tools/capture_answers/chromium_sendonly.js offer OFFER_OUT.sdp
//       captures Chromium's offer with a video and an audio transceiver that only send;
//   node tools/capture_answers/chromium_sendonly.js check ANSWER.sdp
//       makes the same kind of offer afresh and applies ANSWER.sdp to it; exits 1 if refused.
// Run from the repository root after `npm install` in tests/e2e. No ICE servers: loopback and
// this machine's own interfaces only.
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

async function offerAndMaybeAnswer(page, answer) {
  return page.evaluate(async (answerSdp) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    try {
      // about:blank has no media devices; trackless send-only transceivers give the same offer shape.
      pc.addTransceiver('video', { direction: 'sendonly' });
      pc.addTransceiver('audio', { direction: 'sendonly' });
      const gathered = new Promise((resolve) => {
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      });
      await pc.setLocalDescription(await pc.createOffer());
      await gathered;
      if (answerSdp === null) return { offer: pc.localDescription.sdp };
      await pc.setRemoteDescription({ type: 'answer', sdp: answerSdp });
      return { signalingState: pc.signalingState };
    } catch (err) {
      return { error: String(err) };
    } finally {
      pc.close();
    }
  }, answer);
}

async function main() {
  const [mode, file] = process.argv.slice(2);
  const executablePath = process.env.CHROMIUM_PATH || execFileSync('which', ['chromium']).toString().trim();
  const browser = await chromium.launch({ executablePath, headless: true, args: kChromiumFlags });
  try {
    const page = await browser.newPage();
    const result = await offerAndMaybeAnswer(page, mode === 'check' ? fs.readFileSync(file, 'utf8') : null);
    if (result.error) throw new Error(result.error);
    if (mode === 'check') {
      console.log(`answer accepted, signaling state ${result.signalingState}`);
    } else {
      fs.writeFileSync(file, result.offer);
    }
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
