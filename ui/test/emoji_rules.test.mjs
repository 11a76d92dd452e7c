// The emoji picker's rules and its table: the recently used list, search, placement, and the
// table made at staging from the pinned npm packages.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { buildEmojiData, emojiDataScript } from "../tools/emoji_table.mjs";

const require = createRequire(import.meta.url);
const picker = require("../static/js/emoji_picker.js");
const data = buildEmojiData(join(dirname(fileURLToPath(import.meta.url)), "..", "node_modules"));

test("the table: categories, first entries, naming rules and no emoji newer than 15.1", () => {
  assert.deepEqual(data.categories.map((c) => [c.id, c.name]), [
    ["recent", "Recently Used"], ["smileys", "Smileys & People"], ["animals", "Animals & Nature"], ["food", "Food & Drink"],
    ["travel", "Travel & Places"], ["activities", "Activities"], ["objects", "Objects"], ["symbols", "Symbols"], ["flags", "Flags"],
  ]);
  const firsts = Object.fromEntries(Object.entries(data.emojis).map(([id, list]) => [id, [list[0].n, list[list.length - 1].n]]));
  assert.deepEqual(firsts, {
    smileys: ["grinning face", "old woman"], animals: ["monkey face", "mushroom"], food: ["grapes", "amphora"],
    travel: ["globe showing Europe-Africa", "confetti ball"], activities: ["soccer ball", "flute"], objects: ["mobile phone", "identification card"],
    symbols: ["red heart", "black square button"], flags: ["chequered flag", "flag: South Africa"],
  });
  const all = Object.values(data.emojis).flat();
  const byName = (name) => all.find((e) => e.n === name);
  assert.equal(byName("OK hand").s, true);
  assert.ok(byName("T-Rex"));
  assert.equal(byName("red heart").e, "\u2764\uFE0F");
  assert.equal(byName("flag: Germany").e, "\u{1F1E9}\u{1F1EA}");
  assert.ok(all.every((e) => e.k === e.k.toLowerCase() && !/_/.test(e.k)), "keywords are lower case words");
  assert.ok(all.every((e) => !e.n.startsWith("flag ") ), "flags are named flag: and the country");
  assert.ok(!byName("fingerprint") && !byName("leafless tree"), "Unicode 16 is left out");
  assert.equal(new Set(all.map((e) => e.e)).size, all.length, "no emoji twice");
  assert.ok(Object.entries(data.emojis).every(([id, list]) => id === "smileys" || list.every((e) => !e.s)));
  const script = emojiDataScript(data);
  const sandbox = { module: { exports: {} } };
  new Function("module", script)(sandbox.module);
  assert.deepEqual(sandbox.module.exports.EMOJI_DATA, JSON.parse(JSON.stringify(data)));
});

test("search: names, keywords and the emoji itself; the term is lower case", () => {
  const names = (term) => picker.emojiSearch(data, term).map((e) => e.n);
  assert.ok(names("ok").includes("OK hand"), "found through its keywords");
  const ok = picker.emojiSearch(data, "ok").find((e) => e.n === "OK hand");
  assert.ok(!ok.n.includes("ok") && ok.k.split(" ").includes("ok"), "only its keywords hold the lowered term");
  assert.deepEqual(names("\u{1F9A6}"), ["otter"]);
  assert.deepEqual(picker.emojiSearch(data, "").length, 0);
  assert.ok(names("germany").includes("flag: Germany"));
});

test("recently used: one entry per emoji, newest first, at most 32", () => {
  let list = [];
  list = picker.pushRecentEmoji(list, "a");
  list = picker.pushRecentEmoji(list, "b");
  list = picker.pushRecentEmoji(list, "a");
  assert.deepEqual(list, ["a", "b"]);
  for (let i = 0; i < 32; i++) list = picker.pushRecentEmoji(list, "e" + i);
  assert.equal(list.length, 32);
  assert.equal(list[0], "e31");
  assert.ok(!list.includes("b") && !list.includes("a"));
  assert.deepEqual(picker.pushRecentEmoji("junk", "x"), ["x"]);
});

test("placement: above the reference, below it near the top, 8 px from the edges", () => {
  const cases = [
    [{ top: 500, bottom: 540, left: 100 }, 1200, 800, { top: 176, left: 100, width: 360, height: 320 }],
    [{ top: 100, bottom: 140, left: 100 }, 1200, 800, { top: 144, left: 100, width: 360, height: 320 }],
    [{ top: 500, bottom: 540, left: 1150 }, 1200, 800, { top: 176, left: 832, width: 360, height: 320 }],
    [{ top: 20, bottom: 30, left: 0 }, 300, 800, { top: 34, left: 8, width: 284, height: 320 }],
    [{ top: 100, bottom: 700, left: 10 }, 1200, 800, { top: 472, left: 10, width: 360, height: 320 }],
  ];
  for (const [ref, w, h, spot] of cases) assert.deepEqual(picker.placeEmojiPicker(ref, w, h), spot, JSON.stringify(ref));
});
