// The composer's, the actions' and the contacts view's pure rules: transfer limits and size
// rules, the names of pasted and sanitised images, reaction toggles, menu placement, contact
// records, sections, order and search.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const state = require("../static/js/state.js");
globalThis.escapeHtml = state.escapeHtml;
const rules = require("../static/js/lxmf.js");

test("transfer limits: the backend's fields over the defaults, zero or absent keep the default", () => {
  assert.deepEqual(rules.mergeLxmfLimits(null), {
    max_attachment_bytes: 134217727, max_message_bytes: 134217727, efficient_resource_bytes: 1048575,
    default_propagation_limit_kb: 256, propagation_transfer_limit_kb: null,
  });
  const merged = rules.mergeLxmfLimits({ max_attachment_bytes: 0, max_message_bytes: 500, efficient_resource_bytes: "x", propagation_transfer_limit_kb: 1000, extra: 1 });
  assert.deepEqual([merged.max_attachment_bytes, merged.max_message_bytes, merged.efficient_resource_bytes, merged.propagation_transfer_limit_kb, merged.extra],
    [134217727, 500, 1048575, 1000, 1]);
});

test("size rules: UTF-8 bytes, the counter's class and the attachment rule at their edges", () => {
  const limits = rules.mergeLxmfLimits(null);
  assert.equal(rules.utf8Size("a\u00e9\u20ac\u{1F600}"), 1 + 2 + 3 + 4);
  const counter = [[0, null], [1048575, null], [1048576, "char-warn"], [134217727, "char-warn"], [134217728, "char-limit"]];
  for (const [bytes, cls] of counter) assert.equal(rules.composerCounterClass(bytes, limits), cls, String(bytes));
  const files = [[0, "ok"], [1048575, "ok"], [1048576, "large"], [134217727, "large"], [134217728, "refuse"], [200 * 1024 * 1024, "refuse"]];
  for (const [size, rule] of files) assert.equal(rules.attachmentSizeRule(size, limits), rule, String(size));
});

test("pasted and sanitised image names", () => {
  const at = new Date(Date.UTC(2026, 2, 4, 5, 6, 7, 890));
  assert.equal(rules.pasteFileName(at, "image/png"), "paste-2026-03-04T05-06-07.png");
  assert.equal(rules.pasteFileName(at, "image/jpeg"), "paste-2026-03-04T05-06-07.jpeg");
  assert.equal(rules.pasteFileName(at, ""), "paste-2026-03-04T05-06-07.png");
  const types = [["image/jpeg", "image/jpeg"], ["IMAGE/JPG", "image/jpeg"], ["image/webp", "image/webp"], ["image/gif", "image/png"], ["image/heic", "image/png"], ["", "image/png"]];
  for (const [mime, target] of types) assert.equal(rules.sanitizedImageMime(mime), target, mime);
  const names = [
    ["IMG_0001.JPG", "image/jpeg", "IMG_0001.jpg"], ["holiday.photo.heic", "image/png", "holiday.photo.png"], [".png", "image/png", "image.png"],
    ["", "image/webp", "image.webp"], ["scan.longextension", "image/png", "scan.longextension.png"], ["a b.tiff", "image/jpeg", "a b.jpg"],
  ];
  for (const [name, mime, out] of names) assert.equal(rules.sanitizedImageName(name, mime), out, name);
  const saved = [["a", "image/jpeg", "a.jpg"], ["", "image/x-unknown", "image.png"], ["pic.webp", "image/png", "pic.webp"], ["b", "image/heif", "b.heif"]];
  for (const [name, mime, out] of saved) assert.equal(rules.imageFileName(name, mime), out, name);
});

test("reaction toggles and the menu's placement", () => {
  const list = [{ sender: "me", emoji: "x" }, { sender: "you", emoji: "x" }];
  assert.deepEqual(rules.toggledReactions(list, "me", "x", "remove", 5), [{ sender: "you", emoji: "x" }]);
  assert.deepEqual(rules.toggledReactions(list, "me", "y", "add", 5).map((r) => r.emoji), ["x", "x", "y"]);
  assert.deepEqual(rules.toggledReactions(null, "me", "y", "add", 5), [{ sender: "me", emoji: "y", timestamp: 5 }]);
  // Above the bubble when the margin stays free, below near the top, held inside the window.
  assert.deepEqual(rules.placeMessageMenu(100, { top: 300, bottom: 340 }, 200, 80, 1000, 800), { left: 100, top: 212 });
  assert.deepEqual(rules.placeMessageMenu(100, { top: 60, bottom: 100 }, 200, 80, 1000, 800), { left: 100, top: 108 });
  assert.deepEqual(rules.placeMessageMenu(950, { top: 760, bottom: 790 }, 200, 80, 1000, 800), { left: 790, top: 672 });
});

test("contact records, sections, order and search", () => {
  const list = rules.normalizeContactList([
    { hash: " aa11 ", display_name: "bob", services: ["lxmf.delivery", "corvanta.client"] },
    { hash: "bb22", display_name: "Alice" },
    { hash: "cc33", display_name: "42" },
    { dest_hash: "dd44" },
    { display_name: "no address" },
    { hash: "", dest_hash: "  " },
    "junk",
  ]);
  assert.deepEqual(list.map((c) => c.hash), ["aa11", "bb22", "cc33", "dd44"]);
  assert.deepEqual(list[0], { hash: "aa11", display_name: "bob", trust: "", notes: "", first_seen: undefined, last_seen: undefined,
    services: ["lxmf.delivery", "corvanta.client"], supports_corvanta: true });
  assert.equal(list[3].display_name, "");
  assert.deepEqual(rules.normalizeContactList({ hash: "x" }), []);
  const letters = [["bob", "B"], [" ève", "#"], ["Zed", "Z"], ["", "#"], ["42", "#"], ["\u{1F600}", "#"]];
  for (const [name, letter] of letters) assert.equal(rules.contactSectionLetter({ display_name: name }), letter, name);
  const sorted = rules.sortContacts(list).map((c) => c.display_name || "(none)");
  assert.deepEqual(sorted, ["Alice", "bob", "(none)", "42"]);
  assert.deepEqual(rules.filterContacts(list, "  D4").map((c) => c.hash), ["dd44"]);
  assert.deepEqual(rules.filterContacts(list, "ALI").map((c) => c.hash), ["bb22"]);
  assert.equal(rules.filterContacts(list, "").length, 4);
});

test("interface kinds on the about sheet", () => {
  const kinds = [
    ["RNode LoRa", "LoRa"], ["ble_peer 1", "BLE"], ["BLE Mesh", "BLE"], ["BLE adapter", "Bluetooth"], ["AndroidUSB", "USB"],
    ["Serial Port", "Serial"], ["UDPInterface", "UDP"], ["TCPClient", "TCP"], ["10.0.0.1:4242", "TCP"], ["I2P", "I2P"],
    ["AutoInterface", "Auto"], ["LocalInterface", "Local"], ["pipe", "Pipe"],
  ];
  for (const [name, label] of kinds) assert.equal(rules.interfaceClassLabel(name), label, name);
});
