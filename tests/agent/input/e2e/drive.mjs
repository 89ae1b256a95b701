// Opens the viewer page in headless Chromium and does what the test asks,
// one JSON object per line on standard input and output: "probe" reads the
// connection and channel states, "send" puts a text on a data channel,
// "close" closes one.
import readline from 'node:readline';

import { launchChromium } from '../../../rtc/chromium/launch.mjs';

const out = (m) => process.stdout.write(JSON.stringify(m) + '\n');
const { page, close: closeBrowser } = await launchChromium('kelvo-input-');
page.on('console', (msg) => process.stderr.write(`page: ${msg.text()}\n`));
page.on('pageerror', (err) => process.stderr.write(`page error: ${err}\n`));

let closing = false;
async function close() {
  if (closing) return;
  closing = true;
  await closeBrowser();
  process.exit(0);
}

await page.goto(process.argv[2]);
out({ t: 'ready' });

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  let result;
  if (m.t === 'probe') {
    result = await page.evaluate(() => {
      const v = window.kelvoViewer;
      return v ? { connection: v.connection, channels: v.channels } : { missing: true };
    });
  } else if (m.t === 'send') {
    result = { ok: await page.evaluate(([label, texts]) => texts.every((t) => window.kelvoViewer.sendOn(label, t)),
                                       [m.label, m.texts]) };
  } else if (m.t === 'close') {
    result = { ok: await page.evaluate((label) => window.kelvoViewer.closeChannel(label), m.label) };
  } else if (m.t === 'leave') {
    await close();
    return;
  }
  out({ t: m.t, ...result });
});
lines.on('close', close);
