// The network view's and the interface dialogs' pure rules: the merge of live and configured
// interfaces, names, totals and traffic; the arguments each dialog sends.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const net = require("../static/js/health.js");
const dialogs = require("../static/js/modals.js");

const stats = (interfaces) => ({ interface_stats: { interfaces } });

test("totals count the Local Network aggregate once and survive any payload shape", () => {
  const aggregate = { name: "AutoInterface[Local Network]", type: "AutoInterface", txb: 1000, rxb: 2000 };
  const peer = { name: "AutoInterfacePeer[eth0/fe80::1]", type: "AutoInterfacePeer", txb: 400, rxb: 500 };
  const tcp = { name: "TCP to 127.0.0.1:4242", type: "TCPClientInterface", txb: "10", rxb: -5 };
  assert.deepEqual(net.interfaceTotals(net.liveInterfaceEntries(stats([aggregate, peer, tcp]))), { txb: 1010, rxb: 2000 });
  assert.deepEqual(net.interfaceTotals(net.liveInterfaceEntries(stats([peer, tcp]))), { txb: 410, rxb: 500 });
  for (const odd of [undefined, null, "x", {}, { interface_stats: 5 }, { interface_stats: { interfaces: "no" } }, stats([null, 3, "s", []])]) {
    assert.deepEqual(net.interfaceTotals(net.liveInterfaceEntries(odd)), { txb: 0, rxb: 0 });
  }
});

test("name match: a bracketed name must equal the configured name, else containment", () => {
  const cases = [
    ["TCPInterface[Hub/127.0.0.1:4242]", "Hub", true],
    ["TCPInterface[Hub/127.0.0.1:4242]", "Hu", false],
    ["AutoInterface[ Local Network ]", "Local Network", true],
    ["TCP to 127.0.0.1:4242", "127.0.0.1:4242", true],
    ["Loopback", "Loop", true],
    ["Loopback", "", false],
  ];
  for (const [live, configured, expected] of cases) assert.equal(net.interfaceNameMatches(live, configured), expected, `${live} ~ ${configured}`);
});

test("merged rows: aggregate only, paused configured entries, sections by type, name and configuration", () => {
  const payload = {
    tcp_client: [{ name: "Hub", target_host: "h", target_port: "4242", enabled: "No" }, { name: "Live", enabled: "true" }],
    tcp_server: [{ name: "Server", interface_enabled: "off" }],
    auto: [{ name: "Local Network", group_id: "lab" }],
    rnode: [{ name: "Radio", enabled: false }],
  };
  const index = net.buildInterfaceIndex(payload);
  const live = net.liveInterfaceEntries(stats([
    { name: "AutoInterface[Local Network]", type: "AutoInterface", online: true },
    { name: "AutoInterfacePeer[eth0/fe80::1]", type: "AutoInterfacePeer" },
    { name: "Live", type: "Weird", online: false },
    { name: "Shared", role: "shared_server", type: "TCPServerInterface" },
    { name: "SharedInstance[x]", type: "LocalInterface" },
    { name: "my tcp server" },
    { name: "Unknown", type: "Pipe" },
  ]));
  const rows = net.mergeInterfaceRows(live, index);
  const view = Object.fromEntries(Object.entries(rows).map(([key, list]) => [key, list.map((r) => [r.name, r.ifaceType, r.paused, !!r.live])]));
  assert.deepEqual(view, {
    tcp: [["Live", "tcp_client", false, true], ["Hub", "tcp_client", true, false]],
    ble: [],
    local: [["Local Network", "auto", false, true]],
    lora: [["Radio", "rnode", true, false]],
    host: [["my tcp server", "host", false, true], ["Server", "tcp_server", true, false]],
  });
  assert.equal(rows.local[0].display.group_id, "lab");
  assert.equal(rows.local[0].display.type, "AutoInterface");
  assert.equal(net.isInterfaceConfigEnabled({ enabled: " OFF " }), false);
  assert.equal(net.isInterfaceConfigEnabled({ enabled: "maybe" }), true);
  assert.equal(net.isInterfaceConfigEnabled({}), true);
});

test("a program on another program's shared instance lists its own configured interfaces as kept", () => {
  const index = net.buildInterfaceIndex({
    tcp_client: [{ name: "Hub", enabled: "yes" }, { name: "Off", enabled: "no" }],
    tcp_server: [{ name: "Server" }],
  });
  const live = net.liveInterfaceEntries(stats([{ name: "SharedInstance[37428]", type: "LocalInterface", role: "local_client" }]));
  const view = (rows) => Object.fromEntries(Object.entries(rows).map(([key, list]) => [key, list.map((r) => [r.name, !!r.paused, !!r.kept])]));
  assert.deepEqual(view(net.mergeInterfaceRows(live, index, true)), {
    tcp: [["Hub", false, true], ["Off", true, false]], ble: [], local: [], lora: [], host: [["Server", false, true]],
  });
  assert.deepEqual(view(net.mergeInterfaceRows(live, index, false)), { tcp: [["Off", true, false]], ble: [], local: [], lora: [], host: [] });
});

test("friendly names: alias first, plumbing, local peers, default client and server names", () => {
  const cases = [
    ["TCP to hub.example:4242", "", "", "hub.example:4242"],
    ["TCP to hub.example:4242", "", "  Home  ", "Home"],
    ["TCP to hub.example:4242", "", "   ", "hub.example:4242"],
    ["TCP to hub.example", "", "", "TCP to hub.example"],
    ["TCP Server :4242", "", "", "Hosting :4242"],
    ["AutoInterfacePeer[eth0/fe80::1]", "", "", "eth0 peer"],
    ["AutoInterfacePeer[fe80::1]", "", "", "Local peer"],
    ["x", "shared_instance_peer", "", "Shared instance"],
    ["x", "shared_server", "", "Shared instance server"],
    ["x", "local_client", "", "Local app client"],
    ["<b>x</b>", "", null, "<b>x</b>"],
  ];
  for (const [name, role, alias, expected] of cases) assert.equal(net.friendlyNameFrom(name, role, alias), expected, name);
});

test("traffic history keeps 60 samples, forgets vanished names, and rates are bits per second", () => {
  const history = {};
  for (let i = 0; i < 70; i++) net.updateTrafficHistory(history, [{ name: "a", txb: i * 100, rxb: 0 }, { txb: 1 }], i);
  assert.equal(history.a.length, 60);
  assert.ok(history.unknown);
  assert.deepEqual(net.trafficRate(history.a), { tx: 800, rx: 0 });
  net.updateTrafficHistory(history, [], 80);
  assert.ok(history.a, "an empty list leaves the history");
  net.updateTrafficHistory(history, [{ name: "b" }], 81);
  assert.deepEqual(Object.keys(history), ["b"]);
  assert.deepEqual(net.trafficRate([{ t: 1, tx: 0, rx: 0 }, { t: 1, tx: 9, rx: 9 }]), { tx: 0, rx: 0 });
  assert.deepEqual(net.trafficRate([{ t: 1, tx: 0, rx: 0 }]), { tx: 0, rx: 0 });
});

test("section collapse: stored preference, else collapsed exactly when empty", () => {
  assert.equal(net.sectionCollapsed("closed", 3), true);
  assert.equal(net.sectionCollapsed("open", 0), false);
  assert.equal(net.sectionCollapsed(null, 0), true);
  assert.equal(net.sectionCollapsed(null, 2), false);
});

test("Bluetooth peers: one row per identity with every address, the best record, ours first", () => {
  const records = {
    "AA:01": { address: "AA:01", identity_hash: "id1", protocol: "Corvanta", connected: true, connected_at: 10 },
    "AA:02": { address: "AA:02", identity_hash: "id1", protocol: "Corvanta", rssi: -50, connected: true, connected_at: 5 },
    "BB:01": { address: "BB:01", protocol: "Zoduziv", connected: true, connected_at: 99 },
    "CC:01": { address: "CC:01", connected: true, connected_at: 20 },
    "DD:01": { address: "DD:01", identity_hash: "id2", connected: false },
  };
  const rows = net.blePeerRows(records);
  assert.deepEqual(rows.map((r) => [r.record.address, r.addresses]), [["CC:01", ["CC:01"]], ["AA:02", ["AA:01", "AA:02"]], ["BB:01", ["BB:01"]]]);
  assert.deepEqual(net.blePeerRows("x"), []);
});

test("Recent Peers: status rank, then name; 50 shown of the full count", () => {
  const peers = Array.from({ length: 51 }, (_, i) => ({ hash: `h${String(i).padStart(2, "0")}`, status: i === 7 ? "reachable" : i % 2 ? "odd" : "stale" }));
  const { shown, total } = net.dashboardPeerRows(peers);
  assert.equal(total, 51);
  assert.equal(shown.length, 50);
  assert.equal(shown[0].hash, "h07");
  assert.equal(shown[1].hash, "h00");
  assert.equal(shown[1].status, "stale");
});

test("a connection that could reach other nodes counts as online; the shared instance's server side never does", () => {
  const up = (name, role) => ({ name, role, online: true });
  for (const [entries, online] of [
    [[up("SharedInstanceServer", "shared_server")], false],
    [[up("LocalInterface[client]", "local_client"), up("SharedInstanceServer/client_3", "normal")], false],
    // Another program's shared instance may have connections.
    [[up("SharedInstanceClient", "shared_instance_peer")], true],
    [[up("SharedInstanceServer", "shared_server"), { name: "TCP to hub:4242", role: "normal", online: false }], false],
    [[up("SharedInstanceServer", "shared_server"), up("TCP to hub:4242", "normal")], true],
    [[null, "x", up("AutoInterface", "normal")], true],
    [undefined, false],
  ]) assert.equal(net.anyNetworkInterfaceOnline(entries), online, JSON.stringify(entries));
});

test("announce: cool-down of 5 s after a success, then the online flag", () => {
  assert.equal(net.announceDecision(14000, 10000, true), "rate_limited");
  assert.equal(net.announceDecision(15000, 10000, true), "send");
  assert.equal(net.announceDecision(15000, null, false), "offline");
  assert.equal(net.announceDecision(15000, null, undefined), "send");
  assert.match(net.notSentAnnounceText(true), /Local Network may still be finding peers/);
  assert.match(net.notSentAnnounceText(false), /Check that your TCP peer is connected/);
});

test("only a client of another program's shared instance says it uses that program's connection", () => {
  assert.match(net.sharedConnectionText({ shared_instance_client: true }), /uses the network connection of another Corvanta program/);
  for (const odd of [undefined, null, {}, { shared_instance_client: false }, { shared_instance_client: "true" }, { shared_instance_client: 1 }]) {
    assert.equal(net.sharedConnectionText(odd), "");
  }
});

const HUBS = [
  { id: "one", name: "One", host: "hub-one.test", port: 4965, aliases: [{ host: "Alt.Hub-One.test", port: 4965 }] },
  { id: "two", name: "Two", host: "hub-two.test" },
];

test("endpoint keys and the history filter: case, spaces, default port, aliases", () => {
  assert.equal(dialogs.endpointKey("  Hub.Test ", "x"), "hub.test:4242");
  assert.equal(dialogs.endpointKey("hub.test", 80), "hub.test:80");
  assert.deepEqual(dialogs.publicHubKeys(HUBS[0]), ["hub-one.test:4965", "alt.hub-one.test:4965"]);
  const history = [
    { id: 1, host: "HUB-ONE.test", port: 4965 },
    { id: 2, host: "hub-one.test", port: 4966 },
    { id: 3, host: "alt.hub-one.TEST", port: "4965" },
    { id: 4, host: "hub-two.test", port: 4242 },
    { id: 5, host: "mine.test", port: 4242 },
    null,
  ];
  assert.deepEqual(dialogs.visibleConnectionHistory(history, HUBS).map((e) => e.id), [2, 5]);
});

test("port and IFAC rules of the client and server dialogs", () => {
  const ports = [["", 4242], ["0", 4242], ["abc", 4242], [" 4965 ", 4965], ["65536", 65536], ["-3", -3]];
  for (const [text, port] of ports) assert.equal(dialogs.portFromField(text), port, text);
  const ifac = [
    [{ enabled: false, networkName: "n", passphrase: "p", size: "8" }, { ifac_enabled: false, ifac_network_name: "", ifac_passphrase: "" }],
    [{ enabled: true, networkName: " ", passphrase: " secret " }, { ifac_enabled: true, ifac_network_name: "", ifac_passphrase: "secret" }],
    [{ enabled: true, networkName: "net", passphrase: "", size: "64" }, { ifac_enabled: true, ifac_network_name: "net", ifac_passphrase: "", ifac_size: 64 }],
    [{ enabled: true, networkName: "net", size: "65" }, { ifac_enabled: true, ifac_network_name: "net", ifac_passphrase: "" }],
    [{ enabled: true, networkName: "", passphrase: "" }, { error: "Enter an IFAC network name or passphrase" }],
  ];
  for (const [fields, expected] of ifac) assert.deepEqual(dialogs.ifacArgs(fields), expected, JSON.stringify(fields));
});

test("connect and host commands: which command, default names, kept values of the entry", () => {
  const off = { enabled: false };
  const base = { ifac_enabled: false, ifac_network_name: "", ifac_passphrase: "" };
  const cases = [
    [null, { host: " h ", port: "", ifac: off }, "add_tcp_connection", { host: "h", port: 4242, name: "h:4242" }],
    [null, { host: "h", port: "0", backbone: true, ifac: off }, "add_backbone_connection", { host: "h", port: 4242, name: "Backbone to h:4242" }],
    [{ type: "tcp_client", oldName: "Old" }, { host: "h", port: "1", name: " New ", ifac: off }, "update_tcp_connection", { old_name: "Old", host: "h", port: 1, name: "New" }],
    [{ type: "backbone_client", oldName: "B", entry: { prefer_ipv6: "Yes", connect_timeout: "15", max_reconnect_tries: "x", i2p_tunneled: "" } },
      { host: "h", port: "2", ifac: off }, "update_backbone_connection",
      { old_name: "B", host: "h", port: 2, name: "Backbone to h:2", prefer_ipv6: true, connect_timeout: 15, max_reconnect_tries: null, i2p_tunneled: false }],
  ];
  for (const [context, fields, command, args] of cases) assert.deepEqual(dialogs.connectCommand(context, fields), { command, args: { ...args, ...base } });
  assert.deepEqual(dialogs.connectCommand(null, { host: "  " }), { error: "Please enter a host address" });

  assert.deepEqual(dialogs.hostCommand("tcp_server", null, { port: "", bind: " ", name: "", ifac: off }),
    { command: "add_tcp_server", args: { listen_port: 4242, listen_ip: "0.0.0.0", name: "TCP Server :4242", ...base } });
  assert.deepEqual(dialogs.hostCommand("backbone_server", { type: "backbone_server", oldName: "S", entry: { prefer_ipv6: "1" } }, { port: "5000", bind: "::", name: "", ifac: off }),
    { command: "update_backbone_server", args: { listen_port: 5000, listen_ip: "::", name: "Backbone Server :5000", old_name: "S", prefer_ipv6: true, device: null, ...base } });
  assert.equal(dialogs.hostCommand("tcp_server", null, { ifac: { enabled: true } }).error, "Enter an IFAC network name or passphrase");
});

test("a bind address is four numbers, an IPv6 address or a name; anything else is refused in a sentence", () => {
  const good = ["", "  ", "0.0.0.0", " 127.0.0.1 ", "255.255.255.255", "::", "::1", "[::1]", "fe80::1%eth0", "2001:db8::8:800:200c:417a",
    "::ffff:10.0.0.1", "1:2:3:4:5:6:7:8", "localhost", "my-host.example.net"];
  for (const text of good) assert.equal(dialogs.bindAddressProblem(text), null, JSON.stringify(text));
  const bad = ["127.", "999.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1..2.3", "1:2:3:4:5:6:7:8:9", "1::2::3", "::g", "host name", "-x", "a_b", "[::1", "fe80::1%"];
  for (const text of bad) {
    assert.equal(dialogs.bindAddressProblem(text), `\u201c${text.trim()}\u201d is not an address this computer can listen on: write four numbers from 0 to 255 with dots between them, such as 0.0.0.0 (every network) or 127.0.0.1 (this computer only).`, JSON.stringify(text));
  }
  assert.equal(dialogs.hostCommand("tcp_server", null, { bind: "127.", ifac: { enabled: false } }).error, dialogs.bindAddressProblem("127."));
});

test("Local Network options hold only what differs from the defaults; bitrate in bits per second", () => {
  const defaults = { group_id: " reticulum ", discovery_scope: "link", multicast_address_type: "temporary", discovery_port: "29716", data_port: "42671", devices: [], bitrate_mbps: "" };
  assert.deepEqual(dialogs.localNetworkOptions(defaults), {});
  assert.deepEqual(dialogs.localNetworkOptions({ ...defaults, group_id: "lab", discovery_scope: "site", multicast_address_type: "permanent", discovery_port: "1", data_port: "2", devices: ["eth0"], bitrate_mbps: "2.5" }),
    { group_id: "lab", discovery_scope: "site", multicast_address_type: "permanent", discovery_port: 1, data_port: 2, devices: ["eth0"], configured_bitrate: 2500000 });
  for (const [text, bits] of [["2.5", 2500000], ["10", 10000000], ["0", null], ["-1", null], ["x", null], ["", null]]) assert.equal(dialogs.bitrateFromMbps(text), bits, text);
});

test("removal commands by interface type", () => {
  const cases = [
    ["rnode", "remove_lora_interface", { name: "n" }], ["auto", "disable_auto_interface", { name: "n" }],
    ["tcp_client", "remove_tcp_connection", { name: "n" }], ["tcp_server", "remove_tcp_server", { name: "n" }],
    ["backbone_client", "remove_backbone_connection", { name: "n" }], ["backbone_server", "remove_backbone_server", { name: "n" }],
    ["ble_peer", "disable_ble_peer_interface", {}],
  ];
  for (const [type, command, args] of cases) assert.deepEqual(dialogs.removalCommand(type, "n"), { command, args });
  assert.equal(dialogs.removalCommand("toString", "n"), null);
  assert.equal(dialogs.removalCommand("pipe", "n"), null);
});

test("a public hub's configured client is found by any of its endpoints", () => {
  const payload = { tcp_client: [{ name: "x", target_host: "other", target_port: "4965" }, { name: "mine", target_host: "ALT.hub-one.test", target_port: "4965" }] };
  assert.equal(dialogs.hubConfiguredClient(HUBS[0], payload).name, "mine");
  assert.equal(dialogs.hubConfiguredClient(HUBS[1], payload), null);
  assert.equal(dialogs.hubConfiguredClient(HUBS[1], { tcp_client: "no" }), null);
});

test("the Recent Peers skip: two lists are the same exactly when their JSON texts are", () => {
  const a = [{ hash: "1", hops: 1 }, { hash: "2" }];
  const cases = [
    [a, a], [a, [{ hash: "1", hops: 1 }, { hash: "2" }]], [a, [{ hash: "1", hops: 2 }, { hash: "2" }]], [a, [a[0]]],
    [[], []], [a, [{ hops: 1, hash: "1" }, { hash: "2" }]], [[{ x: undefined }], [{}]], [[null], [null]],
  ];
  for (const [x, y] of cases) assert.equal(net.sameJsonRows(x, y), JSON.stringify(x) === JSON.stringify(y), JSON.stringify([x, y]));
});

test("the hubs' legend says what a hub is and what each mark and tag means, from the list itself", () => {
  const hubs = [
    { name: "One", mark: "1", tags: ["OFFICIAL"] }, { name: "Two", mark: "2", tags: ["OFFICIAL"] }, { name: "Three", mark: "3", tags: ["OFFICIAL"] },
    { name: "Four", tags: ["UNOFFICIAL"] }, { name: "Five", tags: ["UNOFFICIAL"] },
  ];
  const what = "A hub is a computer on the internet that passes messages between everyone connected to it.";
  assert.equal(dialogs.hubLegend(hubs), `${what} Hubs marked 1, 2 and 3 are OFFICIAL, run by the makers of Corvanta; hubs marked \u25C6 are UNOFFICIAL, run by other people.`);
  assert.equal(dialogs.hubLegend(hubs.slice(3)), `${what} Hubs marked \u25C6 are UNOFFICIAL, run by other people.`);
  assert.equal(dialogs.hubLegend([{ mark: "A", tags: ["OFFICIAL"] }, null, "x"]), `${what} Hubs marked A are OFFICIAL, run by the makers of Corvanta.`);
  assert.equal(dialogs.hubLegend(undefined), what);
});
