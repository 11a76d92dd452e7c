// The event wiring, the start-up bootstrap, the peers cache and the Peers view in
// WebKitWebDriver's default browser, on the staged page with the stub bridge: each case emits a
// scripted sequence of events and reads what the page did and which commands it called. Time in
// the page is the manual clock; views not built yet are stand-ins that record their calls.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { after, before, test } from "node:test";

import { HOSTILE_STRINGS } from "./fixtures/hostile_strings.mjs";
import { MANUAL_CLOCK } from "./page_clock.mjs";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

const { notSentAnnounceText } = createRequire(import.meta.url)("../../ui/static/js/health.js");
const STATS = JSON.parse(readFileSync(new URL("./fixtures/stats_update.json", import.meta.url), "utf8"));

let server;
let driver;
let session;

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

const READY = { api_setup_status: { needs_setup: false } };

// Every event the page subscribes to, by the script that handles it.
const EVENTS = [
  "stats_update", "node_operation_status", "hub_interfaces_update",
  "ble_peer_status_update", "ble_peer_discovered", "ble_peer_connected", "ble_peer_disconnected", "ble_peer_rssi",
  "ble_peer_identity_resolved", "ble_peer_peripheral_unavailable", "ble_peer_status_changed",
  "ble_rnode_passkey_prompt", "ble_rnode_pairing_finished", "auto_unavailable", "auto_carrier_state", "ble_diag",
  "paths_cleared", "announces_cleared", "peers_updated", "peer_removed", "identity_reset", "system_status",
  "announce_triggered", "contacts_update", "app_settings_updated", "announce_triggered", "alert",
  "lxmf_identity", "identity_switching", "identity_switched",
];
// The message view's own subscriptions (contacts_update a second time).
const MESSAGE_EVENTS = [
  "conversations_update", "unread_total", "conversation_hidden", "conversation_deleted", "lxmf_message", "lxmf_step",
  "lxmf_delivery_progress", "reaction_update", "lxmf_identity", "contacts_update",
  "contact_added", "contact_blocked", "contact_unblocked",
  "voice_call_update", "voice_incoming_call",
];
// The Offline Inbox panel's, the Settings view's and the activity feed's own subscriptions.
const SETTINGS_EVENTS = [
  "propagation_update", "propagation_refresh_started", "propagation_sync_result",
  "app_settings_updated", "auto_announce_updated", "desktop_notifications_updated", "transport_mode_updated", "hub_interfaces_update",
  "contact_blocked", "contact_unblocked", "blackhole_promoted",
  "network_event", "network_log_level_changed", "blackhole_update",
];
// The unlock prompt's own event and the pulled-key notice.
const KEY_EVENTS = ["hardware_locked", "hardware_key_removed", "hardware_key_returned"];
// The Games view's own subscriptions.
const GAMES_EVENTS = ["all_game_sessions", "game_session_deleted", "game_action_result", "game_action_received"];

// View functions of the later views, recorded by the stub.
const STAND_INS = {
  loadIdentities: "api_list_identities",
  loadConversations: "api_lxmf_conversations",
  updateBlockedCount: "api_blocked_contacts",
  showHwUnlock: null,
  renderStandaloneContactList: null,
  renderNetworkContactList: null,
  applyNetworkInterfacePayload: null,
  updateLocalNetworkToggle: null,
  updateBlePeerToggle: null,
  refreshBlePeerStatus: null,
  renderConnectionsFromCache: null,
  clearConnectPublicPending: null,
  refreshConfigInterfaces: null,
  setTransportModeSelectorEnabled: null,
  openConversationWith: null,
};

async function resize(width, height = 800) {
  await session.command("POST", "/window/rect", { width, height });
  await session.waitFor(`a window ${width} px wide`, "return window.innerWidth <= arguments[0] && window.innerWidth > arguments[0] - 40;", [width]);
}

async function open({ answers = {}, standIns = STAND_INS, globals = {}, hash = "#dashboard" } = {}) {
  const query = { answers: { ...READY, ...answers }, stand_ins: standIns, globals };
  const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, JSON.stringify(value)]));
  await session.navigate(`${server.url}?${search}&n=${Math.random()}${hash}`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup');");
  await session.execute(MANUAL_CLOCK);
  await session.execute(`window.__toasts = () => [...document.querySelectorAll("#toast-container .toast")].map((t) => [t.querySelector(".toast-message").textContent, t.className.replace(/\\s*visible/, "")]);
    window.__viewCalls = (name) => __stub.viewCalls.filter((c) => c.name === name).map((c) => c.args);`);
}

const run = (script, args = []) => session.execute(script, args);

test("bootstrap: start-up progress, audio unlock, identities, conversations, blocked count, peers, open conversation", async () => {
  await open({
    answers: {
      api_startup_progress: { stage: "hw_locked", hw_locked: "ab".repeat(16), hw_locked_kind: "hardware" },
      api_list_identities: [], api_lxmf_conversations: [], api_blocked_contacts: [], api_get_peers_snapshot: [], get_conversation: [],
    },
    globals: { lxmfActiveContact: "cd".repeat(16) },
  });
  await session.waitFor("the bootstrap", "return __stub.calls.some((c) => c.name === 'get_conversation');");
  const record = await run(`return { calls: __stub.calls.map((c) => [c.name, c.at, c.args]), audio: __stub.audioContexts, unlock: [...document.querySelectorAll("#hw-unlock-overlay")].map((o) => [o.dataset.hash, o.dataset.kind]), subscribed: __stub.subscribed, errors: __stub.errors };`);
  const order = ["api_startup_progress", "api_list_identities", "api_lxmf_conversations", "api_blocked_contacts", "api_get_peers_snapshot", "get_conversation"];
  // (The dashboard, the first view, reads its recent messages before the bootstrap starts.)
  // (Later calls are not the bootstrap's: the dashboard or the list's retry of an empty answer
  // may read the conversations again once a loaded machine has let time pass.)
  const named = record.calls.filter(([name]) => order.includes(name));
  const start = named.findIndex(([name]) => name === "api_startup_progress");
  const seen = named.slice(start, start + order.length);
  assert.deepEqual(seen.map(([name]) => name), order);
  assert.deepEqual(seen[5][2], { hash: "cd".repeat(16) });
  assert.deepEqual(record.unlock, [["ab".repeat(16), "hardware"]]);
  if (record.audio.length) {
    assert.ok(record.audio[0] >= seen[0][1] && record.audio[0] <= seen[1][1], "audio prepared between start-up progress and identities");
  }
  // Subscriptions: every event of the table once, nothing else.
  assert.deepEqual([...record.subscribed].sort(), [...EVENTS, ...MESSAGE_EVENTS, ...SETTINGS_EVENTS, ...KEY_EVENTS, ...GAMES_EVENTS].sort());
  assert.deepEqual(record.errors, []);

  // Without the later views and with every command failing, the bootstrap costs no error.
  await open({ standIns: {}, answers: {} });
  await session.waitFor("the peers load", "return __stub.calls.some((c) => c.name === 'api_get_peers_snapshot');");
  assert.deepEqual(await run("return __stub.errors;"), []);
  // (The identity scripts, the composer, the network view and its LoRa dialog, the Offline Inbox panel, the Settings
  // view and the activity feed read their own commands at load.)
  const own = ["api_setup_status", "api_set_foreground", "api_identity", "api_list_identities", "api_lxmf_limits", "api_ble_available", "api_ble_peer_status",
    "api_propagation", "api_propagation_nodes", "api_app_settings", "api_notification_settings", "api_version", "api_hub_interfaces",
    "api_network_blackhole", "api_blocked_contacts", "api_rnode_presets"];
  const first = await run("return __stub.calls.map((c) => c.name).filter((n) => n.startsWith('api_') && !arguments[0].includes(n));", [own]);
  assert.deepEqual(first, ["api_lxmf_conversations", "api_startup_progress", "api_lxmf_conversations", "api_get_peers_snapshot"]);
});

test("every event reaches its handler; an event for a view not built costs no error", async () => {
  await open({ answers: { api_get_peers_snapshot: [{ hash: "11".repeat(16), services: ["lxmf.delivery"] }] } });
  await run(`window.__handlerErrors = []; window.__CORVANTA_DIAGNOSTICS__ = true;
    const original = console.error; console.error = (...a) => { if (String(a[0]).includes("handler of")) __handlerErrors.push(String(a[0]) + " " + String(a[1])); original.apply(console, a); };
    window.waitForServerAndReload = (...args) => { __stub.viewCalls.push({ name: "waitForServerAndReload", args }); };
    localStorage.setItem("corvanta_identity_hash", "x"); localStorage.setItem("corvanta_identity_name", "x");
    localStorage.setItem("corvanta_identity_extra", "x"); localStorage.setItem("corvanta_drafts_ab", "x"); localStorage.setItem("cv-theme", "dark");
    window._bleDiag = true;
    window.loadConversations = (...args) => { __stub.viewCalls.push({ name: "loadConversations", args }); };
    window.renderStandaloneContactList = (...args) => { __stub.viewCalls.push({ name: "renderStandaloneContactList", args }); };`);
  await session.waitFor("the cache", "return PeersCache.isInitialized();");
  const rows = [
    { event: "stats_update", payload: STATS, check: "return lastStats === __last && _anyInterfaceOnline === true && __viewCalls('renderStandaloneContactList').length === 1;" },
    { event: "node_operation_status", payload: { operation: "add_tcp", step: "Connected", done: true }, check: "return JSON.stringify(__toasts()).includes('Connected');" },
    { event: "hub_interfaces_update", payload: { auto: [{ enabled: "yes" }] }, check: "return window._autoEnabled === true && _hubInterfacesData.auto.length === 1 && document.getElementById('conn-toggle-local').getAttribute('aria-label') === 'Disable Local Network';" },
    { event: "ble_peer_status_update", payload: { enabled: true }, check: "return window._blePeerEnabled === true && document.getElementById('conn-body-ble').textContent === 'Scanning for peers\u2026';" },
    { event: "ble_peer_discovered", payload: { address: "AA:01", rssi: -70 }, check: "return _blePeers['AA:01'].rssi === -70 && _blePeers['AA:01'].protocol === 'Corvanta' && !_blePeers['AA:01'].connected;" },
    { event: "ble_peer_connected", payload: { address: "AA:01", identity_hash: "id1" }, check: "return _blePeers['AA:01'].connected === true && _blePeersByIdentity.id1.has('AA:01') && _blePeers['AA:01'].rssi === -70;" },
    { event: "ble_peer_rssi", payload: { address: "AA:01", rssi: -40 }, check: "return _blePeers['AA:01'].rssi === -40;" },
    { event: "ble_peer_identity_resolved", payload: { address: "AA:01", identity_hash: "id2", confirmed: false }, check: "return _blePeers['AA:01'].announced_hash === 'id2' && _blePeers['AA:01'].identity_hash === 'id1' && !_blePeersByIdentity.id2;" },
    { event: "ble_peer_identity_resolved", payload: { address: "AA:01", identity_hash: "id2", confirmed: true }, check: "return _blePeers['AA:01'].identity_hash === 'id2' && _blePeersByIdentity.id2.has('AA:01');" },
    { event: "ble_peer_disconnected", payload: { address: "AA:01" }, check: "return !_blePeers['AA:01'] && _bleOrphanIdentities.length === 1 && _bleOrphanIdentities[0].identity_hash === 'id2';" },
    { event: "ble_peer_peripheral_unavailable", payload: {}, check: "return JSON.stringify(__toasts()).includes('Bluetooth Peer: Peripheral mode unavailable \\u2014 running as central only') && _blePeerPeripheralUnavailable === 'Peripheral mode unavailable';" },
    { event: "ble_peer_status_changed", payload: { state: "on", peer_count: 2 }, check: "return _blePeerState === 'on' && _blePeerCount === 2;" },
    { event: "ble_rnode_passkey_prompt", payload: { attempt_id: 1 }, check: "return !!document.querySelector('[data-ble-pair-attempt=\"1\"].open');" },
    { event: "ble_rnode_pairing_finished", payload: { attempt_id: 1, status: "ok" }, check: "return _bleRnodePromptOpen === null && !__stub.calls.some((c) => c.name === 'cancel_ble_rnode_pairing');" },
    { event: "auto_unavailable", payload: { interface: "Local", nic: "eth0", reason: "no v6", platform: "linux" }, check: "return _autoUnavailable.nic === 'eth0' && typeof _autoUnavailable.at === 'number';" },
    { event: "auto_carrier_state", payload: { up: true }, check: "return true;" },
    { event: "ble_diag", payload: { text: "x" }, check: "return true;" },
    { event: "paths_cleared", payload: {}, check: "return lastStats.path_table.length === 0 && Object.keys(lastStats.path_index).length === 0 && lastStats.path_table_total === 0 && lastStats.path_table_truncated === false;" },
    { event: "peers_updated", payload: { peers: [{ hash: "22".repeat(16), services: ["lxmf.delivery"], display_name: "Two" }] }, check: "return PeersCache.get('22'.repeat(16)).display_name === 'Two';" },
    { event: "peer_removed", payload: "22".repeat(16), check: "return PeersCache.get('22'.repeat(16)) === null;" },
    { event: "peer_removed", payload: { hash: "11".repeat(16) }, check: "return PeersCache.get('11'.repeat(16)) === null;" },
    { event: "announces_cleared", payload: {}, check: "return PeersCache.size() === 1 && __stub.calls.filter((c) => c.name === 'api_get_peers_snapshot').length === 2;" },
    { event: "system_status", payload: { status: "ready" }, check: "return _initialConnectDone === true && __viewCalls('loadConversations').length === 1;" },
    { event: "announce_triggered", payload: { success: false, error: "boom" }, check: "return JSON.stringify(__toasts()).includes('Announce failed: boom');" },
    { event: "app_settings_updated", payload: { peers_sort: "hops" }, check: "return _peersViewState.sort === 'hops';" },
    { event: "contacts_update", payload: [], check: "return _peersViewState.contacts === null;" },
    { event: "identity_switching", payload: { hash: "33".repeat(16), generation: 1 }, check: "return _identitySwitchInProgress === true;" },
    { event: "identity_switched", payload: { hash: "33".repeat(16), lxmf_hash: "44".repeat(16), display_name: "Sam", status: "" }, check: "return selectedIdentityHash === '33'.repeat(16) && JSON.stringify(__toasts()).includes('Identity switched');" },
    { event: "lxmf_identity", payload: { lxmf_hash: "44".repeat(16), display_name: "Sam" }, check: "return localStorage.getItem('corvanta_identity_hash') === '44'.repeat(16) && document.getElementById('sidebar-identity-name').textContent === 'Sam';" },
    { event: "alert", payload: { level: "critical", message: "Disk full" }, check: "return JSON.stringify(__toasts()).includes('Disk full');" },
    { event: "identity_reset", payload: {}, check: "return Object.keys(localStorage).sort().join() === 'corvanta_view,cv-theme' && PeersCache.size() === 0 && JSON.stringify(__viewCalls('waitForServerAndReload')) === '[[20,\"/\"]]';" },
  ];
  for (const row of rows) {
    await run("window.__last = arguments[1]; __stub.emit(arguments[0], arguments[1]); window.__last = lastStats;", [row.event, row.payload]);
    await run("__clock.advance(1);");
    await session.waitFor(row.event, row.check.replace("lastStats === __last", "true"));
  }
  assert.deepEqual(new Set(rows.map((r) => r.event)), new Set(EVENTS));
  assert.deepEqual(await run("return [__handlerErrors, __stub.errors];"), [[], []]);
});

test("payloads of any shape never throw and never stop later events", async () => {
  await open({ standIns: {} });
  await run(`window.__handlerErrors = []; window.__CORVANTA_DIAGNOSTICS__ = true;
    const original = console.error; console.error = (...a) => { if (String(a[0]).includes("handler of")) __handlerErrors.push(String(a[0]) + " " + String(a[1])); original.apply(console, a); };
    window.waitForServerAndReload = () => {};`);
  const shapes = await run(`const big = Array.from({ length: 10000 }, (_, i) => (i % 3 ? { hash: 5 } : i));
    return [undefined, null, 0, 7, "text", true, [], [1, "x"], {}, big, { peers: big }, { peers: "x" }, { hash: 5 }, { address: 5, identity_hash: [] },
      { interface_stats: { interfaces: big }, path_table: big, path_index: 5 }, { auto: big }, { attempt_id: "x" }, { operation: 5, step: {}, done: true, error: [] },
      { state: {}, peer_count: "3" }, { success: false, error: {} }, { status: ["ready"] }];`);
  for (const event of [...EVENTS, ...MESSAGE_EVENTS]) {
    for (const payload of shapes) await run("__stub.emit(arguments[0], arguments[1]);", [event, payload]);
  }
  await run("__clock.advance(10000);");
  // A good event after all of them still works.
  await run("__stub.emit('peers_updated', { peers: [{ hash: 'ee'.repeat(16), services: ['lxmf.delivery'] }] });");
  assert.equal(await run("return !!PeersCache.get('ee'.repeat(16));"), true);
  assert.deepEqual(await run("return [__handlerErrors, __stub.errors];"), [[], []]);
});

test("node_operation_status: toast or progress dialog, and the LoRa dialog closes after add_lora", async () => {
  await open();
  const cases = [
    // The toast keeps the reason; a reason the error module knows reads as its sentence.
    { name: "error, no dialog", payload: { operation: "add_tcp", step: "Adding TCP", done: true, error: "refused" }, toasts: [["Adding TCP: refused", "toast toast-red"]] },
    { name: "known error, no dialog", payload: { operation: "add_server", step: "Failed to start", done: true, error: "TCP server spawn failed: I/O error: Address already in use" },
      toasts: [["That port is already in use \u2014 choose another port", "toast toast-red"]] },
    { name: "success, no dialog", payload: { operation: "add_tcp", step: "Added", done: true }, toasts: [["Added", "toast toast-green"]] },
    // The interface's number is for the log.
    { name: "numbered success, no dialog", payload: { operation: "update_tcp", step: "TCP interface active (#4)", done: true }, toasts: [["TCP connection saved", "toast toast-green"]] },
    { name: "error, dialog", dialog: true, payload: { operation: "add_tcp", step: "Adding TCP", done: true, error: "refused" }, toasts: [], text: "Adding TCP: refused" },
    { name: "error without text, dialog", dialog: true, payload: { operation: "add_tcp", step: "Adding TCP", done: true, error: true }, toasts: [], text: "Adding TCP" },
    { name: "progress, dialog", dialog: true, payload: { operation: "add_tcp", step: "Half way", done: false }, toasts: [], text: "Half way", stays: true },
    { name: "add_lora, no dialog", payload: { operation: "add_lora", step: "Radio added", done: true }, toasts: [["Radio added", "toast toast-green"]], lora: 1 },
    { name: "add_lora, dialog", dialog: true, payload: { operation: "add_lora", step: "Radio added", done: true }, toasts: [], text: "Radio added", lora: 1 },
    { name: "add_lora failed", payload: { operation: "add_lora", step: "Radio", done: true, error: "x" }, toasts: [["Radio: x", "toast toast-red"]], lora: 0 },
  ];
  for (const c of cases) {
    const outcome = await run(`
      document.querySelectorAll("#toast-container .toast").forEach((t) => t.remove()); _activeToasts.clear();
      document.querySelectorAll(".cv-progress").forEach((d) => d.remove());
      __stub.viewCalls.length = 0;
      openRnodeModal("tcp");
      window._activeProgressDialog = arguments[1] ? cvProgress({ title: "Working" }) : null;
      __stub.emit("node_operation_status", arguments[0]);
      const dialog = document.querySelector(".cv-progress .cv-progress-text");
      const lora = document.getElementById("rnode-modal").classList.contains("open") ? 0 : 1;
      closeRnodeModal();
      return { toasts: __toasts(), text: dialog ? dialog.textContent : null, slot: !!window._activeProgressDialog, lora };`, [c.payload, !!c.dialog]);
    assert.deepEqual(outcome.toasts, c.toasts, c.name);
    if (c.dialog) assert.equal(outcome.text, c.text, c.name);
    assert.equal(outcome.slot, !!c.stays, c.name);
    if (c.lora !== undefined) assert.equal(outcome.lora, c.lora, c.name);
  }
});

test("edge cases: system status, quiet announce failures, orphan identities, the section header", async () => {
  await open();
  const toastsAfter = (event, payload) => run(`document.querySelectorAll("#toast-container .toast").forEach((t) => t.remove()); _activeToasts.clear();
    __stub.emit(arguments[0], arguments[1]); return __toasts().map((t) => t[0]);`, [event, payload]);
  assert.deepEqual(await toastsAfter("system_status", { status: "ready" }), []);
  assert.deepEqual(await toastsAfter("system_status", { status: "ready" }), ["Services ready"]);
  assert.deepEqual(await toastsAfter("system_status", { status: "starting" }), []);
  // The wiring is quiet on the known failures; the network view's own texts show them.
  const known = [["not_ready", "Announce failed \u2014 router not ready"], ["no_interfaces", "Connect to a network first!"], ["not_sent", notSentAnnounceText(false)],
    ["hardware_key_removed", "Security key removed: plug it back in to announce."]];
  for (const [error, text] of known) assert.deepEqual(await toastsAfter("announce_triggered", { success: false, error }), [text], error);
  assert.deepEqual(await toastsAfter("announce_triggered", { success: false }), ["Announce failed: Unknown error"]);
  assert.deepEqual(await toastsAfter("announce_triggered", { success: true }), ["Announcement sent!"]);

  const orphanCases = [
    { name: "one orphan at 10 s", disconnect: ["X"], after: 10000, identity: "X" },
    { name: "two orphans alive", disconnect: ["X", "Y"], after: 10000, identity: null },
    { name: "one orphan after 31 s", disconnect: ["X"], after: 31000, identity: null },
  ];
  for (const c of orphanCases) {
    const identity = await run(`
      __stub.emit("ble_peer_status_update", { enabled: false });
      arguments[0].forEach((id, i) => {
        __stub.emit("ble_peer_connected", { address: "old" + i, identity_hash: id });
        __stub.emit("ble_peer_disconnected", { address: "old" + i });
      });
      __clock.advance(arguments[1]);
      __stub.emit("ble_peer_connected", { address: "new" });
      return _blePeers.new.identity_hash || null;`, [c.disconnect, c.after]);
    assert.equal(identity, c.identity, c.name);
  }

  // The section header from the state: off with a recorded peripheral failure has no pill.
  const header = await run(`
    const section = document.querySelector(".conn-section-ble");
    const read = () => ({ state: section.getAttribute("data-ble-state"), label: section.querySelector(".conn-section-label").textContent,
      pill: section.querySelector("[data-ble-pill]") ? section.querySelector("[data-ble-pill]").title : null,
      count: document.getElementById("conn-count-ble").textContent, toggle: document.getElementById("conn-toggle-ble").getAttribute("aria-label") });
    const out = [];
    __stub.emit("ble_peer_status_update", { enabled: false });
    __stub.emit("ble_peer_status_update", { enabled: true });
    __stub.emit("ble_peer_peripheral_unavailable", { reason: "<b>no adv</b>" });
    out.push(read());
    __stub.emit("ble_peer_connected", { address: "A", identity_hash: "I" });
    out.push(read());
    __stub.emit("ble_peer_status_changed", { state: "off" });
    out.push(read());
    section.remove();
    return out;`);
  assert.deepEqual(header, [
    { state: "central_only", label: "Bluetooth Peer \u2014 Central only", pill: "<b>no adv</b>", count: "0", toggle: "Bluetooth Peer actions" },
    { state: "central_only", label: "Bluetooth Peer \u2014 Central only", pill: "<b>no adv</b>", count: "1", toggle: "Bluetooth Peer actions" },
    { state: "off", label: "Bluetooth Peer", pill: null, count: "0", toggle: "Enable Bluetooth Peer" },
  ]);
});

test("passkey prompts: stale and repeated attempts, silent replacement, answers", async () => {
  await open({ answers: { cancel_ble_rnode_pairing: null, submit_ble_rnode_passkey: null } });
  const prompts = await run(`
    const open = () => [...document.querySelectorAll(".bottom-sheet.open[data-ble-pair-attempt]")].map((s) => s.getAttribute("data-ble-pair-attempt"));
    const out = [];
    for (const id of [3, 2, 3]) { __stub.emit("ble_rnode_passkey_prompt", { device: "RNode", attempt_id: id }); out.push(open()); }
    __stub.emit("ble_rnode_passkey_prompt", { device: "RNode", attempt_id: 4 });
    await Promise.resolve(); await Promise.resolve();
    out.push(open());
    return { out, cancels: __stub.calls.filter((c) => c.name === "cancel_ble_rnode_pairing").length };`);
  assert.deepEqual(prompts.out, [["3"], ["3"], ["3"], ["4"]]);
  assert.equal(prompts.cancels, 0);

  const answers = [
    { answer: "1 2 3 4 5 6", submit: { passkey: 123456 } },
    { answer: "no digits", cancel: true, toast: "Passkey must be a 6-digit number." },
    { answer: "1234567", cancel: true, toast: "Passkey must be a 6-digit number." },
    { answer: "", cancel: true },
  ];
  let attempt = 10;
  for (const c of answers) {
    attempt++;
    const outcome = await run(`
      document.querySelectorAll("#toast-container .toast").forEach((t) => t.remove()); _activeToasts.clear();
      __stub.calls.length = 0;
      __stub.emit("ble_rnode_passkey_prompt", { attempt_id: arguments[1] });
      const sheet = document.querySelector('[data-ble-pair-attempt="' + arguments[1] + '"]');
      sheet.querySelector(".cv-dialog-input").value = arguments[0];
      sheet.querySelector(".cv-dialog-confirm").click();
      for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
      return { calls: __stub.calls.filter((c) => c.name.includes("ble_rnode")).map((c) => [c.name, c.args]), toasts: __toasts().map((t) => t[0]) };`, [c.answer, attempt]);
    if (c.submit) assert.deepEqual(outcome.calls, [["submit_ble_rnode_passkey", c.submit]], c.answer);
    if (c.cancel) assert.deepEqual(outcome.calls.map((x) => x[0]), ["cancel_ble_rnode_pairing"], c.answer);
    assert.deepEqual(outcome.toasts, c.toast ? [c.toast] : [], c.answer);
    await run("__clock.advance(1000);");
  }
  const failed = await run(`
    __stub.answers.submit_ble_rnode_passkey = { reject: { code: "error", message: "Pairing gone" } };
    __stub.emit("ble_rnode_passkey_prompt", { attempt_id: 99 });
    const sheet = document.querySelector('[data-ble-pair-attempt="99"]');
    sheet.querySelector(".cv-dialog-input").value = "000001";
    sheet.querySelector(".cv-dialog-confirm").click();
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    return __toasts().map((t) => t[0]);`);
  assert.ok(failed.includes("Pairing gone"));
});

// ---- The Peers view ----

const NOW_S = Date.UTC(2026, 0, 15, 12) / 1000;
const hex = (n) => n.toString(16).padStart(32, "0");

function manyPeers(count) {
  const rows = [];
  for (let i = 0; i < count; i++) {
    rows.push({
      hash: hex(i * 7919 + 1),
      identity_hash: hex(i + 100000),
      telephony_hash: "",
      display_name: i % 5 === 0 ? "" : ["alpha", "Bravo", "_under", "9nine", "zulu"][i % 5] + i,
      profile_status: i % 10 === 1 ? `status-${i}` : "",
      services: i % 10 === 1 ? ["lxmf.delivery", "corvanta.client"] : ["lxmf.delivery"],
      is_contact: i % 97 === 0,
      last_seen: i % 4 === 3 ? null : NOW_S - i * 20,
      first_seen: NOW_S - 900000,
      last_interface: "TCP hub",
    });
  }
  return rows;
}

async function openPeers(rows, width = 1200) {
  await resize(width);
  await open({ answers: { api_get_peers_snapshot: [] } });
  await run(`__stub.answers.api_get_peers_snapshot = arguments[0]; __stub.answers.api_app_settings = { peers_sort: "last_seen" };
    PeersCache.replace(arguments[0]); switchView("peers"); __clock.advance(32);`, [rows]);
  await session.waitFor("the list", "return !!document.querySelector('#peers-list .peers-row, #peers-list .peers-empty');");
}

const LIST = `const rows = [...document.querySelectorAll("#peers-list .peers-row")].map((r) => r.getAttribute("data-hash"));
  const headers = [...document.querySelectorAll("#peers-list .peers-group-header")].map((h) => h.textContent);
  return { rows, headers, empty: (document.querySelector(".peers-empty") || {}).textContent || null };`;

test("peers view: 5,000 peers searched, sorted, grouped and windowed", async () => {
  const rows = manyPeers(5000);
  await openPeers(rows);
  const first = await run(LIST);
  assert.ok(first.rows.length > 0 && first.rows.length < 80, `${first.rows.length} rows in the document`);
  assert.match(first.headers[0], /^▼Contacts\(\d+\)$/);
  const groups = await run("return _peersViewState.items.filter((i) => i.type === 'header').map((h) => [h.group, !!_peersViewState.collapsed[h.group]]);");
  assert.deepEqual(groups, [["contacts", false], ["online", false], ["online_star", true], ["stale", false], ["offline", true]]);

  // Scrolling keeps only the rows in sight plus 10 each side.
  const windowed = await run(`const scroller = document.getElementById("peers-scroll");
    scroller.scrollTop = 60000; scroller.dispatchEvent(new Event("scroll")); __clock.advance(16);
    const items = [...document.querySelectorAll("#peers-list .peers-rows > *")];
    const box = scroller.getBoundingClientRect();
    const inSight = items.filter((e) => { const r = e.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; }).length;
    return { items: items.length, inSight, height: scroller.scrollHeight, spacer: document.querySelector(".peers-spacer").style.height };`);
  assert.ok(windowed.items >= windowed.inSight && windowed.items <= windowed.inSight + 22, JSON.stringify(windowed));
  assert.ok(windowed.inSight > 3);
  assert.notEqual(windowed.spacer, "0px");

  const search = (text) => run(`const box = document.getElementById("peers-search"); box.value = arguments[0];
    box.dispatchEvent(new Event("input")); __clock.advance(150);` + LIST, [text]);
  // Older peers start collapsed: open every group first.
  await run("_peersViewState.collapsed.online_star = false; _peersViewState.collapsed.offline = false; renderPeersList(false);");
  const byHash = await search(hex(4 * 7919 + 1).slice(-9));
  assert.deepEqual(byHash.rows, [hex(4 * 7919 + 1)]);
  const byStatus = await search("STATUS-4991");
  assert.deepEqual(byStatus.rows, [hex(4991 * 7919 + 1)]);
  assert.equal((await search("nothing-like-this")).empty, "No peers match your filter");
  await search("");

  // Each sort key through the menu, saved with set_peers_sort.
  const sortBy = (key) => run(`__stub.calls.length = 0; document.getElementById("peers-sort-btn").click();
    document.querySelector('#peers-sort-menu [data-sort="' + arguments[0] + '"]').click();
    return { calls: __stub.calls.filter((c) => c.name === "set_peers_sort").map((c) => c.args), active: document.querySelector("#peers-sort-menu .active").textContent };`, [key]);
  const expandAll = "for (const g of ['contacts','online','online_star','stale','offline']) _peersViewState.collapsed[g] = false; _peersViewState.lastKey = null; renderPeersList(false); document.getElementById('peers-scroll').scrollTop = 0; renderPeersList(true);";
  await run(expandAll);
  assert.deepEqual(await sortBy("name"), { calls: [{ sort: "name" }], active: "Alphabetical" });
  // The rows of each group in list order, from the view's items.
  const GROUPS = `const out = {}; let group = null;
    for (const item of _peersViewState.items) { if (item.type === "header") { group = item.group; out[group] = []; } else out[group].push(item.peer); }
    return out;`;
  const recentByName = (await run(GROUPS)).online.map((p) => p.display_name);
  const firstOther = recentByName.findIndex((name) => !/^[a-z]/i.test(name));
  assert.ok(firstOther > 0, "some names begin with a letter");
  assert.ok(recentByName.slice(firstOther).every((name) => /^[0-9_]/.test(name)), "a letter before a digit or underscore");
  assert.deepEqual(recentByName.slice(0, firstOther), [...recentByName.slice(0, firstOther)].sort((a, b) => a.toLowerCase().localeCompare(b.toLowerCase())));
  assert.deepEqual((await sortBy("hops")).active, "Hops");
  assert.deepEqual((await sortBy("last_seen")).active, "Last Seen");
  const bySeen = (await run(GROUPS)).online.map((p) => p.last_seen);
  assert.deepEqual(bySeen, [...bySeen].sort((a, b) => b - a), "newest first");
  const byHops = await run("return _peersViewState.items.filter((i) => i.type === 'row').length;");
  assert.equal(byHops, 5000, "every peer listed once all groups are open");

  // A failed save keeps the new order and says so.
  await run("__stub.answers.set_peers_sort = { reject: 'Command set_peers_sort not found' }; document.querySelectorAll('#toast-container .toast').forEach((t) => t.remove()); _activeToasts.clear();");
  await sortBy("name");
  await session.waitFor("the save failure", "return __toasts().some((t) => t[0] === 'Could not save peer sort preference');");
  assert.equal(await run("return _peersViewState.sort;"), "name");

  // Collapsing a group by its header.
  const collapsed = await run(`document.querySelector('.peers-group-header[data-group="contacts"]').click();` + LIST);
  assert.match(collapsed.headers[0], /^▶Contacts/);
});

test("peers view: detail panel with Add and Block through the stub; hostile text stays text", async () => {
  const rows = HOSTILE_STRINGS.slice(0, 12).map((h, i) => ({
    hash: hex(i + 1), display_name: h.text, profile_status: h.text, services: ["lxmf.delivery", "corvanta.client"],
    last_seen: NOW_S - 10, first_seen: NOW_S - 100, last_interface: h.text, is_contact: false,
  }));
  rows[0].telephony_hash = hex(200);
  await openPeers(rows);
  await run(`lastStats = { path_table: arguments[0].map((r) => ({ hash: r.hash, hops: 2, via: "ab".repeat(8), interface: r.last_interface, timestamp: arguments[1] - 30 })) };
    __stub.emit("stats_update", lastStats); __clock.advance(32);`, [rows, NOW_S]);
  await run("for (const g of ['online','online_star']) _peersViewState.collapsed[g] = false; renderPeersList(false);");
  const target = rows[0];
  await run(`document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]').click();`, [target.hash]);
  const panel = await run(`const p = document.getElementById("peers-detail");
    const value = (label) => [...p.querySelectorAll(".peers-detail-row")].find((r) => r.firstChild.textContent === label)?.lastChild.textContent;
    return { name: p.querySelector(".corvanta-name-text").textContent, status: p.querySelector(".peers-detail-status").textContent,
      route: value("Route"), hops: value("Hops"), age: value("Path age"), via: value("Via"), iface: value("Interface"), saved: value("Saved") };`);
  // The route says the hops; no second line for them.
  assert.deepEqual(panel, { name: target.display_name, status: target.profile_status.trim(), route: "2 hops", hops: null, age: "30s", via: "abababab\u2026", iface: target.last_interface, saved: "No" });

  // The other program restarted and only its call path is back: the open panel follows the row.
  const restarted = (entries) => run(`lastStats = { path_table: arguments[0].map((e) => ({ ...e, timestamp: arguments[1] - 5 })) }; __stub.emit("stats_update", lastStats); __clock.advance(32);`, [entries, NOW_S]);
  await restarted([{ hash: target.telephony_hash, hops: 1, via: "cd".repeat(8), interface: "TCPInterface[Hub]" }]);
  const route = await run(`const p = document.getElementById("peers-detail");
    const value = (label) => [...p.querySelectorAll(".peers-detail-row")].find((r) => r.firstChild.textContent === label)?.lastChild.textContent;
    return [value("Route"), value("Via"), value("Interface"), document.querySelector('.peers-row[data-hash="' + arguments[0] + '"] .peers-iface-badge') !== null];`, [target.hash]);
  assert.deepEqual(route, ["Voice: 1 hop", "cdcdcdcd\u2026", "TCPInterface[Hub]", true]);

  await run(`__stub.answers.add_contact = { ok: true }; __stub.answers.block_contact = { blackhole_pending: true };
    document.querySelector(".peers-action-add").click();`);
  await run(`const sheet = [...document.querySelectorAll(".cv-dialog")].pop(); sheet.querySelector(".cv-dialog-input").value = "  Friend  "; sheet.querySelector(".cv-dialog-confirm").click();`);
  await session.waitFor("add_contact", "return __stub.calls.some((c) => c.name === 'add_contact');");
  assert.deepEqual(await run("return __stub.calls.find((c) => c.name === 'add_contact').args;"), { args: { hash: target.hash, display_name: "Friend" } });
  await run("__clock.advance(400); document.querySelector('.peers-action-block').click();");
  const confirm = await run(`const sheet = [...document.querySelectorAll(".cv-dialog")].pop(); const message = sheet.querySelector(".cv-dialog-message").textContent;
    sheet.querySelector(".cv-dialog-checkbox").checked = true; sheet.querySelector(".cv-dialog-confirm").click(); return message;`);
  assert.equal(confirm, `Block "${target.display_name}"? They won't appear in your peers list and their messages will be hidden.`);
  await session.waitFor("block_contact", "return __stub.calls.some((c) => c.name === 'block_contact');");
  assert.deepEqual(await run("return __stub.calls.find((c) => c.name === 'block_contact').args;"), { args: { hash: target.hash, escalate_to_blackhole: true } });
  await session.waitFor("the pending toast", "return __toasts().some((t) => t[0] === 'Blocked. Network blackhole will activate on their next announce.');");
  assert.equal(await run("return _peersViewState.selected;"), null);

  // Every hostile row in the list, the panel, the narrow sheet and a toast: text, never markup.
  for (const row of rows) {
    await run(`document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]').click(); __stub.emit("node_operation_status", { operation: "x", step: arguments[1], done: true });
      __stub.emit("ble_peer_peripheral_unavailable", { reason: arguments[1] }); __stub.emit("announce_triggered", { success: false, error: arguments[1] });`, [row.hash, row.display_name]);
  }
  await resize(700);
  for (const row of rows.slice(0, 4)) await run("showConnectionDetailSheet(arguments[0], false); closeConnectionDetailSheet();", [row.hash]);
  await run("showConnectionDetailSheet(arguments[0], true);", [rows[1].hash]);
  const sheet = await run(`const s = document.getElementById("conn-detail-sheet"); return { status: s.querySelector(".conn-detail-status").textContent, hash: s.querySelector(".conn-detail-hash").textContent, fieldsHidden: s.querySelector(".conn-detail-fields").hidden };`);
  assert.deepEqual(sheet, { status: rows[1].profile_status.trim(), hash: rows[1].hash, fieldsHidden: true });
  // An open sheet follows a path that changes under it.
  await restarted([{ hash: rows[1].hash, hops: 3, via: "ef".repeat(8), interface: "TCPInterface[Hub]" }]);
  assert.match(await run(`return document.querySelector("#conn-detail-sheet .conn-detail-fields").textContent;`), /Message route3 hops · 05s ago · TCPInterface\[Hub\]/);
  await run("document.querySelector('.conn-sheet-expand').click(); closeConnectionDetailSheet();");
  await resize(1200);
  await run("__clock.advance(100);");
  assert.deepEqual(await run("return [window.__hostile === undefined, [...document.querySelectorAll('#view-peers img')].filter((i) => !i.classList.contains('identicon') || !(i.src.startsWith('data:image/png') || i.src.startsWith('data:image/svg+xml'))).length + document.querySelectorAll('#view-peers script, #view-peers iframe, #conn-detail-sheet img, #toast-container img, [onclick], [onerror], [onmouseover]').length, __stub.errors];"), [true, 0, []]);
});

// Each cell's centre in the page's bitmap identicon against the colour its cells give, at a row's
// and at a panel's size, for a seed whose cells do not all share a colour.
test("identicon bitmaps show the cells of their seed", async () => {
  await open();
  const result = await run(`const seed = "0123456789abcdef0123456789abcdef";
    const colour = (css) => { const c = document.createElement("canvas").getContext("2d"); c.fillStyle = css; c.fillRect(0, 0, 1, 1); return [...c.getImageData(0, 0, 1, 1).data.slice(0, 3)]; };
    const pattern = identityAvatarCells(seed);
    const fills = [pattern.colours.background, pattern.colours.primary, pattern.colours.spot].map(colour);
    const checks = [];
    for (const px of [28, 64]) {
      const holder = document.createElement("div");
      holder.innerHTML = identityAvatarImage(seed, px);
      const img = holder.firstElementChild;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext("2d");
      context.drawImage(img, 0, 0);
      const cell = canvas.width / 8;
      let wrong = 0;
      // The cells wholly inside the circle.
      for (const [x, y] of [[3, 0], [4, 0], [1, 2], [6, 2], [2, 3], [3, 3], [4, 4], [5, 5], [1, 6], [3, 7]]) {
        const got = [...context.getImageData(Math.floor((x + 0.5) * cell), Math.floor((y + 0.5) * cell), 1, 1).data.slice(0, 3)];
        const want = fills[pattern.cells[y][x]];
        if (got.some((v, i) => Math.abs(v - want[i]) > 2)) wrong++;
      }
      checks.push([img.src.slice(0, 15), img.width, wrong, identityAvatarImage(seed, px) === holder.innerHTML]);
    }
    return checks;`);
  assert.deepEqual(result, [["data:image/png;", 28, 0, true], ["data:image/png;", 64, 0, true]]);
});
