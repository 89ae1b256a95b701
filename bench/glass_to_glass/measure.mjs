// Drives headless Chromium for bench/glass_to_glass/run: opens viewer pages,
// reads the test picture's counter from every decoded picture of the first
// viewer, samples the agent's CPU time, and times page open → first decoded
// picture over OPENS (default 20) fresh pages. Prints one JSON object.
//   node measure.mjs <viewer url> <painted log> <agent pid> <seconds> <clock ticks per s>
import fs from 'node:fs';

import { cpuTicks, latencies, launchViewerBrowser, percentile, sleep, startSampling } from '../viewer_page.mjs';

const [url, paintedLog, agentPid, secondsText, ticksText] = process.argv.slice(2);
const seconds = Number(secondsText);
const ticksPerSecond = Number(ticksText);

const { context, close } = await launchViewerBrowser('kelvo-bench-');

async function openViewer() {
  const page = await context.newPage();
  page.on('pageerror', (err) => process.stderr.write(`page error: ${err}\n`));
  await page.goto(url);
  await page.waitForFunction(() => window.kelvoViewer && window.kelvoViewer.framesPainted > 0, null, { timeout: 60000 });
  return page;
}

async function measureCpu(pages) {
  const frames0 = await Promise.all(pages.map((p) => p.evaluate(() => window.kelvoViewer.framesDecoded)));
  const t0 = performance.now();
  const c0 = cpuTicks(agentPid);
  await sleep(seconds * 1000);
  const c1 = cpuTicks(agentPid);
  const t1 = performance.now();
  const frames1 = await Promise.all(pages.map((p) => p.evaluate(() => window.kelvoViewer.framesDecoded)));
  const wall = (t1 - t0) / 1000;
  return {
    agentCpuPercent: Math.round(((c1 - c0) / ticksPerSecond / wall) * 1000) / 10,
    viewerFps: frames1.map((f, i) => Math.round(((f - frames0[i]) / wall) * 10) / 10),
  };
}

// This benchmark has always called the middle value the median.
function latency(samples) {
  const { pictures, p50Ms, p95Ms } = latencies(samples, paintedLog);
  return { pictures, medianMs: p50Ms, p95Ms };
}

// Page opened → first decoded picture, one viewer at a time: a fresh page
// (and so a fresh session) each time, timed from the start of navigation.
// With OPEN_TIMES=<file>, each open's start (wall clock, ms since the epoch)
// and duration go there, one line each, to set beside the agent's
// connection phases.
async function pageOpens(count) {
  const values = [];
  const times = [];
  for (let i = 0; i < count; i += 1) {
    const page = await context.newPage();
    times.push(Date.now());
    const t0 = performance.now();
    await page.goto(url);
    await page.waitForFunction(() => window.kelvoViewer && window.kelvoViewer.framesDecoded > 0, null,
      { timeout: 60000, polling: 5 });
    values.push(performance.now() - t0);
    times[times.length - 1] = `${times[times.length - 1]} ${Math.round(values[values.length - 1])}`;
    await page.close();
    await sleep(500);  // the agent ends the old session before the next opens
  }
  if (process.env.OPEN_TIMES) fs.writeFileSync(process.env.OPEN_TIMES, times.join('\n') + '\n');
  values.sort((a, b) => a - b);
  const round = (v) => (v === null ? null : Math.round(v));
  return { opens: values.length, medianMs: round(percentile(values, 50)), p95Ms: round(percentile(values, 95)),
    minMs: round(values[0] ?? null), maxMs: round(values[values.length - 1] ?? null) };
}

const result = {};
try {
  const first = await openViewer();
  const size = await first.evaluate(() => [window.kelvoViewer.width, window.kelvoViewer.height, window.kelvoViewer.path]);
  result.picture = `${size[0]}x${size[1]} over ${size[2]}`;
  await sleep(3000);
  await startSampling(first);
  result.oneViewer = await measureCpu([first]);
  result.oneViewer.latency = latency(await first.evaluate(() => window.benchSamples.splice(0)));

  const pages = [first];
  for (let i = 0; i < 3; i += 1) pages.push(await openViewer());
  await sleep(3000);
  await first.evaluate(() => window.benchSamples.splice(0));
  result.fourViewers = await measureCpu(pages);
  result.fourViewers.latency = latency(await first.evaluate(() => window.benchSamples.splice(0)));
  for (const p of pages) await p.close();
  result.pageOpen = await pageOpens(Number(process.env.OPENS || 20));
} catch (err) {
  result.error = String(err);
}
process.stdout.write(JSON.stringify(result, null, 2) + '\n');
await close();
