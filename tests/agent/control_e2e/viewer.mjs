// Headless Chromium as a viewer of the "control" channel: answers the
// agent's offers (the first and every ICE restart), reports what arrives on
// each channel and sends what the test asks for. One JSON object per line
// on standard input and output.
// The Chromium harness's driver, with the packages installed from its lock file.
import { offerAnswerer, openPage, out, serveLines } from '../../rtc/chromium/line_driver.mjs';

const { page, close } = await openPage('kelvo-control-', { pageLog: 'lines' });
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

const answerOffer = offerAnswerer(page);
async function handle(m) {
  if (await answerOffer(m)) return;
  if (m.t === 'send') {
    const sent = await page.evaluate(({ label, text }) => {
      const ch = window.channels[label];
      if (!ch || ch.readyState !== 'open') return false;
      ch.send(text);
      return true;
    }, { label: m.label, text: m.text });
    out({ t: 'sent', label: m.label, ok: sent });
  } else if (m.t === 'quit') {
    await close();
  }
}

serveLines(handle, close);
out({ t: 'ready' });
