import assert from "node:assert/strict";
import { test } from "node:test";
import { loadPage, settle, byId as $, lastSent as last, answerLast as answer, SERVICE_URL } from "./harness.mjs";

const LINK = SERVICE_URL + "/connect/qr#v=1&t=" + "A".repeat(43);
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 9 9"><path fill="#111" d="M4 4h1v1h-1z"/></svg>';

function status(extra = {}) {
  return {
    running: true, phase: "ready", access: "view", code: "123456", joinUrl: LINK, qrSvg: SVG,
    expiresAt: Date.now() + 600000, message: "Ready — your helper can scan this QR code.", rotating: false,
    stopping: false, pendingApproval: null, activeHelper: "", activeHelperVerified: false, activeScopes: [], ...extra,
  };
}

function pending(stage, extra = {}) {
  return {
    requestId: "0f8fad5b-d9cb-469f-a165-70867728950e", approvalNonce: "n".repeat(42) + "w", stage,
    helperEmail: "helper@example.com", helperVerified: true, scopes: ["view"], expiresAt: Date.now() + 60000,
    generation: 4, ...extra,
  };
}

async function shown(page, s) {
  await answer(page, "maydayStatus", { ok: true, status: s });
}

const invitationVisible = (page) => !$(page, "maydayLive").hidden && $(page, "maydayQr").innerHTML !== "";

test("a ready status draws the invitation; a bad link, an expiry or a foreign SVG hide it", async () => {
  const cases = [
    [{}, true],
    [{ joinUrl: "https://evil.example/connect/qr#v=1&t=" + "A".repeat(43) }, false],
    [{ expiresAt: Date.now() - 1 }, false],
    [{ qrSvg: "<img src=x onerror=alert(1)>" }, false],
    [{ running: false }, false],
  ];
  for (const [extra, visible] of cases) {
    const page = loadPage();
    await shown(page, status(extra));
    assert.equal(invitationVisible(page), visible, JSON.stringify(extra));
    assert.equal($(page, "maydayCode").textContent, visible ? "123456" : "");
    assert.equal($(page, "maydayCopy").disabled, !visible);
  }
  const page = loadPage();
  await shown(page, status());
  assert.match($(page, "maydayExpiry").textContent, /^Expires in (9|10):\d\d$/);
  assert.equal($(page, "maydayStart").hidden, true);
  assert.equal($(page, "maydayStop").textContent, "Cancel");
  assert.equal($(page, "maydayState").textContent, "Ready — your helper can scan this QR code.");
});

test("a status that arrives after Cancel never redraws the invitation", async () => {
  const page = loadPage();
  await shown(page, status());
  assert.ok(invitationVisible(page));
  await page.advance(1000);
  const poll = last(page, "maydayStatus");
  $(page, "maydayStop").click();
  assert.ok(!invitationVisible(page));
  assert.equal($(page, "maydayStop").textContent, "Cancelling Safely…");
  assert.equal($(page, "maydayStop").disabled, true);
  assert.equal($(page, "maydayState").textContent, "Revoking the invitation and ending support…");
  // The poll begun before Cancel answers "ready" afterwards.
  page.reply({ id: poll.id, ok: true, status: status() });
  await settle();
  assert.ok(!invitationVisible(page));
  await answer(page, "stopMayday", { ok: true, status: status({ phase: "stopping", stopping: true, joinUrl: "", code: "", qrSvg: "" }) });
  assert.equal($(page, "maydayState").textContent, "Revoking the invitation and ending support…");
  // Even a fresh poll that still says "ready" draws nothing: the latch holds.
  await page.advance(1000);
  await shown(page, status());
  assert.ok(!invitationVisible(page));
  await page.advance(1000);
  await shown(page, status({ running: false, phase: "stopped", joinUrl: "", qrSvg: "", code: "", message: "Quick Support stopped. The invitation has been revoked." }));
  assert.equal($(page, "maydayStart").hidden, false);
  assert.equal($(page, "maydayStart").textContent, "Get help now");
  assert.equal($(page, "maydayState").textContent, "Quick Support stopped. The invitation has been revoked.");
  // A new Start that succeeds draws its invitation again.
  $(page, "maydayStart").click();
  assert.deepEqual({ ...last(page, "startMayday"), id: 0 }, { id: 0, cmd: "startMayday", access: "view" });
  await answer(page, "startMayday", { ok: true, status: status() });
  assert.ok(invitationVisible(page));
});

test("an approval is shown only while current, and expires", async () => {
  const page = loadPage();
  for (const p of [pending("view", { generation: 0 }), pending("view", { expiresAt: Date.now() - 1 }), pending("other")]) {
    await shown(page, status({ phase: "approval-view", pendingApproval: p }));
    assert.equal($(page, "maydayApproval").hidden, true, JSON.stringify(p));
    await page.advance(1000);
  }
  await shown(page, status({ phase: "approval-view", pendingApproval: pending("view", { expiresAt: Date.now() + 40 }) }));
  assert.equal($(page, "maydayApproval").hidden, false);
  assert.equal($(page, "maydayApprovalTitle").textContent, "Allow helper@example.com to view this PC?");
  assert.equal($(page, "maydayApprovalIdentity").textContent, "helper@example.com · Verified Kelvo account");
  await new Promise((resolve) => setTimeout(resolve, 60));
  await page.advance(1000);
  await shown(page, status({ phase: "approval-view", pendingApproval: pending("view", { expiresAt: Date.now() - 20 }) }));
  assert.equal($(page, "maydayApproval").hidden, true);
  // Answering an expired approval sends nothing.
  page.clearSent();
  $(page, "maydayApprove").click();
  assert.equal(last(page, "respondMayday"), undefined);
});

test("control is asked only after view, and Keep View Only sends allow false", async () => {
  const page = loadPage();
  await shown(page, status({ access: "control", phase: "approval-view", pendingApproval: pending("view") }));
  assert.equal($(page, "maydayApprove").textContent, "Allow Viewing");
  assert.equal($(page, "maydayDeny").textContent, "Deny");
  $(page, "maydayApprove").click();
  const view = last(page, "respondMayday");
  assert.deepEqual({ ...view, id: 0 }, {
    id: 0, cmd: "respondMayday", requestId: pending("view").requestId, approvalNonce: pending("view").approvalNonce,
    stage: "view", allow: true, generation: 4,
  });
  assert.equal($(page, "maydayApproval").hidden, true);
  await answer(page, "respondMayday", { ok: true, status: status({ access: "control", phase: "approved-view", joinUrl: "", qrSvg: "", message: "Viewing approved — waiting for your separate control decision." }) });
  assert.equal($(page, "maydayApproval").hidden, true);
  await page.advance(1000);
  await shown(page, status({ access: "control", phase: "approval-control", pendingApproval: pending("control"), joinUrl: "", qrSvg: "" }));
  assert.equal($(page, "maydayApprovalTitle").textContent, "Also allow helper@example.com to control this PC?");
  assert.equal($(page, "maydayDeny").textContent, "Keep View Only");
  $(page, "maydayDeny").click();
  const control = last(page, "respondMayday");
  assert.equal(control.stage, "control");
  assert.equal(control.allow, false);
  await answer(page, "respondMayday", { ok: false, error: "that support approval expired or was replaced" });
  assert.equal($(page, "maydayErr").textContent, "that support approval expired or was replaced");
  assert.equal(last(page, "maydayStatus").id > control.id, true, "a refresh follows the failure");
});

test("the active session, recovery and the error line", async () => {
  const page = loadPage();
  await shown(page, status({ phase: "active", joinUrl: "", qrSvg: "", activeHelper: "h@example.com", activeScopes: ["view", "control"], activeHelperVerified: false }));
  assert.equal($(page, "maydayActive").hidden, false);
  assert.equal($(page, "maydayActiveMode").textContent, "Account email not verified · Viewing and control");
  assert.equal($(page, "maydayRecover").hidden, true);
  await page.advance(1000);
  await shown(page, status({ phase: "error", joinUrl: "", qrSvg: "", message: "The support process returned an invalid invitation. Quick Support is paused." }));
  assert.equal($(page, "maydayRecover").hidden, false);
  assert.equal($(page, "maydayErr").textContent, "The support process returned an invalid invitation. Quick Support is paused.");
  assert.equal($(page, "maydayState").textContent, "");
  $(page, "maydayRecover").click();
  assert.ok(last(page, "rotateMayday"));
  assert.equal($(page, "maydayState").textContent, "Creating a new invitation…");
});

test("after the credential is retired a ready status shows no QR code until a new Start", async () => {
  const page = loadPage();
  await shown(page, status());
  page.window.__tqMaydayCredentialRetired();
  assert.ok(!invitationVisible(page));
  await page.advance(1000);
  await shown(page, status());
  assert.ok(!invitationVisible(page));
  // Quitting: the stopping screen, and the stop-failed message when it fails.
  page.window.__tqMaydayStoppingForQuit();
  assert.equal($(page, "maydayState").textContent, "Revoking the invitation before Kelvo closes…");
  assert.equal($(page, "maydayStart").hidden, true);
  page.window.__tqMaydayStopFailed();
  assert.equal($(page, "maydayErr").textContent, "Kelvo could not confirm a safe cancellation, so this window stayed open. Use Cancel and try again.");
  assert.equal($(page, "maydayStop").disabled, false);
  assert.equal($(page, "maydayStopRow").hidden, false);
});

test("a revoke unconfirmed for 30 s: the page says every session already ended, and a close may go on", async () => {
  const unconfirmed = (page) => !$(page, "maydayUnconfirmed").hidden;
  // The button never shows without the line that says what it does.
  const closeAnyway = (page) => {
    assert.equal($(page, "maydayCloseAnywayNote").hidden, $(page, "maydayCloseAnyway").hidden);
    return !$(page, "maydayCloseAnyway").hidden;
  };
  const stopping = status({ phase: "stopping", stopping: true, joinUrl: "", code: "", qrSvg: "" });

  // Closing the window (or quitting).
  let page = loadPage();
  await shown(page, status());
  page.window.__tqMaydayStoppingForQuit();
  await page.advance(29000);
  assert.ok(!unconfirmed(page) && !closeAnyway(page));
  await page.advance(1000);
  assert.ok(unconfirmed(page));
  assert.equal($(page, "maydayUnconfirmed").textContent,
    "The service has not confirmed yet; this computer already ended every support session.");
  assert.ok(closeAnyway(page));
  assert.equal($(page, "maydayCloseAnywayNote").textContent,
    "Closing anyway quits Kelvo, so this PC stays offline: unattended access is off until Kelvo starts again.");
  assert.equal($(page, "maydayCloseAnywayNote").parentElement, $(page, "maydayCloseAnyway").parentElement);
  assert.equal($(page, "maydayState").textContent, "Revoking the invitation before Kelvo closes…");
  page.clearSent();
  $(page, "maydayCloseAnyway").click();
  assert.deepEqual(page.sent, [{ cmd: "closeAnyway" }]);
  // The confirmation that comes late ends it all the same.
  page.window.__tqMaydayCredentialRetired();
  assert.ok(!unconfirmed(page) && !closeAnyway(page));

  // Cancel keeps waiting: the same words, nothing to close.
  page = loadPage();
  await shown(page, status());
  $(page, "maydayStop").click();
  await answer(page, "stopMayday", { ok: true, status: stopping });
  await page.advance(30000);
  assert.ok(unconfirmed(page));
  assert.ok(!closeAnyway(page));
  // Closing the window now offers it at once.
  page.window.__tqMaydayStoppingForQuit();
  assert.ok(closeAnyway(page));
  // The child ending without the revoke: the page's own message instead.
  page.window.__tqMaydayStopFailed();
  assert.ok(!unconfirmed(page) && !closeAnyway(page));

  // Cancel confirmed after the message: the message goes.
  page = loadPage();
  await shown(page, status());
  $(page, "maydayStop").click();
  await answer(page, "stopMayday", { ok: true, status: stopping });
  await page.advance(30000);
  assert.ok(unconfirmed(page));
  await shown(page, status({ running: false, phase: "stopped", joinUrl: "", qrSvg: "", code: "",
    message: "Quick Support stopped. The invitation has been revoked." }));
  assert.ok(!unconfirmed(page) && !closeAnyway(page));

  // Confirmed in time: nothing is said.
  page = loadPage();
  await shown(page, status());
  page.window.__tqMaydayStoppingForQuit();
  await page.advance(5000);
  page.window.__tqMaydayCredentialRetired();
  await page.advance(60000);
  assert.ok(!unconfirmed(page) && !closeAnyway(page));
  assert.equal(page.errors.length, 0, String(page.errors[0]));
});

test("Share copies without a share sheet, and does nothing when dismissed", async () => {
  const copied = [];
  const page = loadPage();
  Object.defineProperty(page.window.navigator, "clipboard", { value: { writeText: async (t) => { copied.push(t); } }, configurable: true });
  await shown(page, status());
  $(page, "maydayShare").click();
  await settle();
  await settle();
  assert.deepEqual(copied, [LINK]);
  assert.equal($(page, "maydayShare").textContent, "Link Copied");
  await page.advance(1600);
  assert.equal($(page, "maydayShare").textContent, "Share");
  page.window.navigator.share = () => Promise.reject(Object.assign(new Error("dismissed"), { name: "AbortError" }));
  $(page, "maydayShare").click();
  await settle();
  await settle();
  assert.deepEqual(copied, [LINK]);
  assert.equal($(page, "maydayShare").textContent, "Share");
  $(page, "maydayCopy").click();
  await settle();
  await settle();
  assert.equal($(page, "maydayCopy").textContent, "Copied");
  assert.equal(page.errors.length, 0, String(page.errors[0]));
});

test("access choice explains itself", async () => {
  const page = loadPage();
  assert.match($(page, "maydayRules").textContent, /^Starting pauses unattended access while this invitation is open/);
  const control = page.window.document.querySelector('input[name="maydayAccess"][value="control"]');
  control.checked = true;
  control.dispatchEvent(new page.window.Event("change"));
  assert.match($(page, "maydayRules").textContent, /^Starting pauses unattended access\. Viewing needs approval first/);
  $(page, "maydayStart").click();
  assert.equal(last(page, "startMayday").access, "control");
  await answer(page, "startMayday", { ok: false });
  assert.equal($(page, "maydayErr").textContent, "Could not start Quick Support.");
});
