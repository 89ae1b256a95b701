import assert from "node:assert/strict";
import { test } from "node:test";
import { loadPage, byId as $, lastSent as last, answerLast as answer } from "./harness.mjs";

const count = (page, cmd, op) => page.sent.filter((m) => m.cmd === cmd && (op === undefined || m.op === op)).length;

const MACHINES = [
  { deviceId: "a", name: "<b>Alpha</b>", online: true, inUse: "<i>ann</i>", version: "1.2" },
  { deviceId: "b", name: "Beta", online: false, lastVersion: "1.1" },
  { deviceId: "c", name: "Gamma", online: true, updateAvailable: true, latestVersion: "1.3", latestNotes: "fixes" },
];

async function hostsPage(machines = MACHINES) {
  const page = loadPage();
  await answer(page, "hosts", { ok: true, machines });
  return page;
}
const rows = (page) => [...$(page, "hostList").children];

test("rows show machine texts as text, states and versions", async () => {
  const page = await hostsPage();
  const [a, b, c] = rows(page);
  assert.equal(a.querySelector("b").textContent, "<b>Alpha</b>");
  assert.equal(a.querySelector("b").children.length, 0);
  assert.equal(a.querySelector(".sub").textContent, "in use · <i>ann</i> · v1.2");
  assert.equal(b.querySelector(".sub").textContent, "offline · last seen v1.1");
  assert.equal(c.querySelector(".sub").textContent, "online");
  assert.equal(c.querySelector(".update").textContent, "update to 1.3");
  assert.equal(c.querySelector(".update").title, "fixes");
  assert.equal(b.querySelector(".connect").textContent, "Offline");
  assert.ok(b.querySelector(".connect").disabled);
  assert.ok(b.querySelector(".power").disabled);
  assert.ok(b.querySelector(".wake"));
  assert.equal(a.querySelector(".wake"), null);
  assert.equal(a.querySelector("summary").title, "More actions for <b>Alpha</b>");
});

test("empty list and failure texts", async () => {
  const empty = await hostsPage([]);
  assert.equal($(empty, "hostList").textContent,
    "No other computers on this account yet.Install Kelvo on another machine and sign in with the same account.");
  const page = loadPage();
  assert.equal($(page, "hostList").textContent, "Loading…");
  await answer(page, "hosts", { ok: false, error: "boom" });
  assert.equal($(page, "hostList").textContent, "Couldn’t load your machines.");
  assert.equal($(page, "hostErr").textContent, "boom");
});

test("a hosts reply after the window went to the background leaves the list", async () => {
  const page = loadPage();
  page.window.__tqMainWindowBackground();
  await answer(page, "hosts", { ok: true, machines: MACHINES });
  assert.equal($(page, "hostList").textContent, "Loading…");
});

test("connect sends openViewer and shows the failure", async () => {
  const page = await hostsPage();
  const button = rows(page)[0].querySelector(".connect");
  button.click();
  assert.equal(button.textContent, "Connecting…");
  assert.ok(button.disabled);
  const req = last(page, "openViewer");
  assert.deepEqual([req.deviceId, req.name], ["a", "<b>Alpha</b>"]);
  await answer(page, "openViewer", { ok: false });
  assert.equal(button.textContent, "Connect");
  assert.ok(!button.disabled);
  assert.equal($(page, "hostErr").textContent, "Could not open that computer.");
});

test("power needs a second choice within 6 s; lock goes at once", async () => {
  const page = await hostsPage();
  const power = rows(page)[0].querySelector(".power");
  const choose = (v) => { power.value = v; power.dispatchEvent(new page.window.Event("change")); };
  choose("restart");
  assert.equal(count(page, "powerHost"), 0);
  assert.equal(power.value, "");
  assert.equal($(page, "hostErr").textContent,
    "“<b>Alpha</b>” goes offline and comes back in a minute or two, at the login window. Choose it again to confirm.");
  await page.advance(6100);
  assert.equal($(page, "hostErr").textContent, "");
  choose("restart");
  assert.equal(count(page, "powerHost"), 0);
  await page.advance(3000);
  choose("restart");
  assert.equal(count(page, "powerHost"), 1);
  assert.equal(last(page, "powerHost").action, "restart");
  await answer(page, "powerHost", { ok: true });
  const before = count(page, "hosts");
  await page.advance(4000);
  assert.equal(count(page, "hosts"), before + 1);

  choose("lock");
  assert.equal(count(page, "powerHost"), 2);
  await answer(page, "powerHost", { ok: true });
  const after = count(page, "hosts");
  await page.advance(5000);
  assert.equal(count(page, "hosts"), after);
});

test("remove is armed for 6 s", async () => {
  const page = await hostsPage();
  const remove = rows(page)[2].querySelector(".remove");
  remove.click();
  assert.equal(remove.textContent, "Confirm Remove?");
  assert.match($(page, "hostErr").textContent, /^“Gamma” stops being reachable immediately/);
  await page.advance(6100);
  assert.equal(remove.textContent, "Remove");
  assert.equal($(page, "hostErr").textContent, "");
  remove.click();
  await page.advance(2000);
  remove.click();
  assert.equal(last(page, "removeHost").deviceId, "c");
  await answer(page, "removeHost", { ok: false });
  assert.equal($(page, "hostErr").textContent, "Could not remove it.");
});

test("an armed action outlives a reload of the list, and still ends after 6 s", async () => {
  const actions = [
    ["power", (row) => { const p = row.querySelector(".power"); p.value = "restart"; p.dispatchEvent(new p.ownerDocument.defaultView.Event("change")); },
      "powerHost", /Choose it again to confirm\.$/],
    ["remove", (row) => row.querySelector(".remove").click(), "removeHost", /^“Gamma” stops being reachable/],
  ];
  for (const [name, choose, cmd, warning] of actions) {
    const reload = async (page) => {
      $(page, "refresh").click();
      await answer(page, "hosts", { ok: true, machines: MACHINES });
    };
    // Confirmed after a reload.
    let page = await hostsPage();
    choose(rows(page)[2]);
    await reload(page);
    assert.match($(page, "hostErr").textContent, warning, name);
    if (name === "remove") assert.equal(rows(page)[2].querySelector(".remove").textContent, "Confirm Remove?");
    choose(rows(page)[2]);
    assert.equal(count(page, cmd), 1, name);
    assert.equal(last(page, cmd).deviceId, "c");

    // Not confirmed: the arming ends on time on the rebuilt row.
    page = await hostsPage();
    choose(rows(page)[2]);
    await page.advance(3000);
    await reload(page);
    await page.advance(3100);
    assert.equal($(page, "hostErr").textContent, "", name);
    assert.equal(rows(page)[2].querySelector(".remove").textContent, "Remove");
    choose(rows(page)[2]);
    assert.equal(count(page, cmd), 0, name);
  }
});

test("wake reloads the list 8 times, 3 s apart", async () => {
  const page = await hostsPage();
  rows(page)[1].querySelector(".wake").click();
  assert.deepEqual(last(page, "fleet", "wake").body, { deviceId: "b" });
  await answer(page, "fleet", {}, "wake");
  const before = count(page, "hosts");
  await page.advance(2900);
  assert.equal(count(page, "hosts"), before);
  for (let i = 1; i <= 8; i++) {
    await page.advance(3000);
    assert.equal(count(page, "hosts"), before + i, `turn ${i}`);
  }
  await page.advance(30000);
  assert.equal(count(page, "hosts"), before + 8);
});

test("the wake chain stops in the background", async () => {
  const page = await hostsPage();
  rows(page)[1].querySelector(".wake").click();
  await answer(page, "fleet", {}, "wake");
  const before = count(page, "hosts");
  await page.advance(3100);
  assert.equal(count(page, "hosts"), before + 1);
  page.window.__tqMainWindowBackground();
  await page.advance(30000);
  assert.equal(count(page, "hosts"), before + 1);
});

test("status formatters", async () => {
  const page = await hostsPage();
  const w = page.window;
  assert.equal(w.eval("fDur(30)"), "1 min");
  assert.equal(w.eval("fDur(150)"), "3 min");
  assert.equal(w.eval("fDur(5400)"), "2 h");
  assert.equal(w.eval("fDur(86400*3)"), "3 d");
  $(page, "statusBtn").click();
  assert.equal($(page, "statusBtn").textContent, "Checking…");
  await answer(page, "fleet", {
    results: [
      { deviceId: "a", online: true, idleSecs: 30, frontApp: "Editor", disk: { totalBytes: 5e11, freeBytes: 123456789012 },
        uptimeSecs: 7200, battery: { percent: 80, charging: true } },
      { deviceId: "c", online: true, idleSecs: 600, battery: { percent: 12, charging: false } },
    ],
  }, "stats");
  assert.equal($(page, "statusBtn").textContent, "Status ↻");
  await answer(page, "hosts", { ok: true, machines: MACHINES });
  assert.equal(rows(page)[0].querySelector(".stats").textContent, "In use — Editor · 123 GB free · up 2 h · 80% ⚡");
  assert.equal(rows(page)[2].querySelector(".stats").textContent, "Idle 10 min · 12%");
});

test("help someone: six digits only, then openViewer", async () => {
  const page = await hostsPage();
  const input = $(page, "maydayHelpCode");
  input.value = "12a34";
  input.dispatchEvent(new page.window.Event("input"));
  assert.equal(input.value, "1234");
  $(page, "maydayHelpEnter").click();
  assert.equal($(page, "maydayHelpErr").textContent, "Enter the full six-digit MAYDAY code.");
  assert.equal(count(page, "openViewer"), 0);
  input.value = "4829135";
  input.dispatchEvent(new page.window.Event("input"));
  assert.equal(input.value, "482913");
  assert.equal($(page, "maydayHelpErr").textContent, "");
  input.dispatchEvent(new page.window.KeyboardEvent("keydown", { key: "Enter" }));
  const req = last(page, "openViewer");
  assert.deepEqual([req.deviceId, req.name], ["482913", "MAYDAY support"]);
  await answer(page, "openViewer", { ok: true });
  assert.equal(input.value, "");
  $(page, "maydayHelpScan").click();
  await answer(page, "openMaydayScanner", { ok: false });
  assert.equal($(page, "maydayHelpErr").textContent, "Could not open the secure helper page.");
});
