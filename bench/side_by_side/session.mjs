// One viewer session for bench/side_by_side/run: headless Chromium opens the
// viewer page, the time from navigation to the first decoded picture is
// taken, then over <seconds> the viewer's decoded frames per second, the
// bitrate it receives and the agent's CPU time; with a painted log (the test
// picture's "painted <counter> <ms>" lines, "-" for none) also the latency of
// each picture from its painting to its decoding. Then <opens> - 1 more fresh
// pages time their first picture. Prints one JSON object.
//   node session.mjs <viewer url> <painted log|-> <agent pid> <seconds> <clock ticks per s> <opens>
import { cpuTicks, latencies, launchViewerBrowser, percentile, sleep, startSampling } from '../viewer_page.mjs';

const [url, paintedLog, agentPid, secondsText, ticksText, opensText] = process.argv.slice(2);
const seconds = Number(secondsText);
const ticksPerSecond = Number(ticksText);
const opens = Math.max(1, Number(opensText || 1));

const { context, close } = await launchViewerBrowser('kelvo-sbs-page-');
const round1 = (v) => (v === null ? null : Math.round(v * 10) / 10);

// Navigation → first decoded picture of a fresh page (and so a fresh session).
async function openTimed() {
  const page = await context.newPage();
  page.on('pageerror', (err) => process.stderr.write(`page error: ${err}\n`));
  const t0 = performance.now();
  await page.goto(url);
  await page.waitForFunction(() => window.kelvoViewer && window.kelvoViewer.framesDecoded > 0, null,
    { timeout: 60000, polling: 5 });
  return { page, ms: performance.now() - t0 };
}

const result = {};
try {
  const first = await openTimed();
  const openMs = [first.ms];
  const page = first.page;
  await sleep(3000);
  if (paintedLog !== '-') await startSampling(page);
  const f0 = await page.evaluate(() => window.kelvoViewer.framesDecoded);
  const c0 = cpuTicks(agentPid);
  const t0 = performance.now();
  const kbps = [];
  const end = t0 + seconds * 1000;
  while (performance.now() < end) {
    await sleep(1000);
    kbps.push(await page.evaluate(() => window.kelvoViewer.readout.kbps || 0));
  }
  const c1 = cpuTicks(agentPid);
  const wall = (performance.now() - t0) / 1000;
  const f1 = await page.evaluate(() => window.kelvoViewer.framesDecoded);
  result.path = await page.evaluate(() => window.kelvoViewer.path);
  result.fps = round1((f1 - f0) / wall);
  result.cpuPerSecond = Math.round(((c1 - c0) / ticksPerSecond / wall) * 1000) / 1000;
  result.kbps = Math.round(kbps.reduce((a, b) => a + b, 0) / Math.max(1, kbps.length));
  if (paintedLog !== '-') result.glass = latencies(await page.evaluate(() => window.benchSamples.splice(0)), paintedLog);
  await page.close();
  for (let i = 1; i < opens; i += 1) {
    await sleep(500);  // the agent ends the old session before the next opens
    const next = await openTimed();
    openMs.push(next.ms);
    await next.page.close();
  }
  openMs.sort((a, b) => a - b);
  result.firstPictureMs = Math.round(percentile(openMs, 50));
} catch (err) {
  result.error = String(err);
}
process.stdout.write(JSON.stringify(result) + '\n');
await close();
