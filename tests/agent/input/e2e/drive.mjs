// Opens the viewer page in headless Chromium and does what the test asks,
// one JSON object per line on standard input and output: "probe" reads the
// connection and channel states, "send" puts a text on a data channel,
// "close" closes one.

// The Chromium harness's driver, with the packages installed from its lock file.
import { openPage, out, serveLines } from '../../../rtc/chromium/line_driver.mjs';

const { page, close } = await openPage('kelvo-input-');

await page.goto(process.argv[2]);
out({ t: 'ready' });

serveLines(async (m) => {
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
  }
  return { t: m.t, ...result };
}, close);
