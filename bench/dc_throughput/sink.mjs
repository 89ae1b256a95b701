// Headless Chromium answering the engine's offer (bench_dc_throughput): it
// counts the bytes of every channel message and, once asked to expect N more
// bytes, reports {"t":"received"} when they are in. One JSON object per line.
import { offerAnswerer, openPage, out, serveLines } from '../../tests/rtc/chromium/line_driver.mjs';

const { page, close } = await openPage('kelvo-dc-sink-');
await page.exposeFunction('toEngine', (m) => out(m));
await page.evaluate(() => {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.count = 0;
  window.target = 0;
  pc.onicecandidate = (e) => { if (e.candidate) toEngine({ t: 'ice', candidate: e.candidate.toJSON() }); };
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    ch.binaryType = 'arraybuffer';
    ch.onmessage = (m) => {
      window.count += m.data.byteLength ?? m.data.length;
      if (window.target && window.count >= window.target) {
        window.target = 0;
        toEngine({ t: 'received', bytes: window.count });
      }
    };
  };
});

const answerOffer = offerAnswerer(page);
serveLines(async (m) => {
  if (await answerOffer(m)) return null;
  if (m.t === 'expect') {
    await page.evaluate((n) => { window.target = window.count + n; }, m.bytes);
    return { t: 'expecting' };
  }
  if (m.t === 'quit') await close();
  return null;
}, close);
out({ t: 'ready' });
