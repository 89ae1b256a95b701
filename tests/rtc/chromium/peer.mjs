// Headless Chromium as the answering peer of the engine tests. Talks to the
// test over standard input and output, one JSON object per line; the page
// answers the engine's offer, reports each channel it sees, greets on each
// channel and echoes every message back as it came (text or binary).
import { offerAnswerer, openPage, out, serveLines } from './line_driver.mjs';

const { page, close } = await openPage('kelvo-chromium-', { pageLog: 'lines' });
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

const answerOffer = offerAnswerer(page);
async function handle(m) {
  if (await answerOffer(m)) return;
  if (m.t === 'stats') {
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
    await close();
  }
}

serveLines(handle, close);
out({ t: 'ready' });
