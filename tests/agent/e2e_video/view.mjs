// Opens the viewer page in headless Chromium and answers the test's probes,
// one JSON object per line on standard input and output. A probe reads the
// page's test hook: connection state, channels, frames decoded, and the
// average colour of areas given as fractions of the picture.

// The Chromium harness's driver, with the packages installed from its lock file.
import { openPage, out, serveLines } from '../../rtc/chromium/line_driver.mjs';

const { page, close } = await openPage('kelvo-viewer-');

// "no-webcodecs": the page as a browser without WebCodecs sees it.
if (process.argv[3] === 'no-webcodecs') await page.addInitScript(() => { delete window.VideoDecoder; });
await page.goto(process.argv[2]);
out({ t: 'ready' });

serveLines(async (m) => {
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
}, close);
