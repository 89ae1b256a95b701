import assert from "node:assert/strict";
import { test } from "node:test";
import { loadPage, pageHtml, settle } from "./harness.mjs";

// Values from the page's realm, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

test("start sends the first requests and uiReady after two frames", async () => {
  const page = loadPage();
  assert.equal(page.errors.length, 0, String(page.errors[0]));
  assert.deepEqual(page.cmds().sort(), ["checkUpdate", "hosts", "maydayStatus", "status"]);
  assert.deepEqual(page.sent.map((m) => m.id).filter(Boolean).sort(), [1, 2, 3, 4]);
  assert.ok(!page.sent.some((m) => m.cmd === "uiReady"));
  page.paint();
  const ready = page.sent.filter((m) => m.cmd === "uiReady");
  assert.deepEqual(ready, [{ cmd: "uiReady" }]);
  assert.equal(page.window.document.title, "Kelvo");
  assert.deepEqual(
    [...page.window.document.querySelectorAll("#tabs button")].map((b) => [b.dataset.tab, b.textContent]),
    [["hosts", "Hosts"], ["remote", "Remote"], ["fleet", "Fleet"], ["settings", "Settings"]],
  );
});

test("uiReady is not sent when a check fails", async () => {
  const cases = {
    "a style rule shows a Quick Support element": pageHtml.replace(
      "</style>",
      "#maydayLive { display: block !important; }\n</style>",
    ),
    "an element has lost its hidden attribute": pageHtml.replace('<div id="maydayActive" hidden>', '<div id="maydayActive">'),
  };
  for (const [name, html] of Object.entries(cases)) {
    const page = loadPage({ html });
    page.paint();
    assert.ok(!page.sent.some((m) => m.cmd === "uiReady"), name);
  }
  const flat = loadPage({ brandBox: { width: 0, height: 32 } });
  flat.paint();
  assert.ok(!flat.sent.some((m) => m.cmd === "uiReady"), "a brand without width");
  const noIpc = loadPage({ ipc: false });
  noIpc.paint();
  assert.equal(noIpc.errors.length, 0);
});

test("a time-out resolves 'the app stopped responding' and the late reply is ignored", async () => {
  const page = loadPage();
  page.clearSent();
  const results = [];
  page.window.rpc("removeHost", { deviceId: "d1" }).then((r) => results.push(["a", r]));
  page.window.rpc("checkUpdate").then((r) => results.push(["b", r]));
  const [a, b] = page.sent;
  assert.deepEqual(a, { id: a.id, cmd: "removeHost", deviceId: "d1" });
  await page.advance(20000);
  assert.deepEqual(plain(results), [["a", { ok: false, error: "the app stopped responding" }]]);
  page.reply({ id: a.id, ok: true });
  await settle();
  assert.equal(results.length, 1);
  // checkUpdate waits 60 s.
  page.reply({ id: b.id, ok: true, v: 1 });
  await settle();
  assert.deepEqual(plain(results[1]), ["b", { id: b.id, ok: true, v: 1 }]);
  // Junk and foreign ids settle nothing.
  page.window.rpc("hosts").then((r) => results.push(["c", r]));
  for (const junk of ["not json", "null", "[1]", JSON.stringify({ id: 999, ok: true })]) page.reply(junk);
  await settle();
  assert.equal(results.length, 2);
});

test("two requests answered in reverse order reach their own callers", async () => {
  const page = loadPage();
  page.clearSent();
  const got = {};
  page.window.rpc("hosts").then((r) => (got.first = r.tag));
  page.window.rpc("status").then((r) => (got.second = r.tag));
  const [first, second] = page.sent;
  page.reply({ id: second.id, ok: true, tag: "2" });
  page.reply({ id: first.id, ok: true, tag: "1" });
  await settle();
  assert.deepEqual(got, { first: "1", second: "2" });
});

test("reauth calls __tqRequireSignIn before the caller sees the reply", async () => {
  const page = loadPage();
  page.clearSent();
  const order = [];
  page.window.__tqRequireSignIn = () => order.push("signIn");
  page.window.rpc("hosts").then(() => order.push("caller"));
  page.window.rpc("hosts").then(() => order.push("plain"));
  const [one, two] = page.sent;
  page.reply({ id: one.id, ok: false, reauth: true, error: "x" });
  await settle();
  page.reply({ id: two.id, ok: false, reauth: "true" });
  await settle();
  assert.deepEqual(order, ["signIn", "caller", "plain"]);
});

test("background stops all sending; foreground catches up once and restarts the timers", async () => {
  const page = loadPage();
  page.paint();
  page.clearSent();
  page.window.__tqMainWindowBackground();
  // Only the outstanding requests' time-outs are left.
  assert.deepEqual(page.pendingIntervals().filter((ms) => ms !== 20000 && ms !== 60000), []);
  await page.advance(7 * 3600 * 1000);
  assert.deepEqual(page.sent, []);

  page.window.__tqMainWindowForeground();
  assert.deepEqual(page.cmds().sort(), ["hosts", "maydayStatus", "status"]);
  const polls = page.pendingIntervals().filter((ms) => ms !== 20000);
  assert.deepEqual(polls, [30000, 21600000]);

  page.clearSent();
  page.window.__tqMainWindowForeground();
  assert.deepEqual(page.sent, []);
  assert.deepEqual(page.pendingIntervals().filter((ms) => ms !== 20000), [30000, 21600000]);

  // The status poll runs 30 s after the last one finished.
  await page.advance(30000);
  assert.deepEqual(page.cmds(), ["status"]);
});

test("not on the Hosts tab, foreground sends no host list", async () => {
  const page = loadPage();
  page.window.document.querySelector('#tabs button[data-tab="settings"]').click();
  page.window.__tqMainWindowBackground();
  page.clearSent();
  page.window.__tqMainWindowForeground();
  assert.deepEqual(page.cmds().sort(), ["maydayStatus", "status"]);
});

test("a status reply that arrives after going to the background is not drawn", async () => {
  const page = loadPage();
  const status = page.sent.find((m) => m.cmd === "status");
  page.window.__tqMainWindowBackground();
  page.reply({ id: status.id, ok: true, email: "late@example.com" });
  await settle();
  assert.deepEqual(plain(page.window.eval("st")), {});
});

test("radio buttons keep their own width; lists take the page's colours", () => {
  const page = loadPage();
  const style = (el) => page.window.getComputedStyle(el);
  const radio = page.window.document.querySelector('input[name="maydayAccess"]');
  assert.equal(style(radio).width, "auto");
  assert.notEqual(style(page.window.document.getElementById("email")).width, "auto");
  for (const id of ["remotePlatform", "thTo", "wKind"]) {
    const s = style(page.window.document.getElementById(id));
    assert.equal(s.color, "var(--foreground)", id);
    assert.equal(s.backgroundColor, "var(--input)", id);
  }
});

test("esc and promptFor", async () => {
  const page = loadPage();
  const { window } = page;
  assert.equal(window.esc(`<a href="x">&</a>`), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
  const saved = window.promptFor("Rename", "old");
  assert.equal(window.document.getElementById("promptModal").hidden, false);
  assert.equal(window.document.getElementById("promptTitle").textContent, "Rename");
  const input = window.document.getElementById("promptInput");
  assert.equal(input.value, "old");
  input.value = "new <b>";
  window.document.getElementById("promptForm").requestSubmit();
  assert.equal(await saved, "new <b>");
  assert.equal(window.document.getElementById("promptModal").hidden, true);
  const cancelled = window.promptFor("Rename", "x");
  input.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape" }));
  assert.equal(await cancelled, null);
  const clicked = window.promptFor("T", null);
  assert.equal(input.value, "");
  window.document.getElementById("promptCancel").click();
  assert.equal(await clicked, null);
});
