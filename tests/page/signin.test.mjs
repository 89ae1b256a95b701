// The sign-in overlay, the This PC card and the Startup and Account cards,
// drawn from the status reply, and the requests their controls send.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadPage, settle, byId as $, answerLast as answer } from "./harness.mjs";

const signedIn = {
  email: "a@b.c", signedIn: true, enrolled: true, machineName: "Desk", agentRunning: true,
  error: "", autostart: true, version: "0.14.28",
};
const enrolledOnly = {
  email: "", signedIn: false, enrolled: true, machineName: "Desk", agentRunning: true,
  error: "", autostart: false, version: "0.14.28",
};

function started(status) {
  const page = loadPage();
  page.paint();
  return answer(page, "status", { ok: true, status }).then(() => page);
}

const text = (page, id) => $(page, id).textContent;

test("an enrolled PC that is not signed in: overlay for the other computers, This PC, Hosts note", async () => {
  const page = await started(enrolledOnly);
  assert.equal($(page, "signinModal").hidden, false);
  assert.equal(text(page, "signinTitle"), "Sign In to See Your Other Computers");
  assert.equal(text(page, "signinBlurb"),
    "This computer is already connected to your account. Sign in to see and connect to your other computers.");
  assert.equal($(page, "name").hidden, true);
  assert.equal($(page, "name").value, "Desk");
  assert.equal($(page, "onlineBox").hidden, false);
  assert.equal($(page, "hostsNote").hidden, false);
  assert.equal(text(page, "acct"), "Connected as “Desk”. Sign in to also see your other computers.");
  assert.equal(text(page, "agentText"), "Online as “Desk” — reachable from your other devices.");
  assert.equal(text(page, "agentToggle"), "Stop");
  assert.equal(text(page, "autostart"), "Off — start manually");
  assert.equal(text(page, "ver"), "Kelvo 0.14.28");
  assert.equal(page.errors.length, 0, String(page.errors[0]));
});

test("signed in: no overlay, the account and the running agent", async () => {
  const page = await started(signedIn);
  assert.equal($(page, "signinModal").hidden, true);
  assert.equal($(page, "hostsNote").hidden, true);
  assert.equal(text(page, "who"), "a@b.c");
  assert.equal(text(page, "acct"), "Signed in as a@b.c.");
  assert.equal($(page, "agentDot").className, "dot on");
  assert.equal(text(page, "agentHint"), "Closing this window leaves the PC online. Use Stop, or Sign out, to go offline.");
  assert.equal(text(page, "autostart"), "On — start at login");
});

test("a locked keyring: the overlay says so with the saved e-mail, and the next status after the unlock signs in", async () => {
  const page = await started({ ...enrolledOnly, email: "a@b.c", keyringLocked: true });
  assert.equal($(page, "signinModal").hidden, false);
  assert.equal($(page, "signinKeyring").hidden, false);
  assert.equal(text(page, "signinKeyring"), "Your keyring is locked: unlock it to use your saved sign-in.");
  assert.equal($(page, "email").value, "a@b.c");
  assert.equal(text(page, "acct"), "Connected as “Desk”. Sign in to also see your other computers.");

  await page.advance(30000);
  await answer(page, "status", { ok: true, status: signedIn });
  assert.equal($(page, "signinModal").hidden, true);
  assert.equal($(page, "signinKeyring").hidden, true);
  assert.equal(text(page, "acct"), "Signed in as a@b.c.");
  assert.equal(page.errors.length, 0, String(page.errors[0]));
});

test("neither signed in nor enrolled: plain overlay with the name field, no This PC card", async () => {
  const page = await started({ email: "", signedIn: false, enrolled: false, machineName: "", agentRunning: false,
    error: "", autostart: false, version: "" });
  assert.equal(text(page, "signinTitle"), "Sign In");
  assert.equal(text(page, "signinBlurb"),
    "Connect this PC to your Kelvo account so it shows up under Computers for unattended access.");
  assert.equal($(page, "name").hidden, false);
  assert.equal($(page, "onlineBox").hidden, true);
  assert.equal(text(page, "acct"), "Not signed in.");
  assert.equal(text(page, "ver"), "");
  assert.equal($(page, "twoFactorCode").hidden, true);
});

test("the switch's label and hint follow the agent's state and its error", async () => {
  const cases = [
    [{ agentRunning: false, error: "" }, "Start", "Offline — this PC can’t be reached.", "Start to make this PC reachable again."],
    [{ agentRunning: false, error: "This PC is no longer on your Kelvo account." }, "Check again",
      "Unattended access is unavailable in this desktop session.", "This PC is no longer on your Kelvo account."],
    [{ agentRunning: false, error: "Omarchy access is off here" }, "Set up & Start",
      "Unattended access is unavailable in this desktop session.", "Omarchy access is off here"],
  ];
  for (const [change, label, agentText, hint] of cases) {
    const page = await started({ ...signedIn, ...change });
    assert.equal(text(page, "agentToggle"), label);
    assert.equal(text(page, "agentText"), agentText);
    assert.equal(text(page, "agentHint"), hint);
    assert.equal($(page, "agentDot").className, "dot off");
  }
});

test("a stale or failed status changes nothing on screen", async () => {
  const page = await started(signedIn);
  page.clearSent();
  page.window.refreshStatus();
  await page.advance(20000); // the request times out
  assert.equal($(page, "signinModal").hidden, true);
  assert.equal(text(page, "acct"), "Signed in as a@b.c.");

  page.window.refreshStatus();
  const req = page.sent.filter((m) => m.cmd === "status").pop();
  page.window.__tqMainWindowBackground();
  page.reply({ id: req.id, ok: true, status: { ...signedIn, signedIn: false, email: "" } });
  await settle();
  assert.equal($(page, "signinModal").hidden, true);
  assert.equal(text(page, "who"), "a@b.c");
});

test("Sign In: local check, My PC for an empty name, two-factor, then success", async () => {
  const page = await started({ ...enrolledOnly, enrolled: false, machineName: "" });
  page.clearSent();
  $(page, "email").value = " a@b.c ";
  $(page, "signin").click();
  assert.equal(text(page, "signinErr"), "Enter your email and password.");
  assert.deepEqual(page.sent, []);

  $(page, "password").value = " pw ";
  $(page, "twoFactorCode").value = "  ";
  $(page, "signin").click();
  assert.equal($(page, "signin").disabled, true);
  assert.equal(text(page, "signin"), "Signing in…");
  const first = await answer(page, "signIn", { ok: false, need2fa: true, error: "two-factor code required" });
  assert.deepEqual({ ...first, id: 0 }, { id: 0, cmd: "signIn", email: "a@b.c", password: " pw ", name: "My PC", code: "" });
  assert.equal(text(page, "signin"), "Sign In");
  assert.equal($(page, "twoFactorCode").hidden, false);
  assert.equal($(page, "twoFactorHelp").hidden, false);
  assert.equal(page.window.document.activeElement, $(page, "twoFactorCode"));
  assert.equal(text(page, "signinErr"), "two-factor code required");

  $(page, "signin").click();
  assert.equal(text(page, "signinErr"), "", "a new attempt clears the error");
  await answer(page, "signIn", { ok: false });
  assert.equal(text(page, "signinErr"), "Sign-in failed.");

  $(page, "twoFactorCode").value = " 123456 ";
  $(page, "name").value = "  Den ";
  page.clearSent();
  $(page, "password").dispatchEvent(new page.window.KeyboardEvent("keydown", { key: "Enter" }));
  const second = page.sent.find((m) => m.cmd === "signIn");
  assert.equal(second.code, "123456");
  assert.equal(second.name, "Den");
  await answer(page, "signIn", { ok: true, status: signedIn });
  assert.equal($(page, "password").value, "");
  assert.equal($(page, "twoFactorCode").value, "");
  assert.deepEqual(page.cmds().filter((c) => c !== "signIn"), ["status"]);
  await answer(page, "status", { ok: true, status: signedIn });
  assert.deepEqual(page.cmds().filter((c) => c !== "signIn"), ["status", "hosts"]);
  assert.equal($(page, "signinModal").hidden, true);
});

test("an expired session brings the overlay back with the last email", async () => {
  const page = await started(signedIn);
  page.window.__tqRequireSignIn();
  assert.equal($(page, "signinModal").hidden, false);
  assert.equal(text(page, "signinTitle"), "Sign in again");
  assert.equal(text(page, "signinBlurb"), "Your saved sign-in expired. Sign in again to keep using your other computers.");
  assert.equal(text(page, "signinErr"), "Your saved sign-in expired. Please sign in again.");
  assert.equal($(page, "email").value, "a@b.c");
  assert.equal($(page, "twoFactorCode").hidden, false);
  assert.equal(page.window.document.activeElement, $(page, "email"));
  assert.equal(page.window.eval("st.signedIn"), false);
  assert.equal(page.sent.filter((m) => m.cmd === "status").length, 2);

  // In the background nothing happens.
  const quiet = await started(signedIn);
  quiet.window.__tqMainWindowBackground();
  quiet.window.__tqRequireSignIn();
  assert.equal($(quiet, "signinModal").hidden, true);
});

test("Hosts note's Sign In shows the overlay", async () => {
  const page = await started(signedIn);
  $(page, "goSignIn").click();
  assert.equal($(page, "signinModal").hidden, false);
  assert.equal(page.window.document.activeElement, $(page, "email"));
});

test("the unattended-access switch sends stop or start and shows a failure", async () => {
  const page = await started(signedIn);
  page.clearSent();
  $(page, "agentToggle").click();
  await answer(page, "stopAgent", { ok: true });
  assert.deepEqual(page.cmds(), ["stopAgent", "status"]);
  await answer(page, "status", { ok: true, status: { ...signedIn, agentRunning: false } });
  page.clearSent();
  $(page, "agentToggle").click();
  await answer(page, "startAgent", { ok: false, error: "couldn't start tq-agent: gone" });
  assert.equal(text(page, "agentHint"), "couldn't start tq-agent: gone");
  assert.deepEqual(page.cmds(), ["startAgent", "status"]);
});

test("while Quick Support runs the switch is disabled and says access is paused", async () => {
  const page = loadPage();
  await answer(page, "maydayStatus", { ok: true, status: { running: true } });
  await answer(page, "status", { ok: true, status: signedIn });
  assert.equal($(page, "agentToggle").disabled, true);
  assert.equal(text(page, "agentHint"), "Unattended access is paused until Quick Support is safely stopped.");

  // Unattended access is back as Quick Support ends: This PC asks at once.
  await answer(page, "status", { ok: true, status: { ...signedIn, agentRunning: false } });
  page.clearSent();
  await page.advance(1000);
  await answer(page, "maydayStatus", { ok: true, status: { running: false, phase: "stopped" } });
  assert.ok(page.cmds().includes("status"), JSON.stringify(page.cmds()));
  await answer(page, "status", { ok: true, status: signedIn });
  assert.equal($(page, "agentToggle").disabled, false);
  assert.equal(text(page, "agentText"), "Online as “Desk” — reachable from your other devices.");
  assert.equal(text(page, "agentHint"), "Closing this window leaves the PC online. Use Stop, or Sign out, to go offline.");
});

test("the startup switch asks for the opposite and shows a failure", async () => {
  const page = await started(signedIn);
  page.clearSent();
  $(page, "autostart").click();
  assert.equal($(page, "autostart").disabled, true);
  const req = await answer(page, "setAutostart", { ok: false });
  assert.equal(req.on, false);
  assert.equal($(page, "autostart").disabled, false);
  assert.equal(text(page, "autostartErr"), "The system could not change the start-at-login setting.");
  $(page, "autostart").click();
  await answer(page, "setAutostart", { ok: true, autostart: false });
  assert.equal(text(page, "autostartErr"), "");
  assert.ok(page.cmds().includes("status"));
});

test("Sign Out: failure, Quick Support stopping, plain", async () => {
  const page = await started(signedIn);
  page.clearSent();
  $(page, "signout").click();
  await answer(page, "signOut", { ok: false, error: "couldn't safely stop Quick Support, so you were not signed out: x" });
  assert.equal(text(page, "signoutErr"), "couldn't safely stop Quick Support, so you were not signed out: x");
  await answer(page, "maydayStatus", { ok: true, status: { running: true } });
  assert.equal(page.window.document.querySelector('section[data-panel="remote"]').hidden, false);

  page.window.document.querySelector('#tabs button[data-tab="settings"]').click();
  page.clearSent();
  $(page, "signout").click();
  await answer(page, "signOut", { ok: true, maydayStopping: true });
  assert.equal(text(page, "signoutErr"), "Signed out. Quick Support is stopping safely now.");
  assert.equal(page.window.document.querySelector('section[data-panel="remote"]').hidden, false);
  assert.ok(page.cmds().includes("status"));
  assert.ok(page.cmds().includes("maydayStatus"));

  page.clearSent();
  $(page, "signout").click();
  await answer(page, "signOut", { ok: false });
  assert.equal(text(page, "signoutErr"), "Could not sign out safely.");
});
