// Two headless Chromium browsers on loopback, one reliable ordered channel
// from the first to the second: sends <total> bytes in binary messages of
// <size> bytes, as fast as the channel's buffer allows, and prints
// {"t":"result","ms":…} once the second has received them all.
//   node pair.mjs <size> <total>
import { launchChromium } from '../../tests/rtc/chromium/launch.mjs';

const [size, total] = process.argv.slice(2).map(Number);
const a = await launchChromium('kelvo-dc-a-');
const b = await launchChromium('kelvo-dc-b-');
try {
  let done;
  const received = new Promise((r) => { done = r; });
  await b.page.exposeFunction('reportDone', () => done(Date.now()));
  await a.page.exposeFunction('toB', (m) => b.page.evaluate(handleInB, m));
  await b.page.exposeFunction('toA', (m) => a.page.evaluate(handleInA, m));

  function handleInB(m) {
    if (!window.pc) {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      window.count = 0;
      pc.onicecandidate = (e) => { if (e.candidate) toA({ ice: e.candidate.toJSON() }); };
      pc.ondatachannel = (e) => {
        e.channel.binaryType = 'arraybuffer';
        e.channel.onmessage = (msg) => {
          window.count += msg.data.byteLength;
          if (window.count >= window.total) reportDone();
        };
      };
    }
    if (m.total) window.total = m.total;
    if (m.ice) return window.pc.addIceCandidate(m.ice);
    if (m.offer) {
      return (async () => {
        await window.pc.setRemoteDescription(m.offer);
        await window.pc.setLocalDescription(await window.pc.createAnswer());
        toA({ answer: window.pc.localDescription.toJSON() });
      })();
    }
    return null;
  }
  function handleInA(m) {
    if (m.ice) return window.pc.addIceCandidate(m.ice);
    if (m.answer) return window.pc.setRemoteDescription(m.answer);
    return null;
  }

  await b.page.evaluate(handleInB, { total });
  await a.page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    pc.onicecandidate = (e) => { if (e.candidate) toB({ ice: e.candidate.toJSON() }); };
    window.ch = pc.createDataChannel('bulk');
    window.ch.binaryType = 'arraybuffer';
    window.opened = new Promise((r) => { window.ch.onopen = r; });
    await pc.setLocalDescription(await pc.createOffer());
    toB({ offer: pc.localDescription.toJSON() });
  });
  await a.page.evaluate(() => window.opened);
  const start = Date.now();
  await a.page.evaluate(async ([size, total]) => {
    const ch = window.ch;
    const msg = new Uint8Array(size).fill(0x5a);
    const high = 4 * 1024 * 1024;
    ch.bufferedAmountLowThreshold = 1024 * 1024;
    let sent = 0;
    while (sent < total) {
      if (ch.bufferedAmount > high) {
        await new Promise((r) => { ch.onbufferedamountlow = r; });
        continue;
      }
      ch.send(msg);
      sent += size;
    }
  }, [size, total]);
  const end = await received;
  process.stdout.write(JSON.stringify({ t: 'result', ms: end - start }) + '\n');
} finally {
  await a.close();
  await b.close();
}
