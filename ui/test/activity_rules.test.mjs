// The activity feed's rules: entries from payloads of any shape, the 500-entry bound, the filter
// chips and levels, the time text, and the network drops card's labels and summary.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const activity = require("../static/js/activity.js");

test("entries take their defaults and the 501st drops the oldest", () => {
  assert.deepEqual(activity.normalizeActivityEntry(null, 5), { type: "interface", message: "", detail: "", timestamp: 5, level: "standard" });
  assert.deepEqual(activity.normalizeActivityEntry({ type: "path", message: 7, details: null, timestamp: {}, level: "odd" }, 9), {
    type: "path", message: "7", detail: "", timestamp: 9, level: "odd",
  });
  const list = [];
  for (let i = 0; i < 501; i++) activity.appendActivityEntry(list, activity.normalizeActivityEntry({ message: `m${i}` }, i));
  assert.equal(list.length, activity.ACTIVITY_MAX_ENTRIES);
  assert.equal(list[0].message, "m1");
  assert.equal(list[499].message, "m500");
});

test("a known peer's name takes the place of its short hash; anything else stays as sent", () => {
  const hash = "44f66a33" + "0".repeat(20) + "4e07";
  for (const [message, detail, name, shown] of [
    ["Message received from 44f66a33 (link)", hash, "Bob", "Message received from Bob (link)"],
    ["Message received from 44f66a33 (link)", hash, "", "Message received from 44f66a33 (link)"],
    ["Message received from 44f66a33 (link)", "44f66a33", "Bob", "Message received from 44f66a33 (link)"],
    ["Interface up", hash, "Bob", "Interface up"],
    ["From 44F66A33", hash.toUpperCase(), "<b>", "From <b>"],
  ]) {
    assert.equal(activity.activityMessageNamed(message, detail, name), shown, message);
  }
});

test("the All chip and the type chips", () => {
  let filters = activity.defaultActivityFilters();
  const path = { type: "path", level: "standard" };
  const unknown = { type: "bluetooth", level: "standard" };
  assert.equal(activity.activityEntryVisible(unknown, filters, "standard"), true);
  filters = activity.toggledActivityFilters(filters, "path");
  assert.equal(filters.all, false);
  assert.equal(filters.path, false);
  assert.equal(activity.activityEntryVisible(path, filters, "standard"), false);
  assert.equal(activity.activityEntryVisible(unknown, filters, "standard"), false);
  assert.equal(activity.activityEntryVisible({ type: "announce", level: "standard" }, filters, "standard"), true);
  filters = activity.toggledActivityFilters(filters, "path");
  assert.equal(filters.all, true);
  filters = activity.toggledActivityFilters(filters, "all");
  assert.ok(Object.values(filters).every((on) => on === false));
  filters = activity.toggledActivityFilters(filters, "all");
  assert.ok(Object.values(filters).every((on) => on === true));
  assert.deepEqual(activity.toggledActivityFilters(filters, "nothing"), filters);
});

test("levels: a detailed entry shows only at detailed; an unknown level counts as standard", () => {
  const all = activity.defaultActivityFilters();
  const detailed = { type: "link", level: "detailed" };
  const odd = { type: "link", level: "loud" };
  assert.equal(activity.activityEntryVisible(detailed, all, "essential"), false);
  assert.equal(activity.activityEntryVisible(detailed, all, "standard"), false);
  assert.equal(activity.activityEntryVisible(detailed, all, "detailed"), true);
  assert.equal(activity.activityEntryVisible(odd, all, "essential"), false);
  assert.equal(activity.activityEntryVisible(odd, all, "standard"), true);
});

test("the time text", () => {
  const at = new Date(2026, 0, 15, 9, 5, 7).getTime();
  assert.equal(activity.formatActivityTime(at, false), "09:05:07");
  assert.equal(activity.formatActivityTime(at, true), "9:05:07 AM");
  assert.equal(activity.formatActivityTime(new Date(2026, 0, 15, 0, 0, 1).getTime(), true), "12:00:01 AM");
  assert.equal(activity.formatActivityTime(new Date(2026, 0, 15, 13, 30, 0).toISOString(), true), "1:30:00 PM");
  assert.equal(activity.formatActivityTime("not a date", false), "--:--:--");
});

test("drop reasons, expiries and the card's summary", () => {
  const reasons = [["Manual", "manual"], ["Malformed", "malformed"], ["RateLimit", "rate-limited"], ["ProtocolViolation", "protocol violation"],
    ["Other", "Other"], [undefined, "unknown"], ["", "unknown"]];
  for (const [reason, label] of reasons) assert.equal(activity.dropReasonLabel(reason), label, String(reason));
  const expiries = [[5400, "1h"], [0, "expired"], [-3, "expired"], [86400, "1d"], [200000, "2d"], [59, "59s"], [61, "1m"], [undefined, "no expiry"], ["60", "no expiry"]];
  for (const [seconds, label] of expiries) assert.equal(activity.dropExpiryLabel(seconds), label, String(seconds));

  assert.equal(activity.systemDropsView([{ hash: "a", reason: "Manual", verified: true }, { hash: "b", reason: "Manual" }]).hidden, true);
  const view = activity.systemDropsView([
    { hash: "a", reason: "RateLimit", expires_in: 5400 },
    { hash: "b", reason: "Manual", verified: false },
    { hash: "c", reason: "Malformed" },
    { hash: "d", reason: "RateLimit" },
    { hash: "e", reason: "Manual", verified: true },
    null,
  ]);
  assert.equal(view.hidden, false);
  assert.deepEqual(view.system.map((entry) => entry.hash), ["a", "c", "d"]);
  assert.deepEqual(view.unverified.map((entry) => entry.hash), ["b"]);
  assert.equal(view.summary, "4 · 1 malformed, 2 rate-limited, 1 unverified manual");
});
