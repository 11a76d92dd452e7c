// The peers list's pure rules: the name test, interface and route labels, sort keys and the
// virtual window.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const state = require("../static/js/state.js");
globalThis.shortHash = state.shortHash;
globalThis.corvantaProfileStatusText = (peer) => (peer.services || []).includes("corvanta.client") ? (peer.profile_status || "").trim() : "";
const rules = require("../static/js/connections.js");
const { peersWindow } = require("../static/js/peers.js");

const HASH = "8f3a1c0e5b7d92a4c6e1f0b3d5a79c21";

test("hasRealDisplayName", () => {
  const cases = [
    ["", false], [HASH, false], [HASH.slice(0, 12), false], [HASH.slice(0, 11), true], ["{\"json\":1}", false],
    ["Ann", true], ["8f3a1c0e5b7d92a4c6e1f0b3d5a79c21x", true], [" {x", true],
  ];
  for (const [name, real] of cases) assert.equal(rules.hasRealDisplayName({ hash: HASH, display_name: name }), real, name);
  assert.equal(rules.hasRealDisplayName(null), false);
});

test("short interface labels: prefix tests in order, first match wins", () => {
  const cases = [
    ["ble_peer0", "BLE"], ["BLE Peer", "BLE"], ["ble mesh x", "BLE"], ["Bluetooth Peer", "BLE"],
    ["ble_rnode A", "LoRa (BLE)"], ["RNode_BLE", "LoRa (BLE)"], ["RNode LoRa", "LoRa"], ["serial0", "LoRa"], ["KISS tnc", "LoRa"],
    ["Local shared", "Local"], ["shared instance", "Local"], ["UDP x", "UDP"], ["Backbone tcp", "BB"], ["tcp hub", "TCP"],
    ["hub.example:4242", "TCP"], [":4242", ":4242"], ["Other", "Other"], [null, ""],
  ];
  for (const [name, label] of cases) assert.equal(rules.shortInterfaceLabel(name), label, String(name));
});

test("path age and next hop texts", () => {
  const ages = [[null, "\u2014"], [0, "0s"], [59.9, "59s"], [60, "1m"], [3599, "59m"], [3600, "1h"], [86399, "23h"], [86400, "1d"]];
  for (const [age, text] of ages) assert.equal(rules.formatPathAge(age), text, String(age));
  const vias = [["", "direct"], [null, "direct"], ["abcdef012345", "abcdef012345"], ["abcdef0123456", "abcdef01\u2026"]];
  for (const [via, text] of vias) assert.equal(rules.formatVia(via), text, String(via));
});

test("sort keys: a letter before a digit or underscore by name; unknown hops last; newest first", () => {
  const rows = [
    { hash: "h1", display_name: "_under", hops: null, last_seen: 100, path_age: 5 },
    { hash: "h2", display_name: "9lives", hops: 3, last_seen: null, path_age: null },
    { hash: "h3", display_name: "zed", hops: 1, last_seen: 100, path_age: 2 },
    { hash: "h4", display_name: "", hops: 0, last_seen: 300, path_age: null },
    { hash: "a5", display_name: "Ann", hops: 1, last_seen: 100, path_age: null },
  ];
  const order = (key) => rules.sortPeers(rows, key).map((r) => r.hash);
  const byName = order("name");
  assert.deepEqual(byName.slice(0, 3), ["a5", "h4", "h3"], "names beginning with a letter first (h4 falls back to its hash)");
  assert.deepEqual(new Set(byName.slice(3)), new Set(["h1", "h2"]));
  assert.deepEqual(order("hops"), ["h4", "h3", "a5", "h2", "h1"], "equal hops keep the cache order");
  assert.deepEqual(order("last_seen"), ["h4", "h3", "h1", "a5", "h2"]);
  for (const [value, key] of [[" hops ", "hops"], ["name", "name"], ["status", "last_seen"], [7, "last_seen"], [null, "last_seen"]]) {
    assert.equal(rules.normalizePeersSort(value), key, String(value));
  }
});

test("search by name, hash part and a supporting peer's status only", () => {
  const rows = [
    { hash: "aa11", display_name: "Ann", profile_status: "On the hill", services: ["corvanta.client"] },
    { hash: "bb22", display_name: "Bob", profile_status: "on the hill", services: [] },
  ];
  const found = (text) => rules.filterPeers(rows, text).map((r) => r.hash);
  assert.deepEqual(found("hill"), ["aa11"]);
  assert.deepEqual(found("b2"), ["bb22"]);
  assert.deepEqual(found("ann"), ["aa11"]);
  assert.deepEqual(found(""), ["aa11", "bb22"]);
});

test("the virtual window: visible items plus 10 on each side, spacers keep the height", () => {
  const heights = Array.from({ length: 1000 }, (_, i) => (i % 2 ? 48 : 36));
  const total = heights.reduce((a, b) => a + b, 0);
  const top = peersWindow(heights, 0, 420, 10);
  assert.equal(top.start, 0);
  assert.equal(top.top, 0);
  assert.equal(top.total, total);
  const mid = peersWindow(heights, 42 * 500 + 1, 420, 10);  // inside item 500 (offset 21000)
  // Items 500 to 510 meet the viewport [21001, 21421): 10 more on each side.
  assert.deepEqual([mid.start, mid.end], [490, 521]);
  assert.equal(mid.top + heights.slice(mid.start, mid.end).reduce((a, b) => a + b, 0) + mid.bottom, total);
  const unlaid = peersWindow(heights.slice(0, 5), 0, 10, 10);
  assert.deepEqual([unlaid.start, unlaid.end], [0, 5]);
  assert.deepEqual(peersWindow([], 0, 400, 10), { start: 0, end: 0, top: 0, bottom: 0, total: 0 });
});
