// The Offline Inbox panel's rules: the node hash check, hop labels, the node list's order and
// footnotes, node names, the Settings header badge and the refresh watchdog.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const relay = require("../static/js/propagation.js");

test("a node hash is exactly 32 hex characters after trimming", () => {
  const hex32 = "0123456789abcdefABCDEF0123456789";
  const cases = [
    [hex32, true], [` ${hex32}\n`, true], [hex32.slice(1), false], [hex32 + "a", false],
    [hex32.slice(1) + "g", false], ["", false], [null, false], [hex32.slice(0, 16) + " " + hex32.slice(17), false],
  ];
  for (const [text, ok] of cases) assert.equal(relay.isValidInboxNodeHash(text), ok, JSON.stringify(text));
});

test("hop labels", () => {
  const cases = [
    [{ hops: 0 }, "direct"], [{ hops: 1 }, "1 hop"], [{ hops: 4 }, "4 hops"],
    [{ static_status: "probing" }, "checking"], [{}, "not reached"], [{ hops: "2" }, "not reached"],
    [{ hops: null, static_status: "probing" }, "checking"],
  ];
  for (const [node, label] of cases) assert.equal(relay.relayHopLabel(node), label, JSON.stringify(node));
});

test("45 nodes: sorted by hops with ties in order, and the footnote of the 30 shown", () => {
  const nodes = Array.from({ length: 45 }, (_, i) => ({ hash: `n${i}`, ...(i % 5 === 0 ? {} : { hops: i % 4 }) }));
  const sorted = relay.sortRelayNodes(nodes);
  assert.equal(sorted.length, 45);
  const hops = sorted.map((node) => (typeof node.hops === "number" ? node.hops : 99));
  assert.deepEqual(hops, [...hops].sort((a, b) => a - b));
  for (let i = 1; i < sorted.length; i++) {
    if (hops[i] === hops[i - 1]) assert.ok(Number(sorted[i].hash.slice(1)) > Number(sorted[i - 1].hash.slice(1)));
  }
  assert.deepEqual(relay.relayListFootnotes(45, 0), ["Showing 30 of 45 inbox nodes. Lower-ranked nodes are still tracked."]);
  assert.deepEqual(relay.relayListFootnotes(30, 1), ["1 announce ignored this session (unparseable PN format)."]);
  assert.deepEqual(relay.relayListFootnotes(31, 3), [
    "Showing 30 of 31 inbox nodes. Lower-ranked nodes are still tracked.",
    "3 announces ignored this session (unparseable PN format).",
  ]);
  assert.deepEqual(relay.sortRelayNodes([null, "x", { hash: "a" }]), [{ hash: "a" }]);
});

test("node names and the header badge", () => {
  const hash = "0123456789abcdef0123456789abcdef";
  const nodes = [{ hash, display_name: "Hub" }, { hash: "f".repeat(32) }];
  assert.equal(relay.findRelayNodeName(hash, nodes), "Hub");
  assert.equal(relay.findRelayNodeName("f".repeat(32), nodes), "Inbox ffffffff");
  assert.equal(relay.findRelayNodeName("a".repeat(32), nodes), "aaaaaaaa...aaaa");
  assert.equal(relay.findRelayNodeName("abcd", nodes), "abcd");
  assert.equal(relay.findRelayNodeName(null, nodes), "");

  const badges = [
    [{ mode: "off", connected: true }, "Off", false],
    [{ mode: "auto", connected: true }, "Auto: Ready", true],
    [{ mode: "manual", connected: true }, "Ready", true],
    [{ mode: "auto", auto_active_node: hash }, "Auto selected", false],
    [{ mode: "manual", propagation_node: hash }, "Selected", false],
    [{ mode: "manual", auto_active_node: hash }, "Finding inbox", false],
    [{}, "Finding inbox", false],
  ];
  for (const [status, text, connected] of badges) assert.deepEqual(relay.relayBadgeState(status), { text, connected }, JSON.stringify(status));
});

test("a refresh for n path requests is watched for max(15 s, 8 s + 2 s per request)", () => {
  assert.equal(relay.relayRefreshWatchdogMs(10), 28000);
  assert.equal(relay.relayRefreshWatchdogMs(0), 15000);
  assert.equal(relay.relayRefreshWatchdogMs(3), 15000);
  assert.equal(relay.relayRefreshWatchdogMs("x"), 15000);
});
