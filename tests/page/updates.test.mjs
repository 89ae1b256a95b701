import assert from "node:assert/strict";
import { test } from "node:test";
import { loadPage, settle, byId as $, lastSent as last, answerLast as answer } from "./harness.mjs";

const AVAILABLE = {
  available: true, systemManaged: false, manualUpdate: false, installedVersion: "0.14.28",
  installedBuild: 202609070144, latestVersion: "0.15.0", latestBuild: 202700000000, notes: "\n  \r\n  Faster start \nMore",
};

function view(page) {
  return {
    banner: $(page, "updateBanner").hidden ? null
      : [$(page, "updateBannerLabel").textContent, $(page, "updateBannerTitle").textContent,
         $(page, "updateBannerCopy").textContent],
    state: $(page, "updateState").textContent,
    notes: $(page, "updateNotes").hidden ? null : $(page, "updateNotes").textContent,
    install: $(page, "updateInstall").hidden ? null : $(page, "updateInstall").textContent,
    err: $(page, "updateErr").textContent,
    disabled: $(page, "updateCheck").disabled,
  };
}

test("banner summary: first non-blank line, cut at 160 characters", () => {
  const page = loadPage();
  const s = page.window.updateBannerSummary;
  assert.equal(s("\n \r\n  first line  \nsecond"), "first line");
  assert.equal(s(""), "Install it now, then Kelvo will reopen.");
  assert.equal(s(" \n\t"), "Install it now, then Kelvo will reopen.");
  assert.equal(s("x".repeat(160)), "x".repeat(160));
  assert.equal(s("y".repeat(200)), "y".repeat(157) + "…");
});

test("automatic check at start: available, up to date, failure", async () => {
  const page = loadPage();
  assert.equal(view(page).state, "Checking for updates…");
  assert.equal(view(page).disabled, true);
  await answer(page, "checkUpdate", { ok: true, update: AVAILABLE });
  assert.deepEqual(view(page), {
    banner: ["UPDATE AVAILABLE", "Kelvo 0.15.0 is ready", "Faster start"],
    state: "Kelvo 0.15.0 is ready. It will restart after installing.",
    notes: AVAILABLE.notes, install: "Update and Restart", err: "", disabled: false,
  });

  const none = loadPage();
  await answer(none, "checkUpdate", { ok: true, update: { ...AVAILABLE, available: false, notes: "" } });
  assert.deepEqual(view(none), { banner: null, state: "Kelvo 0.14.28 is up to date.", notes: null, install: null,
                                 err: "", disabled: false });

  const failed = loadPage();
  await answer(failed, "checkUpdate", { ok: false, error: "couldn't read the update envelope: x" });
  assert.equal(view(failed).state, "Couldn’t check automatically. You can try again here.");
  assert.equal(view(failed).err, "");
});

test("manual check: error texts, build without version, managed installs", async () => {
  const page = loadPage();
  await answer(page, "checkUpdate", { ok: false });
  $(page, "updateCheck").click();
  assert.equal($(page, "updateCheck").textContent, "Checking…");
  await answer(page, "checkUpdate", { ok: false, error: "the update envelope has an unsafe size; refusing it" });
  assert.equal(view(page).state, "Couldn’t check for updates.");
  assert.equal(view(page).err, "the update envelope has an unsafe size; refusing it");
  assert.equal($(page, "updateCheck").textContent, "Check for Updates");
  $(page, "updateCheck").click();
  await answer(page, "checkUpdate", { ok: true });
  assert.equal(view(page).err, "Check your connection and try again.");

  $(page, "updateCheck").click();
  await answer(page, "checkUpdate", { ok: true, update: { ...AVAILABLE, latestVersion: "", notes: "" } });
  assert.deepEqual(view(page).banner, ["UPDATE AVAILABLE", "Kelvo build 202700000000 is ready",
                                       "Install it now, then Kelvo will reopen."]);
  assert.equal(view(page).notes, null);

  $(page, "updateCheck").click();
  await answer(page, "checkUpdate", { ok: true, update: { available: false, manualUpdate: true } });
  assert.deepEqual(view(page), {
    banner: null, state: "This portable AppImage updates by downloading a newer AppImage from Get the App.",
    notes: "Download the latest AppImage from Get the App, then open that new file.", install: null, err: "",
    disabled: false,
  });
});

test("a check reply after the window was hidden is not drawn", async () => {
  const page = loadPage();
  page.window.__tqMainWindowBackground();
  await answer(page, "checkUpdate", { ok: true, update: AVAILABLE });
  assert.equal(view(page).banner, null);
  assert.equal(view(page).state, "Checking for updates…");
  assert.equal(view(page).disabled, false);
});

test("install: before any check runs a check instead", async () => {
  const page = loadPage();
  await answer(page, "checkUpdate", { ok: false });
  page.clearSent();
  $(page, "updateBannerInstall").click();
  assert.deepEqual(page.cmds(), ["checkUpdate"]);
});

test("install flow: preparing, installing, polling 750 ms then 1 s, failure", async () => {
  const page = loadPage();
  await answer(page, "checkUpdate", { ok: true, update: AVAILABLE });
  $(page, "updateInstall").click();
  const install = last(page, "installUpdate");
  assert.equal(install.expectedBuild, 202700000000);
  assert.deepEqual(view(page).banner, ["INSTALLING UPDATE", "Preparing Kelvo",
                                       "Downloading and verifying the update. Keep Kelvo open."]);
  assert.equal(view(page).install, "Preparing Update…");
  assert.equal(view(page).state, "Downloading and verifying the update. Kelvo will close and reopen.");
  assert.equal(view(page).disabled, true);
  // A second press and a check while installing do nothing.
  page.clearSent();
  $(page, "updateBannerInstall").click();
  page.window.__tqOpenUpdates();
  assert.deepEqual(page.cmds(), []);
  assert.equal($(page, "updateBannerInstall").closest("body").querySelector('#tabs button.active').dataset.tab, "settings");

  page.reply({ id: install.id, ok: true, started: true });
  await settle();
  await settle();
  assert.equal(view(page).install, "Installing…");
  await page.advance(749);
  assert.equal(last(page, "updateInstallStatus"), undefined);
  await page.advance(1);
  await answer(page, "updateInstallStatus", { ok: true, status: { installing: true, error: "" } });
  page.clearSent();
  await page.advance(999);
  assert.deepEqual(page.cmds(), []);
  await page.advance(1);
  await answer(page, "updateInstallStatus", { ok: true, status: { installing: false, error: "the download does not match" } });
  assert.deepEqual(view(page), {
    banner: ["UPDATE NEEDS ATTENTION", "The update did not install", "the download does not match"],
    state: "The update did not install.", notes: AVAILABLE.notes, install: "Update and Restart",
    err: "the download does not match", disabled: false,
  });
  // The release stays remembered: another install starts at once.
  page.clearSent();
  $(page, "updateInstall").click();
  assert.deepEqual(page.cmds(), ["installUpdate"]);
});

test("install failures: refused start, status without installing", async () => {
  const page = loadPage();
  await answer(page, "checkUpdate", { ok: true, update: AVAILABLE });
  $(page, "updateInstall").click();
  await answer(page, "installUpdate", { ok: false, error: "cancel Quick Support safely before updating Kelvo" });
  assert.equal(view(page).err, "cancel Quick Support safely before updating Kelvo");
  $(page, "updateInstall").click();
  await answer(page, "installUpdate", { ok: true });
  assert.equal(view(page).err, "Couldn’t start the update.");
  $(page, "updateInstall").click();
  await answer(page, "installUpdate", { ok: true, started: true });
  await page.advance(750);
  await answer(page, "updateInstallStatus", { ok: true, status: {} });
  assert.equal(view(page).err, "The update stopped before the installer could start.");
  $(page, "updateInstall").click();
  await answer(page, "installUpdate", { ok: true, started: true });
  await page.advance(750);
  await answer(page, "updateInstallStatus", { ok: false });
  assert.equal(view(page).err, "Couldn’t confirm the update status.");
});

test("__tqOpenUpdates switches to Settings and runs a manual check", async () => {
  const page = loadPage();
  await answer(page, "checkUpdate", { ok: false });
  page.clearSent();
  page.window.__tqOpenUpdates();
  assert.equal(page.window.document.querySelector("#tabs button.active").dataset.tab, "settings");
  assert.equal(page.window.document.querySelector('section[data-panel="settings"]').hidden, false);
  assert.deepEqual(page.cmds(), ["checkUpdate"]);
  await answer(page, "checkUpdate", { ok: false, error: "boom" });
  assert.equal(view(page).err, "boom");
});
