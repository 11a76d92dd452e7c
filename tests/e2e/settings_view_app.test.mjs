// The Settings view on the real program: settings chosen with the page's controls are the ones the
// program shows after it stopped and started again, the window's decorations follow the choice
// (read from the live window with xprop), and the block list unblocks with or without the
// queued network block.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, test } from "node:test";
import { isDeepStrictEqual, promisify } from "node:util";

import { startInstance, until } from "./instances.mjs";

const run = promisify(execFile);
const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

async function corvantaWindow() {
  const { stdout } = await run("xwininfo", ["-root", "-children"]);
  const ids = [...stdout.matchAll(/^\s+(0x[0-9a-f]+) "Corvanta": /gm)].map((m) => m[1]);
  assert.equal(ids.length, 1);
  return ids[0];
}

async function undecorated() {
  const { stdout } = await run("xprop", ["-id", await corvantaWindow(), "_MOTIF_WM_HINTS"]);
  return /= 0x2, 0x0, 0x0\b/.test(stdout);
}

// In-page helpers: open a settings section, answer the open dialog by a button's text.
const HELPERS = `
  window.__section = (id) => { switchView("settings"); document.querySelector('.settings-nav-item[data-panel="' + id + '"]').click(); };
  window.__answer = (text) => {
    const dialog = [...document.querySelectorAll(".cv-dialog.open")].pop();
    if (!dialog) return false;
    const button = [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim() === text || (b.querySelector(".cv-dialog-choice-label") || {}).textContent === text);
    if (!button) return false;
    button.click();
    return true;
  };`;

async function openSettings(corvanta) {
  await corvanta.session.execute(HELPERS);
  await corvanta.session.execute(`switchView("settings");`);
}

// Answers the next dialog once it is open.
async function answer(corvanta, text) {
  await until(`the dialog button ${text}`, () => corvanta.session.execute(`return __answer(arguments[0]);`, [text]), 20000);
}

test("settings chosen in the page are the program's after a restart, and the title bar follows", async () => {
  const corvanta = await startInstance();
  cleanups.push(() => corvanta.stop());
  await corvanta.setUp("Ana");
  await openSettings(corvanta);
  let page = corvanta.session;
  const shown = `return {
    notifications: document.getElementById("settings-notifications-toggle").checked,
    usage: document.getElementById("settings-announce-usage-toggle").checked,
    announce: document.getElementById("settings-announce-btn").textContent,
    developer: document.querySelector('input[name="settings-developer-mode"]:checked').value,
    decorations: document.querySelector('input[name="settings-window-decorations"]:checked').value,
    decorationsRow: !document.getElementById("settings-decorations-row").hidden,
  };`;
  const notifying = (await corvanta.invoke("api_notification_settings")).enabled;
  const initial = { notifications: notifying, usage: true, announce: "30 min", developer: "off", decorations: "auto", decorationsRow: true };
  await until("the stored settings shown", async () => isDeepStrictEqual(await page.execute(shown), initial));
  assert.equal(await undecorated(), false);

  await page.execute(`__section("panel-settings-general");`);
  await page.click("#settings-notifications-toggle");
  await page.execute(`__section("panel-settings-privacy");`);
  await page.click("#settings-announce-usage-toggle");
  await page.execute(`__section("panel-settings-network");`);
  await page.click("#settings-announce-btn");
  await answer(corvanta, "Custom\u2026");
  await until("the custom prompt", () => page.execute(`const input = document.querySelector(".cv-dialog.open .cv-dialog-input"); if (!input) return false; input.value = "2"; return true;`), 20000);
  await answer(corvanta, "Set");
  await page.execute(`__section("panel-settings-system");`);
  // The sections' list and the System section side by side: the version once on screen.
  assert.deepEqual(await page.execute(`return [...document.querySelectorAll(".settings-version")].filter((l) => l.getClientRects().length > 0).map((l) => l.querySelector(".settings-version-text")?.textContent);`),
    ["Corvanta v.1.0.25"]);
  await page.click('input[name="settings-developer-mode"][value="on"]');
  await page.click('input[name="settings-window-decorations"][value="off"]');
  await until("the undecorated window", undecorated);

  const stored = {
    announce_corvanta_usage: false,
    auto_announce_interval: 7200,
    developer_mode: true,
    hardware_session_timeout: 0,
    peers_sort: "last_seen",
    window_decorations: "off",
  };
  await until("the settings stored", async () => isDeepStrictEqual(await corvanta.invoke("api_app_settings"), stored));
  assert.deepEqual(await corvanta.invoke("api_notification_settings"), { enabled: !notifying, ios_stubbed: false });

  await corvanta.restart();
  await corvanta.waitForStage("ready");
  await openSettings(corvanta);
  page = corvanta.session;
  const expected = { notifications: !notifying, usage: false, announce: "2h", developer: "on", decorations: "off", decorationsRow: true };
  await until("the settings shown after the restart", async () => isDeepStrictEqual(await page.execute(shown), expected));
  assert.equal(await page.execute(`return corvantaDeveloperModeEnabled();`), true);
  await until("the window undecorated after the restart", undecorated);
});

test("block list: newest first, and unblocking keeps or lifts the queued network block as the box says", async () => {
  const corvanta = await startInstance();
  cleanups.push(() => corvanta.stop());
  await corvanta.setUp("Ana");
  const kept = "a1".repeat(16);
  const lifted = "b2".repeat(16);
  const plain = "c3".repeat(16);
  for (const [hash, escalate] of [[kept, true], [plain, false], [lifted, true]]) {
    const blocked = await corvanta.invoke("block_contact", { args: { hash, escalate_to_blackhole: escalate } });
    assert.equal(blocked.blackhole_pending, escalate, hash);
  }
  const listed = await corvanta.invoke("api_blocked_contacts");
  assert.deepEqual(new Set(listed.map((e) => e.hash)), new Set([kept, lifted, plain]));
  for (let i = 1; i < listed.length; i++) assert.ok(listed[i - 1].blocked_at >= listed[i].blocked_at, "newest first");

  await openSettings(corvanta);
  const page = corvanta.session;
  await page.execute(`__section("panel-settings-general");`);
  await page.click("#settings-blocklist-btn");
  const rows = `return [...document.querySelectorAll(".blocklist-row")].map((r) => [r.dataset.hash, !!r.querySelector(".blocklist-pending")]);`;
  await until("the block list", async () => (await page.execute(rows)).length === 3);
  assert.deepEqual(await page.execute(rows), listed.map((e) => [e.hash, e.is_blackhole_pending]));

  // Pending, box unchecked: the queued block stays.
  await page.click(`.blocklist-row[data-hash="${kept}"]`);
  await until("the unblock question", () => page.execute(`const box = document.querySelector(".cv-dialog.open .cv-dialog-checkbox"); if (!box) return false; box.checked = false; return true;`), 20000);
  await answer(corvanta, "Unblock");
  // Pending, box left checked: the queued block goes too.
  await until("the row gone", async () => (await page.execute(rows)).length === 2);
  await page.click(`.blocklist-row[data-hash="${lifted}"]`);
  await answer(corvanta, "Unblock");
  await until("both unblocked", async () => (await corvanta.invoke("api_blocked_contacts")).length === 1);
  assert.deepEqual(await page.execute(rows), [[plain, false]]);

  // Blocking again without the network block shows which queued block is still there.
  for (const hash of [kept, lifted]) await corvanta.invoke("block_contact", { args: { hash } });
  const again = Object.fromEntries((await corvanta.invoke("api_blocked_contacts")).map((e) => [e.hash, e.is_blackhole_pending]));
  assert.deepEqual(again, { [kept]: true, [lifted]: false, [plain]: false });
});

test("factory reset from the System section: two confirmations, then the page comes back to the setup screen", async () => {
  const corvanta = await startInstance();
  cleanups.push(() => corvanta.stop());
  await corvanta.setUp("Ana");
  await openSettings(corvanta);
  const page = corvanta.session;
  await page.execute(`__section("panel-settings-system"); window.__beforeReset = true;`);
  await page.execute(`document.querySelectorAll("#panel-settings-system .settings-reset-header")[2].click();`);
  await page.click("#settings-factory-reset-btn");
  await answer(corvanta, "Delete Everything");
  // The second question still guards the reset.
  assert.equal((await corvanta.invoke("api_list_identities")).length, 1);
  await answer(corvanta, "Confirm Factory Reset");
  await until("the setup screen after the reload", () =>
    page.execute(`return window.__beforeReset === undefined && document.documentElement.dataset.loaded === "true" &&
      document.getElementById("view-setup").classList.contains("active") && document.body.classList.contains("setup-active");`));
  assert.deepEqual(await corvanta.invoke("api_setup_status"), { needs_setup: true });
  assert.deepEqual(await corvanta.invoke("api_list_identities"), []);
});
