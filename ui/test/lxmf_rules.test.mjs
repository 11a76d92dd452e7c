// The message view's pure rules: links in message text, the trailing file note, date labels
// and grouping, the thread merge, the transfer percentage, delivery icons and previews.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const state = require("../static/js/state.js");
globalThis.escapeHtml = state.escapeHtml;
const rules = require("../static/js/lxmf.js");

test("linkifyMessageText: addresses become links, the rest stays escaped text", () => {
  const link = (href, label = href) => `<a class="cv-message-link" href="${href}" data-url="${href}" rel="noopener noreferrer">${label}</a>`;
  const cases = [
    ["see example.com/path).", "see " + link("https://example.com/path", "example.com/path") + ")."],
    ["(https://a.io/x_(y))", "(" + link("https://a.io/x_(y)") + ")"],
    ["mail bob@example.com now", "mail bob@example.com now"],
    ["go https://x.org/a?b=1&c=2, ok", "go " + link("https://x.org/a?b=1&amp;c=2") + ", ok"],
    ["HTTP://UP.COM!", link("HTTP://UP.COM") + "!"],
    ["sub.domain.network", link("https://sub.domain.network", "sub.domain.network")],
    ["example.community is not a known ending", "example.community is not a known ending"],
    ["javascript:alert(1) and data:text/html,x", "javascript:alert(1) and data:text/html,x"],
    ["<b>x.com</b>", "&lt;b&gt;" + link("https://x.com", "x.com") + "&lt;/b&gt;"],
    ["https://", "https://"],
    ["a.com:8080", link("https://a.com", "a.com") + ":8080"],
    ["[see a.dev/x]", "[see " + link("https://a.dev/x", "a.dev/x") + "]"],
    ['"https://q.com/x"', "&quot;" + link("https://q.com/x") + "&quot;"],
  ];
  for (const [text, html] of cases) assert.equal(rules.linkifyMessageText(text), html, text);
  assert.equal(rules.CV_LINK_TLDS.length, 42);
  assert.equal(rules.linkifyMessageText(null), "");
  // A megabyte without a link: linear work (a quadratic one would outlast the test's time limit).
  const long = "a".repeat(1 << 20);
  assert.ok(rules.linkifyMessageText(long).replaceAll("<wbr>", "") === long);
});

test("a long unbroken run gets line-break opportunities, its text unchanged", () => {
  const cases = ["z".repeat(200), "<&>".repeat(70), "\u{1F600}".repeat(90), "a".repeat(39) + "\u{1F600}" + "b".repeat(100), "https://x.com/" + "p".repeat(150)];
  for (const text of cases) {
    const html = rules.linkifyMessageText(text);
    assert.ok(html.includes("<wbr>"), text.slice(0, 20));
    const pieces = html.replace(/<a [^>]*>|<\/a>/g, "").split("<wbr>");
    assert.equal(pieces.join(""), state.escapeHtml(text));
    for (const piece of pieces) {
      assert.ok(!/&[a-z#0-9]*$/.test(piece), "a reference cut: " + piece.slice(-10));
      assert.ok(!/[\uD800-\uDBFF]$/.test(piece) && !/^[\uDC00-\uDFFF]/.test(piece), "a pair cut");
    }
  }
  assert.equal(rules.linkifyMessageText("short words only"), "short words only");
});

test("the trailing file note is removed only at the very end", () => {
  const cases = [
    ["photo\n[File: a.png]", "photo"],
    ["[File: a.png]  ", ""],
    ["x [File: a]\n", "x "],
    ["[File: a] then text", "[File: a] then text"],
    ["[File: a]b]", "[File: a]b]"],
    ["plain", "plain"],
  ];
  for (const [text, out] of cases) assert.equal(rules.stripTrailingFileNote(text), out, text);
});

test("date labels count whole days between local midnights", () => {
  // Local times: the labels follow the local calendar whatever the time zone.
  const now = new Date(2026, 0, 15, 12).getTime();
  const at = (y, m, d, h = 9) => new Date(y, m, d, h).getTime() / 1000;
  assert.equal(rules.messageDateLabel(at(2026, 0, 15, 0), now, "en-US"), "Today");
  assert.equal(rules.messageDateLabel(at(2026, 0, 14, 23), now, "en-US"), "Yesterday");
  assert.equal(rules.messageDateLabel(at(2026, 0, 9), now, "en-US"), "Friday");
  assert.equal(rules.messageDateLabel(at(2026, 0, 8), now, "en-US"), "Jan 8");
  assert.equal(rules.messageDateLabel(at(2025, 11, 30), now, "en-US"), "Dec 30, 2025");
  for (const bad of [undefined, null, "", "x", NaN, Infinity, {}]) assert.equal(rules.messageDateLabel(bad, now, "en-US"), "");
});

test("grouping: same direction and day, less than 180 s apart", () => {
  const t = 1768478400;
  const msgs = [
    { direction: "outbound", timestamp: t },
    { direction: "outbound", timestamp: t + 179 },
    { direction: "outbound", timestamp: t + 179 + 180 },
    { direction: "inbound", timestamp: t + 400 },
    { direction: "inbound", timestamp: t + 401 },
    { direction: "inbound" },
  ];
  const labels = ["A", "A", "A", "A", "B", ""];
  assert.deepEqual(rules.messageGroupPositions(msgs, labels), ["first", "last", "", "", "", ""]);
  assert.deepEqual(rules.messageGroupPositions(msgs.slice(0, 2).concat([{ direction: "outbound", timestamp: t + 200 }]), ["A", "A", "A"]), ["first", "middle", "last"]);
});

test("merge: unconfirmed sends younger than an hour stay; ended ones never", () => {
  const now = 1_800_000_000;
  const server = [{ id: "s1", timestamp: now - 10 }, { id: "s2", timestamp: now - 5 }];
  const cases = [
    [{ id: "c1", direction: "outbound", state: "routing", timestamp: now - 3599 }, true],
    [{ id: "c2", direction: "outbound", state: "routing", timestamp: now - 3600 }, false],
    [{ id: "c3", direction: "outbound", state: "failed", timestamp: now - 1 }, false],
    [{ id: "c4", direction: "outbound", state: "sending" }, true],
    [{ id: "c5", direction: "inbound", state: "sending", timestamp: now }, false],
    [{ id: "s1", direction: "outbound", state: "sending", timestamp: now }, false],
    [{ direction: "outbound", state: "sending", timestamp: now }, false],
    [{ id: "c6", direction: "outbound", state: "delivered", timestamp: now }, false],
  ];
  for (const [message, kept] of cases) {
    const merged = rules.mergeConversationMessages([message], server, now);
    assert.equal(merged.includes(message), kept, JSON.stringify(message));
  }
  // Sorted by time, stably, a missing time first; without a cache the server's array as it came.
  const a = { id: "a", direction: "outbound", state: "sent", timestamp: now - 7 };
  const b = { id: "b", direction: "outbound", state: "sent" };
  assert.deepEqual(rules.mergeConversationMessages([a, b], server, now).map((m) => m.id), ["b", "s1", "a", "s2"]);
  const unsorted = [server[1], server[0]];
  assert.equal(rules.mergeConversationMessages(undefined, unsorted, now), unsorted);
  assert.deepEqual(rules.mergeConversationMessages([], "x", now), []);
});

test("percentage: large cancellable transfers between 0 and 1 only", () => {
  const big = 2 * 1024 * 1024;
  const msg = (progress, size = big, extra = {}) => ({ direction: "outbound", state: "resource_transferring", delivery_progress: progress, attachments: [{ size }], ...extra });
  const cases = [
    [msg(0.004), 1], [msg(0.999), 99], [msg(0.5), 50], [msg(1), null], [msg(0), null], [msg("0.5"), null],
    [msg(0.5, 500_000), null], [msg(0.5, -big), null], [msg(0.5, big, { state: "delivered" }), null],
    [msg(0.5, big, { direction: "inbound" }), null], [{ ...msg(0.5), attachments: [], image: { size: String(big) } }, 50],
    [{ ...msg(0.5), attachments: [{ size: 600_000 }, { size: 600_000 }] }, 50], [msg(0.5, Infinity), null],
  ];
  for (const [m, percent] of cases) assert.equal(rules.messageProgressPercent(m, 1048575), percent, JSON.stringify(m));
});

test("delivery icons by state and method; cancellable sends", () => {
  const cases = [
    ["sent", "direct", "msg-state-sending", "Sending", true],
    ["sent", "opportunistic", "msg-state-sent", "Sent", false],
    ["sent", undefined, "msg-state-sent", "Sent", false],
    ["delivered", "DIRECT", "msg-state-delivered-direct", "Delivered", false],
    ["delivered", "propagated", "msg-state-sent", "Sent", false],
    ["propagated", "propagated", "msg-state-propagated", "Stored in Offline Inbox", false],
    ["timeout", "direct", "msg-state-failed", "Failed", false],
    ["rejected", "direct", "msg-state-rejected", "Rejected", false],
    ["cancelled", "direct", "msg-state-cancelled", "Cancelled", false],
    ["read", "direct", "msg-state-read", "Read", false],
    ["routing", "direct", "msg-state-sending", "Sending", true],
    ["mystery", "direct", "msg-state-sending", "Sending", false],
  ];
  for (const [stateName, method, cls, label, cancellable] of cases) {
    const info = rules.messageStateInfo(stateName, method);
    assert.deepEqual([info.cls, info.label], [cls, label], stateName + "/" + method);
    assert.equal(rules._messageCanCancelSend({ direction: "outbound", state: stateName, delivery_method: method }), cancellable, stateName + "/" + method);
  }
  assert.equal(rules.messageStateInfo("sending", null, 42).label, "Sending 42%");
});

test("conversation preview of a message", () => {
  const cases = [
    [{ content: "  hi  " }, "hi"],
    [{ content: " ", image: { stored_name: "x" } }, "Photo"],
    [{ attachments: [{ filename: " a.pdf " }] }, "a.pdf"],
    [{ attachments: [{}] }, "Attachment"],
    [{ content: 5 }, ""],
    [null, ""],
  ];
  for (const [m, text] of cases) assert.equal(rules.conversationPreviewForMessage(m), text, JSON.stringify(m));
});

test("reaction pills group by emoji in order of first appearance", () => {
  const groups = rules.reactionGroups([
    { sender: "a", emoji: "👍" }, { sender: "me", emoji: "<b>" }, { sender: "b", emoji: "👍" }, { sender: "c", emoji: 5 }, null,
  ], "me");
  assert.deepEqual(groups.map((g) => [g.emoji, g.senders.length, g.mine]), [["👍", 2, false], ["<b>", 1, true]]);
});
