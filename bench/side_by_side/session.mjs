// One viewer session for bench/side_by_side/run: headless Chromium opens the
// viewer page, the time from navigation to the first decoded picture is
// taken, then over <seconds> the viewer's decoded frames per second, the
// bitrate it receives and the agent's CPU time; with a painted log (the test
// picture's "painted <counter> <ms>" lines, "-" for none) also the latency of
// each picture from its painting to its decoding. Then <opens> - 1 more fresh
// pages time their first picture. Prints one JSON object.
//   node session.mjs <viewer url> <painted log|-> <agent pid> <seconds> <clock ticks per s> <opens>
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(new URL('../../tests/rtc/chromium/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [url, paintedLog, agentPid, secondsText, ticksText, opensText] = process.argv.slice(2);
const seconds = Number(secondsText);
const ticksPerSecond = Number(ticksText);
const opens = Math.max(1, Number(opensText || 1));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-sbs-page-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
});

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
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

function cpuTicks() {
  const stat = fs.readFileSync(`/proc/${agentPid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}

// The test picture's Gray-coded counter, read from each decoded picture as
// bench/glass_to_glass/measure.mjs does (same block layout).
async function startSampling(page) {
  await page.evaluate(() => {
    const v = window.kelvoViewer;
    window.benchSamples = [];
    v.onFrame = () => {
      let code = 0;
      for (let i = 0; i < 16; i += 1) {
        const x = (0.1 + 0.05 * i + 0.015) * v.width;
        const c = v.samplePatch(x, (0.55 + 0.045) * v.height, 0.02 * v.width, 0.06 * v.height);
        if (!c) return;
        const level = (c[0] + c[1] + c[2]) / 3;
        if (level > 90 && level < 165) return;
        code = (code << 1) | (level >= 165 ? 1 : 0);
      }
      let n = code;
      for (let s = code >> 1; s; s >>= 1) n ^= s;
      window.benchSamples.push([n, performance.timeOrigin + performance.now()]);
    };
  });
}

function latencies(samples) {
  const painted = new Map();
  for (const line of fs.readFileSync(paintedLog, 'utf8').split('\n')) {
    const [word, counter, ms] = line.split(' ');
    if (word === 'painted') painted.set(Number(counter), Number(ms));
  }
  const seen = new Set();
  const values = [];
  for (const [counter, at] of samples) {
    if (seen.has(counter) || !painted.has(counter)) continue;
    seen.add(counter);
    const latency = at - painted.get(counter);
    if (latency >= 0 && latency < 10000) values.push(latency);
  }
  values.sort((a, b) => a - b);
  return { pictures: values.length, p50Ms: round1(percentile(values, 50)), p95Ms: round1(percentile(values, 95)) };
}

const result = {};
try {
  const first = await openTimed();
  const openMs = [first.ms];
  const page = first.page;
  await sleep(3000);
  if (paintedLog !== '-') await startSampling(page);
  const f0 = await page.evaluate(() => window.kelvoViewer.framesDecoded);
  const c0 = cpuTicks();
  const t0 = performance.now();
  const kbps = [];
  const end = t0 + seconds * 1000;
  while (performance.now() < end) {
    await sleep(1000);
    kbps.push(await page.evaluate(() => window.kelvoViewer.readout.kbps || 0));
  }
  const c1 = cpuTicks();
  const wall = (performance.now() - t0) / 1000;
  const f1 = await page.evaluate(() => window.kelvoViewer.framesDecoded);
  result.path = await page.evaluate(() => window.kelvoViewer.path);
  result.fps = round1((f1 - f0) / wall);
  result.cpuPerSecond = Math.round(((c1 - c0) / ticksPerSecond / wall) * 1000) / 1000;
  result.kbps = Math.round(kbps.reduce((a, b) => a + b, 0) / Math.max(1, kbps.length));
  if (paintedLog !== '-') result.glass = latencies(await page.evaluate(() => window.benchSamples.splice(0)));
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
await context.close().catch(() => {});
fs.rmSync(userDataDir, { recursive: true, force: true });
