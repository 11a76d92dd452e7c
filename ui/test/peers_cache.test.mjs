// The peers cache on an injected clock and bridge: status tiers, the batch merge, suppression,
// routes from the path table, the single snapshot load and the memoised enriched list.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
globalThis.escapeHtml = require("../static/js/state.js").escapeHtml;
const peers = require("../static/js/peers_cache.js");

const NOW = 1_700_000_000;
const LXMF = ["lxmf.delivery"];

function harness({ snapshot = () => Promise.resolve([]) } = {}) {
  const timers = [];
  const world = { stats: undefined, calls: 0, logged: [] };
  const cache = peers.makePeersCache({
    invoke: (command) => {
      assert.equal(command, "api_get_peers_snapshot");
      world.calls++;
      return snapshot();
    },
    stats: () => world.stats,
    nowSecs: () => NOW,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    diag: (...args) => world.logged.push(args.join(" ")),
    formatDuration: (secs) => `${secs}s`,
  });
  return { cache, world, timers };
}

test("status and activity by age, a never-heard contact, and its group", () => {
  const cases = [
    { age: 0, status: "reachable", tier: "recent" },
    { age: 7199, status: "reachable", tier: "recent" },
    { age: 7200, status: "stale", tier: "today" },
    { age: 86399, status: "stale", tier: "today" },
    { age: 86400, status: "offline", tier: "older", label: "Last heard 86400s ago" },
    { age: 30 * 86400, status: "offline", tier: "older" },
    { age: null, status: "unreachable", tier: "never", label: "Never seen", contact: true },
  ];
  const { cache } = harness();
  cache.replace(cases.map((c, i) => ({ hash: `h${i}`, last_seen: c.age === null ? null : NOW - c.age, services: LXMF, is_contact: !!c.contact })));
  const rows = cache.enriched();
  cases.forEach((c, i) => {
    assert.equal(peers.computeStatus({ last_seen: c.age === null ? null : NOW - c.age }, NOW), c.status, `age ${c.age}`);
    assert.equal(rows[i].status, c.status, `age ${c.age}`);
    assert.equal(rows[i].activity_tier, c.tier, `age ${c.age}`);
    if (c.label) assert.equal(rows[i].activity_label, c.label);
  });
});

test("the batch merge keeps what a row leaves out", () => {
  const { cache } = harness();
  let notified = 0;
  cache.subscribe(() => notified++);
  cache.replace([{ hash: "a", last_seen: NOW - 5, first_seen: NOW - 100, last_interface: "TCP hub", display_name: "Ann", services: LXMF }]);
  notified = 0;
  const cases = [
    { row: { last_interface: "" }, expect: { last_interface: "TCP hub" } },
    { row: { first_seen: null }, expect: { first_seen: NOW - 100 } },
    { row: { last_seen: null }, expect: { last_seen: null } },
    { row: { last_seen: NOW - 1, display_name: 7 }, expect: { last_seen: NOW - 1, display_name: "" } },
    { row: { services: ["corvanta.client", " lxmf.delivery ", "lxmf.delivery", 3, ""] }, expect: { supports_corvanta: true, services: ["corvanta.client", "lxmf.delivery"] } },
    { row: { last_interface: "UDP" }, expect: { last_interface: "UDP", first_seen: NOW - 100 } },
  ];
  for (const c of cases) {
    cache.applyBatch([{ hash: "a", ...c.row }]);
    const entry = cache.get("a");
    for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(entry[key], value, JSON.stringify(c.row));
  }
  assert.equal(notified, cases.length, "one notification per batch");
  cache.applyBatch([{ hash: "b", services: LXMF }, { hash: "c", services: LXMF }, { nohash: 1 }, null, 5]);
  assert.equal(notified, cases.length + 1);
  for (const nothing of [[], [{}], [null], "x", null, { hash: "a" }]) cache.applyBatch(nothing);
  assert.equal(notified, cases.length + 1, "a batch without a hash does not notify");
  cache.applyRemoved("zz");
  assert.equal(notified, cases.length + 1);
  cache.applyRemoved("b");
  assert.equal(notified, cases.length + 2);
});

test("suppressed peers are neither listed, counted nor found", () => {
  const { cache } = harness();
  const rows = [
    { hash: "s1", display_name: "!a1B2c3D4", services: LXMF, hidden: true },
    { hash: "s2", display_name: " My MESHTASTIC node ", services: LXMF, hidden: true },
    { hash: "s3", display_name: "plain", services: ["nomadnetwork.node"], hidden: true },
    { hash: "s4", display_name: "contact", services: [], is_contact: true },
    { hash: "s5", display_name: "!a1b2c3d", services: LXMF },
    { hash: "s6", display_name: "voice", services: ["lxst.telephony"] },
  ];
  cache.replace(rows);
  const shown = rows.filter((r) => !r.hidden).map((r) => r.hash);
  assert.deepEqual(cache.getAll().map((e) => e.hash), shown);
  assert.equal(cache.size(), shown.length);
  assert.deepEqual(cache.enriched().map((e) => e.hash), shown);
  for (const r of rows) assert.equal(cache.get(r.hash) === null, !!r.hidden, r.hash);
});

test("routes: message path first, else voice path with its prefix, else none", () => {
  const { cache, world } = harness();
  cache.replace([
    { hash: "m", telephony_hash: "mv", services: LXMF, last_interface: "old" },
    { hash: "v", telephony_hash: "vv", services: ["lxmf.delivery", "lxst.telephony"] },
    { hash: "n", services: LXMF, last_interface: "" },
    { hash: "d", services: LXMF },
  ]);
  world.stats = {
    path_table: [
      { hash: "m", hops: 1, via: "0123456789abcdef0123", interface: "TCP", timestamp: NOW - 30 },
      { hash: "vv", hops: 2, via: "aabbccdd", interface: "BLE Peer", timestamp: NOW - 90 },
      { hash: "d", hops: 0, interface: "Local", timestamp: NOW },
    ],
  };
  const [m, v, n, d] = cache.enriched();
  assert.deepEqual([m.route_label, m.hops, m.via, m.path_age, m.iface, m.iface_is_live, m.route_service], ["1 hop", 1, "0123456789abcdef0123", 30, "TCP", true, "lxmf.delivery"]);
  assert.deepEqual([v.route_label, v.hops, v.via, v.path_age, v.iface, v.route_service, v.message_in_path, v.voice_in_path], ["Voice: 2 hops", 2, "aabbccdd", 90, "BLE Peer", "lxst.telephony", false, true]);
  assert.deepEqual([n.route_label, n.route_state, n.hops, n.iface, n.iface_is_live], ["Found when you send a message", "none", null, null, false]);
  assert.deepEqual([d.route_label, d.route_state], ["Direct", "direct"]);
  assert.deepEqual(peers.peerRoute({ via: "x" }), { state: "available", label: "Available" });
  // path_index wins over path_table; the primary falls back to the last interface.
  world.stats = { path_index: {}, path_table: world.stats.path_table };
  const [m2] = cache.enriched();
  assert.deepEqual([m2.route_label, m2.iface, m2.iface_is_live], ["Found when you send a message", "old", false]);
});

test("two init calls before the snapshot make one call; a failure retries; no bridge rejects", async () => {
  let release;
  const { cache, world } = harness({ snapshot: () => new Promise((resolve) => (release = resolve)) });
  const first = cache.init();
  const second = cache.init();
  assert.equal(first, second);
  release([{ hash: "a", services: LXMF }, "junk"]);
  await first;
  assert.equal(world.calls, 1);
  assert.equal(cache.isInitialized(), true);
  assert.equal(cache.size(), 1);
  await cache.init();
  assert.equal(world.calls, 1, "a succeeded load is reused");

  const failing = harness({ snapshot: () => Promise.reject(new Error("down")) });
  await assert.rejects(failing.cache.init(), /down/);
  await assert.rejects(failing.cache.init(), /down/);
  assert.equal(failing.world.calls, 2);
  assert.match(failing.world.logged[0], /\[PeersCache\] init failed:/);

  const bare = peers.makePeersCache({ invoke: () => null, stats: () => undefined, nowSecs: () => NOW, setTimeout() {}, diag() {}, formatDuration: String });
  await assert.rejects(bare.init(), /CV.invoke unavailable/);
});

test("enriched reuses its array until a notification or new path objects; re-tier every minute", () => {
  const { cache, world, timers } = harness();
  cache.replace([{ hash: "a", services: LXMF }]);
  world.stats = { path_table: [], path_index: {} };
  const first = cache.enriched();
  assert.equal(cache.enriched(), first);
  world.stats = { ...world.stats };
  assert.equal(cache.enriched(), first, "same path objects in a new payload");
  world.stats.path_index = {};
  const second = cache.enriched();
  assert.notEqual(second, first);
  cache.applyBatch([{ hash: "a", display_name: "x" }]);
  assert.notEqual(cache.enriched(), second);

  assert.equal(timers.length, 1);
  assert.equal(timers[0].ms, 60000);
  let notified = 0;
  cache.subscribe(() => notified++);
  const unsubscribeThrower = cache.subscribe(() => { throw new Error("listener"); });
  const third = cache.enriched();
  timers[0].fn();
  assert.equal(notified, 1);
  assert.notEqual(cache.enriched(), third);
  assert.equal(timers.length, 2, "the timer goes on");
  unsubscribeThrower();
  assert.equal(typeof cache.subscribe("not a function"), "function");
  cache.clear();
  assert.equal(cache.isInitialized(), false);
  assert.equal(cache.size(), 0);
});
