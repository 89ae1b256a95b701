// Headless Chromium as a viewer of the "control" channel: answers the
// agent's offers (the first and every ICE restart), reports what arrives on
// each channel and sends what the test asks for. One JSON object per line
// on standard input and output.
import readline from 'node:readline';

// The Chromium harness's launcher, with the packages installed from its lock file.
import { launchChromium } from '../../rtc/chromium/launch.mjs';

const out = (m) => process.stdout.write(JSON.stringify(m) + '\n');
const { page, close } = await launchChromium('kelvo-control-');
page.on('console', (msg) => out({ t: 'log', text: msg.text() }));
await page.exposeFunction('toTest', (m) => out(m));
await page.evaluate(() => {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.channels = {};
  pc.onicecandidate = (e) => { if (e.candidate) toTest({ t: 'ice', candidate: e.candidate.toJSON() }); };
  pc.onconnectionstatechange = () => toTest({ t: 'state', value: pc.connectionState });
  pc.oniceconnectionstatechange = () => toTest({ t: 'icestate', value: pc.iceConnectionState });
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    ch.binaryType = 'arraybuffer';
    window.channels[ch.label] = ch;
    ch.onopen = () => toTest({ t: 'open', label: ch.label });
    ch.onmessage = (m) => {
      if (typeof m.data === 'string') {
        toTest({ t: 'text', label: ch.label, text: m.data });
      } else {
        const bytes = new Uint8Array(m.data);
        toTest({ t: 'binary', label: ch.label, size: bytes.length, flag: bytes.length ? bytes[0] : -1 });
      }
    };
    ch.onclose = () => toTest({ t: 'channel-closed', label: ch.label });
    if (ch.readyState === 'open') toTest({ t: 'open', label: ch.label });
  };
});

let pending = [];
async function handle(m) {
  if (m.t === 'offer') {
    const sdp = await page.evaluate(async (sdp) => {
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      return pc.localDescription.sdp;
    }, m.sdp);
    out({ t: 'answer', sdp });
    for (const c of pending ?? []) await page.evaluate((c) => pc.addIceCandidate(c), c);
    pending = null;
  } else if (m.t === 'ice') {
    if (pending) pending.push(m.candidate);
    else await page.evaluate((c) => pc.addIceCandidate(c), m.candidate);
  } else if (m.t === 'send') {
    const sent = await page.evaluate(({ label, text }) => {
      const ch = window.channels[label];
      if (!ch || ch.readyState !== 'open') return false;
      ch.send(text);
      return true;
    }, { label: m.label, text: m.text });
    out({ t: 'sent', label: m.label, ok: sent });
  } else if (m.t === 'quit') {
    await quit();
  }
}

async function quit() {
  await close();
  process.exit(0);
}

let chain = Promise.resolve();
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  chain = chain.then(() => handle(JSON.parse(line))).catch((err) => out({ t: 'error', text: String(err) }));
});
rl.on('close', () => { chain.then(quit); });
out({ t: 'ready' });
