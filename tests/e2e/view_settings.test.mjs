// The Settings view, the Offline Inbox panel and the activity feed in WebKitWebDriver's default
// browser, on the staged page with the stub bridge: scripted answers of the settings, Offline
// Inbox, block list, reset and network log commands, scripted events, and what the page shows
// and calls. Time in the page is the manual clock.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { HOSTILE_STRINGS } from "./fixtures/hostile_strings.mjs";
import { MANUAL_CLOCK } from "./page_clock.mjs";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

let server;
let driver;
let session;

async function resize(width, height = 800) {
  await session.command("POST", "/window/rect", { width, height });
  await session.waitFor(`a window ${width} px wide`, "return window.innerWidth <= arguments[0] && window.innerWidth > arguments[0] - 40;", [width]);
}

before(async () => {
  server = await startPageServer();
  driver = await startDriver();
  session = await driver.newSession({});
  await resize(1200);
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await server?.close();
});

const NODE = "0123456789abcdef0123456789abcdef";
const SETTINGS = {
  auto_announce_interval: 1800,
  announce_corvanta_usage: true,
  peers_sort: "name",
  hardware_session_timeout: 0,
  developer_mode: false,
  window_decorations: "auto",
};
const BASE_ANSWERS = {
  api_setup_status: { needs_setup: false },
  api_app_settings: SETTINGS,
  api_notification_settings: { enabled: true, ios_stubbed: false },
  api_list_identities: [],
  api_version: { name: "Corvanta", version: "1.0.25" },
  api_blocked_contacts: [],
  api_propagation: { mode: "auto", favor_static: true },
  api_propagation_nodes: [],
  api_network_blackhole: { entries: [] },
  enable_network_log: { enabled: false },
  set_network_log_level: { level: "standard" },
  api_hub_interfaces: { transport: { mode: "off" } },
};

const STAND_INS = {
  loadConversations: null,
  showHwUnlock: null,
  renderStandaloneContactList: null,
  renderNetworkContactList: null,
  refreshConfigInterfaces: null,
};

// `pageAnswers`: command → the source of a function answer, set once the page has loaded.
async function open({ answers = {}, pageAnswers = {}, storage = {}, globals = {}, hash = "#settings" } = {}) {
  const query = { answers: { ...BASE_ANSWERS, ...answers }, stand_ins: STAND_INS, globals };
  const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, JSON.stringify(value)]));
  await session.navigate(`${server.url}?blank=1`);
  await session.execute("localStorage.clear(); for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);", [storage]);
  await session.navigate(`${server.url}?${search}&n=${Math.random()}${hash}`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup');");
  await session.execute(MANUAL_CLOCK);
  for (const [name, source] of Object.entries(pageAnswers)) await session.execute(`__stub.answers[arguments[0]] = (${source});`, [name]);
  await session.execute(`window.__marker = true;
    window.__toasts = () => [...document.querySelectorAll("#toast-container .toast")].map((t) => t.querySelector(".toast-message").textContent);
    window.__called = (name) => __stub.calls.filter((c) => c.name === name).map((c) => c.args);
    window.__settle = async (ms = 0) => {
      const step = Math.floor(ms / 6);
      for (let i = 0; i < 6; i++) { await new Promise((r) => setTimeout(r, 0)); __clock.advance(i < 5 ? step : ms - 5 * step); }
      await new Promise((r) => setTimeout(r, 0));
    };
    window.__dialog = () => [...document.querySelectorAll(".cv-dialog")].filter((d) => d.classList.contains("open")).pop();
    // Answers the open dialog with the button or choice of that text.
    window.__answer = async (text) => {
      const dialog = __dialog();
      if (!dialog) throw new Error("no dialog for " + text);
      const button = [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim() === text || (b.querySelector(".cv-dialog-choice-label") || {}).textContent === text);
      if (!button) throw new Error("no button " + text + " in " + dialog.textContent);
      button.click();
      await __settle(400);
    };
    window.__section = (id) => { document.querySelector('.settings-nav-item[data-panel="' + id + '"]').click(); };`);
  await settle();
}

const run = (script, args = []) => session.execute(script, args);
const settle = (ms = 0) => run(`await __settle(${ms});`);

// ---- Settings controls ----

test("each setting goes out through its command, and a different value in its event wins", async () => {
  await open({
    answers: {
      api_list_identities: [{ hash: "a".repeat(32), is_hardware: true }],
      set_desktop_notifications: { enabled: false },
      set_announce_corvanta_usage: { enabled: false },
      set_auto_announce: { interval: 3600 },
      set_hardware_lock_timeout: { hardware_session_timeout: 300 },
      set_developer_mode: { developer_mode: true },
      set_window_decorations: { mode: "off" },
    },
    globals: { __CORVANTA_DESKTOP__: true },
  });
  const state = `return {
    notifications: document.getElementById("settings-notifications-toggle").checked,
    usage: document.getElementById("settings-announce-usage-toggle").checked,
    announce: document.getElementById("settings-announce-btn").textContent,
    lock: document.getElementById("settings-autolock-btn").textContent,
    lockShown: !document.getElementById("settings-autolock-row").hidden,
    developer: document.querySelector('input[name="settings-developer-mode"]:checked').value,
    decorations: document.querySelector('input[name="settings-window-decorations"]:checked').value,
    decorationsShown: !document.getElementById("settings-decorations-row").hidden,
    theme: localStorage.getItem("cv-theme"),
    themeMark: document.querySelector("#settings-theme-toggle .theme-btn.active").dataset.themeChoice,
  };`;
  assert.deepEqual(await run(state), {
    notifications: true, usage: true, announce: "30 min", lock: "Off", lockShown: true, developer: "off", decorations: "auto",
    decorationsShown: true, theme: null, themeMark: "auto",
  });

  // Theme lives in the page alone.
  await run(`__section("panel-settings-general"); document.querySelector('.theme-btn[data-theme-choice="dark"]').click();`);
  assert.deepEqual(await run(`return [localStorage.getItem("cv-theme"), document.documentElement.dataset.theme, document.querySelector("#settings-theme-toggle .theme-btn.active").dataset.themeChoice];`), ["dark", "dark", "dark"]);

  await run(`document.getElementById("settings-notifications-toggle").click();`);
  await settle();
  await run(`document.getElementById("settings-announce-usage-toggle").click();`);
  await settle();
  await run(`__section("panel-settings-network"); document.getElementById("settings-announce-btn").click();`);
  await settle();
  await run(`await __answer("1 hour");`);
  await run(`__section("panel-settings-identity"); document.getElementById("settings-autolock-btn").click();`);
  await settle();
  await run(`await __answer("5 minutes");`);
  await run(`__section("panel-settings-system"); document.querySelector('input[name="settings-developer-mode"][value="on"]').click();`);
  await run(`document.querySelector('input[name="settings-window-decorations"][value="off"]').click();`);
  await settle();
  assert.deepEqual(await run(`return ["set_desktop_notifications", "set_announce_corvanta_usage", "set_auto_announce", "set_hardware_lock_timeout", "set_developer_mode", "set_window_decorations"].map((n) => [n, __called(n)]);`), [
    ["set_desktop_notifications", [{ enabled: false }]],
    ["set_announce_corvanta_usage", [{ enabled: false }]],
    ["set_auto_announce", [{ interval: 3600 }]],
    ["set_hardware_lock_timeout", [{ seconds: 300 }]],
    ["set_developer_mode", [{ enabled: true }]],
    ["set_window_decorations", [{ mode: "off" }]],
  ]);
  assert.deepEqual(await run(state), {
    notifications: false, usage: false, announce: "1 hr", lock: "5 min", lockShown: true, developer: "on", decorations: "off",
    decorationsShown: true, theme: "dark", themeMark: "dark",
  });
  assert.equal(await run(`return [localStorage.getItem("corvanta-developer-mode-enabled"), corvantaDeveloperModeEnabled()].join();`), "true,true");

  // The backend's values win over what was chosen.
  await run(`
    window.__devEvents = [];
    addEventListener("corvanta-developer-mode-changed", (e) => __devEvents.push(e.detail.enabled));
    __stub.emit("desktop_notifications_updated", { enabled: true });
    __stub.emit("auto_announce_updated", { interval: 7200 });
    __stub.emit("app_settings_updated", { announce_corvanta_usage: true, hardware_session_timeout: 7200, developer_mode: false, window_decorations: "on" });`);
  assert.deepEqual(await run(state), {
    notifications: true, usage: true, announce: "2h", lock: "2 hours", lockShown: true, developer: "off", decorations: "on",
    decorationsShown: true, theme: "dark", themeMark: "dark",
  });
  assert.deepEqual(await run(`return [__devEvents, localStorage.getItem("corvanta-developer-mode-enabled"), cvNotify.isEnabled()];`), [[false], "false", true]);
  // Adopting the backend's values sends nothing back.
  assert.deepEqual(await run(`return [__called("set_developer_mode").length, __called("set_window_decorations").length];`), [1, 1]);

  // Payloads of the wrong shape leave the controls as they are; an unknown decoration is "auto".
  await run(`
    __stub.emit("app_settings_updated", { auto_announce_interval: "900", hardware_session_timeout: "60", developer_mode: "true", announce_corvanta_usage: 0, window_decorations: "sideways" });
    __stub.emit("app_settings_updated", null);
    __stub.emit("auto_announce_updated", { interval: -5 });`);
  assert.deepEqual(await run(state), {
    notifications: true, usage: true, announce: "Never", lock: "2 hours", lockShown: true, developer: "off", decorations: "auto",
    decorationsShown: true, theme: "dark", themeMark: "dark",
  });
  assert.deepEqual(await run("return __stub.errors;"), []);
});

test("a refused write: the privacy switch rolls back, the announce badge keeps the choice; both toast the backend's text", async () => {
  await open({
    answers: {
      set_announce_corvanta_usage: { reject: { code: "database_unavailable", message: "Failed to save privacy setting: disk full" } },
      set_auto_announce: { reject: "Database busy" },
    },
  });
  await run(`__section("panel-settings-privacy"); document.getElementById("settings-announce-usage-toggle").click();`);
  await settle();
  await run(`__section("panel-settings-network"); document.getElementById("settings-announce-btn").click();`);
  await settle();
  await run(`await __answer("Custom…");`);
  await run(`__dialog().querySelector(".cv-dialog-input").value = "72"; await __answer("Set");`);
  assert.deepEqual(await run(`return [document.getElementById("settings-announce-usage-toggle").checked, document.getElementById("settings-announce-btn").textContent, __called("set_auto_announce"), __toasts()];`), [
    true, "48h", [{ interval: 172800 }], ["Failed to save privacy setting: disk full", "Database busy"],
  ]);
});

test("sections: the stored one, a hidden stored one, and the narrow index with its back button", async () => {
  await open({ storage: { corvanta_settings_section: "panel-settings-network" } });
  const shown = `return {
    selected: [...document.querySelectorAll("#view-settings .settings-panel")].filter((p) => getComputedStyle(p).display !== "none").map((p) => p.id),
    title: document.getElementById("settings-detail-title").textContent,
    nav: getComputedStyle(document.getElementById("settings-nav")).display !== "none",
    back: getComputedStyle(document.getElementById("settings-back-btn")).display !== "none",
    stored: localStorage.getItem("corvanta_settings_section"),
    current: document.querySelector(".settings-nav-item[aria-current=page]").dataset.panel,
  };`;
  assert.deepEqual(await run(shown), {
    selected: ["panel-settings-network"], title: "Network", nav: true, back: false, stored: "panel-settings-network", current: "panel-settings-network",
  });

  // A stored section whose panel is hidden opens the first visible one, and is kept.
  await open({ storage: { corvanta_settings_section: "panel-settings-general" } });
  await run(`document.getElementById("panel-settings-general").hidden = true; switchView("dashboard"); switchView("settings");`);
  await settle();
  assert.deepEqual(await run(shown), {
    selected: ["panel-settings-identity"], title: "Identity", nav: true, back: false, stored: "panel-settings-general", current: "panel-settings-identity",
  });
  assert.equal(await run(`return document.querySelector('.settings-nav-item[data-panel="panel-settings-general"]').hidden;`), true);

  try {
    await resize(700);
    await open({ storage: { corvanta_settings_section: "panel-settings-system" } });
    assert.deepEqual(await run(`return [getComputedStyle(document.getElementById("settings-nav")).display !== "none", getComputedStyle(document.getElementById("settings-detail")).display];`), [true, "none"]);
    await run(`__section("panel-settings-privacy");`);
    const detail = await run(shown);
    assert.deepEqual(detail, {
      selected: ["panel-settings-privacy"], title: "Privacy", nav: false, back: true, stored: "panel-settings-privacy", current: "panel-settings-privacy",
    });
    assert.deepEqual(await run(`const b = document.getElementById("settings-back-btn"); return [b.textContent, b.getAttribute("aria-label"), document.getElementById("panel-settings-privacy").hasAttribute("aria-hidden")];`),
      ["Settings", "Back to settings sections", false]);
    await session.click("#settings-back-btn");
    assert.deepEqual(await run(`return [getComputedStyle(document.getElementById("settings-nav")).display !== "none", getComputedStyle(document.getElementById("settings-detail")).display, document.activeElement.dataset.panel];`),
      [true, "none", "panel-settings-privacy"]);
  } finally {
    await resize(1200);
  }
});

// ---- Block list ----

test("block list: rows as text, search, and unblocking with and without the network block", async () => {
  const hostile = HOSTILE_STRINGS.slice(0, 12);
  const blocked = [
    { hash: "b1".repeat(16), display_name: "Pending Pat", blocked_at: 1767200000, is_network_blocked: false, is_blackhole_pending: true },
    { hash: "b2".repeat(16), display_name: "Net Nel", blocked_at: 1767100000, is_network_blocked: true, is_blackhole_pending: false },
    { hash: "b3".repeat(16), display_name: "", blocked_at: 1767000000, is_network_blocked: false, is_blackhole_pending: false },
    ...hostile.map((h, i) => ({ hash: (i + 10).toString(16).padStart(2, "0").repeat(16), display_name: h.text, blocked_at: 1766000000 - i })),
  ];
  await open({ answers: { api_blocked_contacts: blocked, unblock_contact: { hash: "x" } } });
  await run(`document.getElementById("settings-blocklist-btn").click();`);
  await settle();
  const rows = `return [...document.querySelectorAll(".blocklist-row")].map((r) => r.querySelector(".blocklist-name").textContent);`;
  const names = await run(rows);
  assert.deepEqual(names.slice(0, 3), ["Pending Patpending", "Net Nel\u26E8", "b3b3b3b3\u2026b3b3"]);
  assert.deepEqual(names.slice(3), hostile.map((h) => h.text.trim()));
  assert.equal(await run("return window.__hostile;"), null);

  await run(`const s = document.querySelector(".blocklist-search"); s.value = " NEL "; s.dispatchEvent(new Event("input"));`);
  assert.deepEqual(await run(rows), ["Net Nel\u26E8"]);
  await run(`const s = document.querySelector(".blocklist-search"); s.value = "zzzz"; s.dispatchEvent(new Event("input"));`);
  assert.equal(await run(`return document.querySelector(".blocklist-list").textContent;`), "No matches");
  await run(`const s = document.querySelector(".blocklist-search"); s.value = ""; s.dispatchEvent(new Event("input"));`);

  // The pending entry, box unchecked: the queued network block stays.
  await run(`document.querySelector(".blocklist-row").click();`);
  await settle();
  assert.match(await run(`return __dialog().textContent;`), /Removes the queued network-layer block/);
  await run(`__dialog().querySelector(".cv-dialog-checkbox").checked = false; await __answer("Unblock");`);
  // The network-blocked entry, box left checked.
  await run(`document.querySelector(".blocklist-row").click();`);
  await settle();
  await run(`await __answer("Unblock");`);
  // A plain entry: a plain confirmation.
  await run(`document.querySelector(".blocklist-row").click();`);
  await settle();
  assert.equal(await run(`return !!__dialog().querySelector(".cv-dialog-checkbox");`), false);
  await run(`await __answer("Unblock");`);
  assert.deepEqual(await run(`return __called("unblock_contact");`), [
    { args: { hash: "b1".repeat(16), also_remove_blackhole: false } },
    { args: { hash: "b2".repeat(16), also_remove_blackhole: true } },
    { args: { hash: "b3".repeat(16) } },
  ]);
  assert.equal((await run(rows)).length, hostile.length);

  // While open, a blackhole update reads the list again; Escape closes it and ends that.
  const reads = await run(`return __called("api_blocked_contacts").length;`);
  await run(`__stub.emit("blackhole_update", {});`);
  await settle();
  assert.equal(await run(`return __called("api_blocked_contacts").length;`), reads + 1);
  await run(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));`);
  await run(`__stub.emit("blackhole_update", {});`);
  await settle();
  assert.deepEqual(await run(`return [!!document.getElementById("blocklist-overlay"), __called("api_blocked_contacts").length];`), [false, reads + 1]);
});

// ---- Resets ----

test("resets: each clear only after its confirmation, factory reset after two, then a reload", async () => {
  const clears = ["api_clear_paths", "api_clear_announces", "api_clear_messages", "api_clear_contacts", "api_reset_database"];
  await open({ answers: { ...Object.fromEntries(clears.map((c) => [c, { ok: true }])), api_clear_contacts: { reject: "locked" }, api_factory_reset: { ok: true } } });
  await run(`__section("panel-settings-system");`);
  const expanded = `return [...document.querySelectorAll(".settings-reset-header")].map((h) => h.getAttribute("aria-expanded") + ":" + h.nextElementSibling.hidden);`;
  assert.deepEqual(await run(expanded), ["false:true", "false:true", "false:true"]);
  await run(`const [cache, data] = document.querySelectorAll(".settings-reset-header"); cache.click(); data.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));`);
  assert.deepEqual(await run(expanded), ["true:false", "true:false", "false:true"]);

  for (const [reset, expected] of [["paths", "Path table cleared."], ["announces", "Announce history cleared."], ["messages", "All messages deleted."],
    ["contacts", "Failed to delete contacts."], ["database", "All messages and contacts cleared."]]) {
    await run(`document.querySelector('[data-reset="${reset}"]').click();`);
    await settle();
    await run(`await __answer("Cancel");`);
    assert.equal(await run(`return __stub.calls.filter((c) => c.name.startsWith("api_clear") || c.name === "api_reset_database").length;`), clears.indexOf(`api_clear_${reset}`) >= 0 ? clears.indexOf(`api_clear_${reset}`) : 4);
    await run(`document.querySelector('[data-reset="${reset}"]').click();`);
    await settle();
    await run(`await __answer("Clear");`);
    assert.ok((await run("return __toasts();")).includes(expected), reset);
  }
  assert.deepEqual(await run(`return __stub.calls.filter((c) => c.name.startsWith("api_clear") || c.name === "api_reset_database").map((c) => c.name);`), clears);

  // Leaving and entering again collapses every subsection.
  await run(`switchView("dashboard"); switchView("settings");`);
  assert.deepEqual(await run(expanded), ["false:true", "false:true", "false:true"]);

  await run(`document.querySelectorAll(".settings-reset-header")[2].click(); document.getElementById("settings-factory-reset-btn").click();`);
  await settle();
  await run(`await __answer("Delete Everything");`);
  assert.equal(await run(`return document.getElementById("settings-factory-reset-btn").disabled;`), true);
  await run(`await __answer("Cancel");`);
  assert.deepEqual(await run(`return [__called("api_factory_reset").length, document.getElementById("settings-factory-reset-btn").disabled];`), [0, false]);

  await run(`localStorage.setItem("corvanta_first_run", "done"); document.getElementById("settings-factory-reset-btn").click();`);
  await settle();
  await run(`await __answer("Delete Everything");`);
  assert.match(await run(`return __dialog().textContent;`), /Are you absolutely sure\?/);
  await run(`await __answer("Confirm Factory Reset");`);
  assert.deepEqual(await run(`return [__called("api_factory_reset").length, localStorage.getItem("corvanta_first_run"), window.__marker];`), [1, null, true]);
  await run(`__clock.advance(1000);`);
  assert.equal(await run(`return window.__marker;`), true);
  await run(`__clock.advance(500);`);
  await session.waitFor("the reload", "return window.__marker === undefined && document.documentElement.dataset.loaded === 'true';");
});

// ---- Offline Inbox ----

test("Offline Inbox: the node hash check, the node list, stamps and the hardware identity", async () => {
  const nodes = Array.from({ length: 45 }, (_, i) => ({
    hash: i.toString(16).padStart(32, "0"),
    display_name: i === 2 ? HOSTILE_STRINGS[0].text : i === 3 ? HOSTILE_STRINGS[6].text : `Node ${i}`,
    ...(i === 0 ? { static_status: "probing" } : i === 1 ? {} : { hops: i === 4 ? 1 : 2 + (i % 3) }),
    static: i === 5,
  }));
  await open({
    answers: {
      api_propagation: { mode: "manual", propagation_node: null, required_stamp_cost: 0, enforce_stamps: false, pn_parse_failures: 1 },
      api_propagation_nodes: nodes,
      set_propagation_node: { ok: true },
      set_propagation_mode: { ok: true },
      set_stamp_settings: { ok: true },
    },
    storage: { corvanta_settings_section: "panel-settings-offline-inbox" },
  });
  const rows = `return [...document.querySelectorAll("#settings-propagation-status .relay-node-row")].map((r) => [r.querySelector(".relay-node-name").textContent, r.querySelector(".relay-node-hops").textContent]);`;
  const shown = await run(rows);
  assert.equal(shown.length, 30);
  assert.deepEqual(shown[0], ["Node 4", "1 hop"]);
  assert.ok(shown.some(([name]) => name === HOSTILE_STRINGS[0].text));
  assert.ok(shown.some(([name]) => name === "\u2605Node 5"));
  assert.equal(await run(`return document.querySelector(".relay-list-footnote").innerText;`),
    "Showing 30 of 45 inbox nodes. Lower-ranked nodes are still tracked.\n1 announce ignored this session (unparseable PN format).");
  assert.equal(await run("return window.__hostile;"), null);

  for (const bad of [NODE.slice(1), NODE + "a", NODE.slice(1) + "g"]) {
    await run(`document.getElementById("prop-node-input").value = arguments[0]; document.getElementById("prop-set-btn").click();`, [bad]);
    await settle();
    assert.deepEqual(await run(`return [__toasts(), __called("set_propagation_node").length];`), [["Enter a valid Offline Inbox node hash (32 hex chars)"], 0], bad);
    await run(`document.querySelectorAll("#toast-container .toast").forEach((t) => t.remove()); __clock.advance(5000);`);
  }
  await run(`document.getElementById("prop-node-input").value = "  ${NODE.toUpperCase()} "; document.getElementById("prop-set-btn").click();`);
  await settle();
  assert.deepEqual(await run(`return __called("set_propagation_node");`), [{ hash: NODE.toUpperCase() }]);

  // Stamps switched on while the required cost is 0 ask for 8.
  await run(`document.querySelector("details.relay-stamps").open = true; document.getElementById("stamp-enforce-toggle").click();`);
  await settle();
  assert.deepEqual(await run(`return __called("set_stamp_settings");`), [{ args: { enforce: true, required_cost: 8 } }]);

  // Hosting: offered to a software identity, not to a hardware one.
  assert.equal(await run(`return !!document.getElementById("prop-host-toggle");`), true);
  await run(`window.activeIdentity = () => ({ hash: "h", is_hardware: true }); renderPropagationStatus();`);
  assert.deepEqual(await run(`return [!!document.getElementById("prop-host-toggle"), document.querySelector(".relay-hosting").textContent.includes("Not available for hardware-key identities")];`), [false, true]);

  // Auto's chosen node in the card: its announced name as text.
  await run(`__stub.emit("propagation_update", { mode: "auto", favor_static: true, auto_active_node: arguments[0], message_count: 2 });`, [nodes[2].hash]);
  assert.deepEqual(await run(`const card = document.querySelector("#settings-propagation-status .relay-card"); return [card.querySelector(".relay-card-name").textContent, card.querySelector(".relay-card-count").textContent, document.getElementById("settings-relay-status").textContent];`),
    ["Using fallback inbox: " + HOSTILE_STRINGS[0].text, "2 messages stored \u00B7 Auto", "Auto selected"]);
  assert.equal(await run("return window.__hostile;"), null);

  // The header badge and dot follow the status events.
  await run(`__stub.emit("propagation_update", { mode: "manual", propagation_node: arguments[0], connected: true, message_count: 1 });`, [NODE]);
  assert.deepEqual(await run(`return [document.getElementById("settings-relay-status").textContent, document.getElementById("settings-relay-status").className, document.getElementById("settings-relay-dot").className, document.querySelector(".relay-card-count").textContent];`),
    ["Ready", "settings-relay-badge connected", "panel-header-dot connected", "1 message stored \u00B7 Manual"]);
});

test("Offline Inbox: a backend refresh for 10 path requests holds the button up to 28000 ms unless an update comes", async () => {
  await open({ answers: { api_propagation: { mode: "manual" } }, storage: { corvanta_settings_section: "panel-settings-offline-inbox" } });
  const button = `const b = document.getElementById("prop-refresh-btn"); return [b.disabled, b.textContent];`;
  assert.deepEqual(await run(button), [false, "Refresh"]);
  await run(`__stub.emit("propagation_refresh_started", { count: 10 });`);
  assert.deepEqual(await run(button), [true, "Requesting 10 path(s)\u2026"]);
  await run(`__clock.advance(27999);`);
  assert.deepEqual(await run(button), [true, "Requesting 10 path(s)\u2026"]);
  await run(`__clock.advance(1);`);
  assert.deepEqual(await run(button), [false, "Refresh"]);

  await run(`__stub.emit("propagation_refresh_started", { count: 10 }); __clock.advance(3000); __stub.emit("propagation_update", { mode: "manual" });`);
  assert.deepEqual(await run(button), [false, "Refresh"]);
});

// ---- Activity feed ----

test("activity: off at start, the 500-entry bound, chips, levels, and off and on again", async () => {
  await open({ storage: { "cv-activity-enabled": "true", "cv-activity-level": "essential" }, hash: "#network" });
  assert.deepEqual(await run(`return [localStorage.getItem("cv-activity-enabled"), __called("enable_network_log"), document.getElementById("activity-gate").hidden, document.getElementById("activity-feed").hidden];`),
    [null, [{ args: { enabled: false, level: "essential" } }], false, true]);
  // Dropped while off.
  await run(`__stub.emit("network_event", { type: "path", message: "early" }); __clock.advance(32);`);
  await run(`document.getElementById("activity-gate-btn").click();`);
  assert.deepEqual(await run(`return [__called("enable_network_log").pop(), document.getElementById("activity-gate").hidden, _activityEntries.length];`),
    [{ args: { enabled: true, level: "essential" } }, true, 0]);

  await run(`for (let i = 0; i < 501; i++) __stub.emit("network_event", { type: i % 2 ? "path" : "announce", message: "m" + i, level: "essential", timestamp: 0 }); __clock.advance(16);`);
  const feed = `return [...document.querySelectorAll("#activity-feed .activity-entry")].map((e) => e.querySelector(".activity-message").textContent);`;
  let messages = await run(feed);
  assert.equal(messages.length, 500);
  assert.equal(messages[0], "m1");
  assert.equal(messages[499], "m500");

  // "Paths" off turns "All" off; back on turns it on again.
  await run(`document.querySelector('.activity-chip[data-filter="path"]').click();`);
  assert.deepEqual(await run(`return [...document.querySelectorAll(".activity-chip.active")].map((c) => c.dataset.filter);`), ["announce", "message", "lxst", "interface", "link", "error"]);
  messages = await run(feed);
  assert.equal(messages.length, 250);
  assert.ok(messages.every((m) => Number(m.slice(1)) % 2 === 0));
  await run(`document.querySelector('.activity-chip[data-filter="path"]').click();`);
  assert.equal(await run(`return document.querySelectorAll(".activity-chip.active").length;`), 8);

  // A detailed entry is kept but hidden at essential, shown at detailed.
  await run(`__stub.emit("network_event", { type: "link", message: "deep", level: "detailed" }); __clock.advance(16);`);
  assert.equal((await run(feed)).includes("deep"), false);
  await run(`document.querySelector('.activity-level-btn[data-level="detailed"]').click();`);
  assert.equal((await run(feed)).includes("deep"), true);
  assert.deepEqual(await run(`return [__called("set_network_log_level"), localStorage.getItem("cv-activity-level")];`), [[{ level: "detailed" }], "detailed"]);

  // Off and on again starts empty.
  await run(`document.getElementById("activity-enabled-toggle").click(); document.getElementById("activity-gate-btn").click(); __clock.advance(16);`);
  assert.equal(await run(`return document.getElementById("activity-feed").textContent;`), "Listening for network events...");
});

test("activity: hostile entries are text, and 10,000 events in a second keep 500 entries and one draw a frame", async () => {
  await open({ hash: "#network" });
  await run(`document.getElementById("activity-gate-btn").click();`);
  await run(`for (const h of arguments[0]) __stub.emit("network_event", { type: "announce", message: h, details: h }); __clock.advance(16);`, [HOSTILE_STRINGS.map((h) => h.text)]);
  assert.deepEqual(await run(`return [...document.querySelectorAll("#activity-feed .activity-message")].map((e) => e.textContent);`), HOSTILE_STRINGS.map((h) => h.text));
  assert.deepEqual(await run(`return [...document.querySelectorAll("#activity-feed .activity-detail")].map((e) => e.textContent);`), HOSTILE_STRINGS.map((h) => h.text));
  assert.equal(await run("return window.__hostile;"), null);

  const outcome = await run(`
    const feed = document.getElementById("activity-feed");
    let draws = 0;
    const frame = CV.clock.frame;
    CV.clock.frame = (fn) => { draws++; return frame(fn); };
    const started = performance.now();
    for (let i = 0; i < 10000; i++) {
      __stub.emit("network_event", { type: "interface", message: "e" + i, timestamp: Date.now() });
      if (i % 100 === 99) __clock.advance(10);
    }
    __clock.advance(16);
    await new Promise((r) => setTimeout(r, 0));
    CV.clock.frame = frame;
    return { ms: performance.now() - started, entries: _activityEntries.length, rows: feed.querySelectorAll(".activity-entry").length, draws,
      last: feed.lastElementChild.querySelector(".activity-message").textContent };`);
  assert.equal(outcome.entries, 500);
  assert.equal(outcome.rows, 500);
  assert.equal(outcome.last, "e9999");
  // At most one draw asked per frame of the manual clock: 1,016 ms in frames of 16 ms.
  assert.ok(outcome.draws >= 1 && outcome.draws <= 64, `draws ${outcome.draws}`);
  // Generous: a loaded two-core machine under a sanitized driver.
  assert.ok(outcome.ms < 20000, `took ${outcome.ms} ms`);
});

test("system drops: labels, the purge button, the summary, and a card hidden for verified manual blocks only", async () => {
  const entries = [
    { hash: "d1".repeat(16), reason: "RateLimit", verified: true, expires_in: 5400 },
    { hash: "d2".repeat(16), reason: "Malformed", verified: true, expires_in: 0 },
    { hash: "d3".repeat(16), reason: "Manual", verified: false },
    { hash: "d4".repeat(16), reason: "Manual", verified: true },
    { hash: HOSTILE_STRINGS[0].text, reason: HOSTILE_STRINGS[6].text, verified: true },
  ];
  await open({ answers: { api_network_blackhole: { entries }, purge_unverified_blackholes: { purged: 1 }, clear_system_blackholes: { ok: true } }, hash: "#network" });
  const card = `return {
    hidden: document.getElementById("system-drops-card").hidden,
    purge: !document.getElementById("system-drops-purge-btn").hidden,
    summary: document.getElementById("system-drops-summary").textContent,
    rows: [...document.querySelectorAll(".system-drops-row")].map((r) => [...r.children].map((c) => c.textContent)),
  };`;
  const shown = await run(card);
  assert.equal(shown.hidden, false);
  assert.equal(shown.purge, true);
  assert.equal(shown.summary, `4 · 1 ${HOSTILE_STRINGS[6].text}, 1 malformed, 1 rate-limited, 1 unverified manual`);
  assert.deepEqual(shown.rows, [
    ["d1".repeat(8) + "\u2026", "rate-limited", "1h"],
    ["d2".repeat(8) + "\u2026", "malformed", "expired"],
    [HOSTILE_STRINGS[0].text.slice(0, 16) + "\u2026", HOSTILE_STRINGS[6].text, "no expiry"],
    ["d3".repeat(8) + "\u2026", "manual", "unverified", "no expiry"],
  ]);
  assert.equal(await run("return window.__hostile;"), null);

  await run(`document.getElementById("system-drops-header").click(); document.getElementById("system-drops-purge-btn").click();`);
  await settle();
  await run(`await __answer("Purge");`);
  await run(`document.getElementById("system-drops-clear-btn").click();`);
  await settle();
  await run(`await __answer("Clear");`);
  assert.deepEqual(await run(`return [__called("purge_unverified_blackholes").length, __called("clear_system_blackholes").length, __toasts()];`), [1, 1, ["Purged 1 unverified entry."]]);

  await run(`__stub.answers.api_network_blackhole = { entries: [{ hash: "d4", reason: "Manual", verified: true }] }; __stub.emit("blackhole_update", {});`);
  await settle();
  assert.equal((await run(card)).hidden, true);
});

// ---- Version and update check ----

test("version line; the update check only with a release host, its answers and its 12 s limit", async () => {
  await open({ storage: { corvanta_settings_section: "panel-settings-system" } });
  const line = `return [...document.querySelectorAll(".settings-version")].map((l) => [l.hidden, l.textContent]);`;
  assert.deepEqual(await run(line), [[false, "Corvanta v.1.0.25"], [false, "Corvanta v.1.0.25"]]);
  assert.equal(await run(`return document.querySelectorAll(".settings-update-btn").length;`), 0);

  await run(`
    CORVANTA_UPDATE_ENDPOINT = "https://releases.example.org/latest.json";
    CORVANTA_RELEASES_PAGE = "https://example.org/releases";
    window.__fetches = [];
    window.__release = null;
    window.fetch = (url, options) => {
      __fetches.push({ url, cache: options.cache, accept: options.headers.Accept });
      if (__release === "hang") return new Promise((_, reject) => options.signal.addEventListener("abort", () => reject(new Error("aborted"))));
      if (__release === "error") return Promise.resolve({ ok: false, status: 500, json: () => Promise.resolve({}) });
      return Promise.resolve({ ok: true, status: 200, json: () => Promise.resolve(__release) });
    };
    renderSettingsVersion();`);
  await settle();
  assert.deepEqual(await run(`return [...document.querySelectorAll(".settings-update-btn")].map((b) => b.textContent);`), ["Check for updates", "Check for updates"]);

  const check = async (release, steps = async () => {}) => {
    await run(`window.__release = arguments[0]; document.querySelectorAll(".settings-update-btn")[1].click();`, [release]);
    await settle();
    assert.match(await run(`return __dialog().textContent;`), /Checking for the latest version requires an internet connection/);
    await run(`await __answer("Yes");`);
    await steps();
    await settle();
    const dialog = await run(`const d = __dialog(); return d ? [d.querySelector(".bottom-sheet-title").textContent, d.querySelector(".cv-dialog-message").textContent] : null;`);
    await run(`await __answer("Close");`);
    return dialog;
  };
  assert.deepEqual(await check({ tag_name: "v1.1.0" }), ["Update available!",
    "You're on version 1.0.25, the latest version is 1.1.0. For privacy reasons, we do not currently auto-update. Please install the latest version for your device manually."]);
  assert.deepEqual(await check({ name: "Corvanta 1.0.25" }), ["Up to date!", "You're on the latest version of Corvanta, no update available."]);
  const failed = ["Update check failed",
    "Could not check for updates. Confirm your internet connection and try again, or visit https://example.org/releases manually."];
  assert.deepEqual(await check("error"), failed);
  assert.deepEqual(await check({ tag_name: "" }), failed);
  assert.deepEqual(await check("hang", async () => {
    assert.deepEqual(await run(`return [...document.querySelectorAll(".settings-update-btn")].map((b) => [b.textContent, b.disabled]);`), [["Checking...", true], ["Checking...", true]]);
    // The request went out as "Yes" was answered, 400 ms ago.
    await run(`__clock.advance(11599);`);
    await run(`await new Promise((r) => setTimeout(r, 0));`);
    assert.equal(await run(`return __dialog().querySelector(".bottom-sheet-title").textContent;`), "Checking for updates");
    await run(`__clock.advance(1);`);
  }), failed);
  assert.deepEqual(await run(`return [__fetches.length, __fetches[0]];`), [5, { url: "https://releases.example.org/latest.json", cache: "no-store", accept: "application/json" }]);
  assert.deepEqual(await run(`return [...document.querySelectorAll(".settings-update-btn")].map((b) => [b.textContent, b.disabled]);`), [["Check for updates", false], ["Check for updates", false]]);

  // "No" asks nothing.
  await run(`document.querySelectorAll(".settings-update-btn")[0].click();`);
  await settle();
  await run(`await __answer("No");`);
  assert.equal(await run(`return __fetches.length;`), 5);
});
