// Opens the viewer page in files-only mode in headless Chromium and drives
// its "files" channel for the test: one JSON command per line on standard
// input, one JSON answer per line on standard output.
//   {"t":"load","path":…}                       the source file, into the page
//   {"t":"upload","begin":{…},"chunk":n,"stopAfter":n|null}
//   {"t":"download","path":…}                   a plain download, returned as Base64
import fs from 'node:fs';

import { openPage, out, serveLines } from '../../rtc/chromium/line_driver.mjs';

const { page, close } = await openPage('kelvo-files-');

await page.goto(process.argv[2] + '#mode=files');
await page.waitForFunction(() => window.kelvoViewer?.files?.readyState === 'open', null, { timeout: 60000 });

// Page-side helpers: a queue of the channel's messages, the protocol-2
// chunk framing and an upload that honours bufferedAmount.
await page.evaluate(() => {
  const ch = window.kelvoViewer.files;
  const queue = [];
  let wake = null;
  ch.onmessage = (e) => {
    const m = typeof e.data === 'string' ? JSON.parse(e.data) : new Uint8Array(e.data);
    if (m.t === 'ls-result') return;  // the page's own files panel lists the home folder on open
    queue.push(m);
    if (wake) { const w = wake; wake = null; w(); }
  };
  const next = async (ms = 60000) => {
    const until = Date.now() + ms;
    while (queue.length === 0) {
      if (Date.now() > until) throw new Error('no message from the agent');
      await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 200); });
    }
    return queue.shift();
  };
  const nextText = async () => { for (;;) { const m = await next(); if (!(m instanceof Uint8Array)) return m; } };
  const drained = async (limit) => {
    while (ch.bufferedAmount > limit) await new Promise((resolve) => setTimeout(resolve, 5));
  };

  async function chunk(src, offset, size, last) {
    const payload = src.subarray(offset, offset + size);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', payload));
    const msg = new Uint8Array(41 + payload.length);
    msg[0] = 0x80 | (last ? 1 : 0);
    new DataView(msg.buffer).setBigUint64(1, BigInt(offset));
    msg.set(digest, 9);
    msg.set(payload, 41);
    return msg;
  }

  window.kf = {
    async upload(begin, chunkSize, stopAfter) {
      const src = window.kfSource;
      ch.send(JSON.stringify(begin));
      const ready = await nextText();
      if (ready.t !== 'upload-ready') return { ready };
      let offset = ready.offset ?? 0;
      const start = offset;
      const nacks = [];
      while (offset < src.length || (offset === 0 && src.length === 0)) {
        if (stopAfter != null && offset - start >= stopAfter) {
          await drained(0);
          return { ready, sent: offset, stopped: true, nacks };
        }
        const size = Math.min(chunkSize, src.length - offset);
        const last = offset + size === src.length;
        await drained(1024 * 1024);
        ch.send(await chunk(src, offset, size, last));
        offset += size;
        if (last) break;
      }
      for (;;) {
        const m = await nextText();
        if (m.t === 'upload-nack') { nacks.push(m); continue; }
        return { ready, sent: offset, done: m, nacks };
      }
    },
    async download(path) {
      ch.send(JSON.stringify({ t: 'download', id: 'dl-1', path }));
      const texts = [];
      const parts = [];
      for (;;) {
        const m = await next();
        if (m instanceof Uint8Array) {
          if (m.length === 1 && m[0] === 1) break;
          parts.push(m.subarray(1));
        } else {
          texts.push(m);
          if (m.t === 'download-error') break;
        }
      }
      let binary = '';
      for (const p of parts) for (let i = 0; i < p.length; i += 0x8000) binary += String.fromCharCode(...p.subarray(i, i + 0x8000));
      return { texts, data: btoa(binary) };
    },
  };
});
out({ t: 'ready' });

serveLines(async (m) => {
  if (m.t === 'load') {
    // Served to the page by the browser's own request interception.
    const body = fs.readFileSync(m.path);
    await page.route('**/kelvo-test-source.bin', (route) =>
      route.fulfill({ status: 200, body, contentType: 'application/octet-stream' }));
    await page.evaluate(async () => {
      const res = await fetch('/kelvo-test-source.bin');
      window.kfSource = new Uint8Array(await res.arrayBuffer());
    });
    return { t: 'loaded' };
  }
  if (m.t === 'upload') {
    const result = await page.evaluate(([b, c, s]) => window.kf.upload(b, c, s), [m.begin, m.chunk, m.stopAfter ?? null]);
    return { t: 'uploaded', ...result };
  }
  if (m.t === 'download') {
    const result = await page.evaluate((p) => window.kf.download(p), m.path);
    return { t: 'downloaded', ...result };
  }
  if (m.t === 'leave') await close();
}, close);
