// The Network view, the dashboard's Recent Peers and the interface dialogs in WebKitWebDriver's
// default browser, on the staged page with the stub bridge: statistics and configuration
// payloads in, rows, toasts and the commands the page sent out. Time is the manual clock.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";

import { HOSTILE_STRINGS } from "./fixtures/hostile_strings.mjs";
import { MANUAL_CLOCK } from "./page_clock.mjs";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

const fixture = (name) => JSON.parse(readFileSync(new URL(`./fixtures/${name}`, import.meta.url), "utf8"));
const STATS = fixture("stats_update.json");
const HUB = fixture("hub_interfaces_update.json");
const HUBS = fixture("public_hubs.json");

let server;
let driver;
let session;

before(async () => {
  server = await startPageServer();
  driver = await startDriver();
  session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 900 });
  await session.waitFor("a wide window", "return window.innerWidth > 1100;");
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await server?.close();
});

const run = (script, args = []) => session.execute(script, args);
const EMPTY_HUB = { rnode: [], auto: [], tcp_client: [], tcp_server: [], backbone_client: [], backbone_server: [] };

async function open({ answers = {}, hash = "#network", session: store = {}, touch = null } = {}) {
  const query = { answers: { api_setup_status: { needs_setup: false }, api_hub_interfaces: EMPTY_HUB, trigger_announce: null, ...answers } };
  const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, JSON.stringify(value)]));
  await session.navigate(`${server.url}?${search}${touch === null ? "" : `&touch=${touch}`}&n=${Math.random()}${hash}`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup');");
  await run(`sessionStorage.clear(); localStorage.clear(); Object.entries(arguments[0]).forEach(([k, v]) => sessionStorage.setItem(k, v));`, [store]);
  await session.execute(MANUAL_CLOCK);
  await run(`window.__toasts = () => [...document.querySelectorAll("#toast-container .toast")].map((t) => [t.querySelector(".toast-message").textContent, t.className.replace(/\\s*visible/, "").replace("toast ", "")]);
    window.__clearToasts = () => { document.querySelectorAll("#toast-container .toast").forEach((t) => t.remove()); _activeToasts.clear(); };
    window.__sent = (name) => __stub.calls.filter((c) => c.name === name).map((c) => c.args);
    window.__rows = (key) => [...document.querySelectorAll("#conn-body-" + key + " .conn-iface-row")].map((r) => ({
      name: r.querySelector(".conn-iface-name").textContent, title: r.querySelector(".conn-iface-name").title,
      dot: r.querySelector(".conn-iface-dot").className.replace("conn-iface-dot ", ""),
      pills: [...r.querySelectorAll(".conn-iface-pill")].map((p) => [p.textContent, p.title]),
      group: r.querySelector(".conn-iface-group") ? r.querySelector(".conn-iface-group").textContent : null }));
    window.__menu = () => [...document.querySelectorAll(".action-popover .action-popover-label")].map((l) => l.textContent);
    window.__pick = (label) => { [...document.querySelectorAll(".action-popover-item")].find((b) => b.textContent === label).click(); __clock.advance(400); };
    window.__dialog = () => { const d = [...document.querySelectorAll(".cv-dialog")].pop(); return d ? { title: d.querySelector(".bottom-sheet-title") ? d.querySelector(".bottom-sheet-title").textContent : "", message: (d.querySelector(".cv-dialog-message") || {}).textContent } : null; };
    window.__answer = (value) => { const d = [...document.querySelectorAll(".cv-dialog")].pop(); const input = d.querySelector(".cv-dialog-input"); if (input && value !== undefined) input.value = value; d.querySelector(".cv-dialog-confirm").click(); };`);
  if (hash === "#network") await session.waitFor("the configuration", "return __stub.calls.some((c) => c.name === 'api_hub_interfaces');");
}

const live = (interfaces) => ({ ...STATS, interface_stats: { interfaces } });

test("sections: aggregate counted once, paused clients, default names and aliases, Bluetooth peers, collapse", async () => {
  const config = {
    ...EMPTY_HUB,
    tcp_client: [{ name: "Paused Hub", target_host: "127.0.0.9", target_port: "4242", enabled: "false" }],
    auto: [{ name: "Local Network", group_id: "lab" }],
  };
  await open({ answers: { api_hub_interfaces: config, resume_interface: { queued: true }, disconnect_ble_peer: null }, session: { conn_section_host_state: "open", conn_section_local_state: "closed" } });
  await run(`__stub.emit("stats_update", arguments[0]); __clock.advance(1000); __stub.emit("stats_update", arguments[1]); __clock.advance(20);`, [
    live([{ name: "AutoInterface[Local Network]", type: "AutoInterface", online: true, txb: 1000, rxb: 3000 },
      { name: "AutoInterfacePeer[eth0/fe80::1]", type: "AutoInterfacePeer", online: true, txb: 500, rxb: 500 },
      { name: "TCP to 127.0.0.1:4242", type: "TCPClientInterface", online: true, txb: 100, rxb: 200 }]),
    live([{ name: "AutoInterface[Local Network]", type: "AutoInterface", online: true, txb: 2000, rxb: 4000 },
      { name: "AutoInterfacePeer[eth0/fe80::1]", type: "AutoInterfacePeer", online: true, txb: 500, rxb: 500 },
      { name: "TCP to 127.0.0.1:4242", type: "TCPClientInterface", online: false, txb: 100, rxb: 200 }]),
  ]);
  const view = await run(`return { tcp: __rows("tcp"), local: __rows("local"), host: __rows("host"),
    totals: [document.getElementById("network-total-tx").textContent, document.getElementById("network-total-rx").textContent],
    counts: ["tcp", "local", "host", "lora"].map((k) => document.getElementById("conn-count-" + k).textContent),
    collapsed: ["tcp", "local", "host", "lora"].map((k) => document.querySelector(".conn-section-" + k).classList.contains("collapsed")),
    traffic: document.querySelector(".conn-section-local").classList.contains("active-traffic"),
    empty: document.getElementById("conn-body-lora").textContent };`);
  assert.deepEqual(view.tcp.map((r) => [r.name, r.title, r.dot, r.pills]), [
    ["127.0.0.1:4242", "TCP to 127.0.0.1:4242", "down", []],
    ["Paused Hub", "Paused Hub", "paused", [["Paused", ""]]],
  ]);
  assert.deepEqual(view.local.map((r) => [r.name, r.group, r.dot]), [["Local Network", "(lab)", "up active"]]);
  assert.deepEqual(view.totals, ["\u2191 2 KB", "\u2193 4 KB"]);
  assert.deepEqual(view.counts, ["2", "1", "0", "0"]);
  // Stored "closed" wins over rows, stored "open" over emptiness; otherwise collapsed when empty.
  assert.deepEqual(view.collapsed, [false, true, false, true]);
  assert.equal(view.traffic, true);
  assert.equal(view.empty, "No active interfaces");

  // The paused row offers Resume, which sends the configured type.
  await run(`document.querySelector("#conn-body-tcp .conn-iface-row.is-paused").click(); __clock.advance(20);`);
  assert.deepEqual(await run("return __menu();"), ["Resume Interface", "Edit", "Rename", "Remove"]);
  await run(`__pick("Resume Interface"); await Promise.resolve(); __clock.advance(1);`);
  await session.waitFor("the resume", "return __sent('resume_interface').length === 1 && __toasts().length > 0;");
  assert.deepEqual(await run("return [__sent('resume_interface'), __toasts()];"), [[{ args: { name: "Paused Hub", iface_type: "tcp_client" } }], [["Resuming interface...", "toast-blue"]]]);

  // Rename to an alias, then to blank: the default name returns. A live row without
  // configuration offers no pause or edit.
  const rename = async (value) => {
    await run(`document.querySelector("#conn-body-tcp .conn-iface-row").click(); __clock.advance(20); __pick("Rename");`);
    await session.waitFor("the prompt", "return !!__dialog() && __dialog().title === 'Rename interface';");
    await run("__answer(arguments[0]);", [value]);
    await session.waitFor("the redraw", "return !document.querySelector('.cv-dialog.open') || true;");
    await run("__clock.advance(400);");
  };
  assert.deepEqual(await run(`document.querySelector("#conn-body-tcp .conn-iface-row").click(); __clock.advance(20); const m = __menu(); closeActionPopover(); __clock.advance(400); return m;`), ["Rename", "Remove"]);
  await rename("  Home  ");
  await session.waitFor("the alias", "return __rows('tcp')[0].name === 'Home';");
  assert.equal(await run("return localStorage.getItem('iface_alias_TCP to 127.0.0.1:4242');"), "Home");
  await rename("   ");
  await session.waitFor("the default name", "return __rows('tcp')[0].name === '127.0.0.1:4242';");
  assert.equal(await run("return localStorage.getItem('iface_alias_TCP to 127.0.0.1:4242');"), null);

  // One Bluetooth peer on two addresses: one row; disconnecting it disconnects both.
  await run(`__stub.emit("ble_peer_status_update", { enabled: true });
    __stub.emit("ble_peer_connected", { address: "AA:01", identity_hash: "ab".repeat(16), protocol: "Corvanta" });
    __stub.emit("ble_peer_connected", { address: "AA:02", identity_hash: "ab".repeat(16), protocol: "Corvanta" });`);
  assert.deepEqual(await run(`return [__rows("ble").map((r) => r.name), document.querySelector(".conn-ble-peer-row").getAttribute("data-ble-addresses")];`), [["abababab\u2026abab"], "AA:01,AA:02"]);
  await run(`document.querySelector(".conn-ble-actions").click();`);
  await session.waitFor("the confirmation", "return !!__dialog();");
  assert.equal(await run("return __dialog().message;"), "Disconnect this peer?\nThe peer can reconnect on the next scan cycle.");
  await run("__answer();");
  await session.waitFor("both disconnects", "return __sent('disconnect_ble_peer').length === 2;");
  assert.deepEqual(await run("return __sent('disconnect_ble_peer');"), [{ address: "AA:01" }, { address: "AA:02" }]);
  assert.equal(await run("return __rows('ble').length;"), 1, "the row stays until the backend reports the disconnection");
  await run(`__stub.emit("ble_peer_disconnected", { address: "AA:01" }); __stub.emit("ble_peer_disconnected", { address: "AA:02" });`);
  assert.equal(await run("return document.getElementById('conn-body-ble').textContent;"), "Scanning for peers\u2026");

  // A header click toggles and is remembered for the session; its "+" never toggles.
  await run(`document.querySelector(".conn-section-lora .conn-section-header").click();`);
  assert.deepEqual(await run(`return [document.querySelector(".conn-section-lora").classList.contains("collapsed"), sessionStorage.getItem("conn_section_lora_state")];`), [false, "open"]);
  await run(`document.getElementById("conn-toggle-tcp").click();`);
  assert.deepEqual(await run(`const open = document.getElementById("connect-modal").classList.contains("open"); closeConnectModal(); return [open, document.querySelector(".conn-section-tcp").classList.contains("collapsed")];`), [true, false]);

  // A configured client whose live name is bracketed, offline: its dot stays down through the
  // event wiring's own dot update.
  await run(`__stub.emit("hub_interfaces_update", { tcp_client: [{ name: "Bracket Hub", target_host: "10.0.0.1", target_port: "4242" }] });
    __stub.emit("stats_update", arguments[0]);`, [live([{ name: "TCPInterface[Bracket Hub/10.0.0.1:4242]", type: "TCPClientInterface", online: false, txb: 1, rxb: 1 }])]);
  assert.deepEqual(await run(`return __rows("tcp").map((r) => [r.name, r.dot]);`), [["Bracket Hub", "down"]]);
  assert.deepEqual(await run("return __stub.errors;"), []);
});

test("announce: cool-down, pending label, and the texts of the outcomes", async () => {
  await open({ answers: { trigger_announce: null } });
  await run(`__stub.emit("stats_update", arguments[0]);`, [STATS]);
  const click = () => run(`__clearToasts(); document.getElementById("network-announce-btn").disabled = false; document.getElementById("network-announce-btn").click();
    return [__sent("trigger_announce").length, __toasts().map((t) => t[0]), document.getElementById("network-announce-btn").textContent];`);
  assert.deepEqual(await click(), [1, [], "Announcing..."]);
  await run(`__stub.emit("announce_triggered", { success: true });`);
  assert.deepEqual(await run("return [__toasts(), document.getElementById('network-announce-btn').textContent];"), [[["Announcement sent!", "toast-green"]], "Announced!"]);
  await run("__clock.advance(4000);");
  assert.deepEqual(await click(), [1, ["Slow down, announcing too fast"], "Announce"]);
  await run("__clock.advance(1000);");
  assert.deepEqual(await click(), [2, [], "Announcing..."]);
  await run("__clock.advance(9999);");
  assert.equal(await run("return document.getElementById('network-announce-btn').textContent;"), "Announcing...");
  await run("__clock.advance(1);");
  assert.deepEqual(await run("const b = document.getElementById('network-announce-btn'); return [b.textContent, b.disabled];"), ["Announce", false]);

  const outcomes = [
    [{ success: false, error: "not_sent" }, true, ["Announce queued, but no interface transmitted it yet. Local Network may still be finding peers.", "toast-orange"]],
    [{ success: false, error: "not_sent" }, false, ["Announce queued, but no connected interface transmitted it. Check that your TCP peer is connected or enable Local Network.", "toast-orange"]],
    [{ success: false, error: "no_interfaces" }, false, ["Connect to a network first!", "toast-orange"]],
    [{ success: false, error: "not_ready" }, false, ["Announce failed \u2014 router not ready", "toast-red"]],
    [{ success: false, error: "hardware_key_removed" }, false, ["Security key removed: plug it back in to announce.", "toast-red"]],
  ];
  for (const [payload, auto, expected] of outcomes) {
    const toasts = await run(`__clearToasts(); window._autoEnabled = arguments[1]; __stub.emit("announce_triggered", arguments[0]); return __toasts();`, [payload, auto]);
    assert.deepEqual(toasts, [expected], JSON.stringify(payload));
  }
  // Offline before any request: nothing is sent.
  await run(`__stub.emit("stats_update", arguments[0]);`, [live([{ name: "x", online: false }])]);
  assert.deepEqual(await run(`__clearToasts(); return [tryTriggerAnnounce(), __toasts()];`), [false, [["Connect to a network first!", "toast-orange"]]]);
  // Alerts: red when critical, orange otherwise; the message is text.
  await run(`__clearToasts(); __stub.emit("alert", { level: "critical", message: "<b>disk</b>" }); __stub.emit("alert", { level: "warn", message: "low" });`);
  assert.deepEqual(await run("return __toasts();"), [["<b>disk</b>", "toast-red"], ["low", "toast-orange"]]);
});

test("a client of another program's shared instance says so above its sections, and only while it is one", async () => {
  await open();
  const line = () => run(`const l = document.getElementById("net-shared-connection"); return [l.hidden, l.textContent, getComputedStyle(l).display !== "none"];`);
  assert.deepEqual(await line(), [true, "", false]);
  const client = { ...live([{ name: "SharedInstanceClient", type: "LocalClientInterface", role: "shared_instance_peer", online: true }]), shared_instance_client: true };
  await run(`__stub.emit("stats_update", arguments[0]);`, [client]);
  assert.deepEqual(await line(), [false, "This program uses the network connection of another Corvanta program on this computer. " +
    "Connections marked Kept are not in use now; they are used when this program runs on its own.", true]);
  // The shared plumbing itself is no row of the sections.
  assert.deepEqual(await run(`return ["tcp", "local", "host", "lora"].flatMap((k) => __rows(k));`), []);
  await run(`__stub.emit("stats_update", arguments[0]);`, [{ ...STATS, shared_instance_client: false }]);
  assert.deepEqual(await line(), [true, "", false]);
});

test("dashboard: 51 peers show 50 rows and the footer counts 51; an unchanged list is not redrawn", async () => {
  const peers = Array.from({ length: 51 }, (_, i) => ({ hash: i.toString(16).padStart(32, "0"), display_name: `Peer ${String(i).padStart(2, "0")}`, services: ["lxmf.delivery"], last_seen: 1, is_contact: i === 0 }));
  await open({ hash: "#dashboard", answers: { api_get_peers_snapshot: peers, add_contact: null } });
  await session.waitFor("the peers", "return PeersCache.size() === 51;");
  await run("renderDashboardPeersList();");
  const panel = await run(`const rows = document.querySelectorAll("#dashboard-peers-list .dashboard-peer-row");
    return { rows: rows.length, footer: document.getElementById("dashboard-peers-footer").textContent, hidden: document.getElementById("dashboard-peers-footer").hidden,
      addButtons: document.querySelectorAll("#dashboard-peers-list .dashboard-peer-add").length };`);
  assert.deepEqual(panel, { rows: 50, footer: "Showing 50 of 51 peers \u2014 View all", hidden: false, addButtons: 49 });
  assert.equal(await run(`const first = document.querySelector(".dashboard-peer-row"); renderDashboardPeersList(); return first === document.querySelector(".dashboard-peer-row");`), true);
  await run(`document.querySelector(".dashboard-peers-view-all-link").click();`);
  await session.waitFor("the peers view", "return document.getElementById('view-peers').classList.contains('active');");
});

test("dialogs: ports, IFAC, history beside public hubs, a paused hub resumed, Local Network options, removals", async () => {
  const config = { ...EMPTY_HUB, tcp_client: [{ name: "Gamma", target_host: "127.0.0.3", target_port: "41003", enabled: "no" }] };
  const history = [
    { id: 1, host: "LOCALHOST", port: 41001, name: "alias of alpha" },
    { id: 2, host: "127.0.0.2", port: 41999, name: "other port" },
    { id: 3, host: "mine.test", port: 4242, name: "" },
  ];
  await open({ answers: {
    api_hub_interfaces: config, api_connection_history: history, add_tcp_connection: { queued: true }, resume_interface: { queued: true },
    enable_auto_interface: { queued: true }, api_list_network_interfaces: { interfaces: [{ name: "lo", is_loopback: true }, { name: "eth0", addr_v4: "10.0.0.2" }] },
    remove_tcp_connection: null, remove_tcp_server: null, remove_backbone_connection: null, remove_backbone_server: null, remove_lora_interface: null, disable_auto_interface: null,
    add_tcp_server: { reject: { code: "bad_request", message: "port in use" } },
  } });
  await run("window.CORVANTA_PUBLIC_HUBS = arguments[0]; refreshConfigInterfaces();", [HUBS]);
  await run("openConnectModal();");
  await session.waitFor("the history", "return document.querySelectorAll('.connect-history-row').length > 0;");
  assert.deepEqual(await run(`return [...document.querySelectorAll(".connect-history-entry")].map((b) => b.textContent);`), ["other port127.0.0.2:41999", "mine.testmine.test:4242"]);
  assert.deepEqual(await run(`return [...document.querySelectorAll(".hub-card")].map((c) => [c.getAttribute("data-hub"), c.getAttribute("data-state"), c.title]);`),
    [["alpha", "new", "Connect Alpha Hub"], ["beta", "new", "Connect Beta Hub"], ["gamma", "added", "Connect Gamma Hub"], ["delta", "new", "Connect Delta Hub"], ["epsilon", "new", "Connect Epsilon Hub"]]);
  // The configured but paused hub is resumed, not added again.
  await run(`document.querySelector('.hub-card[data-hub="gamma"]').click();`);
  await session.waitFor("the resume", "return __sent('resume_interface').length === 1;");
  assert.deepEqual(await run("return [__sent('resume_interface'), __sent('add_tcp_connection').length, document.querySelector('.hub-card[data-hub=\"gamma\"]').getAttribute('data-state')];"),
    [[{ args: { name: "Gamma", iface_type: "tcp_client" } }], 0, "pending"]);

  const submit = (fields) => run(`setConnectTab("custom"); const f = arguments[0];
    document.getElementById("connect-submit").disabled = false;
    for (const [id, value] of Object.entries(f)) { const e = document.getElementById(id); if (e.type === "checkbox") e.checked = value; else e.value = value; }
    __clearToasts(); const before = __sent("add_tcp_connection").length; submitConnection();
    const sent = __sent("add_tcp_connection"); return [sent.length > before ? sent[sent.length - 1].args : null, __toasts().map((t) => t[0])];`, [fields]);
  const none = { "connect-ifac-enabled": false };
  const cases = [
    [{ "connect-host": " 10.1.1.1 ", "connect-port": "0", ...none }, { host: "10.1.1.1", port: 4242, name: "10.1.1.1:4242", ifac_enabled: false, ifac_network_name: "", ifac_passphrase: "" }],
    [{ "connect-host": "h", "connect-port": "", ...none }, { host: "h", port: 4242, name: "h:4242", ifac_enabled: false, ifac_network_name: "", ifac_passphrase: "" }],
    [{ "connect-host": "h", "connect-port": "65536", ...none }, { host: "h", port: 65536, name: "h:65536", ifac_enabled: false, ifac_network_name: "", ifac_passphrase: "" }],
    [{ "connect-host": "h", "connect-port": "1", "connect-ifac-enabled": true, "connect-ifac-network": "", "connect-ifac-passphrase": " pass " }, { host: "h", port: 1, name: "h:1", ifac_enabled: true, ifac_network_name: "", ifac_passphrase: "pass" }],
  ];
  for (const [fields, args] of cases) assert.deepEqual(await submit(fields), [args, []], JSON.stringify(fields));
  assert.deepEqual(await submit({ "connect-host": "h", "connect-ifac-enabled": true, "connect-ifac-network": " ", "connect-ifac-passphrase": "" }), [null, ["Enter an IFAC network name or passphrase"]]);
  assert.deepEqual(await submit({ "connect-host": "  ", ...none }), [null, ["Please enter a host address"]]);
  await run("closeConnectModal();");

  // Local Network: defaults send an empty options object; 2.5 Mbps sends 2500000.
  const enable = async (n, edit = {}) => {
    await run("showAutoInterfaceConfigSheet();");
    await session.waitFor("the adapters", "return !!document.querySelector('.auto-device');");
    await run(`const f = arguments[0]; for (const [id, value] of Object.entries(f)) document.getElementById(id).value = value;
      [...document.querySelectorAll(".auto-config-sheet .cv-dialog-confirm")].pop().click();`, [edit]);
    await session.waitFor("the command", "return __sent('enable_auto_interface').length === arguments[0];", [n]);
    return run("const s = __sent('enable_auto_interface'); document.querySelectorAll('.cv-progress').forEach((d) => d.remove()); window._activeProgressDialog = null; __clock.advance(400); return s[s.length - 1];");
  };
  assert.deepEqual(await enable(1), { name: "Local Network", options: {} });
  assert.deepEqual(await enable(2, { "auto-bitrate": "2.5", "auto-name": "  ", "auto-group-id": "lab" }), { name: "Local Network", options: { group_id: "lab", configured_bitrate: 2500000 } });
  assert.equal(await run("return document.querySelector('.auto-devices') ? 'still open' : 'closed';"), "closed");

  // Removals send the command of the interface's type with its name, after confirmation.
  const removals = [["tcp_client", "remove_tcp_connection"], ["tcp_server", "remove_tcp_server"], ["backbone_client", "remove_backbone_connection"],
    ["backbone_server", "remove_backbone_server"], ["rnode", "remove_lora_interface"], ["auto", "disable_auto_interface"]];
  for (const [type, command] of removals) {
    await run("confirmRemoveInterface(arguments[0], 'It');", [type]);
    await session.waitFor("the confirmation", "return !!__dialog() && __dialog().message === 'Remove \"It\"?';");
    await run("__answer();");
    await session.waitFor(command, "return __sent(arguments[0]).length === 1;", [command]);
    assert.deepEqual(await run("return __sent(arguments[0]);", [command]), [{ name: "It" }], type);
    await run("__clock.advance(400);");
  }

  // Hosting: a failing start reads "Failed", then "Start Hosting" after 3000 ms; an update's
  // failure reported by the backend returns to "Save Changes".
  await run("openHostModal(); document.getElementById('host-port').value = ''; __clearToasts(); submitHostServer();");
  await session.waitFor("the failure", "return document.querySelector('#host-modal button[type=submit]').textContent === 'Failed';");
  assert.deepEqual(await run("return [__sent('add_tcp_server'), __toasts()];"), [[{ args: { listen_port: 4242, listen_ip: "0.0.0.0", name: "TCP Server :4242", ifac_enabled: false, ifac_network_name: "", ifac_passphrase: "" } }], [["port in use", "toast-red"]]]);
  await run("__clock.advance(2999);");
  assert.equal(await run("return document.querySelector('#host-modal button[type=submit]').textContent;"), "Failed");
  await run("__clock.advance(1);");
  assert.equal(await run("return document.querySelector('#host-modal button[type=submit]').textContent;"), "Start Hosting");
  await run(`closeHostModal(); openHostModal({ type: "tcp_server", oldName: "S", entry: { name: "S", listen_port: "5000" } });
    __stub.emit("node_operation_status", { operation: "update_server", step: "Saving", done: false });`);
  assert.equal(await run("return document.querySelector('#host-modal button[type=submit]').textContent;"), "Saving");
  await run(`__stub.emit("node_operation_status", { operation: "update_server", step: "Restart failed", done: true, error: "x" }); __clock.advance(3000);`);
  assert.equal(await run("return document.querySelector('#host-modal button[type=submit]').textContent;"), "Save Changes");
  assert.deepEqual(await run("return __stub.errors;"), []);
});

test("payloads of any shape draw without a throw; hostile names are text everywhere", async () => {
  await open();
  // A recorded run: the server's live entry carries no type and is placed by its configuration;
  // the configured client that is not running and not paused draws no row.
  await run(`__stub.emit("hub_interfaces_update", arguments[0]); __stub.emit("stats_update", arguments[1]);`, [HUB, STATS]);
  assert.deepEqual(await run(`return [__rows("host").map((r) => [r.name, r.dot]), __rows("tcp").length];`), [[["Loopback", "up"]], 0]);
  await run(`window.__handlerErrors = []; window.__CORVANTA_DIAGNOSTICS__ = true;
    const original = console.error; console.error = (...a) => { __handlerErrors.push(String(a[0]) + " " + String(a[1])); original.apply(console, a); };`);
  const many = Array.from({ length: 500 }, (_, i) => ({ name: `TCP to 10.0.${i >> 8}.${i & 255}:4242`, type: "TCPClientInterface", online: i % 2 === 0, txb: String(i * 10), rxb: -i }));
  const shapes = [live(many), live("no"), { interface_stats: null }, live([null, 1, "x", { name: 5, txb: "abc" }]), {}];
  const configs = [{ tcp_client: "x" }, { tcp_client: [null, 5, { name: 7, enabled: {} }] }, { auto: [{}] }, { ...EMPTY_HUB, tcp_client: many.map((m) => ({ name: m.name, enabled: "off" })) }];
  for (const payload of shapes) await run(`__stub.emit("stats_update", arguments[0]); __clock.advance(1000);`, [payload]);
  for (const payload of configs) await run(`__stub.emit("hub_interfaces_update", arguments[0]); __stub.emit("stats_update", arguments[1]);`, [payload, live(many)]);
  assert.equal(await run("return document.querySelectorAll('#conn-body-tcp .conn-iface-row').length;"), 500);
  assert.deepEqual(await run("return [__handlerErrors, __stub.errors];"), [[], []]);

  for (const hostile of HOSTILE_STRINGS.slice(0, 14)) {
    const text = hostile.text;
    const config = { ...EMPTY_HUB, tcp_client: [{ name: text, target_host: text, enabled: "false" }], auto: [{ name: "Local Network", group_id: text }] };
    const seen = await run(`const text = arguments[0];
      __stub.emit("hub_interfaces_update", arguments[1]);
      __stub.emit("auto_unavailable", { interface: "Local Network", reason: text });
      localStorage.setItem("iface_alias_" + text, text + " ");
      __stub.emit("stats_update", arguments[2]);
      const paused = document.querySelector("#conn-body-tcp .conn-iface-row.is-paused");
      const local = document.querySelector("#conn-body-local .conn-iface-row");
      const out = { name: paused.querySelector(".conn-iface-name").textContent, title: paused.querySelector(".conn-iface-name").title,
        group: local.querySelector(".conn-iface-group").title, pill: local.querySelector(".conn-iface-pill").title };
      paused.click(); __clock.advance(20); __pick("Remove");
      return out;`, [text, config, live([{ name: "AutoInterface[Local Network]", type: "AutoInterface", online: true }])]);
    assert.deepEqual(seen, { name: text.trim() || text, title: text, group: text, pill: text }, hostile.name);
    await session.waitFor("the confirmation", "return !!__dialog();");
    assert.equal(await run("return __dialog().message;"), `Remove "${text}"?`, hostile.name);
    await run(`[...document.querySelectorAll(".cv-dialog .cv-dialog-cancel")].pop().click(); __clock.advance(400);`);
    // A host and name from the history, and a failure reason from the backend, are text too.
    await run(`__stub.answers.api_connection_history = [{ id: 1, host: arguments[0], port: 1, name: arguments[0] }];
      __stub.answers.pause_interface = { reject: { code: "bad_request", message: arguments[0] } };
      __clearToasts(); openConnectModal(); setConnectTab("custom"); setInterfacePaused("tcp_client", arguments[0], true);`, [text]);
    await session.waitFor("the history and the failure", "return !!document.querySelector('.connect-history-name') && __toasts().length === 1;");
    assert.deepEqual(await run(`const out = [document.querySelector(".connect-history-name").textContent, document.querySelector(".connect-history-endpoint").textContent, __toasts()[0][0]];
      closeConnectModal(); return out;`), [text, text + ":1", text], hostile.name);
  }
  assert.deepEqual(await run("return [window.__hostile === undefined, document.querySelectorAll('#view-network script, #view-network iframe, #view-network img:not(.identicon), [onerror], [onclick], [onmouseover]').length, __stub.errors];"), [true, 0, []]);
});

test("switches and menus: the touch sheet of a row, Local Network off, Bluetooth Peer unavailable, the host choice", async () => {
  const config = { ...EMPTY_HUB, tcp_client: [{ name: "Hub", target_host: "h", target_port: "1", enabled: "off" }], auto: [{ name: "Local Network" }] };
  await session.command("POST", "/window/rect", { width: 900, height: 900 });
  await session.waitFor("a window of a touch layout", "return window.innerWidth <= 1024;");
  await open({ touch: 5, hash: "#peers", answers: { api_hub_interfaces: config, disable_auto_interface: null, resume_interface: null,
    api_ble_peer_available: { available: false, missing: ["daemon stopped", "<b>no radio</b>"] } } });
  await run(`switchView("network"); __clock.advance(1000); await refreshConfigInterfaces(); __stub.emit("stats_update", arguments[0]); __clock.advance(20);`, [STATS]);
  // In the touch layout a row opens the bottom sheet, titled with its name; an item runs 150 ms
  // after the sheet closes.
  await run(`document.querySelector("#conn-body-tcp .conn-iface-row").click();`);
  const sheet = await run(`const s = document.getElementById("iface-action-sheet");
    return [s.classList.contains("open"), s.querySelector(".bottom-sheet-title").textContent, [...s.querySelectorAll(".bottom-sheet-item")].map((b) => b.textContent)];`);
  assert.deepEqual(sheet, [true, "Hub", ["Resume Interface", "Edit", "Rename", "Remove"]]);
  await run(`document.querySelector("#iface-action-sheet .bottom-sheet-item").click(); __clock.advance(149);`);
  assert.deepEqual(await run(`return [document.getElementById("iface-action-sheet").classList.contains("open"), __sent("resume_interface").length];`), [false, 0]);
  await run("__clock.advance(1);");
  await session.waitFor("the resume", "return __sent('resume_interface').length === 1;");

  // Local Network's switch while it is on: a confirmation, then the command with no arguments.
  await run(`document.getElementById("conn-toggle-local").click();`);
  await session.waitFor("the confirmation", "return !!__dialog() && __dialog().message === 'Disable Local Network?';");
  await run("__answer();");
  await session.waitFor("the command", "return __sent('disable_auto_interface').length === 1;");
  assert.deepEqual(await run("return __sent('disable_auto_interface');"), [{}]);

  // Bluetooth Peer where it cannot run: the reasons in one toast, as text; a reason the error
  // module knows reads as its sentence.
  await run(`__clearToasts(); document.getElementById("conn-toggle-ble").click();`);
  await session.waitFor("the toast", "return __toasts().length === 1;");
  assert.deepEqual(await run("return __toasts();"), [["Bluetooth Peer is not available: daemon stopped, <b>no radio</b>", "toast-orange"]]);
  await run(`__clearToasts(); __stub.answers.api_ble_peer_available = { available: false, missing: ["send failed: BLE manager init: Could not connect: No such file or directory"] };
    document.getElementById("conn-toggle-ble").click();`);
  await session.waitFor("the toast", "return __toasts().length === 1;");
  assert.deepEqual(await run("return __toasts();"), [["Bluetooth isn\u2019t available on this computer", "toast-orange"]]);

  // Host's "+": a choice between the two servers, each opening its dialog.
  await run(`document.getElementById("conn-toggle-host").click();`);
  await session.waitFor("the choice", "return document.querySelectorAll('.cv-dialog-choice').length === 2;");
  assert.deepEqual(await run(`return [...document.querySelectorAll(".cv-dialog-choice-label")].map((l) => l.textContent);`), ["TCP Server", "Backbone Server"]);
  await run(`document.querySelectorAll(".cv-dialog-choice")[1].click();`);
  await session.waitFor("the Backbone dialog", "return document.getElementById('backbone-host-modal').classList.contains('open');");
  assert.equal(await run(`const t = document.querySelector("#backbone-host-modal .bottom-sheet-title").textContent; document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return t;`), "Host Backbone Server");
  assert.equal(await run("return document.getElementById('backbone-host-modal').classList.contains('open');"), false);
  assert.deepEqual(await run("return __stub.errors;"), []);
});

test("a sheet typed into the moment it opens keeps what was typed; its bind address is checked as it is typed", async () => {
  await open({ answers: { add_tcp_server: { queued: true } } });
  // Keys to whatever holds the focus, as a person's keyboard sends them.
  const keys = (text) => session.command("POST", "/actions", {
    actions: [{ type: "key", id: "keyboard", actions: [...text].flatMap((c) => [{ type: "keyDown", value: c }, { type: "keyUp", value: c }]) }],
  });
  const bind = () => run(`const f = document.getElementById("host-bind"), e = document.getElementById("host-bind-error");
    return { value: f.value, focused: document.activeElement === f, error: e.hidden ? null : e.textContent, invalid: f.getAttribute("aria-invalid") };`);
  await session.click("#conn-toggle-host");
  await session.waitFor("the choice", "return document.querySelectorAll('.cv-dialog-choice').length === 2;");
  await session.click(".cv-dialog-choice");
  await session.waitFor("the TCP server dialog", "return document.getElementById('host-modal').classList.contains('open');");
  // At once, while the choice is still closing: the port, then the bind address.
  await session.type("#host-port", "4243");
  await session.click("#host-bind");
  await keys("127.");
  assert.deepEqual(await bind(), { value: "127.", focused: true, invalid: "true",
    error: "\u201c127.\u201d is not an address this computer can listen on: write four numbers from 0 to 255 with dots between them, such as 0.0.0.0 (every network) or 127.0.0.1 (this computer only)." });
  // The choice's sheet has gone meanwhile; the keys after it still reach the field.
  await run("__clock.advance(400);");
  await keys("0.0.1");
  assert.deepEqual(await bind(), { value: "127.0.0.1", focused: true, error: null, invalid: null });
  assert.equal(await run("return document.getElementById('host-port').value;"), "4243");

  // A refused address is said and not sent; a good one is sent as typed.
  await run(`document.getElementById("host-bind").value = "999.1.1.1"; __clearToasts(); submitHostServer();`);
  assert.deepEqual(await run("return [__sent('add_tcp_server').length, __toasts().map((t) => t[0])];"),
    [0, ["\u201c999.1.1.1\u201d is not an address this computer can listen on: write four numbers from 0 to 255 with dots between them, such as 0.0.0.0 (every network) or 127.0.0.1 (this computer only)."]]);
  await run(`document.getElementById("host-bind").value = "127.0.0.1"; submitHostServer();`);
  await session.waitFor("the start", "return __sent('add_tcp_server').length === 1;");
  const sent = (await run("return __sent('add_tcp_server');"))[0].args;
  assert.deepEqual([sent.listen_port, sent.listen_ip, sent.name], [4243, "127.0.0.1", "TCP Server :4243"]);
  await run("closeHostModal(); __clock.advance(400);");
  assert.deepEqual(await run("return __stub.errors;"), []);
});

test("Home's Add Connection opens the connect dialog, which names its hubs and says Connected! only once the connection is up", async () => {
  await open({ hash: "#dashboard", answers: { add_tcp_connection: { queued: true }, api_connection_history: [] } });
  await run("window.CORVANTA_PUBLIC_HUBS = arguments[0];", [HUBS]);
  await session.click("#dashboard-add-connection-btn");
  await session.waitFor("the connect dialog", "return document.getElementById('connect-modal').classList.contains('open');");
  const opened = await run(`return { view: currentView, cards: [...document.querySelectorAll(".hub-card")].map((c) => [c.querySelector(".hub-mark").textContent, c.querySelector(".hub-name").textContent]),
    legend: document.getElementById("connect-public-legend").textContent };`);
  assert.equal(opened.view, "network");
  assert.deepEqual(opened.cards, [["A", "Alpha Hub"], ["B", "Beta Hub"], ["G", "Gamma Hub"], ["\u25C6", "Delta Hub"], ["\u25C6", "Epsilon Hub"]]);
  assert.equal(opened.legend, "A hub is a computer on the internet that passes messages between everyone connected to it. " +
    "Hubs marked A, B and G are OFFICIAL, run by the makers of Corvanta; hubs marked \u25C6 are UNOFFICIAL, run by other people.");

  const button = () => run(`const b = document.getElementById("connect-submit"); return [b.textContent, b.disabled, document.getElementById("connect-modal").classList.contains("open")];`);
  const added = (port) => run(`setConnectTab("custom"); document.getElementById("connect-host").value = "127.0.0.1"; document.getElementById("connect-port").value = arguments[0];
    submitConnection(); return new Promise((r) => setTimeout(r, 0)).then(() => { __stub.emit("node_operation_status", { operation: "add_tcp", step: "TCP interface active (#3)", done: true }); __clock.advance(1); });`, [String(port)]);
  const stats = (name, online) => run(`__stub.emit("stats_update", arguments[0]); __clock.advance(1);`, [live([{ name, type: "TCPClientInterface", online, txb: 0, rxb: 0 }])]);
  await added(4242);
  // Added, but not up yet: still connecting, whatever time passes short of the time-out.
  assert.deepEqual(await button(), ["Connecting...", true, true]);
  await stats("TCP to 127.0.0.1:4242", false);
  await run("__clock.advance(20000);");
  assert.deepEqual(await button(), ["Connecting...", true, true]);
  await stats("TCP to 127.0.0.1:4242", true);
  assert.deepEqual(await button(), ["Connected!", true, true]);
  await run("__clock.advance(1500);");
  assert.deepEqual(await button(), ["Connect", false, false]);

  // One that never comes up is said to be added and not connected, and the dialog closes.
  await run("openConnectModal();");
  await added(4243);
  await stats("TCP to 127.0.0.1:4243", false);
  await run("__clock.advance(29000);");
  assert.deepEqual(await button(), ["Connecting...", true, true]);
  await run("__clock.advance(1000);");
  assert.deepEqual(await button(), ["Added \u2014 not connected yet", true, true]);
  await run("__clock.advance(3000);");
  assert.equal((await button())[2], false);
  assert.deepEqual(await run("return __stub.errors;"), []);
});

test("words: a node, a hop and a stamp are said in plain words where a person meets them", async () => {
  const peers = [{ hash: "0a".repeat(16), display_name: "Far", services: ["lxmf.delivery"], last_seen: 1, hops: 2 }];
  await open({ hash: "#dashboard", answers: { api_get_peers_snapshot: peers } });
  await session.waitFor("the peers", "return PeersCache.size() === 1;");
  await run(`__stub.emit("stats_update", { path_table: [{ hash: arguments[0], hops: 2, via: "ab".repeat(8), interface: "TCPInterface[Hub]", timestamp: Date.now() / 1000 }] });
    __clock.advance(32); renderDashboardPeersList();`, [peers[0].hash]);
  const hop = await run(`const h = document.querySelector("#dashboard-peers-list .dashboard-peer-hops"); return h ? [h.textContent, h.title] : null;`);
  assert.deepEqual(hop, ["2 hops", "A hop is one computer passing the message on: 2 hops, two computers between you and it."]);

  await run("openHostModal();");
  assert.deepEqual(await run(`return [...document.querySelectorAll("#host-modal .modal-intro, #host-modal .modal-words, #host-modal .modal-ifac-hint")].map((p) => p.textContent);`), [
    "Accept incoming TCP connections from other Reticulum nodes.",
    "A node is a program, like this one, that carries messages across the network; here others can connect to yours.",
    "An access code for a closed network: only programs given the same network name and passphrase can use the connection. Leave it off unless the hub\u2019s operator gave you one.",
  ]);
  await run("closeHostModal(); __clock.advance(400);");

  await run(`window.propagationStatus = { mode: "auto", enforce_stamps: false, required_stamp_cost: 0 }; renderPropagationStatus("net-propagation-status");`);
  assert.deepEqual(await run(`const d = document.querySelector("#net-propagation-status details.relay-stamps"); return [d.querySelector("summary").textContent, d.querySelector(".relay-stamps-words").textContent];`),
    ["Message stamp protection", "A stamp is a moment of work the sender\u2019s computer does before a message leaves: nothing to a friend, costly to a sender of spam."]);
  assert.deepEqual(await run("return __stub.errors;"), []);
});
