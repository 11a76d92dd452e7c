// The event wiring's pure rules: the Bluetooth Peer state, its label, the passkey answer, the
// Local Network flag and a failed operation's dialog text.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const rules = createRequire(import.meta.url)("../static/js/backend_events.js");

test("the Bluetooth Peer state: the first rule that applies wins", () => {
  const cases = [
    [{ explicit: "off", enabled: true, peripheralUnavailable: true }, "off"],
    [{ explicit: "bluetooth_off", enabled: true }, "bluetooth_off"],
    [{ explicit: "unavailable" }, "unavailable"],
    [{ explicit: "permission_needed", connectedCount: 3, enabled: true }, "permission_needed"],
    [{ explicit: "on", enabled: true, peripheralUnavailable: true }, "central_only"],
    [{ enabled: false, peripheralUnavailable: true }, "off"],
    [{ explicit: "starting", enabled: true }, "starting"],
    [{ explicit: "auto", enabled: true, connectedCount: 1 }, "on"],
    [{ available: false, permissionHint: true, enabled: true }, "permission_needed"],
    [{ available: false, enabled: true }, "unavailable"],
    [{ enabled: false }, "off"],
    [{ enabled: true, connectedCount: 0 }, "starting"],
    [{ enabled: true, connectedCount: 2 }, "on"],
    [{ explicit: 5, enabled: true }, "starting"],
    [undefined, "off"],
  ];
  for (const [facts, state] of cases) assert.equal(rules.bleDerivedState(facts), state, JSON.stringify(facts));
  assert.equal(rules.bleSectionLabel("starting"), "Bluetooth Peer \u2014 Scanning\u2026");
  assert.equal(rules.bleSectionLabel("central_only"), "Bluetooth Peer \u2014 Central only");
  for (const other of ["off", "on", "weird", undefined]) assert.equal(rules.bleSectionLabel(other), "Bluetooth Peer");
});

test("connected peers count once per identity, unidentified ones singly", () => {
  const records = {
    a: { connected: true, identity_hash: "x" },
    b: { connected: true, identity_hash: "x" },
    c: { connected: true },
    d: { connected: true },
    e: { connected: false, identity_hash: "y" },
    f: null,
  };
  assert.equal(rules.bleConnectedPeerCount(records), 3);
  assert.equal(rules.bleConnectedPeerCount(undefined), 0);
});

test("passkey answers", () => {
  const cases = [["123456", 123456], ["1 2 3 4 5 6", 123456], ["000042", 42], ["abc", null], ["", null], ["1234567", null], ["999999", 999999], [null, null]];
  for (const [answer, value] of cases) assert.equal(rules.passkeyFromAnswer(answer), value, String(answer));
});

test("Local Network enabled from the interfaces payload", () => {
  const cases = [
    [{ auto: [{}] }, true],
    [{ auto: [{ enabled: " OFF " }] }, false],
    [{ auto: [{ enabled: "No" }, { interface_enabled: "yes" }] }, true],
    [{ auto: [{ enabled: false }] }, false],
    [{ auto: [{ enabled: null, interface_enabled: "0" }] }, false],
    [{ auto: [] }, false],
    [{ auto: "x" }, false],
    [[1, 2], false],
    [null, false],
  ];
  for (const [payload, enabled] of cases) assert.equal(rules.autoEnabledFrom(payload), enabled, JSON.stringify(payload));
});

test("a failed operation's dialog text", () => {
  assert.equal(rules.operationErrorText("Adding TCP", "refused"), "Adding TCP: refused");
  for (const error of ["", true, 5, null]) assert.equal(rules.operationErrorText("Adding TCP", error), "Adding TCP");
});
