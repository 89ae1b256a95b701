import assert from "node:assert/strict";
import { test } from "node:test";
import { loadPage, byId as $, lastSent as last, answerLast } from "./harness.mjs";

// Fleet's tests name the op before the reply.
const answer = (page, cmd, op, reply) => answerLast(page, cmd, reply, op);

const MACHINES = [
  { deviceId: "a", name: "Alpha", online: true },
  { deviceId: "b", name: "Beta", online: true },
  { deviceId: "c", name: "Gamma", online: false },
];

async function openFleet(machines = MACHINES, watches = []) {
  const page = loadPage();
  page.clearSent();
  page.window.document.querySelector('#tabs button[data-tab="fleet"]').click();
  await answer(page, "hosts", undefined, { ok: true, machines });
  await answer(page, "fleet", "watches", { watches });
  return page;
}

const lines = (page) => ({ err: $(page, "fleetErr").hidden ? null : $(page, "fleetErr").textContent,
                           ok: $(page, "fleetOk").hidden ? null : $(page, "fleetOk").textContent });
const options = (select) => [...select.options].map((o) => [o.value, o.textContent]);

test("the one message line is an error in red at the top of the tab, where it is seen", async () => {
  const page = await openFleet();
  const panel = page.window.document.querySelector('section[data-panel="fleet"]');
  const err = $(page, "fleetErr");
  assert.equal(panel.firstElementChild, err);
  assert.equal(err.nextElementSibling, $(page, "fleetOk"));
  const style = (el) => page.window.getComputedStyle(el);
  const reference = page.window.document.createElement("p");
  reference.className = "err";
  panel.appendChild(reference);
  assert.equal(style(err).color, style(reference).color);
  assert.notEqual(style(err).color, style(panel).color);
});

test("choices are filled from the machine list", async () => {
  const page = await openFleet();
  assert.deepEqual(options($(page, "thTo")), [["a", "Alpha"], ["b", "Beta"]]);
  assert.deepEqual(options($(page, "dcDev")), [["a", "Alpha"], ["b", "Beta"]]);
  assert.deepEqual(options($(page, "wDev")), [["a", "Alpha"], ["b", "Beta"], ["c", "Gamma"]]);
  assert.equal($(page, "wList").textContent, "Nothing is being watched yet.");
  const empty = await openFleet([]);
  assert.deepEqual(options($(empty, "thTo")), [["", "no machines online"]]);
  assert.deepEqual(options($(empty, "wDev")), [["", "no machines"]]);
});

test("an alert list that could not be loaded is an error, not an empty list", async () => {
  const cases = [
    ["the service's error", async (page) => answer(page, "fleet", "watches", { error: "service unavailable" }),
      "service unavailable"],
    ["no answer", async (page) => page.advance(20000), "the app stopped responding"],
  ];
  for (const [name, fail, error] of cases) {
    const page = loadPage();
    page.window.document.querySelector('#tabs button[data-tab="fleet"]').click();
    await answer(page, "hosts", undefined, { ok: true, machines: MACHINES });
    await fail(page);
    assert.deepEqual(lines(page), { err: error, ok: null }, name);
    assert.equal($(page, "wList").textContent, "", name);
  }
});

test("search: short query, counts, eight hits, send targets", async () => {
  const page = await openFleet();
  $(page, "fq").value = " x ";
  $(page, "fqGo").click();
  assert.equal(last(page, "fleet", "search"), undefined);
  assert.deepEqual(lines(page), { err: "Type at least two characters.", ok: null });
  $(page, "fq").value = "report";
  $(page, "fqGo").click();
  assert.deepEqual(lines(page), { err: null, ok: "Searching…" });
  const hits = Array.from({ length: 12 }, (_, i) => ({ path: `C:\\f${i}.txt` }));
  const req = await answer(page, "fleet", "search", {
    results: [
      { deviceId: "a", name: "Alpha", hits, truncated: true },
      { deviceId: "b", name: "<b>Beta</b>", hits: [] },
      { deviceId: "c", name: "Gamma", error: "offline" },
    ],
  });
  assert.deepEqual(req.body, { q: "report" });
  const blocks = $(page, "fqOut").children;
  assert.equal(blocks[0].querySelector("span.muted").textContent, "12+ found");
  assert.equal(blocks[0].querySelectorAll(".hit").length, 8);
  assert.equal(blocks[1].querySelector("b").textContent, "<b>Beta</b>");
  assert.equal(blocks[1].querySelector("span.muted").textContent, "nothing found");
  assert.equal(blocks[2].querySelector("span.muted").textContent, "offline");
  const choice = blocks[0].querySelector("select");
  assert.deepEqual(options(choice), [["", "Send To…"], ["b", "Beta"]]);
  choice.value = "b";
  choice.dispatchEvent(new page.window.Event("change"));
  assert.equal(choice.value, "");
  assert.deepEqual(lines(page), { err: null, ok: "Sending…" });
  const send = await answer(page, "fleet", "send", { name: "f0.txt" });
  assert.deepEqual(send.body, { from: "a", to: "b", path: "C:\\f0.txt" });
  assert.deepEqual(lines(page), { err: null, ok: "f0.txt is now on Beta, in Downloads." });
  $(page, "fqGo").click();
  await answer(page, "fleet", "search", { ok: false, error: "search is busy" });
  assert.equal($(page, "fqOut").children.length, 0);
  assert.deepEqual(lines(page), { err: "search is busy", ok: null });
});

test("peek pictures, boxes and captions", async () => {
  const page = await openFleet();
  $(page, "peekGo").click();
  const req = await answer(page, "fleet", "peek", {
    results: [{ deviceId: "a", jpg: "QUJD" }, { deviceId: "b", error: "locked" }, { deviceId: "z" }],
  });
  assert.deepEqual(req.body, { deviceIds: ["a", "b"] });
  const figs = [...$(page, "peekOut").querySelectorAll("figure")];
  assert.equal(figs[0].querySelector("img").getAttribute("src"), "data:image/jpeg;base64,QUJD");
  assert.equal(figs[1].querySelector(".peek-empty").textContent, "locked");
  assert.equal(figs[2].querySelector(".peek-empty").textContent, "no picture");
  assert.deepEqual(figs.map((f) => f.querySelector("figcaption").textContent), ["Alpha", "Beta", "Unknown"]);
  const none = await openFleet([MACHINES[2]]);
  $(none, "peekGo").click();
  assert.deepEqual(lines(none), { err: "No machines are online.", ok: null });
});

test("open a link over there", async () => {
  const page = await openFleet();
  $(page, "thGo").click();
  assert.deepEqual(lines(page), { err: "Pick a computer and enter a link.", ok: null });
  $(page, "thUrl").value = " https://x.test ";
  $(page, "thTo").value = "b";
  $(page, "thGo").click();
  const req = await answer(page, "fleet", "throw", { ok: true });
  assert.deepEqual(req.body, { to: "b", url: "https://x.test" });
  assert.equal($(page, "thUrl").value, "");
  assert.deepEqual(lines(page), { err: null, ok: "Opened on Beta." });
});

test("alerts: thresholds, list, remove", async () => {
  const page = await openFleet(MACHINES, [{ id: 7, deviceId: "a", kind: "disk" }, { id: 8, deviceId: "q", kind: "odd" }]);
  assert.deepEqual([...$(page, "wList").querySelectorAll("span")].map((s) => s.textContent),
    ["Alpha — when it drops below 10 GB free", "Unknown — odd"]);
  for (const [kind, threshold] of [["online", 0], ["offline", 0], ["idle", 1800], ["disk", 10]]) {
    $(page, "wDev").value = "c";
    $(page, "wKind").value = kind;
    $(page, "wAdd").click();
    const req = await answer(page, "fleet", "watch", { ok: true });
    assert.deepEqual(req.body, { deviceId: "c", kind, threshold });
    assert.deepEqual(lines(page), { err: null, ok: "You'll get an email about Gamma." });
    await answer(page, "fleet", "watches", { watches: [] });
  }
  const listed = await openFleet(MACHINES, [{ id: 7, deviceId: "a", kind: "disk" }]);
  listed.clearSent();
  $(listed, "wList").querySelector("button").click();
  const rm = await answer(listed, "fleet", "watch", { ok: false, error: "not yours" });
  assert.deepEqual(rm.body, { remove: 7 });
  assert.deepEqual(lines(listed), { err: "not yours", ok: null });
  const none = await openFleet([]);
  $(none, "wAdd").click();
  assert.deepEqual(lines(none), { err: "No machines to watch.", ok: null });
});

test("end sessions: plural, singular, none", async () => {
  const page = await openFleet();
  for (const [reply, text] of [
    [{ count: 3 }, "Ended 3 sessions on Alpha."],
    [{ count: 1 }, "Ended 1 session on Alpha."],
    [{ count: 0 }, "Nothing was connected to Alpha."],
    [{}, "Nothing was connected to Alpha."],
    [{ ok: false, error: "request failed (500)" }, null],
  ]) {
    $(page, "dcDev").value = "a";
    $(page, "dcGo").click();
    const req = await answer(page, "fleet", "disconnect", reply);
    assert.deepEqual(req.body, { deviceId: "a" });
    assert.deepEqual(lines(page), text ? { err: null, ok: text } : { err: "request failed (500)", ok: null });
  }
  const none = await openFleet([MACHINES[2]]);
  $(none, "dcGo").click();
  assert.deepEqual(lines(none), { err: "No machines are online.", ok: null });
});
