// Headless Chromium as the answering peer of the engine tests. Talks to the
// test over standard input and output, one JSON object per line; the page
// answers the engine's offer, reports each channel it sees, greets on each
// channel and echoes every message back as it came (text or binary).
import readline from 'node:readline';

import { launchChromium } from './launch.mjs';

const out = (m) => process.stdout.write(JSON.stringify(m) + '\n');
const { page, close } = await launchChromium('kelvo-chromium-');
page.on('console', (msg) => out({ t: 'log', text: msg.text() }));
await page.exposeFunction('toEngine', (m) => out(m));
await page.evaluate(() => {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  pc.onicecandidate = (e) => { if (e.candidate) toEngine({ t: 'ice', candidate: e.candidate.toJSON() }); };
  pc.onconnectionstatechange = () => toEngine({ t: 'state', value: pc.connectionState });
  // Received video plays in an element, as a viewer would show it.
  pc.ontrack = (e) => {
    const v = document.createElement('video');
    v.muted = true;
    v.autoplay = true;
    v.srcObject = new MediaStream([e.track]);
    document.body.appendChild(v);
    v.play().catch(() => {});
    toEngine({ t: 'track', kind: e.track.kind });
  };
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    ch.binaryType = 'arraybuffer';
    toEngine({
      t: 'channel', label: ch.label, id: ch.id, ordered: ch.ordered,
      maxPacketLifeTime: ch.maxPacketLifeTime, maxRetransmits: ch.maxRetransmits,
      protocol: ch.protocol, negotiated: ch.negotiated,
    });
    const hello = () => ch.send('hello:' + ch.label);
    if (ch.readyState === 'open') hello(); else ch.onopen = hello;
    ch.onmessage = (m) => {
      try { ch.send(m.data); } catch (err) { toEngine({ t: 'error', text: String(err) }); }
    };
    ch.onclose = () => toEngine({ t: 'channel-closed', label: ch.label });
  };
});

// Candidates may come before the offer; they wait for it.
let pending = [];
async function handle(m) {
  if (m.t === 'offer') {
    const answer = await page.evaluate(async (sdp) => {
      await pc.setRemoteDescription({ type: 'offer', sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      return { sdp: pc.localDescription.sdp, maxMessageSize: pc.sctp ? pc.sctp.maxMessageSize : null };
    }, m.sdp);
    out({ t: 'answer', sdp: answer.sdp, maxMessageSize: answer.maxMessageSize });
    for (const c of pending ?? []) await page.evaluate((c) => pc.addIceCandidate(c), c);
    pending = null;
  } else if (m.t === 'ice') {
    if (pending) pending.push(m.candidate);
    else await page.evaluate((c) => pc.addIceCandidate(c), m.candidate);
  } else if (m.t === 'stats') {
    const video = await page.evaluate(async () => {
      const report = await pc.getStats();
      let found = null;
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          found = {
            framesDecoded: s.framesDecoded ?? 0, packetsReceived: s.packetsReceived ?? 0,
            packetsLost: s.packetsLost ?? 0, nackCount: s.nackCount ?? 0, pliCount: s.pliCount ?? 0,
            firCount: s.firCount ?? 0, frameWidth: s.frameWidth ?? 0, decoderImplementation: s.decoderImplementation ?? '',
          };
        }
      });
      return found;
    });
    out({ t: 'stats', video });
  } else if (m.t === 'close') {
    await page.evaluate(() => pc.close());
    out({ t: 'closed' });
  } else if (m.t === 'quit') {
    await quit();
  }
}

async function quit() {
  await close();
  process.exit(0);
}

// One line at a time, in order: a candidate must not overtake the offer.
let chain = Promise.resolve();
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  chain = chain.then(() => handle(JSON.parse(line))).catch((err) => out({ t: 'error', text: String(err) }));
});
rl.on('close', () => { chain.then(quit); });
out({ t: 'ready' });
