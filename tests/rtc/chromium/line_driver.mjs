// What every test's Chromium page driver shares: headless Chromium with a
// private profile, one JSON object per line on standard input and output,
// commands handled one at a time in the order they came (a candidate must
// not overtake its offer), and one close that ends the process.
import readline from 'node:readline';

import { launchChromium } from './launch.mjs';

export const out = (m) => process.stdout.write(JSON.stringify(m) + '\n');

// `pageLog`: 'stderr' writes the page's console and errors to standard error;
// 'lines' reports console messages as {"t":"log"} lines.
export async function openPage(profilePrefix, { pageLog = 'stderr' } = {}) {
  const { page, close: closeBrowser } = await launchChromium(profilePrefix);
  if (pageLog === 'lines') {
    page.on('console', (msg) => out({ t: 'log', text: msg.text() }));
  } else {
    page.on('console', (msg) => process.stderr.write(`page: ${msg.text()}\n`));
    page.on('pageerror', (err) => process.stderr.write(`page error: ${err}\n`));
  }
  let closing = false;
  const close = async () => {
    if (closing) return;
    closing = true;
    await closeBrowser();
    process.exit(0);
  };
  return { page, close };
}

// Runs `handle(command)` for each line until standard input ends, then
// `close`. What `handle` returns, when anything, is written as the answer; a
// command that throws is answered {"t":"error","text":…}.
export function serveLines(handle, close) {
  let chain = Promise.resolve();
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    chain = chain
      .then(() => handle(m))
      .then((answer) => { if (answer) out(answer); })
      .catch((err) => out({ t: 'error', text: String(err) }));
  });
  lines.on('close', () => { chain.then(close); });
}

// The answering side of a peer connection made in the page as `window.pc`:
// "offer" is answered ({"t":"answer","sdp","maxMessageSize"}) and "ice"
// candidates that come before the offer wait for it. Returns true when the
// command was one of these.
export function offerAnswerer(page) {
  let pending = [];
  return async (m) => {
    if (m.t === 'offer') {
      const answer = await page.evaluate(async (sdp) => {
        await pc.setRemoteDescription({ type: 'offer', sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        return { sdp: pc.localDescription.sdp, maxMessageSize: pc.sctp ? pc.sctp.maxMessageSize : null };
      }, m.sdp);
      out({ t: 'answer', sdp: answer.sdp, maxMessageSize: answer.maxMessageSize });
      for (const c of pending ?? []) await page.evaluate((c) => pc.addIceCandidate(c), c);
      pending = null;
      return true;
    }
    if (m.t === 'ice') {
      if (pending) pending.push(m.candidate);
      else await page.evaluate((c) => pc.addIceCandidate(c), m.candidate);
      return true;
    }
    return false;
  };
}
