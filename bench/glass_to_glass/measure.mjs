// Drives headless Chromium for bench/glass_to_glass/run: opens viewer pages,
// reads the test picture's counter from every decoded picture of the first
// viewer, samples the agent's CPU time, and times page open → first decoded
// picture over OPENS (default 20) fresh pages. Prints one JSON object.
//   node measure.mjs <viewer url> <painted log> <agent pid> <seconds> <clock ticks per s>
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(new URL('../../tests/rtc/chromium/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [url, paintedLog, agentPid, secondsText, ticksText] = process.argv.slice(2);
const seconds = Number(secondsText);
const ticksPerSecond = Number(ticksText);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-bench-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
});

async function openViewer() {
  const page = await context.newPage();
  page.on('pageerror', (err) => process.stderr.write(`page error: ${err}\n`));
  await page.goto(url);
  await page.waitForFunction(() => window.kelvoViewer && window.kelvoViewer.framesPainted > 0, null, { timeout: 60000 });
  return page;
}

// The counter's blocks as tools/test_picture/test_picture.cpp lays them out
// (block i at x = 0.1 + 0.05 i, y = 0.55, 0.05 x 0.15 of the screen), read in
// their middle; the counter is Gray-coded.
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
        if (level > 90 && level < 165) return;  // caught mid-change
        code = (code << 1) | (level >= 165 ? 1 : 0);
      }
      let n = code;
      for (let s = code >> 1; s; s >>= 1) n ^= s;
      window.benchSamples.push([n, performance.timeOrigin + performance.now()]);
    };
  });
}

function cpuTicks() {
  const stat = fs.readFileSync(`/proc/${agentPid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}

async function measureCpu(pages) {
  const frames0 = await Promise.all(pages.map((p) => p.evaluate(() => window.kelvoViewer.framesDecoded)));
  const t0 = performance.now();
  const c0 = cpuTicks();
  await sleep(seconds * 1000);
  const c1 = cpuTicks();
  const t1 = performance.now();
  const frames1 = await Promise.all(pages.map((p) => p.evaluate(() => window.kelvoViewer.framesDecoded)));
  const wall = (t1 - t0) / 1000;
  return {
    agentCpuPercent: Math.round(((c1 - c0) / ticksPerSecond / wall) * 1000) / 10,
    viewerFps: frames1.map((f, i) => Math.round(((f - frames0[i]) / wall) * 10) / 10),
  };
}

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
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
  const round = (v) => (v === null ? null : Math.round(v * 10) / 10);
  return { pictures: values.length, medianMs: round(percentile(values, 50)), p95Ms: round(percentile(values, 95)) };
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
  result.oneViewer.latency = latencies(await first.evaluate(() => window.benchSamples.splice(0)));

  const pages = [first];
  for (let i = 0; i < 3; i += 1) pages.push(await openViewer());
  await sleep(3000);
  await first.evaluate(() => window.benchSamples.splice(0));
  result.fourViewers = await measureCpu(pages);
  result.fourViewers.latency = latencies(await first.evaluate(() => window.benchSamples.splice(0)));
  for (const p of pages) await p.close();
  result.pageOpen = await pageOpens(Number(process.env.OPENS || 20));
} catch (err) {
  result.error = String(err);
}
process.stdout.write(JSON.stringify(result, null, 2) + '\n');
await context.close().catch(() => {});
fs.rmSync(userDataDir, { recursive: true, force: true });
