// Opens the viewer page in headless Chromium and answers the test's probes,
// one JSON object per line on standard input and output. A probe reads the
// page's test hook: connection state, channels, frames decoded, and the
// average colour of areas given as fractions of the picture.
import readline from 'node:readline';

// The Chromium harness's launcher, with the packages installed from its lock file.
import { launchChromium } from '../../rtc/chromium/launch.mjs';

const out = (m) => process.stdout.write(JSON.stringify(m) + '\n');
const { page, close: closeBrowser } = await launchChromium('kelvo-viewer-');
page.on('console', (msg) => process.stderr.write(`page: ${msg.text()}\n`));
page.on('pageerror', (err) => process.stderr.write(`page error: ${err}\n`));

let closing = false;
async function close() {
  if (closing) return;
  closing = true;
  await closeBrowser();
  process.exit(0);
}

// "no-webcodecs": the page as a browser without WebCodecs sees it.
if (process.argv[3] === 'no-webcodecs') await page.addInitScript(() => { delete window.VideoDecoder; });
await page.goto(process.argv[2]);
out({ t: 'ready' });

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.t === 'probe') {
    const result = await page.evaluate((areas) => {
      const v = window.kelvoViewer;
      if (!v) return { missing: true };
      const colours = areas.map(([x, y, w, h]) =>
        v.width > 0 ? v.samplePatch(x * v.width, y * v.height, w * v.width, h * v.height) : null);
      return {
        state: v.state, reason: v.reason, readout: v.readout,
        shown: document.getElementById('state').textContent, path: v.path, connection: v.connection, channels: v.channels,
        framesDecoded: v.framesDecoded, framesPainted: v.framesPainted, decodeErrors: v.decodeErrors,
        framesDropped: v.framesDropped,
        width: v.width, height: v.height, codec: v.codec, lastError: v.lastError, colours,
      };
    }, m.areas ?? []).catch((err) => ({ error: String(err) }));
    out({ t: 'probe', ...result });
  } else if (m.t === 'screenshot') {
    const ok = await page.screenshot({ path: m.path }).then(() => true, () => false);
    out({ t: 'screenshot', ok });
  } else if (m.t === 'leave') {
    await close();
  }
});
lines.on('close', close);
