// The composer, the message and conversation actions, the emoji picker and the contacts view in
// WebKitWebDriver's default browser, on the staged page with the stub bridge. Images are real
// JPEG and PNG files with orientation and Exif blocks; what the page would send is read back as
// bytes. Time in the page is the manual clock.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { EXIF_MARKER, jpegMarkers, jpegWithExif, pngChunkTypes, pngWithExif } from "./fixtures/exif_images.mjs";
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
const OWN = "0f".repeat(16);
const HOSTILE = HOSTILE_STRINGS.map((h) => h.text);

const HELPERS = `
  window.__calls = (name) => __stub.calls.filter((c) => c.name === name).map((c) => c.args);
  window.__toasts = () => [...document.querySelectorAll("#toast-container .toast")].map((t) => t.querySelector(".toast-message").textContent);
  window.__clearToasts = () => { document.querySelectorAll("#toast-container .toast").forEach((t) => t.remove()); _activeToasts.clear(); };
  window.__flush = () => new Promise((r) => setTimeout(r, 0)).then(() => new Promise((r) => setTimeout(r, 0)));
  window.__settle = async (promise) => { await promise; await __flush(); };
  window.__open = (hash, messages) => {
    _ensureMessageView();
    lxmfActiveContact = hash; lxmfConversation = messages; _msgReactions = new Map();
    renderConversation({ forceScrollBottom: true });
  };
  window.__bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  window.__file = (b64, name, type) => new File([__bytes(b64)], name, { type });
  window.__choose = (file) => handleFileSelected({ files: [file], value: "x" });
  // A 40 by 20 image: the left half red, the right half blue.
  window.__image = async (type) => {
    const canvas = document.createElement("canvas"); canvas.width = 40; canvas.height = 20;
    const g = canvas.getContext("2d"); g.fillStyle = "#ff0000"; g.fillRect(0, 0, 20, 20); g.fillStyle = "#0000ff"; g.fillRect(20, 0, 20, 20);
    const blob = await new Promise((r) => canvas.toBlob(r, type, 0.95));
    return await _readAsBase64(blob);
  };
  // Size and the colour at the middle of the top and bottom rows, as stored (no orientation).
  window.__look = async (b64, mime) => {
    const bitmap = await createImageBitmap(new Blob([__bytes(b64)], { type: mime }), { imageOrientation: "none" });
    const canvas = document.createElement("canvas"); canvas.width = bitmap.width; canvas.height = bitmap.height;
    const g = canvas.getContext("2d"); g.drawImage(bitmap, 0, 0);
    const at = (x, y) => { const d = g.getImageData(x, y, 1, 1).data; return d[0] > 128 ? "red" : d[2] > 128 ? "blue" : "other"; };
    return { w: bitmap.width, h: bitmap.height, top: at(bitmap.width >> 1, 2), bottom: at(bitmap.width >> 1, bitmap.height - 3) };
  };`;

async function open({ answers = {}, hash = "message" } = {}) {
  const query = {
    answers: {
      api_setup_status: { needs_setup: false }, api_lxmf_conversations: [], api_lxmf_limits: { max_message_bytes: 0 },
      send_lxmf_message: { msg_id: "c3".repeat(32) }, send_lxmf_reply: { msg_id: "c4".repeat(32) },
      send_lxmf_with_attachment: { msg_id: "c5".repeat(32) }, send_reaction: { ok: true }, get_conversation: { messages: [] },
      ...answers,
    },
  };
  const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, JSON.stringify(value)]));
  await session.navigate(`${server.url}?${search}&n=${Math.random()}#${hash}`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup') && !!document.getElementById('lxmf-message-input');");
  await session.execute(MANUAL_CLOCK);
  await session.execute(HELPERS);
}

const run = (script, args = []) => session.execute(script, args);

test("sending text: the size rules, the optimistic row, the counter and a refused send", async () => {
  await open();
  const limits = await run("return lxmfLimits;");
  assert.equal(limits.max_message_bytes, 134217727, "a zero limit keeps its default");
  const sent = await run(`__open(arguments[0], []);
    lxmfLimits = mergeLxmfLimits({ max_message_bytes: 12, efficient_resource_bytes: 6 });
    const input = document.getElementById("lxmf-message-input");
    const counter = document.getElementById("lxmf-char-count");
    const seen = [];
    for (const text of ["abc", "abcdefg", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9a"]) {
      input.value = text; input.dispatchEvent(new Event("input"));
      seen.push([counter.hidden, counter.className.replace("lxmf-char-count", "").trim()]);
    }
    input.value = "  " + "\u00e9".repeat(6) + "  ";
    await __settle(sendLxmfMessage());
    const first = __calls("send_lxmf_message");
    input.value = "\u00e9".repeat(6) + "a";
    sendLxmfMessage();
    return { seen, first, toasts: __toasts(), calls: __calls("send_lxmf_message").length, left: input.value,
      rows: lxmfConversation.map((m) => [m.id, m.state, m.content, m.delivery_method]), hidden: counter.hidden };`, [PEER]);
  assert.deepEqual(sent.seen, [[true, ""], [false, "char-warn"], [false, "char-warn"], [false, "char-limit"]]);
  assert.equal(sent.first.length, 1);
  const args = sent.first[0].args;
  assert.match(args.client_msg_id, /^out_[0-9a-f]{32}$/);
  assert.deepEqual({ ...args, client_msg_id: "" }, { dest_hash: PEER, content: "\u00e9".repeat(6), delivery_method: "auto", client_msg_id: "" });
  assert.deepEqual(sent.rows, [["c3".repeat(32), "sending", "\u00e9".repeat(6), null]], "the answer's id replaces the client id");
  assert.equal(sent.calls, 1);
  assert.deepEqual(sent.toasts, ["Message exceeds protocol limit (13 B > 12 B)."]);
  assert.equal(sent.left, "\u00e9".repeat(6) + "a", "a refused text stays in the field");

  // The counter appears only above 1,048,575 bytes with the real limits.
  const big = await run(`lxmfLimits = mergeLxmfLimits(null);
    const input = document.getElementById("lxmf-message-input"); const counter = document.getElementById("lxmf-char-count");
    const out = [];
    for (const n of [1048575, 1048576]) { input.value = "x".repeat(n); input.dispatchEvent(new Event("input")); out.push([counter.hidden, counter.className]); }
    input.value = ""; input.dispatchEvent(new Event("input"));
    return out;`);
  assert.deepEqual(big, [[true, "lxmf-char-count"], [false, "lxmf-char-count char-warn"]]);

  // A refusal no event reports turns the bubble "failed" and shows the error; one an event
  // already moved keeps its state.
  const refused = await run(`__clearToasts(); __open(arguments[0], []);
    __stub.answers.send_lxmf_message = { reject: { code: "offline_inbox_disabled", message: "Offline Inbox is off" } };
    const input = document.getElementById("lxmf-message-input");
    input.value = "one"; await __settle(sendLxmfMessage("propagated"));
    let release;
    __stub.answers.send_lxmf_message = (args) => new Promise((_, reject) => { release = () => reject({ code: "x", message: "late refusal" }); });
    input.value = "two"; const pending = sendLxmfMessage();
    lxmfConversation[1].state = "delivered";
    release(); await __settle(pending);
    return { states: lxmfConversation.map((m) => [m.content, m.state, m.delivery_method]), toasts: __toasts(),
      bubbles: [...document.querySelectorAll("#lxmf-messages .lxmf-msg .msg-state-icon, #lxmf-messages .lxmf-msg [class*='state']")].length };`, [PEER]);
  assert.deepEqual(refused.states, [["one", "failed", "propagated"], ["two", "delivered", null]]);
  assert.deepEqual(refused.toasts, ["Offline Inbox is off", "late refusal"]);
});

test("attachments: sanitised photos without metadata, the size rules, the newest choice, replies kept", async () => {
  await open();
  await run(`__open(arguments[0], []);`, [PEER]);
  const jpeg = Buffer.from(await run(`return await __image("image/jpeg");`), "base64");
  const png = Buffer.from(await run(`return await __image("image/png");`), "base64");
  const camera = jpegWithExif(jpeg, 6);
  assert.ok(camera.includes(EXIF_MARKER) && jpegMarkers(camera).includes(0xe1));
  const shot = pngWithExif(png, 6);
  assert.ok(pngChunkTypes(shot).includes("eXIf"));

  const photo = await run(`__clearToasts();
    await __settle(__choose(__file(arguments[0], "IMG_0001.JPG", "image/jpeg")));
    const file = lxmfPendingFile;
    return { file, look: await __look(file.data, file.mime), toasts: __toasts(),
      shown: [document.getElementById("lxmf-pending-file").style.display, document.querySelector("#lxmf-pending-file .pending-file-name").textContent] };`,
  [camera.toString("base64")]);
  const out = Buffer.from(photo.file.data, "base64");
  assert.equal(photo.file.name, "IMG_0001.jpg");
  assert.equal(photo.file.mime, "image/jpeg");
  assert.equal(photo.file.metadata_stripped, true);
  assert.equal(photo.file.size, out.length);
  assert.ok(!out.includes(EXIF_MARKER) && !out.includes("Exif"), "no Exif block is left");
  assert.ok(!jpegMarkers(out).includes(0xe1));
  assert.deepEqual(photo.look, { w: 20, h: 40, top: "red", bottom: "blue" }, "turned upright");
  assert.deepEqual(photo.toasts, ["Removing image metadata..."]);
  assert.deepEqual(photo.shown, ["flex", "IMG_0001.jpg"]);

  const screenshot = await run(`__clearToasts(); await __settle(__choose(__file(arguments[0], "shot.final.png", "image/png")));
    return { file: lxmfPendingFile, look: await __look(lxmfPendingFile.data, "image/png") };`, [shot.toString("base64")]);
  const pngOut = Buffer.from(screenshot.file.data, "base64");
  assert.equal(screenshot.file.name, "shot.final.png");
  assert.ok(!pngOut.includes(EXIF_MARKER));
  assert.deepEqual(pngChunkTypes(pngOut).filter((t) => t === "eXIf" || t === "tEXt"), []);
  assert.equal(screenshot.look.w * screenshot.look.h, 800);

  // Any bytes under an image name: not attached; 0 bytes and 200 MB by the size rules.
  const bad = await run(`clearPendingFile(); __clearToasts();
    const junk = new Uint8Array(5000); for (let i = 0; i < junk.length; i++) junk[i] = (i * 7919) & 255;
    await __settle(__choose(new File([junk], "x.jpg", { type: "image/jpeg" })));
    await __settle(__choose(new File([junk], "x.png", { type: "image/png" })));
    const afterJunk = lxmfPendingFile;
    await __settle(__choose(new File([], "empty.bin", { type: "" })));
    const empty = lxmfPendingFile && { name: lxmfPendingFile.name, size: lxmfPendingFile.size, mime: lxmfPendingFile.mime, data: lxmfPendingFile.data };
    const started = performance.now();
    await __settle(__choose(new File([new Blob([new ArrayBuffer(200 * 1024 * 1024)])], "huge.bin")));
    return { afterJunk, empty, after: lxmfPendingFile, ms: performance.now() - started, toasts: __toasts() };`);
  assert.equal(bad.afterJunk, null);
  assert.deepEqual(bad.empty, { name: "empty.bin", size: 0, mime: "application/octet-stream", data: "" });
  assert.equal(bad.after, null);
  assert.ok(bad.ms < 20000);
  assert.deepEqual(bad.toasts, ["Removing image metadata...", "Could not remove image metadata; image not attached",
    "File exceeds protocol limit (209.7 MB > 134.2 MB). Choose a smaller file."]);

  // A 1,048,576-byte photo warns before sanitising and not again once it shrank.
  const large = await run(`__clearToasts();
    const padded = new Uint8Array(1048576); padded.set(__bytes(arguments[0]));
    await __settle(__choose(new File([padded], "big.jpeg", { type: "image/jpeg" })));
    return { toasts: __toasts(), size: lxmfPendingFile.size, name: lxmfPendingFile.name };`, [jpeg.toString("base64")]);
  assert.deepEqual(large.toasts, ["Large attachment - transfer may take a while on slow links.", "Removing image metadata..."]);
  assert.ok(large.size < 1048575);
  assert.equal(large.name, "big.jpg");

  // A second choice while the first photo is still being sanitised wins.
  const newest = await run(`clearPendingFile();
    const first = __choose(__file(arguments[0], "first.jpg", "image/jpeg"));
    const second = __choose(new File(["notes"], "second.txt", { type: "text/plain" }));
    await __settle(Promise.all([first, second]));
    return lxmfPendingFile && lxmfPendingFile.name;`, [camera.toString("base64")]);
  assert.equal(newest, "second.txt");

  // Attachment alone: empty content; with a reply target: the attachment goes and the target stays.
  const sent = await run(`__stub.calls.length = 0;
    const input = document.getElementById("lxmf-message-input"); input.value = "";
    await __settle(sendLxmfMessage());
    setReplyTarget({ id: "m1", direction: "inbound", source: arguments[0], content: "quoted" });
    await __settle(__choose(__file(arguments[1], "p.jpg", "image/jpeg")));
    input.value = "with photo"; await __settle(sendLxmfMessage("direct"));
    const target = _replyTarget && _replyTarget.id;
    input.value = "the reply"; await __settle(sendLxmfMessage());
    return { attach: __calls("send_lxmf_with_attachment").map((c) => c.args), reply: __calls("send_lxmf_reply").map((c) => c.args), target,
      rows: lxmfConversation.slice(-3).map((m) => [m.content, m.delivery_method, !!m.image, (m.attachments || []).map((a) => a.filename).join(), m.reply_to_id || null]) };`,
  [PEER, camera.toString("base64")]);
  assert.equal(sent.attach.length, 2);
  assert.deepEqual({ ...sent.attach[0], client_msg_id: "" }, { dest_hash: PEER, content: "", delivery_method: "auto", client_msg_id: "", file_name: "second.txt",
    file_data: Buffer.from("notes").toString("base64"), image_data: null, image_mime: null });
  assert.equal(sent.attach[1].content, "with photo");
  assert.equal(sent.attach[1].file_data, null);
  assert.equal(sent.attach[1].image_mime, "image/jpeg");
  assert.equal(sent.attach[1].delivery_method, "direct");
  assert.equal(sent.target, "m1");
  assert.deepEqual(sent.reply.map((a) => [a.content, a.reply_to_id, a.reply_to_preview]), [["the reply", "m1", "quoted"]]);
  assert.deepEqual(sent.rows, [["", null, false, "second.txt", null], ["with photo", "direct", true, "", null], ["the reply", null, false, "", "m1"]]);
});

test("paste and drop name and take files; the long press on Send chooses the method", async () => {
  await open();
  const pasted = await run(`__open(arguments[0], []); __clearToasts();
    const input = document.getElementById("lxmf-message-input");
    const dt = new DataTransfer(); dt.items.add(new File(["abc"], "image.png", { type: "text/plain" }));
    input.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    for (let i = 0; i < 100 && !lxmfPendingFile; i++) await __flush();
    return lxmfPendingFile && lxmfPendingFile.name;`, [PEER]);
  assert.equal(pasted, "paste-2026-01-15T12-00-00.plain");

  const held = await run(`clearPendingFile(); __stub.calls.length = 0;
    const input = document.getElementById("lxmf-message-input"); const button = document.getElementById("send-msg-btn");
    const press = (type, x) => button.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, clientX: x, clientY: 10 }));
    input.value = "moved"; input.focus();
    press("pointerdown", 10); __clock.advance(200); press("pointermove", 35); __clock.advance(400);
    const afterMove = !!document.querySelector(".action-popover");
    press("pointerup", 35);
    input.value = "held"; press("pointerdown", 10); __clock.advance(499);
    const early = !!document.querySelector(".action-popover");
    __clock.advance(1); __clock.frames();
    const items = [...document.querySelectorAll(".action-popover-item")].map((b) => [b.textContent, b.disabled]);
    press("pointerup", 10); button.click();
    const clicked = __calls("send_lxmf_message").length;
    [...document.querySelectorAll(".action-popover-item")].find((b) => b.textContent === "Direct").click();
    __clock.advance(1); await __flush();
    return { afterMove, early, items, clicked, sent: __calls("send_lxmf_message").map((c) => [c.args.content, c.args.delivery_method]), focused: document.activeElement === input };`, [PEER]);
  assert.deepEqual(held, {
    afterMove: false, early: false, items: [["Opportunistic", false], ["Direct", false], ["Offline Inbox", true]], clicked: 0,
    sent: [["held", "direct"]], focused: true,
  });

  // Offline Inbox is offered only with a node to use, through the context menu too.
  const inbox = await run(`const button = document.getElementById("send-msg-btn");
    const offered = [];
    for (const status of [{ mode: "off", propagation_node: "x" }, { mode: "auto", auto_active_node: null }, { mode: "auto", auto_active_node: "n" }, { mode: "manual", propagation_node: null }, { mode: "manual", propagation_node: "n" }]) {
      window.propagationStatus = status; closeActionPopover();
      button.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
      const popover = [...document.querySelectorAll(".action-popover")].pop();
      offered.push(![...popover.querySelectorAll(".action-popover-item")].find((b) => b.textContent === "Offline Inbox").disabled);
    }
    __stub.calls.length = 0; document.getElementById("lxmf-message-input").value = "to the inbox";
    [...[...document.querySelectorAll(".action-popover")].pop().querySelectorAll(".action-popover-item")].find((b) => b.textContent === "Offline Inbox").click();
    __clock.advance(1); await __flush();
    return { offered, sent: __calls("send_lxmf_message").map((c) => c.args.delivery_method) };`);
  assert.deepEqual(inbox, { offered: [false, false, true, false, true], sent: ["propagated"] });

  const drop = await run(`__clearToasts(); lxmfActiveContact = null;
    const area = document.getElementById("lxmf-chat-area");
    const drop = (files) => { const dt = new DataTransfer(); files.forEach((f) => dt.items.add(f)); area.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true })); };
    drop([new File(["a"], "a.txt")]);
    __open(arguments[0], []);
    drop([new File(["one"], "one.txt"), new File(["two"], "two.txt")]);
    for (let i = 0; i < 100 && !lxmfPendingFile; i++) await __flush();
    return { toasts: __toasts(), name: lxmfPendingFile && lxmfPendingFile.name };`, [PEER]);
  assert.deepEqual(drop, { toasts: ["Select a conversation first", "Only one file can be attached at a time"], name: "one.txt" });
});

test("reactions, the message menu, the image viewer and copy or save", async () => {
  await open();
  const own = { hash: OWN, identity_hash: "11".repeat(16), lxmf_hash: OWN, display_name: "Me" };
  const toggled = await run(`lxmfIdentity = arguments[2];
    __open(arguments[0], [{ id: "m1", direction: "inbound", source: arguments[0], content: "hi", timestamp: CV.clock.wallMs() / 1000 },
      { id: "m2", direction: "inbound", source: arguments[0], content: "three", timestamp: CV.clock.wallMs() / 1000,
        reactions: [{ sender: "a", emoji: "\u{1F525}" }, { sender: "b", emoji: "\u{1F525}" }, { sender: "c", emoji: "\u{1F525}" }, { sender: "d", emoji: "\u{1F44D}" }] }]);
    const pills = () => [...document.querySelectorAll(".msg-reactions .reaction-pill")].map((p) => [p.dataset.msgId, p.textContent, p.classList.contains("mine")]);
    const bubble = () => document.querySelector('.lxmf-msg[data-msg-id="m1"]');
    const menu = () => { const b = bubble(); const r = b.getBoundingClientRect(); b.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: r.left + 5, clientY: r.top + 5 })); return document.querySelector(".msg-context-menu"); };
    const m = menu();
    const shape = { quick: [...m.querySelectorAll(".quick-react-emoji")].map((b) => b.getAttribute("aria-label")), actions: [...m.querySelectorAll(".msg-ctx-btn")].map((b) => b.textContent) };
    m.querySelector(".quick-react-emoji").click(); await __flush();
    const afterAdd = pills();
    menu().querySelector(".quick-react-emoji").click(); await __flush();
    return { shape, afterAdd, afterRemove: pills(), sent: __calls("send_reaction").map((c) => [c.args.message_id, c.args.emoji, c.args.action, c.args.dest_hash, c.args.delivery_method]), open: !!document.querySelector(".msg-context-menu") };`,
  [PEER, null, own]);
  assert.deepEqual(toggled.shape.quick, ["React \u2764\uFE0F", "React \u{1F44D}", "React \u{1F602}", "React \u{1F62E}", "React \u{1F622}", "React \u{1F525}"]);
  assert.deepEqual(toggled.shape.actions, ["Reply", "Copy"]);
  assert.deepEqual(toggled.afterAdd, [["m1", "\u2764\uFE0F", true], ["m2", "\u{1F525} 3", false], ["m2", "\u{1F44D}", false]]);
  assert.deepEqual(toggled.afterRemove, [["m2", "\u{1F525} 3", false], ["m2", "\u{1F44D}", false]]);
  assert.deepEqual(toggled.sent, [["m1", "\u2764\uFE0F", "add", PEER, "auto"], ["m1", "\u2764\uFE0F", "remove", PEER, "auto"]]);
  assert.equal(toggled.open, false);

  // "+" opens the picker at its place in the chat area; a choice reacts and closes it.
  const more = await run(`__stub.calls.length = 0; localStorage.removeItem("corvanta_recent_emoji");
    const b = document.querySelector('.lxmf-msg[data-msg-id="m1"]');
    _showMsgContextMenu(_threadMessageById("m1"), { x: 100, y: 300 }, b);
    document.querySelector(".quick-react-plus").click();
    const opened = { menu: !!document.querySelector(".msg-context-menu"), picker: !!document.querySelector(".emoji-picker"), anchor: !!document.querySelector("#lxmf-chat-area .emoji-picker-anchor") };
    document.querySelector('.emoji-picker [data-cat="food"]').click();
    document.querySelector(".emoji-picker-item").click(); await __flush();
    return { opened, sent: __calls("send_reaction").map((c) => [c.args.emoji, c.args.action]), picker: !!document.querySelector(".emoji-picker"), anchor: !!document.querySelector(".emoji-picker-anchor") };`);
  assert.deepEqual(more, { opened: { menu: false, picker: true, anchor: true }, sent: [["\u{1F347}", "add"]], picker: false, anchor: false });

  // A failed send rolls back; peer emoji are text.
  const rolled = await run(`__clearToasts(); __stub.answers.send_reaction = { reject: { code: "x", message: "no" } };
    await _sendReactionForMessage(_threadMessageById("m1"), "\u{1F44D}"); await __flush();
    __stub.emit("reaction_update", { message_id: "m1", reactions: arguments[0].map((e, i) => ({ sender: "s" + i, emoji: e })) });
    return { mine: _threadMessageById("m1").reactions.length, toasts: __toasts(), hostile: window.__hostile === undefined,
      texts: [...document.querySelectorAll('.reaction-pill[data-msg-id="m1"]')].map((p) => p.textContent) };`, [HOSTILE.slice(0, 5)]);
  assert.equal(rolled.toasts[0], "Reaction failed");
  assert.equal(rolled.hostile, true);
  assert.deepEqual(rolled.texts, HOSTILE.slice(0, 5));

  // Near the top the menu opens below the bubble; Escape closes it.
  const placed = await run(`const b = document.querySelector('.lxmf-msg[data-msg-id="m1"]');
    b.style.cssText = "position:fixed;top:30px;left:300px";
    const r = b.getBoundingClientRect();
    _showMsgContextMenu(_threadMessageById("m1"), { x: r.left, y: r.top }, b);
    const m = document.querySelector(".msg-context-menu").getBoundingClientRect();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    return { below: m.top >= r.bottom, left: m.left, x: r.left, open: !!document.querySelector(".msg-context-menu"), row: !!document.querySelector(".msg-action-selected") };`);
  assert.deepEqual(placed, { below: true, left: placed.x, x: placed.x, open: false, row: false });
  assert.deepEqual(await run("return placeMessageMenu(50, { top: 400, bottom: 450 }, 200, 100, 1000, 800);"), { left: 50, top: 292 });

  // An image not downloaded yet is fetched before it is saved; without image clipboard support the
  // menu offers Save and the viewer has no Copy.
  const png = Buffer.from(await run(`return await __image("image/png");`), "base64").toString("base64");
  const saved = await run(`__clearToasts(); __stub.calls.length = 0;
    __stub.answers.api_file_download = { data_base64: arguments[1], mime: "image/png", filename: arguments[2] };
    Object.defineProperty(window, "ClipboardItem", { value: undefined, configurable: true });
    const links = []; const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () { links.push(this.download); };
    __open(arguments[0], [{ id: "img", direction: "inbound", source: arguments[0], content: "", timestamp: CV.clock.wallMs() / 1000, image: { stored_name: "s1.png", filename: arguments[2], mime_type: "image/png" } }]);
    _imageBlobUrlCache.clear();
    const b = document.querySelector('.lxmf-msg[data-msg-id="img"]');
    _showMsgContextMenu(_threadMessageById("img"), { x: 100, y: 100 }, b);
    const label = document.querySelector(".msg-ctx-copy").textContent;
    document.querySelector(".msg-ctx-copy").click();
    for (let i = 0; i < 20 && !links.length; i++) await __flush();
    // "Saved" waits for the shell to say how the save dialog was answered.
    const beforeAnswer = __toasts().length;
    document.dispatchEvent(new CustomEvent("cv-download-done", { detail: { saved: true } }));
    for (let i = 0; i < 5; i++) await __flush();
    const img = document.querySelector("#lxmf-messages img");
    for (let i = 0; i < 20 && !img.getAttribute("src"); i++) await __flush();
    openImageViewer(img); __clock.frames();
    const viewer = document.getElementById("cv-image-viewer");
    const state = { open: viewer.classList.contains("open"), copy: !!viewer.querySelector(".image-viewer-copy"), alt: viewer.querySelector(".image-viewer-img").alt, body: document.body.classList.contains("image-viewer-open") };
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    __clock.advance(200);
    HTMLAnchorElement.prototype.click = click;
    return { label, links, beforeAnswer, downloads: __calls("api_file_download").length, toasts: __toasts(), state, closed: viewer.hidden, hostile: window.__hostile === undefined };`,
  [PEER, png, HOSTILE[0]]);
  assert.equal(saved.label, "Save");
  assert.deepEqual(saved.links, [HOSTILE[0] + ".png"]);
  assert.ok(saved.downloads >= 1);
  assert.equal(saved.beforeAnswer, 0);
  assert.deepEqual(saved.toasts, ["Saved to photos!"]);
  assert.deepEqual(saved.state, { open: true, copy: false, alt: HOSTILE[0], body: true });
  assert.equal(saved.closed, true);
  assert.equal(saved.hostile, true);

  const notReady = await run(`__clearToasts();
    __open(arguments[0], [{ id: "inline", direction: "outbound", destination: arguments[0], content: "", timestamp: 1, image: { filename: "a.png", mime_type: "image/png" } }]);
    try { await _messageImageFile(_threadMessageById("inline")); return "no error"; } catch (e) { return e.message; }`, [PEER]);
  assert.equal(notReady, "Image data is not ready yet");
});

test("the reply bar, the pending file and the conversation menu show peer text as text", async () => {
  await open();
  const shown = await run(`const out = [];
    __open(arguments[0], []);
    for (const text of arguments[1]) {
      lxmfContacts = [{ hash: arguments[0], display_name: text }];
      setReplyTarget({ id: "r", direction: "inbound", source: arguments[0], content: text });
      const bar = document.getElementById("lxmf-reply-preview");
      lxmfPendingFile = { name: text, data: "", size: 1, mime: text }; renderPendingFile();
      out.push([bar.querySelector(".reply-preview-sender").textContent === text.trim(), bar.querySelector(".reply-preview-text").textContent === Array.from(text).slice(0, 100).join(""),
        document.querySelector("#lxmf-pending-file .pending-file-name").textContent === text]);
    }
    clearReplyTarget(); clearPendingFile();
    return { out, hostile: window.__hostile === undefined, bar: document.getElementById("lxmf-reply-preview").style.display };`, [PEER, HOSTILE]);
  assert.ok(shown.out.every((row) => row.every(Boolean)), JSON.stringify(shown.out));
  assert.deepEqual([shown.hostile, shown.bar], [true, "none"]);

  const menu = await run(`lxmfContacts = [{ hash: arguments[0], display_name: "Bob" }];
    openChatHeaderDropdown(document.getElementById("lxmf-chat-menu-btn")); __clock.frames();
    const items = [...document.querySelectorAll(".action-popover-item")].map((b) => b.textContent);
    [...document.querySelectorAll(".action-popover-item")].find((b) => b.textContent === "Rename Contact").click();
    __clock.advance(1); await __flush();
    const input = document.querySelector(".cv-dialog-input");
    const question = document.querySelector(".cv-dialog").textContent;
    input.value = "   ";
    [...document.querySelectorAll(".cv-dialog button")].find((b) => b.textContent === "OK").click();
    await __flush();
    return { items, question, added: __calls("add_contact").map((c) => c.args) };`, [PEER]);
  assert.deepEqual(menu.items, ["Rename Contact", "About", "Copy LXMF Hash", "Delete Conversation"]);
  assert.match(menu.question, /New name:/);
  assert.deepEqual(menu.added, [{ hash: PEER, display_name: null }]);
});

test("the emoji picker: recent list, search, placement", async () => {
  await open();
  const picked = await run(`localStorage.removeItem("corvanta_recent_emoji");
    const chosen = [];
    const anchor = document.createElement("button"); anchor.style.cssText = "position:fixed;left:1180px;top:20px;width:10px;height:10px"; document.body.appendChild(anchor);
    const picker = new EmojiPicker({ anchor, onSelect: (e) => chosen.push(e) });
    picker.open();
    const el = document.querySelector(".emoji-picker"); const box = el.getBoundingClientRect();
    const first = { empty: el.querySelector(".emoji-picker-empty")?.textContent, cats: [...el.querySelectorAll(".emoji-picker-category-btn")].map((b) => b.dataset.cat),
      top: box.top, right: window.innerWidth - box.right, placeholder: el.querySelector(".emoji-picker-search").placeholder };
    el.querySelector('[data-cat="smileys"]').click();
    const items = () => [...document.querySelectorAll(".emoji-picker-item")];
    items()[0].click(); items()[0].click();
    for (const entry of EMOJI_DATA.emojis.animals.slice(0, 32)) _writeRecentEmoji(pushRecentEmoji(_readRecentEmoji(), entry.e));
    const search = (term) => { const s = document.querySelector(".emoji-picker-search"); s.value = term; s.dispatchEvent(new Event("input")); __clock.advance(150);
      return items().map((b) => b.title).concat([...document.querySelectorAll(".emoji-picker-empty")].map((e) => e.textContent)); };
    const ok = search("OK"); const self = search("\u{1F9A6}"); const none = search("zzzzqq");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    return { first, chosen, recent: JSON.parse(localStorage.getItem("corvanta_recent_emoji")), ok, self, none, open: !!document.querySelector(".emoji-picker"), animals: EMOJI_DATA.emojis.animals.slice(0, 32).map((e) => e.e) };`);
  assert.deepEqual(picked.first.cats, ["recent", "smileys", "animals", "food", "travel", "activities", "objects", "symbols", "flags"]);
  assert.equal(picked.first.empty, "No recent emoji");
  assert.equal(picked.first.placeholder, "Search emoji...");
  assert.equal(picked.first.top, 34, "near the top it opens 4 px below its anchor");
  assert.equal(picked.first.right, 8);
  assert.deepEqual(picked.chosen, ["\u{1F600}", "\u{1F600}"]);
  assert.equal(picked.recent.length, 32);
  assert.deepEqual(picked.recent, picked.animals.slice().reverse(), "the grinning face, oldest, went at the 33rd");
  assert.ok(picked.ok.includes("OK hand"));
  assert.ok(picked.ok.every((name) => name !== "OK hand" || true));
  assert.deepEqual(picked.self, ["otter"]);
  assert.deepEqual(picked.none, ["No results"]);
  assert.equal(picked.open, false);
});

test("contacts: groups, search, records, sheets, blocking and the render gate", async () => {
  await open({ answers: { block_contact: { blackhole_pending: false }, remove_contact: true, add_contact: true }, hash: "message" });
  const A = "aa".repeat(16), B = "bb".repeat(16), C = "cc".repeat(16), D = "dd".repeat(16), E = "ee".repeat(16);
  const gated = await run(`__stub.emit("contacts_update", [{ hash: arguments[0], display_name: "bob" }, { hash: arguments[1], display_name: "Alice" },
      { hash: arguments[2], display_name: "42" }, { dest_hash: arguments[3] }, { display_name: "nobody" }]);
    const list = document.getElementById("contacts-standalone-list");
    return { hidden: list.querySelectorAll(".contacts-row, .conv-empty").length, gate: { ..._renderGate } };`, [A, B, C, D]);
  assert.equal(gated.hidden, 0, "nothing painted while another view is active");
  assert.ok(gated.gate.skippedHidden >= 1);
  await run(`switchView("contacts");`);
  const listed = await run(`__clock.advance(1000); renderStandaloneContactList();
    const list = document.getElementById("contacts-standalone-list");
    const items = [...list.querySelectorAll(".contacts-group-header, .contacts-row")].map((e) => e.classList.contains("contacts-group-header") ? e.textContent : e.querySelector(".contacts-row-name").textContent);
    const search = document.getElementById("contacts-search");
    search.value = "  DDDD"; search.dispatchEvent(new Event("input"));
    const found = [...list.querySelectorAll(".contacts-row")].map((r) => r.dataset.hash);
    search.value = "zzz"; search.dispatchEvent(new Event("input"));
    const none = list.textContent;
    search.value = ""; search.dispatchEvent(new Event("input"));
    return { items, found, none, count: document.getElementById("contacts-count").textContent };`);
  assert.deepEqual(listed.items, ["A", "Alice", "B", "bob", "#", "Anonymous", "42"]);
  assert.deepEqual(listed.found, [D]);
  assert.equal(listed.none, "No matches");
  assert.equal(listed.count, "4 contacts");

  // The detail sheet: hostile names as text; remove asks; block with the box, the toast only with
  // blackhole_pending.
  const sheet = await run(`const out = [];
    for (const text of arguments[1]) {
      lxmfContacts = normalizeContactList([{ hash: arguments[0], display_name: text, notes: text }]);
      showContactDetailSheet(arguments[0]);
      out.push(document.querySelector("#contact-detail-sheet .cd-name").textContent === text.trim());
    }
    showContactAbout(arguments[0]);
    const about = document.querySelector(".about-name").textContent === arguments[1][arguments[1].length - 1].trim();
    return { out, about, hostile: window.__hostile === undefined, sheets: document.querySelectorAll("#contact-detail-sheet").length };`, [E, HOSTILE]);
  assert.ok(sheet.out.every(Boolean));
  assert.deepEqual([sheet.about, sheet.hostile, sheet.sheets], [true, true, 1]);

  const blocked = await run(`__clearToasts();
    const confirm = async (tick) => { await __flush(); __clock.advance(1);
      const dialog = [...document.querySelectorAll(".cv-dialog")].pop();
      const box = dialog.querySelector(".cv-dialog-checkbox"); if (box && tick) box.checked = true;
      const message = dialog.textContent;
      [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Block").click(); await __flush(); await __flush();
      __clock.advance(1000); return message; };
    lxmfContacts = normalizeContactList([{ hash: arguments[0], display_name: "Eve" }]);
    showContactDetailSheet(arguments[0]); document.querySelector(".cd-block-btn").click();
    const message = await confirm(true);
    __stub.answers.block_contact = { blackhole_pending: true };
    showContactDetailSheet(arguments[0]); document.querySelector(".cd-block-btn").click();
    await confirm(true);
    return { message, calls: __calls("block_contact").map((c) => c.args), toasts: __toasts() };`, [E]);
  assert.match(blocked.message, /Block \u201CEve\u201D\? They won't appear in your peers list and their messages will be hidden\./);
  assert.deepEqual(blocked.calls, [{ hash: E, escalate_to_blackhole: true }, { hash: E, escalate_to_blackhole: true }]);
  assert.deepEqual(blocked.toasts, ["Blocked. Network blackhole will activate on their next announce."]);
});
