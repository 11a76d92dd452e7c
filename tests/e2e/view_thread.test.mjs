// The conversation list and the message thread in WebKitWebDriver's default browser, on the
// staged page with the stub bridge: each case drives the list and the thread through the page's
// functions and the backend's events in a scripted order, with answers shaped like the commands'
// own, and reads what the page shows and which commands it called. Time in the page is the
// manual clock.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { HOSTILE_STRINGS } from "./fixtures/hostile_strings.mjs";
import { MANUAL_CLOCK } from "./page_clock.mjs";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

let server;
let driver;
let session;

before(async () => {
  server = await startPageServer();
  driver = await startDriver();
  session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 800 });
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await server?.close();
});

const PEER = "a1".repeat(16);
const OTHER = "b2".repeat(16);
const SERVER_ID = "c3".repeat(32);
const CLIENT_ID = "out_" + "d4".repeat(16);
// A 1 by 1 PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Page helpers: held answers settle when the test says so; the list state starts afresh.
const HELPERS = `
  window.__held = {};
  window.__hold = (name) => {
    __held[name] = [];
    __stub.answers[name] = (args) => new Promise((resolve, reject) => __held[name].push({ resolve, reject, args }));
  };
  window.__calls = (name) => __stub.calls.filter((c) => c.name === name).map((c) => c.args);
  window.__toasts = () => [...document.querySelectorAll("#toast-container .toast")].map((t) => t.querySelector(".toast-message").textContent);
  window.__flush = () => new Promise((r) => setTimeout(r, 0)).then(() => new Promise((r) => setTimeout(r, 0)));
  window.__now = () => CV.clock.wallMs() / 1000;
  window.__fresh = () => {
    _lastConversationsLoad = 0; _convFetchInFlight = false; _conversationsFirstLoadDone = false;
    lxmfConversations = []; __stub.calls.length = 0;
  };
  window.__open = (hash, messages) => {
    lxmfActiveContact = hash; lxmfConversation = messages; _msgReactions = new Map();
    renderConversation({ forceScrollBottom: true });
  };
  window.__bubbles = () => [...document.querySelectorAll("#lxmf-messages .lxmf-msg")];`;

async function open({ answers = {} } = {}) {
  const query = {
    answers: { api_setup_status: { needs_setup: false }, api_lxmf_conversations: [{ hash: OTHER, last_message: "x", timestamp: 1 }], ...answers },
  };
  const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, JSON.stringify(value)]));
  await session.navigate(`${server.url}?${search}&n=${Math.random()}#message`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup') && !!document.getElementById('lxmf-conversations-list');");
  // The start's loads settle first: a coalescing timer left on the real clock would fire into a case.
  await session.waitFor("the first list", "return !_convFetchInFlight && _loadConversationsTimer === null;");
  await session.execute(MANUAL_CLOCK);
  await session.execute(HELPERS);
}

const run = (script, args = []) => session.execute(script, args);

test("list loads: coalesced, one at a time, an empty first answer retried twice", async () => {
  await open();
  // Three calls within 500 ms: one now, one 300 ms after the second; never two in flight.
  const coalesced = await run(`__fresh(); __hold("api_lxmf_conversations");
    loadConversations(); __clock.advance(100); loadConversations(); __clock.advance(50);
    const first = __calls("api_lxmf_conversations").length;
    __held.api_lxmf_conversations[0].resolve([{ hash: arguments[0], last_message: "hi", last_direction: "inbound", unread: 2, timestamp: __now() }]);
    await __flush();
    __clock.advance(50); loadConversations(); __clock.advance(199);
    const before = __calls("api_lxmf_conversations").length;
    __clock.advance(1);
    const after = __calls("api_lxmf_conversations").length;
    __held.api_lxmf_conversations[1].resolve([]);
    await __flush(); __clock.advance(5000);
    return { first, before, after, total: __calls("api_lxmf_conversations").length, rows: document.querySelectorAll(".conv-row").length };`, [PEER]);
  assert.deepEqual(coalesced, { first: 1, before: 1, after: 2, total: 2, rows: 0 });

  // The scheduled load finds the first still in flight: it makes no second request.
  const single = await run(`__fresh(); __hold("api_lxmf_conversations");
    loadConversations(); __clock.advance(100); loadConversations(); __clock.advance(1000);
    return __calls("api_lxmf_conversations").length;`);
  assert.equal(single, 1);

  // A list pushed while a fetch is under way stands: the fetched answer may predate the change
  // the push reports (opening a conversation marks it read).
  const pushed = await run(`__fresh(); __hold("api_lxmf_conversations");
    loadConversations();
    __stub.emit("conversations_update", [{ hash: arguments[0], last_message: "hi", last_direction: "inbound", unread: 0, timestamp: __now() }]);
    __held.api_lxmf_conversations[0].resolve([{ hash: arguments[0], last_message: "hi", last_direction: "inbound", unread: 1, timestamp: __now() }]);
    await __flush();
    const row = document.querySelector('.conv-row[data-hash="' + arguments[0] + '"]');
    return { badge: row?.querySelector(".conv-unread-badge")?.textContent ?? null, inFlight: _convFetchInFlight, unread: lxmfConversations[0].unread };`, [PEER]);
  assert.deepEqual(pushed, { badge: null, inFlight: false, unread: 0 });

  // A first [] is asked again twice, 1500 ms apart; the third empty answer is believed.
  const empty = await run(`__fresh(); __stub.answers.api_lxmf_conversations = [];
    loadConversationsForce(); await __flush();
    const counts = [__calls("api_lxmf_conversations").length];
    __clock.advance(1499); counts.push(__calls("api_lxmf_conversations").length);
    __clock.advance(1); await __flush(); counts.push(__calls("api_lxmf_conversations").length);
    __clock.advance(1500); await __flush(); counts.push(__calls("api_lxmf_conversations").length);
    __clock.advance(10000); await __flush(); counts.push(__calls("api_lxmf_conversations").length);
    return { counts, text: document.getElementById("lxmf-conversations-list").textContent };`);
  assert.deepEqual(empty.counts, [1, 1, 2, 3, 3]);
  assert.match(empty.text, /No conversations yet/);

  // Failures: retried after 1000 and 2000 ms, then the error state.
  const failed = await run(`__fresh(); __stub.answers.api_lxmf_conversations = { reject: { code: "service_unavailable", message: "x" } };
    document.getElementById("lxmf-conversations-list").innerHTML = "";
    loadConversationsForce(); await __flush(); __clock.advance(1000); await __flush(); __clock.advance(2000); await __flush();
    __clock.advance(10000); await __flush();
    return { calls: __calls("api_lxmf_conversations").length, text: document.getElementById("lxmf-conversations-list").textContent };`);
  assert.deepEqual(failed, { calls: 3, text: "\u26A0Couldn\u2019t load conversations." });
});

test("rows, unread indicators, the thread cache and its merge rule", async () => {
  await open({ answers: { get_conversation: { hash: PEER, messages: [], unread_total: 0 } } });
  const rows = await run(`lxmfContacts = [{ hash: arguments[1], display_name: "" }];
    PeersCache.replace([{ hash: arguments[0], display_name: "Peer One", services: ["lxmf.delivery"], last_seen: __now() - 10 }]);
    __stub.emit("conversations_update", [
      { hash: arguments[0], display_name: null, last_message: "hello", last_direction: "inbound", unread: 3, timestamp: __now() },
      { hash: arguments[1], last_message: "bye", last_direction: "outbound", unread: 0, timestamp: __now() - 86400 * 30, is_contact: true },
      { hash: "ee".repeat(16), last_message: "?", unread: "x" },
    ]);
    __stub.emit("unread_total", { count: 3 });
    const shown = [document.getElementById("nav-unread-dot").hidden, document.getElementById("bb-unread").hidden];
    __stub.emit("unread_total", { count: 0 });
    shown.push(document.getElementById("nav-unread-dot").hidden);
    return { shown, rows: [...document.querySelectorAll(".conv-row")].map((r) => [r.querySelector(".conv-name").textContent, r.querySelector(".conv-preview").textContent,
      r.classList.contains("unread"), r.querySelector(".conv-unread-badge")?.textContent ?? null, r.querySelector(".conv-status-dot").className, !!r.querySelector(".conv-name .is-hash")]) };`, [PEER, OTHER]);
  assert.deepEqual(rows.shown, [false, false, true]);
  assert.deepEqual(rows.rows, [
    ["Peer One", "hello", true, "3", "conv-status-dot online", false],
    ["Anonymous", "You: bye", false, null, "conv-status-dot offline", false],
    ["eeeeeeee\u2026eeee", "?", false, null, "conv-status-dot offline", true],
  ]);

  // A 31st opened conversation evicts the least recently opened; opened again, it starts empty.
  const lru = await run(`__stub.answers.get_conversation = (args) => ({ hash: args.hash, messages: [{ id: "m-" + args.hash, direction: "inbound", content: "c " + args.hash, timestamp: __now() - 5 }] });
    const hashes = Array.from({ length: 31 }, (_, i) => i.toString(16).padStart(32, "0"));
    for (const h of hashes) { openConversationWith(h); await __flush(); }
    const evicted = !_conversationCache.has(hashes[0]) && _conversationCache.size === 30 && _conversationCache.has(hashes[30]);
    __hold("get_conversation");
    openConversationWith(hashes[0]);
    const empty = document.querySelector(".lxmf-empty-conv-hint")?.textContent;
    __held.get_conversation[0].resolve({ hash: hashes[0], messages: [{ id: "back", direction: "inbound", content: "back", timestamp: __now() }] });
    await __flush();
    return { evicted, empty, after: __bubbles().map((b) => b.textContent.slice(0, 4)) };`);
  assert.deepEqual(lru, { evicted: true, empty: "This is the beginning of your encrypted conversation.", after: ["back"] });

  // The merge: unconfirmed sends stay while younger than an hour; ended ones go.
  const merged = await run(`const now = __now();
    cacheSet(arguments[0], [
      { id: "young", direction: "outbound", state: "routing", content: "young", timestamp: now - 3599 },
      { id: "old", direction: "outbound", state: "routing", content: "old", timestamp: now - 3600 },
      { id: "failed", direction: "outbound", state: "failed", content: "failed", timestamp: now - 1 },
    ]);
    __stub.answers.get_conversation = { hash: arguments[0], messages: [{ id: "s", direction: "inbound", content: "server", timestamp: now - 4000 }] };
    openConversationWith(arguments[0]);
    const cachedFirst = __bubbles().length;
    await __flush();
    return { cachedFirst, ids: __bubbles().map((b) => b.dataset.msgId), read: __calls("get_conversation").at(-1) };`, [PEER]);
  assert.deepEqual(merged, { cachedFirst: 3, ids: ["s", "young"], read: { hash: PEER } });
});

test("the ghost row, drafts, search, hiding the open conversation", async () => {
  await open({ answers: { get_conversation: { messages: [] }, api_search_messages: [] } });
  const ghost = "f0".repeat(8);
  const flow = await run(`__stub.emit("conversations_update", [{ hash: arguments[0], last_message: "x", timestamp: __now() }]);
    const order = () => [...document.querySelectorAll(".conv-row")].map((r) => (r.dataset.ghost ? "ghost:" : "") + r.dataset.hash);
    openConversationWith(arguments[1]);
    const shown = order();
    document.querySelector('.conv-row[data-hash="' + arguments[0] + '"]').click();
    const removed = order();
    openConversationWith(arguments[1]);
    lxmfConversation.push({ id: "out_1", direction: "outbound", content: "first words", state: "sending", timestamp: __now() });
    _updateConversationPreview(arguments[1], "x".repeat(60), __now());
    const promoted = [order(), document.querySelector('.conv-row[data-hash="' + arguments[1] + '"] .conv-preview').textContent.length];
    __stub.emit("conversations_update", [{ hash: arguments[0], last_message: "x", timestamp: __now() }]);
    return { shown, removed, promoted, stays: order() };`, [OTHER, ghost]);
  assert.deepEqual(flow.shown, [`ghost:${ghost}`, OTHER]);
  assert.deepEqual(flow.removed, [OTHER]);
  assert.deepEqual(flow.promoted, [[ghost, OTHER], 50]);
  assert.deepEqual(flow.stays, [ghost, OTHER]);

  const drafts = await run(`const input = document.getElementById("lxmf-message-input");
    openConversationWith(arguments[0]); input.value = "   ";
    openConversationWith(arguments[1]);
    const blank = _lxmfDrafts.has(arguments[0]);
    input.value = "half a thought";
    openConversationWith(arguments[0]);
    const emptied = input.value;
    openConversationWith(arguments[1]);
    return { blank, emptied, back: input.value };`, [PEER, OTHER]);
  assert.deepEqual(drafts, { blank: false, emptied: "", back: "half a thought" });

  const search = await run(`__stub.calls.length = 0;
    const field = document.getElementById("msg-search-input");
    const type = (text) => { field.value = text; field.dispatchEvent(new Event("input")); };
    type("a"); __clock.advance(1000);
    const one = { calls: __calls("api_search_messages").length, hidden: document.getElementById("msg-search-results").hidden };
    __stub.answers.api_search_messages = [{ id: "1", direction: "inbound", source: arguments[0], destination: "me", content: "y".repeat(100), timestamp: __now() }];
    type("ab"); const searching = document.getElementById("msg-search-results").textContent;
    __clock.advance(299); const early = __calls("api_search_messages").length;
    __clock.advance(1); await __flush();
    const item = document.querySelector(".lxmf-convo-item");
    return { one, searching, early, args: __calls("api_search_messages"), hash: item.dataset.hash, preview: item.querySelector(".conv-preview").textContent.length, listHidden: document.getElementById("lxmf-conversations-list").hidden };`, [PEER]);
  assert.deepEqual(search, { one: { calls: 0, hidden: true }, searching: "Searching...", early: 0, args: [{ q: "ab" }], hash: PEER, preview: 80, listHidden: true });

  const hidden = await run(`openConversationWith(arguments[0]); await __flush();
    __open(arguments[0], [{ id: "1", direction: "inbound", content: "hi", timestamp: __now() }]);
    _cacheActiveConversation();
    __stub.emit("conversation_hidden", { ok: false, hash: arguments[0] });
    const kept = lxmfActiveContact;
    __stub.emit("conversation_hidden", { ok: true, hash: arguments[0] });
    return { kept, open: lxmfActiveContact, cached: _conversationCache.has(arguments[0]), text: document.getElementById("lxmf-messages").textContent,
      header: document.getElementById("lxmf-chat-header").hidden };`, [PEER]);
  assert.deepEqual(hidden, { kept: PEER, open: null, cached: false, text: "Your messagesSelect a conversation or start a new one", header: true });

  // Leaving the thread of the narrow layout ends an untouched new conversation, not a used one.
  const left = await run(`openConversationWith(arguments[0]); await __flush();
    exitChatDetail();
    const untouched = [lxmfActiveContact, !!document.querySelector('.conv-row[data-ghost="true"]')];
    openConversationWith(arguments[0]); await __flush();
    lxmfConversation.push({ id: "out_2", direction: "outbound", content: "x", state: "sending" });
    exitChatDetail();
    return { untouched, used: lxmfActiveContact };`, [ghost]);
  assert.deepEqual(left, { untouched: [null, false], used: ghost });
});

test("delivery states, percentages and cancel buttons as tables", async () => {
  await open();
  const MiB2 = 2 * 1024 * 1024;
  const cases = [
    [{ state: "sent", delivery_method: "direct" }, "Sending", true, null],
    [{ state: "sent", delivery_method: "opportunistic" }, "Sent", false, null],
    [{ state: "delivered", delivery_method: "direct" }, "Delivered", false, null],
    [{ state: "propagated", delivery_method: "propagated" }, "Stored in Offline Inbox", false, null],
    [{ state: "rejected" }, "Rejected", false, null],
    [{ state: "resource_transferring", delivery_method: "direct", delivery_progress: 0.004, attachments: [{ filename: "big", size: MiB2 }] }, "Sending 1%", true, "1%"],
    [{ state: "resource_transferring", delivery_method: "direct", delivery_progress: 0.999, attachments: [{ filename: "big", size: MiB2 }] }, "Sending 99%", true, "99%"],
    [{ state: "resource_transferring", delivery_progress: 1, attachments: [{ filename: "big", size: MiB2 }] }, "Sending", true, null],
    [{ state: "resource_transferring", delivery_progress: 0, attachments: [{ filename: "big", size: MiB2 }] }, "Sending", true, null],
    [{ state: "resource_transferring", delivery_progress: 0.5, attachments: [{ filename: "small", size: 500000 }] }, "Sending", true, null],
  ];
  const shown = await run(`const cases = arguments[0];
    __open(arguments[1], cases.map(([extra], i) => ({ id: "m" + i, direction: "outbound", content: "c" + i, timestamp: __now() - 1000 + i * 200, ...extra })));
    return __bubbles().map((b) => [b.querySelector(".msg-state-icon").getAttribute("aria-label"), !!b.querySelector(".msg-send-cancel-inline"),
      b.querySelector(".msg-send-progress")?.textContent ?? null]);`, [cases, PEER]);
  assert.deepEqual(shown, cases.map(([, label, cancel, percent]) => [label, cancel, percent]));

  // A timeout can still become delivered; an in-flight step does not undo it, a progress event does.
  const steps = await run(`const id = arguments[1];
    const state = () => lxmfConversation.find((m) => m.id === id).state;
    __open(arguments[0], [{ id, direction: "outbound", content: "x", state: "sending", delivery_method: "direct", timestamp: __now() }]);
    const seen = [];
    __stub.emit("lxmf_step", { msg_id: id, step: "timeout" }); seen.push(state());
    __stub.emit("lxmf_step", { msg_id: id, step: "delivered", rtt_ms: 120, method: "direct" }); seen.push(state());
    __stub.emit("lxmf_step", { msg_id: id, step: "failed" }); seen.push(state());
    lxmfConversation[0].state = "sending";
    __stub.emit("lxmf_step", { msg_id: id, step: "timeout" }); seen.push(state());
    __stub.emit("lxmf_step", { msg_id: id, step: "routing" }); seen.push(state());
    __stub.emit("lxmf_delivery_progress", { msg_id: id, step: "routing", progress: 0.2 }); seen.push(state());
    return { seen, toasts: __toasts() };`, [PEER, SERVER_ID]);
  assert.deepEqual(steps.seen, ["timeout", "delivered", "delivered", "timeout", "timeout", "routing"]);
  assert.ok(steps.toasts.includes("Message timed out: destination may be unreachable"));
});

test("cancel before the server id is known is sent once, with the server id; duplicates show once", async () => {
  await open({ answers: { cancel_lxmf_message: { ok: true }, mark_read: { ok: true } } });
  const cancel = await run(`__open(arguments[0], [{ id: arguments[1], direction: "outbound", content: "x", state: "sending", timestamp: __now() }]);
    document.querySelector(".msg-send-cancel-inline").click();
    const before = __calls("cancel_lxmf_message").length;
    const shown = __bubbles()[0].querySelector(".msg-state-icon").getAttribute("aria-label");
    __stub.emit("lxmf_step", { client_msg_id: arguments[1], msg_id: arguments[2], step: "sending" });
    __stub.emit("lxmf_delivery_progress", { client_msg_id: arguments[1], msg_id: arguments[2], progress: 0.5 });
    _handleLxmfSendAccepted({ msg_id: arguments[2] }, arguments[1]);
    return { before, shown, calls: __calls("cancel_lxmf_message"), id: lxmfConversation[0].id, state: lxmfConversation[0].state };`, [PEER, CLIENT_ID, SERVER_ID]);
  assert.deepEqual(cancel, { before: 0, shown: "Cancelled", calls: [{ args: { msg_id: SERVER_ID } }], id: SERVER_ID, state: "cancelled" });

  const dup = await run(`__stub.calls.length = 0;
    const m = { id: "e5".repeat(32), direction: "inbound", source: arguments[0], destination: "me", content: "twice", timestamp: __now() };
    __stub.emit("lxmf_message", m); __stub.emit("lxmf_message", { ...m });
    __stub.emit("lxmf_message", { id: "f6".repeat(32), direction: "inbound", source: arguments[1], content: "elsewhere", attachments: [{ filename: "a" }], source_display_name: "  Far  " });
    return { count: __bubbles().filter((b) => b.textContent.includes("twice")).length, read: __calls("mark_read"), toasts: __toasts() };`, [PEER, OTHER]);
  assert.equal(dup.count, 1);
  assert.deepEqual(dup.read, [{ hash: PEER }, { hash: PEER }]);
  assert.ok(dup.toasts.includes("New message with attachment from Far"), JSON.stringify(dup.toasts));
});

test("date separators, grouping at 179 s and not 180 s, links, reply quotes, the scroll pin", async () => {
  await open({ answers: { open_external_url: { reject: { code: "not_allowed", message: "refused" } } } });
  const groups = await run(`const t = __now() - 600;
    __open(arguments[0], [
      { id: "a", direction: "inbound", content: "a", timestamp: t },
      { id: "b", direction: "inbound", content: "b", timestamp: t + 179 },
      { id: "c", direction: "inbound", content: "c", timestamp: t + 359 },
      { id: "d", direction: "outbound", content: "d", timestamp: t - 86400 * 400, state: "delivered" },
    ]);
    return { rows: [...document.querySelectorAll(".msg-row")].map((r) => r.className), days: [...document.querySelectorAll(".msg-date-separator")].map((d) => d.textContent) };`, [PEER]);
  assert.deepEqual(groups.rows.slice(0, 3), ["msg-row inbound msg-group-first", "msg-row inbound msg-group-last", "msg-row inbound"]);
  assert.equal(groups.days.length, 2);
  assert.equal(groups.days[0], "Today");

  const links = await run(`window.__opened = 0; window.open = () => { __opened++; return null; };
    __open(arguments[0], [{ id: "l", direction: "inbound", content: "see example.com/path). or bob@example.com or javascript:alert(1) data:text/html,x", timestamp: __now() }]);
    const anchors = [...document.querySelectorAll("#lxmf-messages a")].map((a) => [a.textContent, a.getAttribute("href"), a.dataset.url, a.rel]);
    const text = document.querySelector(".lxmf-msg-content").textContent;
    const start = location.href;
    document.querySelector(".cv-message-link").click();
    await __flush();
    return { anchors, text, calls: __calls("open_external_url"), toasts: __toasts(), opened: __opened, same: location.href === start };`, [PEER]);
  assert.deepEqual(links.anchors, [["example.com/path", "https://example.com/path", "https://example.com/path", "noopener noreferrer"]]);
  assert.match(links.text, /^see example\.com\/path\)\. or bob@example\.com/);
  assert.deepEqual(links.calls, [{ url: "https://example.com/path" }]);
  assert.ok(links.toasts.some((t) => t.startsWith("Could not open link: ")), JSON.stringify(links.toasts));
  assert.deepEqual([links.opened, links.same], [0, true]);

  const quote = await run(`const many = Array.from({ length: 60 }, (_, i) => ({ id: "q" + i, direction: i % 2 ? "inbound" : "outbound", state: "delivered", content: "line " + i, timestamp: __now() - 6000 + i * 100 }));
    many.push({ id: "r", direction: "inbound", content: "answer", reply_to_id: "q3", reply_to_preview: "line 3", timestamp: __now() });
    __open(arguments[0], many);
    document.querySelector(".msg-reply-quote").click();
    const target = document.querySelector('.lxmf-msg[data-msg-id="q3"]');
    const early = target.classList.contains("msg-highlight");
    __clock.advance(100); const lit = target.classList.contains("msg-highlight");
    __clock.advance(1500); const off = target.classList.contains("msg-highlight");
    return { early, lit, off };`, [PEER]);
  assert.deepEqual(quote, { early: false, lit: true, off: false });

  // Pinned at once, on the next frame and after 40, 140 and 360 ms; no later.
  const pin = await run(`const area = document.getElementById("lxmf-chat-area");
    __open(arguments[0], Array.from({ length: 80 }, (_, i) => ({ id: "p" + i, direction: "inbound", content: "row " + i, timestamp: __now() - 8000 + i * 100 })));
    const atBottom = () => area.scrollHeight - area.scrollTop - area.clientHeight <= 1;
    const grow = () => { const d = document.createElement("div"); d.style.height = "300px"; document.getElementById("lxmf-messages").appendChild(d); };
    const seen = [atBottom()];
    for (const step of [16, 24, 100, 220, 1000]) { grow(); __clock.advance(step); seen.push(atBottom()); }
    return seen;`, [PEER]);
  assert.deepEqual(pin, [true, true, true, true, true, false]);
});

test("stored images: fetched once per render, failures shown, a saved image still displays after 60 s", async () => {
  await open({ answers: { api_file_download: { data_base64: PNG, mime: "image/png", filename: "p.png" } } });
  const loaded = await run(`__open(arguments[0], [{ id: "i", direction: "inbound", content: "pic\\n[File: p.png]", image: { stored_name: "s1", size: 70 }, timestamp: __now() }]);
    await new Promise((r) => { const img = document.querySelector("img.cv-lazy-image"); if (img.complete && img.naturalWidth) r(); else img.addEventListener("load", r, { once: true }); setTimeout(r, 5000); });
    const img = document.querySelector("img.cv-lazy-image");
    return { calls: __calls("api_file_download"), width: img.naturalWidth, src: img.src.slice(0, 5), text: document.querySelector(".lxmf-msg-content").textContent,
      mime: img.closest(".lxmf-image-button").dataset.mime, name: img.closest(".lxmf-image-button").dataset.filename };`, [PEER]);
  assert.deepEqual(loaded, { calls: [{ storedName: "s1" }], width: 1, src: "blob:", text: "pic", mime: "image/png", name: "p.png" });

  // Saving through the download file: the save ends its own URL a minute later, not the cache's.
  const saved = await run(`const cached = _getImageBlobUrl("s1");
    const later = []; const realTimeout = window.setTimeout; const revoked = [];
    const realRevoke = URL.revokeObjectURL; URL.revokeObjectURL = (u) => { revoked.push(u); realRevoke.call(URL, u); };
    window.setTimeout = (fn, ms) => (ms >= 60000 ? later.push(fn) : realTimeout(fn, ms));
    HTMLAnchorElement.prototype.click = function () {};
    const saving = CV.saveDownloadedFile(_getImageDownloadFile("s1"));
    document.dispatchEvent(new CustomEvent("cv-download-done", { detail: { saved: true } }));
    await saving;
    window.setTimeout = realTimeout;
    later.forEach((fn) => fn());
    URL.revokeObjectURL = realRevoke;
    renderConversation({});
    const img = document.querySelector("img.cv-lazy-image");
    await new Promise((r) => { if (img.complete && img.naturalWidth) r(); else { img.addEventListener("load", r, { once: true }); img.addEventListener("error", r, { once: true }); } });
    return { scheduled: later.length, revokedCache: revoked.includes(cached), revokedOwn: revoked.length, width: img.naturalWidth, same: img.src === cached,
      calls: __calls("api_file_download").length };`);
  assert.deepEqual(saved, { scheduled: 1, revokedCache: false, revokedOwn: 1, width: 1, same: true, calls: 1 });

  const failed = await run(`__stub.calls.length = 0; _imageBlobUrlCache.clear(); _imageBlobUrlLru.length = 0;
    __stub.answers.api_file_download = { reject: { code: "not_found", message: "gone" } };
    renderConversation({}); await __flush();
    const img = document.querySelector("img.cv-lazy-image");
    const first = { cls: img.className, alt: img.alt };
    __clock.advance(60000); await __flush();
    const still = __calls("api_file_download").length;
    renderConversation({}); await __flush();
    return { first, still, again: __calls("api_file_download").length };`);
  assert.deepEqual(failed, { first: { cls: "lxmf-clickable-img cv-lazy-image is-error", alt: "Image failed to load" }, still: 1, again: 2 });

  // The URL cache keeps 64 names and ends the URLs it drops.
  const lru = await run(`const revoked = []; const realRevoke = URL.revokeObjectURL; URL.revokeObjectURL = (u) => revoked.push(u);
    for (let i = 0; i < 66; i++) _rememberImageBlobUrl("n" + i, "blob:u" + i, null);
    _getImageBlobUrl("n2");
    _rememberImageBlobUrl("n66", "blob:u66", null);
    _rememberImageBlobUrl("n66", "blob:u66b", null);
    URL.revokeObjectURL = realRevoke;
    return { size: _imageBlobUrlCache.size, revoked, kept: _imageBlobUrlCache.has("n2") };`);
  assert.deepEqual(lru, { size: 64, revoked: ["blob:u0", "blob:u1", "blob:u3", "blob:u66"], kept: true });
});

test("records of any shape render without a throw; peer text stays text", async () => {
  await open();
  const shapes = await run(`const bad = [null, 5, "x", [], {}, { content: "z".repeat(1 << 20), direction: "inbound", timestamp: __now() },
      { state: "weird", direction: "outbound", delivery_method: 7 }, { timestamp: "soon", content: {} }, { attachments: "x", image: "y" },
      { attachments: [null, 5, { size: "big" }], image: { stored_name: 5, size: -1 } }, { reactions: {}, reply_to_id: 5 }, { id: {}, direction: "outbound", state: null },
      { reactions: [null, { emoji: 5 }, { emoji: "" }] }, { delivery_progress: "0.5", state: "sending", direction: "outbound", attachments: [{ size: 5e6 }] }];
    window.__errors = [];
    window.__tryRender = (list) => { try { __open(arguments[0], list); } catch (e) { __errors.push(String(e)); } };
    __tryRender(bad);
    return __errors;`, [PEER]);
  assert.deepEqual(shapes, []);
  // One script call each: a slow machine lays out ten thousand bubbles in seconds.
  const many = await run(`const t = __now() - 10000 * 60;
    __tryRender(Array.from({ length: 10000 }, (_, i) => ({ id: "m" + i, direction: i % 3 ? "inbound" : "outbound", state: "delivered", content: "message " + i, timestamp: t + i * 60 })));
    return __bubbles().length;`);
  assert.equal(many, 10000);
  const events = await run(`const errors = __errors;
    for (const payload of [null, 5, "x", {}, { step: 5 }, { msg_id: {}, step: "delivered" }]) {
      for (const event of ["lxmf_step", "lxmf_delivery_progress", "lxmf_message", "reaction_update", "conversations_update", "unread_total", "conversation_deleted", "lxmf_identity"]) {
        try { __stub.emit(event, payload); } catch (e) { errors.push(event + ": " + e); }
      }
    }
    try { _renderConversationsFromCache([null, 5, { hash: 5 }, { hash: "ab", unread: {} , timestamp: "x", last_message: {} }]); } catch (e) { errors.push(String(e)); }
    return { errors, pageErrors: __stub.errors };`);
  assert.deepEqual(events, { errors: [], pageErrors: [] });

  const hostile = HOSTILE_STRINGS.map((h) => h.text);
  const shown = await run(`const texts = arguments[1];
    lxmfIdentity = { hash: "me" };
    __stub.emit("conversations_update", texts.map((text, i) => ({ hash: i.toString(16).padStart(32, "0"), display_name: text, last_message: text, last_direction: "inbound", timestamp: __now() })));
    __open(arguments[0], texts.map((text, i) => ({ id: "h" + i, direction: "inbound", content: text, reply_to_id: "x", reply_to_preview: text,
      attachments: [{ filename: text, stored_name: "s" + i, size: 3 }], image: { data_url: "data:image/png;base64,AAAA", mime_type: text, filename: text },
      reactions: [{ sender: "me", emoji: text }, { sender: "p", emoji: text }], timestamp: __now() - 100 + i })));
    await __flush();
    const bubbles = __bubbles();
    const rows = [...document.querySelectorAll(".conv-row")];
    // The HTML parser drops NUL and joins CR LF in text and attributes alike.
    const clean = (t) => t.replace(/\\u0000|\\uFFFD/g, "").replace(/\\r\\n?/g, "\\n");
    const same = (a, b) => clean(a) === clean(b);
    const problems = [];
    texts.forEach((text, i) => {
      const b = bubbles[i];
      const quote = b.querySelector(".msg-reply-text").textContent;
      const file = b.querySelector(".file-name").textContent;
      const pill = b.parentElement.querySelector(".reaction-pill");
      const name = rows.find((r) => r.dataset.hash === i.toString(16).padStart(32, "0"));
      if (!same(quote, text)) problems.push("quote " + i);
      if (!same(file, text.trim() || "file")) problems.push("file " + i);
      if (!same(pill.dataset.emoji, text) || !same(pill.textContent, text + " 2")) problems.push("pill " + i);
      if (!same(b.querySelector(".lxmf-image-button").dataset.mime, text.trim())) problems.push("mime " + i);
      if (!name || !same(name.querySelector(".conv-name").textContent, text.trim() || "")) problems.push("name " + i);
      if (!b.querySelector(".lxmf-msg-content") && text.trim()) problems.push("content missing " + i);
    });
    const links = [...document.querySelectorAll("#lxmf-messages a, #lxmf-conversations-list a")].filter((a) => !a.classList.contains("cv-file-download"));
    const badLinks = links.filter((a) => !a.classList.contains("cv-message-link") || !/^https?:\\/\\//.test(a.getAttribute("href")));
    return { problems, badLinks: badLinks.map((a) => a.outerHTML.slice(0, 80)), hostile: typeof window.__hostile, extra: document.querySelectorAll("#lxmf-messages script, #lxmf-messages iframe, #lxmf-messages style, #lxmf-messages svg[onload], #lxmf-messages img[onerror]").length };`, [PEER, hostile]);
  assert.deepEqual(shown.problems, []);
  assert.deepEqual(shown.badLinks, []);
  assert.equal(shown.hostile, "undefined");
  assert.equal(shown.extra, 0);
});
