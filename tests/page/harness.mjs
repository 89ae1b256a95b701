// Loads app/page/index.html in jsdom with a fake message channel, a fake
// clock and animation frames run by hand.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { JSDOM, VirtualConsole } from "jsdom";

const here = dirname(fileURLToPath(import.meta.url));
// The build fills in the service address; the tests take the one the build
// was configured with (ctest passes it), else the default.
export const SERVICE_URL = process.env.KELVO_SERVICE_URL || "https://kelvo.example";
export const pageHtml = readFileSync(join(here, "../../app/page/index.html"), "utf8").replace(
  "@KELVO_SERVICE_URL@",
  SERVICE_URL,
);

export function loadPage({ html = pageHtml, brandBox = { width: 120, height: 32 }, ipc = true } = {}) {
  const sent = [];
  const timers = new Map();
  const frames = [];
  let now = 0;
  let nextTimer = 1;
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (e) => errors.push(e));
  const dom = new JSDOM(html, {
    runScripts: "dangerously",
    url: "kelvo://localhost/index.html",
    virtualConsole,
    beforeParse(window) {
      if (ipc) window.ipc = { postMessage: (text) => sent.push(JSON.parse(text)) };
      window.setTimeout = (fn, ms) => {
        const id = nextTimer++;
        timers.set(id, { fn, at: now + (ms || 0), ms });
        return id;
      };
      window.clearTimeout = (id) => timers.delete(id);
      window.requestAnimationFrame = (fn) => frames.push(fn);
      const real = window.HTMLElement.prototype.getBoundingClientRect;
      window.HTMLElement.prototype.getBoundingClientRect = function () {
        if (this.id === "brandHome") return { x: 0, y: 0, top: 0, left: 0, ...brandBox };
        return real.call(this);
      };
    },
  });
  const { window } = dom;
  const page = {
    window,
    dom,
    sent,
    errors,
    timers,
    // Runs the pending animation frames, including those they ask for.
    paint() {
      while (frames.length) frames.shift()();
    },
    // Moves the clock, firing due timers in order.
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await settle();
      }
      now = end;
    },
    // Timers by their interval.
    pendingIntervals() {
      return [...timers.values()].map((t) => t.ms).sort((a, b) => a - b);
    },
    reply(obj) {
      window.__tqReply(typeof obj === "string" ? obj : JSON.stringify(obj));
    },
    cmds() {
      return sent.filter((m) => m.id !== undefined).map((m) => m.cmd);
    },
    clearSent() {
      sent.length = 0;
    },
  };
  return page;
}

export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

// The page's element with this id.
export const byId = (page, id) => page.window.document.getElementById(id);

// The last request the page sent with this command (and op, when given).
export function lastSent(page, cmd, op) {
  const found = page.sent.filter((m) => m.cmd === cmd && (op === undefined || m.op === op));
  return found[found.length - 1];
}

// Answers that request with `reply`, lets the page act on it and returns it.
export async function answerLast(page, cmd, reply, op) {
  const req = lastSent(page, cmd, op);
  if (!req) throw new Error(`no ${cmd} ${op ?? ""} request was sent`);
  page.reply({ id: req.id, ...reply });
  await settle();
  await settle();
  return req;
}
