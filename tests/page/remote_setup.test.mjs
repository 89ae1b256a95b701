import assert from "node:assert/strict";
import { test } from "node:test";
import { loadPage, settle, byId as $, lastSent as last, answerLast as answer } from "./harness.mjs";

const FP = "ab".repeat(32);
const PROBE = { fingerprint: FP, hostKeyType: "Ed25519", trust: { status: "go", name: "<b>pi</b>", dnsName: "pi.ts.net", os: "linux", address: "100.64.0.2" } };

const lines = (page) => ({ err: $(page, "remoteInstallErr").textContent, ok: $(page, "remoteInstallOk").textContent });

async function probed(page, host = "  pi  ", port = "") {
  $(page, "remoteHost").value = host;
  $(page, "remotePort").value = port;
  $(page, "remoteProbe").click();
  return answer(page, "remoteInstallProbe", { ok: true, probe: PROBE });
}

test("the form's fields and defaults", () => {
  const page = loadPage();
  const platforms = [...$(page, "remotePlatform").options].map((o) => [o.value, o.textContent]);
  assert.deepEqual(platforms, [["linux", "Linux"], ["macos", "macOS"], ["windows", "Windows"]]);
  assert.equal($(page, "remotePlatform").value, "linux");
  assert.equal($(page, "remotePort").value, "22");
  assert.equal($(page, "remoteHost").placeholder, "Computer address or IP");
  assert.equal($(page, "remoteCredentials").hidden, true);
});

test("identity check: sends trimmed host and port, shows GO as text", async () => {
  const page = loadPage();
  $(page, "remoteHost").value = "  pi  ";
  $(page, "remotePort").value = "";
  $(page, "remoteProbe").click();
  assert.equal($(page, "remoteProbe").textContent, "Checking…");
  assert.equal($(page, "remoteProbe").disabled, true);
  const req = await answer(page, "remoteInstallProbe", { ok: true, probe: PROBE });
  assert.equal(req.host, "pi");
  assert.equal(req.port, 22);
  assert.equal($(page, "remoteProbe").textContent, "Check computer identity");
  assert.equal($(page, "remoteFingerprint").textContent, "GO — <b>pi</b> is online in your Tailscale network.");
  assert.equal($(page, "remoteFingerprint").querySelector("b"), null);
  assert.equal($(page, "remoteCredentials").hidden, false);
  assert.equal(page.window.document.activeElement, $(page, "remoteUser"));
  // Nothing survives a request, so nothing is said to be remembered.
  assert.equal($(page, "remoteTrust").textContent,
    "Kelvo checks this secure connection identity again at every step of this setup and keeps nothing afterwards. " +
    "You do not need to compare technical codes.");

  $(page, "remotePort").value = "2222";
  $(page, "remoteProbe").click();
  assert.equal($(page, "remoteCredentials").hidden, true);
  await answer(page, "remoteInstallProbe", { ok: false, error: "NO GO — no Tailscale computers are available to verify." });
  assert.equal(last(page, "remoteInstallProbe").port, 2222);
  assert.deepEqual(lines(page), { err: "NO GO — no Tailscale computers are available to verify.", ok: "" });
  assert.equal($(page, "remoteFingerprint").textContent, "");
  $(page, "remoteProbe").click();
  await answer(page, "remoteInstallProbe", { ok: false });
  assert.equal(lines(page).err, "Could not check that computer.");
});

test("add before a check sends nothing", () => {
  const page = loadPage();
  $(page, "remoteAdd").click();
  assert.equal(last(page, "remoteInstallClaim"), undefined);
  assert.equal(lines(page).err, "Check the computer identity first.");
});

test("add: values as typed, step text, success reloads the list 8 more times", async () => {
  const page = loadPage();
  await probed(page);
  $(page, "remoteUser").value = " pi ";
  $(page, "remotePassword").value = " ssh pw ";
  $(page, "remoteReauth").value = " acct ";
  $(page, "remoteTwoFactor").value = " 123 ";
  $(page, "remoteAdd").click();
  assert.equal($(page, "remoteAdd").textContent, "Adding…");
  assert.equal(lines(page).ok, "Step 1 of 4 — Connecting securely, then downloading, checking, and installing Kelvo…");
  const req = last(page, "remoteInstallClaim");
  assert.deepEqual(
    { host: req.host, port: req.port, platform: req.platform, username: req.username, password: req.password,
      expectedFingerprint: req.expectedFingerprint, reauthPassword: req.reauthPassword, code: req.code },
    { host: "pi", port: 22, platform: "linux", username: " pi ", password: " ssh pw ", expectedFingerprint: FP,
      reauthPassword: " acct ", code: " 123 " });
  page.clearSent();
  page.reply({ id: req.id, ok: true, name: "Pi", message: "The computer was added to your Kelvo account." });
  await settle();
  assert.deepEqual(lines(page), { err: "", ok: "The computer was added to your Kelvo account." });
  assert.equal($(page, "remoteCredentials").hidden, true);
  assert.equal($(page, "remotePassword").value, "");
  assert.equal($(page, "remoteReauth").value, "");
  assert.equal(page.cmds().filter((c) => c === "hosts").length, 1);
  await page.advance(2000 * 10);
  assert.equal(page.cmds().filter((c) => c === "hosts").length, 9);
});

test("add: reloads stop when the window goes to the background", async () => {
  const page = loadPage();
  await probed(page);
  $(page, "remotePlatform").value = "windows";
  $(page, "remoteAdd").click();
  assert.equal(lines(page).ok, "Step 1 of 4 — Connecting securely and checking that Kelvo is ready…");
  const req = last(page, "remoteInstallClaim");
  assert.equal(req.platform, "windows");
  page.clearSent();
  page.reply({ id: req.id, ok: true });
  await settle();
  assert.equal(lines(page).ok, "Added — this computer is now in your Hosts list.");
  await page.advance(2000 * 2);
  page.window.__tqMainWindowBackground();
  await page.advance(2000 * 10);
  assert.equal(page.cmds().filter((c) => c === "hosts").length, 3);
});

test("add: failure keeps the form, focuses the code for need2fa, empties the SSH password", async () => {
  const page = loadPage();
  await probed(page);
  $(page, "remotePassword").value = "pw";
  $(page, "remoteReauth").value = "acct";
  $(page, "remoteAdd").click();
  await answer(page, "remoteInstallClaim", { ok: false, need2fa: true, error: "enter your code" });
  assert.deepEqual(lines(page), { err: "Not added — enter your code", ok: "" });
  assert.equal(page.window.document.activeElement, $(page, "remoteTwoFactor"));
  assert.equal($(page, "remotePassword").value, "");
  assert.equal($(page, "remoteReauth").value, "acct");
  assert.equal($(page, "remoteAdd").disabled, false);
  assert.equal($(page, "remoteAdd").textContent, "Add this computer");
  $(page, "remoteAdd").click();
  assert.equal(last(page, "remoteInstallClaim").expectedFingerprint, FP);
  await answer(page, "remoteInstallClaim", { ok: false });
  assert.equal(lines(page).err, "Not added — Could not add that computer.");

  $(page, "remoteCancel").click();
  assert.equal(lines(page).err, "");
  assert.equal($(page, "remoteCredentials").hidden, true);
  $(page, "remoteAdd").click();
  assert.equal(lines(page).err, "Check the computer identity first.");
});
