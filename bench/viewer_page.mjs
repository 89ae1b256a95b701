// What the viewer-page benchmarks share (bench/glass_to_glass/measure.mjs,
// bench/side_by_side/session.mjs): headless Chromium, the test picture's
// counter read from each decoded picture, its latency from painting to
// decoding, and the agent's CPU time.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(new URL('../tests/rtc/chromium/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A persistent headless Chromium context in a fresh profile folder; close()
// ends the browser and removes the folder.
export async function launchViewerBrowser(prefix) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, close };
}

export function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// The process's CPU time so far, in clock ticks (utime + stime).
export function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// The counter's blocks as tools/test_picture/test_picture.cpp lays them out
// (block i at x = 0.1 + 0.05 i, y = 0.55, 0.05 x 0.15 of the screen), read in
// their middle; the counter is Gray-coded. Each decoded picture's counter and
// time go to window.benchSamples.
export async function startSampling(page) {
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

// Painting (the test picture's "painted <counter> <ms>" lines) to decoding,
// for each counter's first decoded picture.
export function latencies(samples, paintedLog) {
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
  return { pictures: values.length, p50Ms: round(percentile(values, 50)), p95Ms: round(percentile(values, 95)) };
}
